// Windows side of the OS shims.
#include "platform.h"

#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform_common.inc"

namespace {

// A handle of a console answers its mode; a file, a pipe or the null device does not.
bool isConsole(HANDLE hOut) {
    DWORD mode = 0;
    return hOut != INVALID_HANDLE_VALUE && hOut != nullptr && GetConsoleMode(hOut, &mode);
}

// Writes wide text to standard output: as UTF-16 to a console, else as UTF-8 through the C
// runtime's stdout, which stays in text mode ("\n" is written as "\r\n").
void writeOutput(const wchar_t* pText, size_t length) {
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    if (isConsole(hOut)) {
        fflush(stdout);
        size_t done = 0;
        while (done < length) {
            DWORD chunk = DWORD(length - done > 16384 ? 16384 : length - done);
            DWORD written = 0;
            if (!WriteConsoleW(hOut, pText + done, chunk, &written, nullptr) || written == 0) {
                return;
            }
            done += written;
        }
        return;
    }
    char stack[4096];
    char* pOut = stack;
    int needed = WideCharToMultiByte(CP_UTF8, 0, pText, int(length), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return;
    }
    if (size_t(needed) > sizeof stack) {
        pOut = static_cast<char*>(malloc(size_t(needed)));
        if (pOut == nullptr) {
            return;
        }
    }
    WideCharToMultiByte(CP_UTF8, 0, pText, int(length), pOut, needed, nullptr, nullptr);
    fwrite(pOut, 1, size_t(needed), stdout);
    if (pOut != stack) {
        free(pOut);
    }
}

// A program started by a double click, or by a file dropped on it, has a console window of its
// own that closes as it ends: its last lines would go with it. When the console is the
// program's alone (no shell shares it), its input and output are that console and it is an
// interactive session (not a service's, not a task that runs without its user), the program
// asks for Enter before it ends. Nothing changes in a console that others share, nor with input
// or output in a pipe or a file.
bool interactiveSession() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session == 0) {
        return false;
    }
    // user32 only now: a process that has loaded it gets no logoff or shutdown console event.
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) {
        return false;
    }
    using GetStation = HWINSTA(WINAPI*)();
    using GetInformation = BOOL(WINAPI*)(HANDLE, int, void*, DWORD, DWORD*);
    auto pGetStation = reinterpret_cast<GetStation>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetProcessWindowStation")));
    auto pGetInformation = reinterpret_cast<GetInformation>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetUserObjectInformationW")));
    wchar_t name[64] = {};
    DWORD needed = 0;
    HWINSTA station = pGetStation != nullptr ? pGetStation() : nullptr;
    return station != nullptr && pGetInformation != nullptr &&
           pGetInformation(station, UOI_NAME, name, sizeof name - sizeof(wchar_t), &needed) &&
           _wcsicmp(name, L"WinSta0") == 0;
}

void promptBeforeTheWindowCloses() {
    HANDLE hIn = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    DWORD processes[2] = {};
    if (!GetConsoleMode(hIn, &mode) || !GetConsoleMode(hOut, &mode) ||
        GetConsoleProcessList(processes, 2) != 1 || !interactiveSession()) {
        return;
    }
    fflush(stdout);
    static const wchar_t kPrompt[] = L"Press Enter to close this window";
    DWORD written = 0;
    WriteConsoleW(hOut, kPrompt, DWORD(wcslen(kPrompt)), &written, nullptr);
    SetConsoleMode(hIn, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
    wchar_t line[256];
    DWORD read = 0;
    ReadConsoleW(hIn, line, DWORD(sizeof line / sizeof line[0]), &read, nullptr);
}

// Before anything of the program runs: every library loaded from now on, by the program, by
// the system for it or by the driver library, comes from the system folder only, never from
// the current folder or the program's (an elevated program must not take a library that
// someone else could put there). The driver library itself is imported: the loader has taken
// it, from the program's folder first, before this runs. And the prompt at the end.
const bool bStarted = [] {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    atexit(promptBeforeTheWindowCloses);
    return true;
}();

} // namespace

int platformOutputIsConsole() {
    return isConsole(GetStdHandle(STD_OUTPUT_HANDLE)) ? 1 : 0;
}

uint32_t platformGetEnvironment(const wchar_t* pName, wchar_t* pBuffer, uint32_t size) {
    return GetEnvironmentVariableW(pName, pBuffer, size);
}

FILE* platformOpenFile(const wchar_t* pFileName, const char* pMode) {
    wchar_t mode[8];
    size_t i = 0;
    for (; pMode[i] != '\0' && i + 1 < sizeof mode / sizeof mode[0]; ++i) {
        mode[i] = wchar_t(pMode[i]);
    }
    mode[i] = L'\0';
    return _wfopen(pFileName, mode);
}

int platformSeek(FILE* pFile, int64_t offset, int origin) {
    return _fseeki64(pFile, offset, origin) == 0 ? 0 : -1;
}

int64_t platformTell(FILE* pFile) {
    return _ftelli64(pFile);
}

namespace {

int fileErrorOf(DWORD error) {
    switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return PLATFORM_FILE_EXISTS;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DIRECTORY:
    case ERROR_BAD_PATHNAME:
        return PLATFORM_FILE_NO_FOLDER;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return PLATFORM_FILE_DENIED;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return PLATFORM_FILE_NO_SPACE;
    default:
        return PLATFORM_FILE_FAILED;
    }
}

