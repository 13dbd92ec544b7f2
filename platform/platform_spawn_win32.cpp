// platform_spawn on Windows: CreateProcessW with an explicit application name, a command line
// quoted by the rules that the C runtime splits it by, pipes of which only the child's ends
// are inherited (and only by that child), a job that ends the children with this process, the
// child's console; see platform_spawn.h.
#include "platform_spawn.h"
#include "platform_spawn_job.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>

namespace {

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

std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
    // The program name is split by other rules (no escapes): plain quotes are right for it.
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& arg : args) {
        line += L' ';
        appendQuoted(line, arg);
    }
    return line;
}

bool sameName(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](wchar_t x, wchar_t y) { return towupper(x) == towupper(y); });
}

// This process's environment with the extra variables set on top, as a sorted block.
std::wstring environmentBlock(const std::vector<std::pair<std::wstring, std::wstring>>& extra) {
    std::vector<std::wstring> entries;
    wchar_t* pBlock = GetEnvironmentStringsW();
    for (const wchar_t* p = pBlock; p != nullptr && *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // Entries such as "=C:=C:\" keep their leading '='.
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        bool bReplaced = false;
        for (const auto& variable : extra) {
            bReplaced = bReplaced || sameName(variable.first, name);
        }
        if (!bReplaced) {
            entries.push_back(entry);
        }
    }
    if (pBlock != nullptr) {
        FreeEnvironmentStringsW(pBlock);
    }
    for (const auto& [name, value] : extra) {
        entries.push_back(name + L"=" + value);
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

bool valid(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

void closeHandle(HANDLE* pHandle) {
    if (valid(*pHandle)) {
        CloseHandle(*pHandle);
    }
    *pHandle = nullptr;
}

// A console handle of this process: of no use to a child on no console. Before Windows 8 it
// is a pseudo-handle (its low two bits set), which the inherited handle list refuses and which
// any process of the same console can use without inheriting it.
bool isPseudoConsoleHandle(HANDLE h) {
    return (reinterpret_cast<uintptr_t>(h) & 3) == 3;
}

bool isConsole(HANDLE h) {
    DWORD mode = 0;
    return isPseudoConsoleHandle(h) || GetConsoleMode(h, &mode) != 0;
}

// The handles of one start: for each standard stream the child's end and, for a pipe, this
// process's end; `bOwned` when the child's end was made here (and is closed after the start).
struct Streams {
    HANDLE child[3] = {nullptr, nullptr, nullptr};
    HANDLE parent[3] = {nullptr, nullptr, nullptr};
    bool bOwned[3] = {false, false, false};

    void closeChildEnds() {
        for (int i = 0; i < 3; ++i) {
            if (bOwned[i]) {
                closeHandle(&child[i]);
            }
        }
    }
    void closeAll() {
        closeChildEnds();
        for (HANDLE& h : parent) {
            closeHandle(&h);
        }
    }
};

// Makes the child's end of each stream; false with the error left for GetLastError.
bool makeStreams(const SpawnOptions& options, Streams* pStreams) {
    const SpawnStream kinds[3] = {options.in, options.out, options.err};
    const DWORD standard[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    for (int i = 0; i < 3; ++i) {
        SpawnStream kind = kinds[i];
        HANDLE own = kind == SpawnStream::Inherit ? GetStdHandle(standard[i]) : nullptr;
        if (kind == SpawnStream::Inherit && options.console == SpawnConsole::None && valid(own) &&
            isConsole(own)) {
            kind = SpawnStream::Null;
        }
        if (kind == SpawnStream::Inherit) {
            if (valid(own) && !isPseudoConsoleHandle(own)) {
                SetHandleInformation(own, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
            }
            pStreams->child[i] = own;
        } else if (kind == SpawnStream::Null) {
            HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr);
            if (!valid(h)) {
                return false;
            }
            pStreams->child[i] = h;
            pStreams->bOwned[i] = true;
        } else {
            HANDLE readEnd = nullptr;
            HANDLE writeEnd = nullptr;
            if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
                return false;
            }
            pStreams->child[i] = i == 0 ? readEnd : writeEnd;
            pStreams->parent[i] = i == 0 ? writeEnd : readEnd;
            pStreams->bOwned[i] = true;
            SetHandleInformation(pStreams->parent[i], HANDLE_FLAG_INHERIT, 0);
        }
    }
    return true;
}

// The job that holds every child that is to end with this process: closed by the system when
// this process ends, which then ends the children, so a killed parent leaves none running. A
// job that cannot be made, or that cannot be told to end its processes, is none: its error.
struct Job {
    HANDLE handle = nullptr;
    DWORD error = 0;
};

const Job& theJob() {
    static const Job job = [] {
        Job made;
        made.handle = CreateJobObjectW(nullptr, nullptr);
        if (made.handle == nullptr) {
            made.error = GetLastError();
            return made;
        }
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(made.handle, JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits)) {
            made.error = GetLastError();
            CloseHandle(made.handle);
            made.handle = nullptr;
        }
        return made;
    }();
    return job;
}

// The job in use: theJob(), or the one a test gave.
HANDLE replacedJob = nullptr;

// This program's name without its folder and ".exe", as the texts of the job name it.
std::wstring programName() {
    std::wstring path(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n < path.size() ? n : 0);
    path = path.substr(path.find_last_of(L"\\/") + 1);
    if (path.size() > 4 && _wcsicmp(path.c_str() + path.size() - 4, L".exe") == 0) {
        path.resize(path.size() - 4);
    }
    return path;
}

} // namespace

void spawnUseJob(HANDLE job) {
    replacedJob = job;
}

bool spawnPrepareEndWithParent(std::wstring* pError) {
    if (replacedJob != nullptr || theJob().handle != nullptr) {
        return true;
    }
    *pError = spawnErrorText(static_cast<long>(theJob().error));
    return false;
}

std::wstring spawnErrorText(long error) {
    wchar_t* pText = nullptr;
    DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&pText), 0, nullptr);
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

