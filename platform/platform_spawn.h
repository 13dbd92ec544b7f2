// platform_spawn: starting a program and following it, the one piece of process code that
// kalvexall's runner (platform_process) and the test harness (tests/support) both use.
//
//   - a program started by its full path (the system never searches PATH), with its
//     arguments, variables set on top of this process's environment, a working folder, and
//     each of stdin, stdout and stderr as a new pipe, the null device or this process's own;
//   - on Linux the signals given by the caller set to their default action or ignored in the
//     child, an own process group, and the child ended by SIGKILL when this process ends; on
//     Windows the children so asked in one job that ends them when this process ends (a child
//     that the job refuses is ended before it ran), and a child on this process's console, on
//     a console of its own without a window, or on no console at all;
//   - reading a pipe (at once, or once something can be read within a time), ending the
//     program at once, waiting for its end and how it ended.
//
// Texts are the system's own: bytes on Linux, UTF-16 on Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
using SpawnText = std::wstring;
#else
using SpawnText = std::string;
#endif

// Windows: the console of the child.
enum class SpawnConsole {
    Shared, // this process's console (a new one, with its window, when this process has none)
    None,   // no console: no console event (Ctrl-C, Ctrl-Break, close) reaches it and no window
            // is made for it; a standard stream that would be a console is the null device
    Own,    // a console of its own without a window, for console events sent to it alone
};

// What a standard stream of the child is.
enum class SpawnStream {
    Inherit, // this process's own
    Null,    // the null device
    Pipe,    // a new pipe, whose other end this process keeps
};

struct SpawnOptions {
    // Set on top of this process's environment (replacing a variable of the same name).
    std::vector<std::pair<SpawnText, SpawnText>> env;
    // The child's working folder; empty: this process's.
    SpawnText workDir;
    SpawnStream in = SpawnStream::Null;
    SpawnStream out = SpawnStream::Pipe;
    SpawnStream err = SpawnStream::Inherit;
    // Linux: signals whose action is the default one in the child, and signals that the
    // child starts ignoring (a signal this process ignores stays ignored otherwise; one it
    // catches starts at its default action anyway). Windows: unused.
    std::vector<int> defaultSignals;
    std::vector<int> ignoredSignals;
    // The child leads a process group of its own (Linux), or a console process group
    // (Windows), so that a signal to that group reaches it and its children only.
    bool bOwnGroup = false;
    // The child is ended when this process ends, however it ends: the parent-death signal
    // SIGKILL on Linux, a job that kills its processes when its last handle closes on Windows.
    // A child that the job refuses is ended before it ran, and the start fails.
    bool bEndWithParent = false;
    // Windows: its console. Linux: unused.
    SpawnConsole console = SpawnConsole::Shared;
};

// A started child. Handles are -1 when there is none (not started, not a pipe, closed).
struct SpawnChild {
    intptr_t process = -1; // pid on Linux, process handle on Windows
    intptr_t in = -1;      // the writing end of the pipe to its stdin
    intptr_t out = -1;     // the reading end of the pipe from its stdout
    intptr_t err = -1;     // the reading end of the pipe from its stderr
};

// How a child ended.
struct SpawnEnd {
    bool bExited = false; // it returned or called exit: `code` is its exit status
    int code = 0;         // exit status as wmain returned it (-1, -2, ...), or the signal
    std::wstring cause;   // when it did not exit: "signal 9 (Killed)", "exception 0xc0000005"
};

// Makes what ends the children of bEndWithParent with this process: on Windows the job, once
// (later calls give the first call's answer); on Linux there is nothing to make. True, or false
// with the system's text. spawnStart makes it too; a program calls this before it starts any
// child, to refuse its work when the job cannot be made at all.
bool spawnPrepareEndWithParent(std::wstring* pError);

// Starts the program. True, or false with the system's text in *pError (a program that the
// system cannot start, a pipe or a process that cannot be made, a job that refuses it).
bool spawnStart(const SpawnText& program, const std::vector<SpawnText>& args,
                const SpawnOptions& options, SpawnChild* pChild, std::wstring* pError);

// Reads from a pipe of the child: the number of bytes read (waiting for some), 0 at the end
// of the stream (the child ended or closed it), -1 when the pipe failed.
long spawnRead(intptr_t pipe, void* pBuffer, size_t size);

// Waits until one of the pipes can be read without waiting (data or its end) for at most
// `timeoutMs` milliseconds: its index in `pipes`, or -1 when none could within the time.
int spawnWaitReadable(const intptr_t* pipes, size_t count, int timeoutMs);

// Closes a handle of the child's pipes and sets it to -1.
void spawnClose(intptr_t* pHandle);

// Ends the child at once, as a loss of power would: no chance to finish what it does. On
// Linux by SIGKILL; on Windows it ends with `windowsExitCode` as its exit status.
void spawnKill(const SpawnChild& child, unsigned windowsExitCode = 1);

// Waits for the child's end and says how it ended. The ended child stays known to the system
// (so that spawnKill can never reach another process) until spawnRelease.
SpawnEnd spawnWait(const SpawnChild& child);

// Closes the child's pipes and lets the system forget the ended child (waiting for its end
// when it still runs).
void spawnRelease(SpawnChild* pChild);

// The system's process id of the child; -1 when it was not started.
long spawnProcessId(const SpawnChild& child);

// The system's text of an error code (errno on Linux, GetLastError on Windows).
std::wstring spawnErrorText(long error);

// A wide text as the system's own: on Linux encoded for the locale of LC_CTYPE (a character
// that it cannot encode is '?'); on Windows the text itself.
SpawnText spawnSystemText(const std::wstring& text);

// The system's text as wide text: on Linux decoded in the locale of LC_CTYPE (a byte that
// does not decode is '?'); on Windows the text itself.
std::wstring spawnWideText(const SpawnText& text);