int fileErrorOfErrno(int error) {
    switch (error) {
    case ENOSPC:
        return PLATFORM_FILE_NO_SPACE;
    case EACCES:
        return PLATFORM_FILE_DENIED;
    default:
        return PLATFORM_FILE_FAILED;
    }
}

} // namespace

FILE* platformCreateFile(const wchar_t* pFileName, int* pError) {
    // CREATE_NEW fails on any existing entry, a link included. Shared for deletion only, so
    // that an interruption can remove it while it is open.
    HANDLE hFile = CreateFileW(pFileName, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        *pError = fileErrorOf(GetLastError());
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(hFile), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        *pError = PLATFORM_FILE_FAILED;
        CloseHandle(hFile);
        DeleteFileW(pFileName);
        return nullptr;
    }
    FILE* pFile = _fdopen(fd, "wb");
    if (pFile == nullptr) {
        *pError = PLATFORM_FILE_FAILED;
        _close(fd);
        DeleteFileW(pFileName);
        return nullptr;
    }
    return pFile;
}

int platformSyncFile(FILE* pFile, int* pError) {
    errno = 0;
    if (fflush(pFile) != 0) {
        *pError = fileErrorOfErrno(errno);
        return -1;
    }
    HANDLE hFile = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(pFile)));
    if (hFile == INVALID_HANDLE_VALUE || !FlushFileBuffers(hFile)) {
        *pError = fileErrorOf(GetLastError());
        return -1;
    }
    return 0;
}

int platformRenameFile(const wchar_t* pFrom, const wchar_t* pTo, int32_t bReplace, int* pError) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (bReplace != 0 ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExW(pFrom, pTo, flags)) {
        *pError = fileErrorOf(GetLastError());
        return -1;
    }
    return 0;
}

int platformRemoveFile(const wchar_t* pFileName) {
    return DeleteFileW(pFileName) ? 0 : -1;
}

int platformFileExists(const wchar_t* pFileName) {
    return GetFileAttributesW(pFileName) != INVALID_FILE_ATTRIBUTES ? 1 : 0;
}

int platformIsFolder(const wchar_t* pFileName) {
    const DWORD attributes = GetFileAttributesW(pFileName);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
               ? 1
               : 0;
}

size_t platformFolderLength(const wchar_t* pFileName) {
    size_t length = 0;
    for (size_t i = 0; pFileName[i] != L'\0'; ++i) {
        if (pFileName[i] == L'\\' || pFileName[i] == L'/' || pFileName[i] == L':') {
            length = i + 1;
        }
    }
    return length;
}

namespace {

// The file that an interruption removes. The handler runs on a thread of its own while the
// program may still write the file: the file is created shared for deletion, so that it goes
// when the process closes it.
wchar_t interruptFile[32768];
volatile LONG bInterruptFileSet = 0;

BOOL WINAPI removeOnInterrupt(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT ||
        event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        if (InterlockedCompareExchange(&bInterruptFileSet, 0, 0) != 0) {
            DeleteFileW(interruptFile);
        }
    }
    return FALSE; // the next handler, the system's, ends the process
}

} // namespace

void platformRemoveOnInterrupt(const wchar_t* pFileName) {
    static bool bInstalled = false;
    InterlockedExchange(&bInterruptFileSet, 0);
    if (pFileName == nullptr || wcslen(pFileName) >= sizeof interruptFile / sizeof(wchar_t)) {
        return;
    }
    wcscpy(interruptFile, pFileName);
    InterlockedExchange(&bInterruptFileSet, 1);
    if (!bInstalled) {
        bInstalled = SetConsoleCtrlHandler(removeOnInterrupt, TRUE) != 0;
    }
}

namespace {

// What sets one process's temporary names apart from another's: its id and the time.
uint64_t uniqueSeed() {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return uint64_t(GetCurrentProcessId()) << 32 ^ uint64_t(counter.QuadPart);
}

} // namespace

int platformIsSpecialFile(const wchar_t* pFileName) {
    // Devices (CON, NUL, COM1, named pipes) are opened through CreateFileW without waiting,
    // so the file type tells; a name that cannot be opened is left to the open that follows.
    const DWORD attributes = GetFileAttributesW(pFileName);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        return 1;
    }
    HANDLE hFile = CreateFileW(pFileName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const DWORD type = GetFileType(hFile);
    CloseHandle(hFile);
    return type == FILE_TYPE_DISK ? 0 : 1;
}

uint64_t platformMonotonicNs() {
    // The counter's frequency is fixed at boot; whole seconds and the remainder are scaled
    // apart so that the product cannot overflow.
    static LARGE_INTEGER frequency = {};
    if (frequency.QuadPart == 0) {
        QueryPerformanceFrequency(&frequency);
    }
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    const uint64_t ticks = uint64_t(now.QuadPart);
    const uint64_t perSecond = uint64_t(frequency.QuadPart);
    return ticks / perSecond * 1000000000u + ticks % perSecond * 1000000000u / perSecond;
}

void* platformFindModule(const wchar_t* pModuleName) {
    return reinterpret_cast<void*>(GetModuleHandleW(pModuleName));
}

void* platformFindFunction(void* pModule, const char* pFunctionName) {
    if (pModule == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(pModule), pFunctionName));
}

void platformWideFromUtf16(const char16_t* pText, size_t count, wchar_t* pOut, size_t outCount) {
    size_t o = 0;
    for (size_t i = 0; i < count && pText[i] != 0 && o + 1 < outCount; ++i) {
        pOut[o++] = wchar_t(pText[i]);
    }
    pOut[o] = L'\0';
}
