// platform_process on Windows: CreateProcessW with an explicit application name and a pipe,
// a job that ends the children with the runner, the console control handler; see
// platform_process.h.
#include "platform_process.h"

#include <windows.h>

#include <cwchar>

namespace {

volatile LONG interrupted = 0;

BOOL WINAPI onControl(DWORD) {
    InterlockedExchange(&interrupted, 1);
    return TRUE;
}

std::wstring errorText(DWORD error) {
    wchar_t* pText = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, error, 0, reinterpret_cast<wchar_t*>(&pText), 0, nullptr);
    std::wstring text;
    if (n != 0 && pText != nullptr) {
        text.assign(pText, n);
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' ||
                                 text.back() == L' ' || text.back() == L'.')) {
            text.pop_back();
        }
    }
    if (pText != nullptr) {
        LocalFree(pText);
    }
    wchar_t code[32];
    swprintf(code, 32, L"error %lu", static_cast<unsigned long>(error));
    return text.empty() ? std::wstring(code) : text + L" (" + code + L")";
}

// One argument as the C runtime's command-line parser reads it back: quoted, with the
// backslashes before a quote (and before the closing quote) doubled.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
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

// The job that holds every child: closed by the system when the runner ends, which then ends
// the children, so a killed runner leaves none running.
HANDLE theJob() {
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (h != nullptr) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return h;
    }();
    return job;
}

} // namespace

std::wstring platformLastErrorText() {
    return errorText(GetLastError());
}

std::wstring platformProgramFolder() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0 || n >= path.size()) {
        return L"";
    }
    path.resize(n);
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash);
}

wchar_t platformPathSeparator() {
    return L'\\';
}

bool platformStartChild(const std::wstring& program, const std::vector<std::wstring>& args,
                        PlatformChild* pChild, std::wstring* pError) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        *pError = platformLastErrorText();
        return false;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nullInput = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);

    std::wstring line;
    appendQuoted(line, program);
    for (const std::wstring& arg : args) {
        line += L' ';
        appendQuoted(line, arg);
    }

    // Only the three standard handles are inherited.
    HANDLE inherited[3] = {nullInput, writeEnd, GetStdHandle(STD_ERROR_HANDLE)};
    DWORD nInherited = 2;
    if (inherited[2] != nullptr && inherited[2] != INVALID_HANDLE_VALUE) {
        SetHandleInformation(inherited[2], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        nInherited = 3;
    }
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBytes(attributeSize);
    auto* pAttributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    bool bList =
        InitializeProcThreadAttributeList(pAttributes, 1, 0, &attributeSize) &&
        UpdateProcThreadAttribute(pAttributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  nInherited * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nullInput;
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = bList ? pAttributes : nullptr;
    PROCESS_INFORMATION info = {};
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                                  CREATE_SUSPENDED | (bList ? EXTENDED_STARTUPINFO_PRESENT : 0),
                                  nullptr, nullptr, &startup.StartupInfo, &info);
    DWORD error = GetLastError();
    if (bList) {
        DeleteProcThreadAttributeList(pAttributes);
    }
    CloseHandle(writeEnd);
    if (nullInput != INVALID_HANDLE_VALUE) {
        CloseHandle(nullInput);
    }
    if (!started) {
        CloseHandle(readEnd);
        *pError = errorText(error);
        return false;
    }
    HANDLE job = theJob();
    if (job != nullptr) {
        AssignProcessToJobObject(job, info.hProcess);
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    pChild->process = reinterpret_cast<intptr_t>(info.hProcess);
    pChild->pipe = reinterpret_cast<intptr_t>(readEnd);
    return true;
}

long platformReadChild(PlatformChild* pChild, void* pBuffer, size_t size) {
    DWORD n = 0;
    DWORD want = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    if (!ReadFile(reinterpret_cast<HANDLE>(pChild->pipe), pBuffer, want, &n, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(n);
}

void platformKillChild(PlatformChild* pChild) {
    if (pChild->process != -1) {
        TerminateProcess(reinterpret_cast<HANDLE>(pChild->process), 1);
    }
}

PlatformChildEnd platformWaitChild(PlatformChild* pChild) {
    PlatformChildEnd end;
    if (pChild->process == -1) {
        end.cause = L"not started";
        return end;
    }
    HANDLE process = reinterpret_cast<HANDLE>(pChild->process);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    // An unhandled exception ends a process with its NTSTATUS code: an error (0xCxxxxxxx) or a
    // warning such as a breakpoint (0x8xxxxxxx). wmain's -1 and -2 are 0xFFFFFFFF and
    // 0xFFFFFFFE.
    if ((code >= 0xC0000000u && code < 0xD0000000u) ||
        (code >= 0x80000000u && code < 0x90000000u)) {
        wchar_t text[32];
        swprintf(text, 32, L"exception 0x%08lx", static_cast<unsigned long>(code));
        end.cause = text;
        end.code = static_cast<int>(code);
    } else {
        end.bExited = true;
        end.code = static_cast<int>(code);
    }
    return end;
}

void platformReleaseChild(PlatformChild* pChild) {
    if (pChild->pipe != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(pChild->pipe));
        pChild->pipe = -1;
    }
    if (pChild->process != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(pChild->process));
        pChild->process = -1;
    }
}

bool platformMakeFolder(const std::wstring& name, std::wstring* pError) {
    if (!CreateDirectoryW(name.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *pError = platformLastErrorText();
        return false;
    }
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *pError = platformLastErrorText();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *pError = errorText(ERROR_DIRECTORY);
        return false;
    }
    return true;
}

std::wstring platformFullPath(const std::wstring& name) {
    DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (n == 0) {
        return name;
    }
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(name.c_str(), n, out.data(), nullptr);
    if (n == 0 || n >= out.size()) {
        return name;
    }
    out.resize(n);
    return out;
}

std::wstring platformHostName() {
    // The DNS host name: the NetBIOS name is cut to 15 upper-case characters.
    DWORD n = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
    std::wstring name(n, L'\0');
    if (n == 0 || !GetComputerNameExW(ComputerNameDnsHostname, name.data(), &n)) {
        return L"";
    }
    name.resize(n);
    return name;
}

intptr_t platformOpenAppend(const std::wstring& name, std::wstring* pError) {
    HANDLE h = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *pError = platformLastErrorText();
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

bool platformAppend(intptr_t file, const std::string& bytes) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    DWORD n = 0;
    if (!WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) ||
        n != bytes.size()) {
        return false;
    }
    return FlushFileBuffers(h) != 0;
}

void platformCloseAppend(intptr_t file) {
    if (file != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(file));
    }
}

bool platformConsoleOutput() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return false;
    }
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void platformCatchInterrupt() {
    SetConsoleCtrlHandler(onControl, TRUE);
}

bool platformInterrupted() {
    return InterlockedCompareExchange(&interrupted, 0, 0) != 0;
}

void platformInterruptHandled() {}
