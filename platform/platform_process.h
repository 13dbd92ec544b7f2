// platform_process: what kalvexall needs of the OS to run one kalvex per card, the same on
// Windows and Linux:
//
//   - the folder of the running program, to start the kalvex beside it (never one on PATH);
//   - starting a program with its standard output into a pipe, reading that pipe, ending the
//     program at once and waiting for its end, with what ended it;
//   - a folder made if missing, a file name made absolute;
//   - whether standard output is a console, and virtual-terminal sequences on it;
//   - Ctrl-C, a console close and SIGINT/SIGTERM/SIGHUP turned into a flag that the runner
//     polls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The folder of the running executable, without a trailing separator; empty when unknown.
// *pbExact (when given) is false when the name is not the folder's own: on Linux a name whose
// bytes the locale does not decode, shown with '?' for them (never on Windows, whose names are
// UTF-16 throughout).
std::wstring platformProgramFolder(bool* pbExact = nullptr);

// The separator of the parts of a file name that the system shows.
wchar_t platformPathSeparator();

// A started child: its process and the reading end of the pipe from its standard output.
struct PlatformChild {
    intptr_t process = -1; // pid on Linux, process handle on Windows
    intptr_t pipe = -1;    // file descriptor on Linux, pipe handle on Windows
};

// Starts `program` (a full path; the system never searches PATH for it) with `args` (not the
// program name), standard input from the null device, standard output into a new pipe and
// standard error inherited. On Windows the children are in one job that ends them when the
// runner ends, however it ends. True, or false with the system's text in *pError.
bool platformStartChild(const std::wstring& program, const std::vector<std::wstring>& args,
                        PlatformChild* pChild, std::wstring* pError);

// Reads what the child wrote: the number of bytes read, 0 at the end of its output (it ended
// or closed it), -1 when the pipe failed.
long platformReadChild(PlatformChild* pChild, void* pBuffer, size_t size);

// Ends the child at once, as a loss of power would: no chance to finish what it does.
void platformKillChild(PlatformChild* pChild);

// How a child ended.
struct PlatformChildEnd {
    bool bExited = false; // it returned or called exit: `code` is its exit status
    int code = 0;         // exit status as wmain returned it (-1, -2, ...), or the signal
    std::wstring cause;   // when it did not exit: "signal 9 (Killed)", "exception 0xc0000005"
};

// Waits for the child's end and says how it ended. The child stays known to the system (so
// that platformKillChild can never reach another process) until platformReleaseChild.
PlatformChildEnd platformWaitChild(PlatformChild* pChild);

// Closes the child's pipe and lets the system forget the ended child.
void platformReleaseChild(PlatformChild* pChild);

// Makes the folder when it is missing; true when it exists as a folder afterwards, else false
// with the system's text.
bool platformMakeFolder(const std::wstring& name, std::wstring* pError);

// The name made absolute against the working folder; the name itself when that fails.
std::wstring platformFullPath(const std::wstring& name);

// True when standard output is a console (a terminal on Linux). On Windows it also switches
// the console to virtual-terminal processing; false when that is not available.
bool platformConsoleOutput();

// From now on Ctrl-C, Ctrl-Break, a console close, a logoff, a shutdown, SIGINT, SIGTERM and
// SIGHUP only set the flag that platformInterrupted reads; the process is not ended by them.
// A signal that the process was started to ignore stays ignored.
void platformCatchInterrupt();
bool platformInterrupted();

// The system's text of its last error (errno on Linux, GetLastError on Windows).
std::wstring platformLastErrorText();

// Called by the runner once the record of every card that an interrupt ended is on disk:
// on Windows the console-close, logoff and shutdown handler waits for it before it returns.
void platformInterruptHandled();
