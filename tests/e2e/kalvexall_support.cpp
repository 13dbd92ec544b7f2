// kalvexall end to end, what its test files share; see kalvexall_support.h.
#include "kalvexall_support.h"

#include <sstream>

#include "platform_hash.h"
#include "process_table.h"

#if defined(_WIN32)
#include <tlhelp32.h>
#else
#include <csignal>
#endif

namespace kalvexall_e2e {

std::string sha256Of(const std::string& bytes) {
    uint8_t digest[32];
    EXPECT_TRUE(platformSha256(bytes.data(), bytes.size(), digest));
    // 32 digest bytes make 64 hex digits, and the 65th element holds the terminator. The return
    // copies just the 64 digits, each narrowed to a char without loss because hex digits are
    // ASCII.
    wchar_t text[65];
    platformSha256Text(digest, text);
    return std::string(text, text + 64);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A newline at the end of the text adds no empty last line, so back() is the last line
    // printed, while blank lines inside are kept: "a\n\nb\n" gives "a", "", "b".
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

Card plainCard(uint32_t serial) {
    Card card;
    card.serial = serial;
    return card;
}

#if defined(_WIN32)
std::vector<pid_t> childrenOf(long parent) {
    std::vector<pid_t> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        // Only its kalvex processes: wine may start others on a process's behalf, such as the
        // desktop's for its first window.
        if (long(entry.th32ParentProcessID) == parent && entry.th32ProcessID != DWORD(parent) &&
            _wcsicmp(entry.szExeFile, L"kalvex.exe") == 0) {
            out.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return out;
}

void crash(pid_t pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    // A failed assertion returns from crash() here, so a null handle is never used below.
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 0xC0000005u);
    CloseHandle(process);
}
const char kCrashed[] = "ended by exception 0xc0000005";
#else
void crash(pid_t pid) {
    ::kill(pid, SIGKILL);
}
const char kCrashed[] = "ended by signal 9 (Killed)";

// Direct children only, but of any program name, unlike the Windows branch.
std::vector<pid_t> childrenOf(long parent) {
    std::vector<pid_t> out;
    for (const ProcessEntry& process : processTable()) {
        if (process.parent == parent) {
            out.push_back(process.pid);
        }
    }
    return out;
}

#endif

bool readUntil(testsupport::BackgroundProcess& p, const std::string& line, std::string* pAll) {
    for (;;) {
        std::string got = p.readLine(60);
        // Tested before the append, so a runner that has ended adds no stray newline to *pAll. The
        // text is added to what *pAll already holds, the matching line included.
        if (got.empty() && !p.running()) {
            return false;
        }
        *pAll += got + "\n";
        if (got == line) {
            return true;
        }
        if (got.empty()) {
            return false;
        }
    }
}

std::string readRest(testsupport::BackgroundProcess& p) {
    std::string all;
    for (std::string got = p.readLine(60); !got.empty(); got = p.readLine(60)) {
        all += got + "\n";
    }
    return all;
}

bool KalvexallTest::startWaiting(testsupport::BackgroundProcess& runner,
                                 const std::vector<std::string>& args,
                                 const std::string& reportName, std::string* pOut) const {
    // The output is read only if the start succeeded; on false, *pOut still holds what was read,
    // for a failure message.
    return runner.start(program("kalvexall"), args, kalvexOptions()) &&
           readUntil(runner, waitingLine(reportName), pOut);
}

Card stuckCard(uint32_t serial) {
    Card card = plainCard(serial);
    // One fault for each 0x20000 step of the default half: 64 in all, the last at 0xfe0000.
    // KalvexallTest::unstick clears them again.
    for (uint32_t at = 0x800000; at < 0x1000000; at += 0x20000) {
        card.faults.push_back({Fault::Kind::EraseNeverReady, at});
    }
    return card;
}

std::string logOf(const std::string& folder, uint32_t serial) {
    for (const auto& entry : fs::directory_iterator(fs::u8path(folder))) {
        // rfind from position 0 matches only at the start of the name, and the dash keeps serial
        // 100 from matching "1000-...". The result includes the folder.
        if (entry.path().filename().u8string().rfind(std::to_string(serial) + "-", 0) == 0) {
            return entry.path().u8string();
        }
    }
    return "";
}

} // namespace kalvexall_e2e