std::wstring spawnSystemText(const std::wstring& text) {
    return text;
}

std::wstring spawnWideText(const std::wstring& text) {
    return text;
}

bool spawnStart(const SpawnText& program, const std::vector<SpawnText>& args,
                const SpawnOptions& options, SpawnChild* pChild, std::wstring* pError) {
    if (options.bEndWithParent) {
        std::wstring why;
        if (!spawnPrepareEndWithParent(&why)) {
            *pError = L"the job that ends it with " + programName() + L" could not be made: " + why;
            return false;
        }
    }
    Streams streams;
    if (!makeStreams(options, &streams)) {
        *pError = spawnErrorText(static_cast<long>(GetLastError()));
        streams.closeAll();
        return false;
    }
    std::wstring line = commandLine(program, args);
    std::wstring env;
    if (!options.env.empty()) {
        env = environmentBlock(options.env);
    }

    // Only the child's three standard handles are inherited; the list must not repeat one, nor
    // hold a console pseudo-handle.
    HANDLE inherited[3] = {};
    DWORD nInherited = 0;
    for (HANDLE h : streams.child) {
        if (valid(h) && !isPseudoConsoleHandle(h) &&
            std::find(inherited, inherited + nInherited, h) == inherited + nInherited) {
            inherited[nInherited++] = h;
        }
    }
    SIZE_T attributeSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
    std::vector<unsigned char> attributeBytes(attributeSize);
    auto* pAttributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBytes.data());
    const bool bList =
        nInherited > 0 && InitializeProcThreadAttributeList(pAttributes, 1, 0, &attributeSize) &&
        UpdateProcThreadAttribute(pAttributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                  nInherited * sizeof(HANDLE), nullptr, nullptr);

    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams.child[0];
    startup.StartupInfo.hStdOutput = streams.child[1];
    startup.StartupInfo.hStdError = streams.child[2];
    startup.lpAttributeList = bList ? pAttributes : nullptr;
    // A child that ends with this process starts suspended, until it is in the job.
    DWORD flags = bList ? EXTENDED_STARTUPINFO_PRESENT : 0;
    flags |= env.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT;
    flags |= options.bEndWithParent ? CREATE_SUSPENDED : 0;
    flags |= options.bOwnGroup ? CREATE_NEW_PROCESS_GROUP : 0;
    flags |= options.console == SpawnConsole::None  ? DETACHED_PROCESS
             : options.console == SpawnConsole::Own ? CREATE_NO_WINDOW
                                                    : 0;
    PROCESS_INFORMATION info = {};
    const BOOL started = CreateProcessW(
        program.c_str(), line.data(), nullptr, nullptr, nInherited > 0 ? TRUE : FALSE, flags,
        env.empty() ? nullptr : env.data(),
        options.workDir.empty() ? nullptr : options.workDir.c_str(), &startup.StartupInfo, &info);
    const DWORD error = GetLastError();
    if (bList) {
        DeleteProcThreadAttributeList(pAttributes);
    }
    streams.closeChildEnds();
    if (!started) {
        streams.closeAll();
        *pError = spawnErrorText(static_cast<long>(error));
        return false;
    }
    if (options.bEndWithParent) {
        // A child outside the job would outlive a killed parent: one that the job refuses is
        // ended before it ran a single instruction of its own.
        HANDLE job = replacedJob != nullptr ? replacedJob : theJob().handle;
        DWORD failed = AssignProcessToJobObject(job, info.hProcess) ? 0 : GetLastError();
        std::wstring what = L"refused it";
        if (failed == 0 && ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
            failed = GetLastError();
            what = L"holds it, but it could not be resumed";
        }
        if (failed != 0) {
            TerminateProcess(info.hProcess, 1);
            WaitForSingleObject(info.hProcess, INFINITE);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
            streams.closeAll();
            *pError = L"the job that ends it with " + programName() + L" " + what + L": " +
                      spawnErrorText(static_cast<long>(failed));
            return false;
        }
    }
    CloseHandle(info.hThread);
    auto handleValue = [](HANDLE h) { return valid(h) ? reinterpret_cast<intptr_t>(h) : -1; };
    pChild->process = reinterpret_cast<intptr_t>(info.hProcess);
    pChild->in = handleValue(streams.parent[0]);
    pChild->out = handleValue(streams.parent[1]);
    pChild->err = handleValue(streams.parent[2]);
    return true;
}

