// platform_process on Windows: the program's folder, folders and file names, the console
// control handler; see platform_process.h (the children are in platform_process_child.cpp).
#include "platform_process.h"

#include "platform_console_event.h"
#include "platform_spawn.h"

#include <windows.h>

#include <cwchar>

namespace {

volatile LONG interrupted = 0;

// Set by platformInterruptHandled: the records of the cards that the interrupt ended are on
// disk. Made before the handler is installed, and never closed.
HANDLE handledEvent() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

} // namespace

BOOL WINAPI platformOnConsoleEvent(DWORD event) {
    InterlockedExchange(&interrupted, 1);
    // After a console close, a logoff or a shutdown, Windows ends the process as soon as this
    // handler returns (and at the latest after its own limit): it returns once the runner has
    // recorded the cards, or shortly before that limit.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        HANDLE h = handledEvent();
        if (h != nullptr) {
            WaitForSingleObject(h, PLATFORM_CONSOLE_CLOSE_WAIT_MS);
        }
    }
    return TRUE;
}

namespace {

std::wstring errorText(DWORD error) {
    return spawnErrorText(static_cast<long>(error));
}

} // namespace

std::wstring platformLastErrorText() {
    return errorText(GetLastError());
}

std::wstring platformProgramFolder(bool* pbExact) {
    if (pbExact != nullptr) {
        *pbExact = true;
    }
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

bool platformConsoleOutput() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) {
        return false;
    }
    return SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void platformCatchInterrupt() {
    // The event first: the handler may run as soon as it is installed. A Ctrl-C that the
    // runner was started to ignore (a new process group) stays ignored: installing a handler
    // does not turn it back on.
    handledEvent();
    SetConsoleCtrlHandler(platformOnConsoleEvent, TRUE);
}

bool platformInterrupted() {
    return InterlockedCompareExchange(&interrupted, 0, 0) != 0;
}

void platformInterruptHandled() {
    HANDLE h = handledEvent();
    if (h != nullptr) {
        SetEvent(h);
    }
}
