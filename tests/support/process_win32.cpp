// test_support on Windows: children through CreateProcessW with a command line quoted by the
// rules that the C runtime uses to split it again, and pipes of which only the child's ends
// are inherited (and only by that child). stderr is read on a thread of its own while stdout
// is read here, so that neither pipe can fill up and stall the child.
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <thread>
#include <windows.h>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) {
        return std::wstring();
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& text) {
    if (text.empty()) {
        return std::string();
    }
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// One argument as the C runtime's argv splitting reads it back: quoted when it is empty or
// holds a blank or a quote; inside the quotes, backslashes are doubled where they precede a
// quote (an escaped one or the closing one) and every quote is escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::string>& args) {
    // The program name is split by other rules (no escapes): plain quotes are right for it.
    std::wstring line = L"\"" + program + L"\"";
    for (const std::string& arg : args) {
        line += L' ';
        appendQuoted(line, wide(arg));
    }
    return line;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return towupper(x) == towupper(y); });
}

// This process's environment with the extra variables set on top, as a sorted block.
std::wstring environmentBlock(const RunOptions& options) {
    std::vector<std::wstring> entries;
    wchar_t* pBlock = GetEnvironmentStringsW();
    for (const wchar_t* p = pBlock; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // Entries such as "=C:=C:\" keep their leading '='.
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        bool replaced = false;
        for (const auto& extra : options.env) {
            replaced = replaced || sameName(wide(extra.first), name);
        }
        if (!replaced) {
            entries.push_back(entry);
        }
    }
    if (pBlock != nullptr) {
        FreeEnvironmentStringsW(pBlock);
    }
    for (const auto& [name, value] : options.env) {
        entries.push_back(wide(name) + L"=" + wide(value));
    }
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return _wcsicmp(a.c_str(), b.c_str()) < 0;
    });
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// A pipe whose child end is inheritable and whose parent end is not.
bool makePipe(HANDLE& childEnd, HANDLE& parentEnd, bool childReads) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) {
        return false;
    }
    childEnd = childReads ? readEnd : writeEnd;
    parentEnd = childReads ? writeEnd : readEnd;
    SetHandleInformation(parentEnd, HANDLE_FLAG_INHERIT, 0);
    return true;
}

void closeHandle(HANDLE& handle) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
    }
    handle = nullptr;
}

// Starts the program with the three handles as its standard handles; they alone are
// inherited. Returns the process handle, or null.
HANDLE spawn(const std::string& program, const std::vector<std::string>& args,
             const RunOptions& options, HANDLE in, HANDLE out, HANDLE err) {
    std::wstring path = std::filesystem::absolute(std::filesystem::u8path(program)).wstring();
    std::wstring line = commandLine(path, args);
    std::wstring env = environmentBlock(options);
    std::wstring workDir = wide(options.workDir);

    HANDLE inherited[3] = {in, out, err};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto pList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(pList, 1, 0, &size)) {
        return nullptr;
    }
    // The same handle may stand for two of the three, but the list must not repeat one.
    size_t count = 1;
    if (out != in) {
        inherited[count++] = out;
    }
    if (err != in && err != out) {
        inherited[count++] = err;
    }
    UpdateProcThreadAttribute(pList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                              count * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = pList;

    PROCESS_INFORMATION info{};
    BOOL ok =
        CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, env.data(),
                       workDir.empty() ? nullptr : workDir.c_str(), &startup.StartupInfo, &info);
    DeleteProcThreadAttributeList(pList);
    if (!ok) {
        return nullptr;
    }
    CloseHandle(info.hThread);
    return info.hProcess;
}

// Reads until the pipe closes, or until `sink` holds `limit` bytes.
void readAll(HANDLE pipe, std::string& sink, size_t limit = SIZE_MAX) {
    char buffer[4096];
    DWORD n = 0;
    while (
        sink.size() < limit &&
        ReadFile(pipe, buffer, DWORD(std::min(sizeof buffer, limit - sink.size())), &n, nullptr) &&
        n > 0) {
        sink.append(buffer, n);
    }
}

