// test_support: the parts that read the same on Linux and Windows.
#include "test_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// u8path reads the bytes as UTF-8 on both systems, whereas on Windows a path built from a plain
// std::string would use the active code page.
fs::path toPath(const std::string& utf8) {
    return fs::u8path(utf8);
}

std::string fromPath(const fs::path& path) {
    return path.u8string();
}

unsigned long processId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

} // namespace

std::string executableDir() {
#if defined(_WIN32)
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        // A result equal to the buffer's size means the name was cut, so the buffer doubles, from
        // 260 to 520 and so on, until the name fits with its terminator.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return fromPath(fs::path(path).parent_path());
#else
    std::error_code error;
    return fromPath(fs::read_symlink("/proc/self/exe", error).parent_path());
#endif
}

std::string siblingProgram(const std::string& name) {
#if defined(_WIN32)
    return fromPath(toPath(executableDir()) / toPath(name + ".exe"));
#else
    return fromPath(toPath(executableDir()) / toPath(name));
#endif
}

TempDir::TempDir() {
    // Shared by every TempDir of the process and atomic, so that objects made at the same time on
    // different threads get different numbers.
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        // std::hex comes after the process id and the counter, so only the random number is
        // printed in hexadecimal.
        name << "kalvex-test-" << processId() << "-" << counter++ << "-" << std::hex << random();
        fs::path candidate = base / name.str();
        std::error_code error;
        // create_directory returns false for a folder that already exists, so an existing one is
        // never taken over and the next attempt uses a new name.
        if (fs::create_directory(candidate, error)) {
            path_ = fromPath(candidate);
            return;
        }
    }
    fprintf(stderr, "test_support: cannot create a temporary folder in %s\n",
            fromPath(base).c_str());
    // With an empty path_, file() would give names relative to the working folder, so the process
    // stops instead.
    abort();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code error;
    fs::remove_all(toPath(path_), error);
}

std::string TempDir::file(const std::string& name) const {
    return fromPath(toPath(path_) / toPath(name));
}

void TempDir::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream out(toPath(file(name)), std::ios::binary | std::ios::trunc);
    out.write(content.data(), std::streamsize(content.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(toPath(path), std::ios::binary);
    std::ostringstream text;
    // When the file is missing or empty nothing is inserted and text stays empty, so the caller
    // cannot tell the two apart.
    text << in.rdbuf();
    return text.str();
}

void setEnv(const std::string& name, const char* value) {
#if defined(_WIN32)
    // Both the C runtime's copy and the process environment, so that getenv and
    // GetEnvironmentVariableW agree.
    std::wstring wideName = toPath(name).wstring();
    if (value == nullptr) {
        // For _wputenv_s an empty value removes the variable.
        _wputenv_s(wideName.c_str(), L"");
        SetEnvironmentVariableW(wideName.c_str(), nullptr);
    } else {
        std::wstring wideValue = toPath(value).wstring();
        _wputenv_s(wideName.c_str(), wideValue.c_str());
        SetEnvironmentVariableW(wideName.c_str(), wideValue.c_str());
    }
#else
    if (value == nullptr) {
        unsetenv(name.c_str());
    } else {
        setenv(name.c_str(), value, 1);
    }
#endif
}

StdoutCapture::StdoutCapture() {
    // Text still buffered from before the capture would otherwise be flushed into the file later.
    fflush(stdout);
    std::string name = dir_.file("stdout.txt");
#if defined(_WIN32)
    int fd = _wopen(toPath(name).wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
    saved_ = _dup(1);
    _dup2(fd, 1);
    _close(fd);
#else
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The original target of descriptor 1 must be duplicated before dup2 replaces it. stdout
    // itself keeps writing to descriptor 1 and needs no change.
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
#endif
}

StdoutCapture::~StdoutCapture() {
    finish();
}

std::string StdoutCapture::finish() {
    // saved_ also marks an active capture: after an explicit finish() the destructor's call ends
    // here and does not restore twice.
    if (saved_ < 0) {
        return "";
    }
    // The flush must happen while descriptor 1 is still the file, or the buffered tail would go to
    // the restored stdout.
    fflush(stdout);
#if defined(_WIN32)
    _dup2(saved_, 1);
    _close(saved_);
#else
    dup2(saved_, 1);
    close(saved_);
#endif
    saved_ = -1;
    return readFile(dir_.file("stdout.txt"));
}

bool BackgroundProcess::takeLine(std::string& line) {
    // An unfinished line stays in pending_ until its end arrives: "a\r\nb" yields "a" and leaves
    // "b", for which the next call returns false with `line` untouched.
    const size_t end = pending_.find('\n');
    if (end == std::string::npos) {
        return false;
    }
    line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

int expectedExitCode(int result) {
#if defined(_WIN32)
    return result;
#else
    // 256 becomes 0, so a nonzero result can look like success here.
    return result & 0xFF;
#endif
}

std::string normalizeOutput(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only the "\r" directly before "\n" is dropped: "\r\r\n" becomes "\r\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string hex(uint64_t value) {
    // The longest text is "0x", 16 digits and the terminator, 19 bytes.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

} // namespace testsupport
