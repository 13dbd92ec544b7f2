// platform_console_event (Windows): the handlers of the console's events and of the session's
// end that platformCatchInterrupt installs, so that a test can call them as the system would,
// and the class of the session's window, so that a test can find it.
#pragma once

#include <windows.h>

// How long the handler of a console close, a logoff or a shutdown, and the session's window
// at the end of a session, wait for platformInterruptHandled: under the 5 s after which Windows
// ends a process whose handler has not returned from a console close.
constexpr DWORD PLATFORM_CONSOLE_CLOSE_WAIT_MS = 4500;

// The window class of the hidden window that receives the session's end.
constexpr wchar_t PLATFORM_SESSION_WINDOW_CLASS[] = L"KalvexallSessionEnd";

// Sets the interrupt flag and wakes the runner; for CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT and
// CTRL_SHUTDOWN_EVENT it then waits for platformInterruptHandled, at most
// PLATFORM_CONSOLE_CLOSE_WAIT_MS, and runs what platformAtLastMoment gave when that did not
// come. TRUE.
BOOL WINAPI platformOnConsoleEvent(DWORD event);

// WM_QUERYENDSESSION: TRUE. WM_ENDSESSION with the session ending: as a console close. 0.
LRESULT CALLBACK platformOnSessionMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
