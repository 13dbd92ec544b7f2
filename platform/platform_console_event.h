// platform_console_event (Windows): the handler of the console's events that
// platformCatchInterrupt installs, so that a test can call it as the system would.
#pragma once

#include <windows.h>

// How long the handler of a console close, a logoff or a shutdown waits for
// platformInterruptHandled: under the 5 s after which Windows ends a process whose handler
// has not returned from a console close.
constexpr DWORD PLATFORM_CONSOLE_CLOSE_WAIT_MS = 4500;

// Sets the interrupt flag; for CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT and CTRL_SHUTDOWN_EVENT it
// then waits for platformInterruptHandled, at most PLATFORM_CONSOLE_CLOSE_WAIT_MS. TRUE.
BOOL WINAPI platformOnConsoleEvent(DWORD event);