long spawnRead(intptr_t pipe, void* pBuffer, size_t size) {
    DWORD n = 0;
    const DWORD want = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    if (!ReadFile(reinterpret_cast<HANDLE>(pipe), pBuffer, want, &n, nullptr)) {
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<long>(n);
}

int spawnWaitReadable(const intptr_t* pipes, size_t count, int timeoutMs) {
    // Pipes have no wait for data: look at each, giving the processor away between the looks,
    // at first only to what is ready to run (a child about to write), then for a millisecond.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(timeoutMs);
    for (unsigned round = 0;; ++round) {
        for (size_t i = 0; i < count; ++i) {
            DWORD available = 0;
            if (!PeekNamedPipe(reinterpret_cast<HANDLE>(pipes[i]), nullptr, 0, nullptr, &available,
                               nullptr) ||
                available > 0) {
                return static_cast<int>(i); // data, or the end that the read reports
            }
        }
        if (GetTickCount64() >= deadline) {
            return -1;
        }
        Sleep(round < 64 ? 0 : 1);
    }
}

void spawnClose(intptr_t* pHandle) {
    if (*pHandle != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(*pHandle));
        *pHandle = -1;
    }
}

void spawnKill(const SpawnChild& child, unsigned windowsExitCode) {
    if (child.process != -1) {
        TerminateProcess(reinterpret_cast<HANDLE>(child.process), windowsExitCode);
    }
}

SpawnEnd spawnWait(const SpawnChild& child) {
    SpawnEnd end;
    if (child.process == -1) {
        end.cause = L"not started";
        return end;
    }
    HANDLE process = reinterpret_cast<HANDLE>(child.process);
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

void spawnRelease(SpawnChild* pChild) {
    spawnClose(&pChild->in);
    spawnClose(&pChild->out);
    spawnClose(&pChild->err);
    if (pChild->process != -1) {
        WaitForSingleObject(reinterpret_cast<HANDLE>(pChild->process), INFINITE);
        CloseHandle(reinterpret_cast<HANDLE>(pChild->process));
        pChild->process = -1;
    }
}

long spawnProcessId(const SpawnChild& child) {
    return child.process == -1
               ? -1
               : static_cast<long>(GetProcessId(reinterpret_cast<HANDLE>(child.process)));
}
