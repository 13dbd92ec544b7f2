// sim: where the simulator directory is, the names of the card files in it, and its creation
// private to the user.
#include "sim_directory.h"

#include <cstdlib>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/stat.h>
#endif

#include "sim_os_file.h"
#include "sim_text.h"

namespace fs = std::filesystem;

namespace torvensim {

namespace {

#if !defined(_WIN32)
bool environmentValue(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return false;
    }
    value = text;
    return true;
}
#else
bool environment(const wchar_t* name, std::wstring& value) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return false;
    }
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), needed);
    if (length == 0 || length >= needed) {
        return false;
    }
    value.assign(buffer.data(), length);
    return !value.empty();
}
#endif

} // namespace

bool simulatorDirectory(fs::path& dir, std::string& error) {
#if defined(_WIN32)
    std::wstring value;
    if (environment(L"TORVEN_SIM_DIR", value)) {
        dir = fs::path(value);
        return true;
    }
    if (environment(L"LOCALAPPDATA", value)) {
        dir = fs::path(value) / L"torven-sim";
        return true;
    }
    error = "torven-sim: neither TORVEN_SIM_DIR nor LOCALAPPDATA is set\n";
    return false;
#else
    std::string value;
    if (environmentValue("TORVEN_SIM_DIR", value)) {
        dir = fs::path(value);
        return true;
    }
    if (environmentValue("XDG_STATE_HOME", value) && value[0] == '/') {
        dir = fs::path(value) / "torven-sim";
        return true;
    }
    if (environmentValue("HOME", value)) {
        dir = fs::path(value) / ".local" / "state" / "torven-sim";
        return true;
    }
    error = "torven-sim: neither TORVEN_SIM_DIR, XDG_STATE_HOME nor HOME is set\n";
    return false;
#endif
}

fs::path cardFile(const fs::path& dir, uint32_t index, const char* extension) {
    return dir / ("card" + std::to_string(index) + "." + extension);
}

#if defined(_WIN32)
namespace {

// Creates `dir` private to the user: a protected access list that grants the user alone every
// right, inherited by what the folder holds. wine makes such a folder with nothing for others
// (0750 less the umask; without the list it would be 0777 less the umask, 0755).
bool makePrivateDirectory(const fs::path& dir) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return CreateDirectoryW(dir.c_str(), nullptr) != 0;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size == 0 ? 1 : size);
    const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
    CloseHandle(token);
    if (!known) {
        return CreateDirectoryW(dir.c_str(), nullptr) != 0;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    const DWORD aclSize =
        static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    std::vector<unsigned char> aclBytes(aclSize);
    ACL* pAcl = reinterpret_cast<ACL*>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor{};
    if (!InitializeAcl(pAcl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
        !SetSecurityDescriptorGroup(&descriptor, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, pAcl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return CreateDirectoryW(dir.c_str(), nullptr) != 0;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryW(dir.c_str(), &attributes) != 0;
}

} // namespace
#endif

SimProblem prepareDirectory(const fs::path& dir, std::string& error) {
    std::error_code failure;
    if (fs::is_directory(dir, failure)) {
        return SimProblem::None;
    }
    const fs::path target = dir.has_filename() ? dir : dir.parent_path();
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), failure);
    }
#if defined(_WIN32)
    const bool made = makePrivateDirectory(target);
    const std::string why = made ? "" : osText(GetLastError());
#else
    const bool made = ::mkdir(target.c_str(), 0700) == 0;
    const std::string why = made ? "" : osText(errno);
#endif
    if (made || fs::is_directory(target, failure)) {
        return SimProblem::None;
    }
    error = "cannot create the simulator directory " + pathUtf8(dir) + ": " + why;
    return SimProblem::FileError;
}

} // namespace torvensim
