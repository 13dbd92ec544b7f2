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
#include <functional>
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

// Makes what ends every child with the runner (on Windows the job): true, or false with the
// system's text; called before any card is touched.
bool platformPrepareChildren(std::wstring* pError);

// Starts `program` (a full path; the system never searches PATH for it) with `args` (not the
// program name), standard input from the null device, standard output into a new pipe and
// standard error inherited. On Windows the children are in one job that ends them when the
// runner ends, however it ends (a child that the job refuses is ended before it ran, and the
// start fails), and each is on no console: no console event reaches it, no console window is
// made for it; only the runner decides its end. True, or false with the system's text.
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
// A signal that the process was started to ignore stays ignored. On Windows the session's end
// is also received as a window message (a hidden window of its own thread).
void platformCatchInterrupt();
bool platformInterrupted();

// Windows: called at once from the thread that received the interrupt, after the flag is set,
// so that the runner need not poll for it. Linux: never called (the flag is polled). An empty
// function removes it.
void platformWakeOnInterrupt(const std::function<void()>& wake);

// Windows: what the handler of a console close, a logoff, a shutdown or the session's end does
// itself when the runner has not called platformInterruptHandled in time, just before Windows
// ends the process (removing the image copy); safe from any thread. Linux: unused.
void platformAtLastMoment(const std::function<void()>& act);

// The system's text of its last error (errno on Linux, GetLastError on Windows).
std::wstring platformLastErrorText();

// Called by the runner once every record is on disk, the image copy removed and the report
// closed (after an interrupt or at the end of a run): on Windows the console-close, logoff,
// shutdown and session-end handlers wait for it before they return, and return at once after.
void platformInterruptHandled();