int exitCodeOf(HANDLE process) {
    DWORD code = 0;
    if (!GetExitCodeProcess(process, &code)) {
        return -1000;
    }
    return int(code);
}

} // namespace

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    RunResult result;
    HANDLE inChild = nullptr, inParent = nullptr;
    HANDLE outChild = nullptr, outParent = nullptr;
    HANDLE errChild = nullptr, errParent = nullptr;
    if (!makePipe(inChild, inParent, true) || !makePipe(outChild, outParent, false) ||
        !makePipe(errChild, errParent, false)) {
        closeHandle(inChild), closeHandle(inParent), closeHandle(outChild);
        closeHandle(outParent), closeHandle(errChild), closeHandle(errParent);
        return result;
    }
    HANDLE process = spawn(program, args, options, inChild, outChild, errChild);
    closeHandle(inChild);
    closeHandle(inParent); // the child's stdin is empty
    closeHandle(outChild);
    closeHandle(errChild);
    if (process == nullptr) {
        closeHandle(outParent);
        closeHandle(errParent);
        return result;
    }

    // A watchdog ends a child that runs too long; the pipes then close and the reads end.
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool timedOut = false;
    std::thread watchdog([&] {
        HANDLE waits[2] = {process, stop};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, DWORD(options.timeoutSeconds) * 1000);
        if (r == WAIT_TIMEOUT) {
            timedOut = true;
            TerminateProcess(process, 1);
        }
    });
    std::thread errReader([&] { readAll(errParent, result.err); });
    readAll(outParent, result.out, options.stdoutLimit);
    closeHandle(outParent); // at the limit, the reader goes away
    errReader.join();
    WaitForSingleObject(process, INFINITE);
    SetEvent(stop);
    watchdog.join();
    CloseHandle(stop);

    result.timedOut = timedOut;
    result.exitCode = exitCodeOf(process);
    closeHandle(process);
    closeHandle(outParent);
    closeHandle(errParent);
    return result;
}

BackgroundProcess::~BackgroundProcess() {
    if (running_) {
        kill();
    }
    HANDLE in = stdinWrite_, out = stdoutRead_;
    closeHandle(in);
    closeHandle(out);
}

bool BackgroundProcess::start(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options) {
    if (running_) {
        return false;
    }
    HANDLE inChild = nullptr, inParent = nullptr, outChild = nullptr, outParent = nullptr;
    if (!makePipe(inChild, inParent, true)) {
        return false;
    }
    if (!makePipe(outChild, outParent, false)) {
        closeHandle(inChild);
        closeHandle(inParent);
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    HANDLE nullDevice = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &attributes, OPEN_EXISTING, 0, nullptr);
    HANDLE process = spawn(program, args, options, inChild, outChild, nullDevice);
    closeHandle(inChild);
    closeHandle(outChild);
    closeHandle(nullDevice);
    if (process == nullptr) {
        closeHandle(inParent);
        closeHandle(outParent);
        return false;
    }
    process_ = process;
    stdinWrite_ = inParent;
    stdoutRead_ = outParent;
    pending_.clear();
    running_ = true;
    return true;
}

std::string BackgroundProcess::readLine(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        std::string line;
        if (takeLine(line)) {
            return line;
        }
        if (stdoutRead_ == nullptr || Clock::now() >= deadline) {
            return "";
        }
        // Pipes have no read with a timeout: look before reading, so the read never blocks.
        DWORD available = 0;
        if (!PeekNamedPipe(stdoutRead_, nullptr, 0, nullptr, &available, nullptr)) {
            HANDLE out = stdoutRead_;
            closeHandle(out);
            stdoutRead_ = nullptr;
            continue;
        }
        if (available == 0) {
            Sleep(10);
            continue;
        }
        char buffer[1024];
        DWORD n = 0;
        DWORD want = available < sizeof buffer ? available : DWORD(sizeof buffer);
        if (ReadFile(stdoutRead_, buffer, want, &n, nullptr) && n > 0) {
            pending_.append(buffer, n);
        }
    }
}

void BackgroundProcess::closeStdin() {
    HANDLE in = stdinWrite_;
    closeHandle(in);
    stdinWrite_ = nullptr;
}

long BackgroundProcess::pid() const {
    return running_ ? long(GetProcessId(static_cast<HANDLE>(process_))) : -1;
}

void BackgroundProcess::kill() {
    if (!running_) {
        return;
    }
    TerminateProcess(process_, 137);
    wait();
}

int BackgroundProcess::wait() {
    if (running_) {
        WaitForSingleObject(process_, INFINITE);
        exitCode_ = exitCodeOf(process_);
        HANDLE process = process_, in = stdinWrite_, out = stdoutRead_;
        closeHandle(process);
        closeHandle(in);
        closeHandle(out);
        process_ = stdinWrite_ = stdoutRead_ = nullptr;
        running_ = false;
    }
    return exitCode_;
}

std::string executableDir() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return utf8(std::filesystem::path(path).parent_path().wstring());
}

} // namespace testsupport
