// platform_process on Windows: the program's folder, folders and file names, the console
// control handler; see platform_process.h (the children are in platform_process_child.cpp).
#include "platform_process.h"

#include "platform_console_event.h"
#include "platform_spawn.h"

#include <windows.h>

#include <cwchar>
#include <functional>
#include <mutex>

namespace {

// The system calls the control handler on a thread of its own, so the flag is set and read with
// interlocked calls.
volatile LONG interrupted = 0;

// Set by platformInterruptHandled: every record is on disk, the image copy gone, the report
// closed. Made before the handler is installed, and never closed.
HANDLE handledEvent() {
    static HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return event;
}

// What the runner gave: how to wake it, and what must not be left behind when Windows ends
// the process before the runner is done.
std::mutex hooksLock;
std::function<void()> wakeHook;
std::function<void()> lastMomentHook;

// Called under the lock, so that a hook that is replaced is never running any more.
void runHook(const std::function<void()>& hook) {
    std::lock_guard<std::mutex> guard(hooksLock);
    if (hook) {
        hook();
    }
}

// An interrupt as the console's handler or the session's window receives it: the flag, the
// runner woken at once. When the console, the session or the system ends, Windows ends the
// process as soon as the handler returns (and at the latest after its own limit): the handler
// returns once the runner is done, or at its bound, doing itself what must not be left behind.
void interrupt(bool bEnding) {
    InterlockedExchange(&interrupted, 1);
    runHook(wakeHook);
    if (bEnding) {
        HANDLE h = handledEvent();
        if (h == nullptr ||
            WaitForSingleObject(h, PLATFORM_CONSOLE_CLOSE_WAIT_MS) != WAIT_OBJECT_0) {
            runHook(lastMomentHook);
        }
    }
}

} // namespace

BOOL WINAPI platformOnConsoleEvent(DWORD event) {
    interrupt(event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT ||
              event == CTRL_SHUTDOWN_EVENT);
    return TRUE;
}

LRESULT CALLBACK platformOnSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUERYENDSESSION) {
        return TRUE; // the session may end; its end interrupts the run
    }
    if (message == WM_ENDSESSION) {
        if (wParam != FALSE) {
            interrupt(true);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

namespace {

// The thread of the session's window. A process that has loaded user32 (as this one has, and
// as the driver library may) gets no logoff or shutdown console event: the session's end comes
// to its top-level windows as WM_QUERYENDSESSION and WM_ENDSESSION. The window is a hidden
// top-level one (a message-only window gets no session end); where no desktop lets one be made,
// a message-only one still takes what is sent to it. `made` is set once it exists or failed.
DWORD WINAPI sessionWindowThread(void* pMade) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = platformOnSessionMessage;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = PLATFORM_SESSION_WINDOW_CLASS;
    HWND window = nullptr;
    if (RegisterClassW(&windowClass) != 0) {
        window = CreateWindowExW(0, PLATFORM_SESSION_WINDOW_CLASS, L"kalvexall", WS_OVERLAPPED, 0,
                                 0, 0, 0, nullptr, nullptr, instance, nullptr);
        if (window == nullptr) {
            window = CreateWindowExW(0, PLATFORM_SESSION_WINDOW_CLASS, L"kalvexall", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, instance, nullptr);
        }
    }
    SetEvent(static_cast<HANDLE>(pMade));
    if (window == nullptr) {
        return 1;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        DispatchMessageW(&message);
    }
    return 0;
}

} // namespace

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
    // The same error comes back when a plain file has the name, so the attributes are checked
    // afterwards. Missing parent folders are not made.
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
    // The size asked for here counts the terminator, the length returned by the second call does
    // not: C:\a gives 5, then 4. A second result that does not fit means the working folder
    // changed in between. The file itself need not exist.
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
    // GetConsoleMode fails for a file or a pipe, which is how redirected output is recognised.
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
    // The session's window, made before the first card is touched.
    HANDLE made = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread =
        made != nullptr ? CreateThread(nullptr, 0, sessionWindowThread, made, 0, nullptr) : nullptr;
    if (thread != nullptr) {
        WaitForSingleObject(made, INFINITE);
        CloseHandle(thread);
    }
    if (made != nullptr) {
        CloseHandle(made);
    }
}

void platformWakeOnInterrupt(const std::function<void()>& wake) {
    std::lock_guard<std::mutex> guard(hooksLock);
    wakeHook = wake;
}

void platformAtLastMoment(const std::function<void()>& act) {
    std::lock_guard<std::mutex> guard(hooksLock);
    lastMomentHook = act;
}

bool platformPrepareChildren(std::wstring* pError) {
    return spawnPrepareEndWithParent(pError);
}

bool platformInterrupted() {
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    return InterlockedCompareExchange(&interrupted, 0, 0) != 0;
}

void platformInterruptHandled() {
    HANDLE h = handledEvent();
    if (h != nullptr) {
        SetEvent(h);
    }
}
