// test_support: what the tests need from the OS, the same on Linux and Windows.
//
//   - runProcess: run a program to its end with arguments, extra environment variables and a
//     working folder; stdout and stderr captured separately, each up to a bound; its exit code.
//     Processes are started and followed by the platform's own process code (platform_spawn).
//   - runShellLine: a line run as the system's shell runs a line pasted at its prompt.
//   - runOnTerminal (Linux): run a program on a pseudo-terminal, for output to a console.
//   - BackgroundProcess: start a program, talk to it through its stdin and stdout lines, fill
//     the pipe of its stdout as a reader that stopped reading leaves it, then kill it
//     (SIGKILL / TerminateProcess) or wait for it.
//   - TerminalProcess (Linux): a program on a pseudo-terminal of a given size, whose output
//     can be stopped as Ctrl-S stops it, read as it comes.
//   - executableDir / siblingProgram: the folder of the running test executable and the path
//     of a program next to it (".exe" is added on Windows).
//   - TempDir: a fresh temporary folder, removed with everything in it afterwards.
//   - StdoutCapture: what this process writes to file descriptor 1 for a while.
//   - expectedExitCode: the exit code the OS reports for a wmain result.
//   - normalizeOutput: "\r\n" as "\n" (what the Windows C runtime writes to a pipe or file).
//   - hex: a value as "0x" and lower-case hexadecimal digits.
//
// Texts are UTF-8 std::string throughout; on Windows they are converted to wide characters
// at the OS calls, so paths and arguments may hold any character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <thread>
#endif

namespace testsupport {

struct RunOptions {
    // Set in the child's environment on top of this process's own (replacing a variable of
    // the same name).
    std::vector<std::pair<std::string, std::string>> env;
    // The child's working folder; empty: this process's.
    std::string workDir;
    // The child is killed when it runs longer; the result then has timedOut set.
    int timeoutSeconds = 120;
    // runProcess reads at most this many bytes of the child's stdout, then closes its end of
    // the pipe as `| head -c N` does: the child's later writes find no reader (EPIPE, and
    // SIGPIPE unless the child ignores it; on Windows a broken pipe).
    size_t stdoutLimit = SIZE_MAX;
    // The most of a child's stdout, and of its stderr, that is kept (for BackgroundProcess:
    // of the stdout not yet taken by readLine). A child that prints more is killed, the test
    // fails, and the result says so: outputCut is set and the stream ends, after the part
    // that was kept, with "\n*** test harness: the child printed more than N bytes on stdout
    // (or stderr) and was killed\n".
    size_t outputLimit = kOutputLimit;
    // Linux: signals that the child starts ignoring, as under nohup (SIGHUP). Windows: unused.
    std::vector<int> ignoredSignals;
    // The child leads a process group of its own (Linux; on Windows a console process group),
    // so that a test can signal that group without reaching itself.
    bool ownProcessGroup = false;
    // Windows: the child's console. Shared: this process's (or a new one when it has none);
    // Own: a console of its own without a window, to which a test sends console events; None:
    // no console at all, as under Task Scheduler. Linux: unused.
    enum class Console { Shared, Own, None };
    Console console = Console::Shared;
    // BackgroundProcess on Windows: the pipe of the child's stdout is made by this process, so
    // that fillStdout can reach its writing end later (on Linux every one can be filled).
    bool fillableStdout = false;

    static constexpr size_t kOutputLimit = size_t(64) << 20;
};

struct RunResult {
    // The exit code as the OS reports it (see expectedExitCode); on Linux a child ended by a
    // signal gives 128 + the signal number. -1000 when the program could not be started.
    int exitCode = -1000;
    std::string out;
    std::string err;
    bool timedOut = false;
    // It printed more than outputLimit on a stream and was killed (the test has failed).
    bool outputCut = false;
};

// Runs `program` (a path; relative paths are taken from this process's working folder) with
// `args` (not including the program name) and waits for its end. Its stdin is empty. On Linux
// every child starts with SIGPIPE's default action, whatever this process does with it.
RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options = {});

// Runs `line` as a shell runs a line pasted at its prompt, to its end: on Linux through
// `shell -c line` ("/bin/sh", Debian's dash, or "/bin/bash"); on Windows through cmd.exe
// /d /s /c, which takes the line as it stands (`shell` unused). stdout and stderr together.
RunResult runShellLine(const std::string& shell, const std::string& line);

// A program running in the background, with a pipe to its stdin and one from its stdout;
// its stderr goes to the null device. The destructor kills it if it still runs.
class BackgroundProcess {
  public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // False when the program could not be started.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const RunOptions& options = {});
    // The next line of its stdout without the line end ("\r\n" or "\n"); empty when the
    // stdout closed or nothing came within `timeoutSeconds`.
    std::string readLine(int timeoutSeconds = 30);
    // Closes the pipe to its stdin, so that it reads end of file.
    void closeStdin();
    // Closes the reading end of its stdout: the reader goes away.
    void closeStdout();
    // Fills the pipe of its stdout from this side, as a reader that stopped reading leaves it
    // full: from now on every write of the child waits until readLine takes what the pipe
    // holds (the filling is never part of a line). True once the pipe is full. On Windows the
    // child must have been started with fillableStdout.
    bool fillStdout();
    // Kills it at once and waits for its end.
    void kill();
#if !defined(_WIN32)
    // Sends it SIGINT, as Ctrl-C on its terminal would, and waits for its end; its exit code.
    int interrupt();
#endif
    // Waits for its end and returns its exit code (as runProcess reports it).
    int wait();
    bool running() const {
        return running_;
    }
    // Its process id, for a test that signals it or finds its children; -1 when not running.
    long pid() const;

  private:
    // Takes the next whole line of what was read so far, without its "\r\n" or "\n".
    bool takeLine(std::string& line);

    bool running_ = false;
    int exitCode_ = -1000;
    std::string pending_;
    size_t outputLimit_ = RunOptions::kOutputLimit;
    // The child as platform_spawn knows it: process, pipe to its stdin, pipe from its stdout.
    intptr_t process_ = -1;
    intptr_t stdinWrite_ = -1;
    intptr_t stdoutRead_ = -1;
    // fillStdout filled the pipe: its zero bytes are dropped from what is read.
    bool filled_ = false;
#if defined(_WIN32)
    // With fillableStdout: the value of the handle of the pipe's writing end in the child.
    intptr_t childStdout_ = -1;
    // The write of the filling, which waits until it is read.
    std::thread filler_;
#endif
};

#if !defined(_WIN32)
// Runs `program` with `args` on a terminal of its own, a pseudo-terminal of `columns` columns
// and 24 rows that is its stdin, stdout and stderr, with the options' environment and working
// folder, and waits for its end: what it wrote to the terminal in `out` (the terminal's line
// ends, "\r\n", as they are) and its exit code as runProcess reports it. `seen` (when given)
// is called with the output so far after each read of it.
RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options = {}, unsigned short columns = 80,
                        const std::function<void(const std::string&)>& seen = {});

// A program on a terminal of its own: a pseudo-terminal of `rows` x `columns` is its stdin,
// stdout and stderr and the controlling terminal of its new session. What the terminal
// received is kept as the program wrote it (the terminal turns "\n" into "\r\n").
class TerminalProcess {
  public:
    TerminalProcess() = default;
    // Kills the program if it still runs.
    ~TerminalProcess();
    TerminalProcess(const TerminalProcess&) = delete;
    TerminalProcess& operator=(const TerminalProcess&) = delete;

    // False when the program could not be started. Of `options`, env and workDir count.
    bool start(const std::string& program, const std::vector<std::string>& args,
               const RunOptions& options, unsigned short rows, unsigned short columns);
    // Reads what the terminal receives until `text` is in it (true), or the program ended
    // without it or nothing more came within `timeoutSeconds` (false).
    bool readUntil(const std::string& text, int timeoutSeconds = 60);
    // Stops the terminal's output as Ctrl-S does (with IXON, the default): from now on every
    // write of the program to the terminal waits.
    void stopOutput();
    // Lets the output go on, as Ctrl-Q does.
    void resumeOutput();
    // Reads until the program ended and all it wrote was received; its exit code (as
    // runProcess reports it), or -1000 when it was killed after `timeoutSeconds`. `seen` (when
    // given) is called with what was received so far after each read.
    int wait(int timeoutSeconds = 120, const std::function<void(const std::string&)>& seen = {});
    // Its process id; -1 before start.
    long pid() const { return pid_; }
    const std::string& received() const { return received_; }

  private:
    // Reads for at most `timeoutMs` (0: only what is there); false once nothing more can come.
    bool readSome(int timeoutMs);

    long pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    bool bEnded_ = false;
    int exitCode_ = -1000;
    std::string received_;
};
#endif

// The folder that holds the running test executable.
std::string executableDir();

// The path of program `name` in the folder of the running test executable, with ".exe"
// appended on Windows.
std::string siblingProgram(const std::string& name);

// A fresh, empty temporary folder; it and everything in it is removed by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // `name` inside the folder.
    std::string file(const std::string& name) const;
    // Writes `content` as the file `name` inside the folder, in binary.
    void writeFile(const std::string& name, const std::string& content) const;

  private:
    std::string path_;
};

// Reads a whole file in binary; empty when it cannot be read.
std::string readFile(const std::string& path);

// Sets (or, with a null value, removes) an environment variable of this process.
void setEnv(const std::string& name, const char* value);

// Collects what this process writes to file descriptor 1 between construction and finish():
// stdout is flushed and fd 1 redirected to a temporary file, then flushed and restored. On
// Windows the text is as the C runtime wrote it, so normalise it before comparing.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Ends the capture and returns what was written; later calls return "".
    std::string finish();

  private:
    TempDir dir_;
    int saved_ = -1;
};

// The exit code that the OS reports for a process whose wmain returned `result`: on Linux
// its low 8 bits (-1 is 255, -2 is 254), on Windows the 32-bit value read back as int (-1).
int expectedExitCode(int result);

// "\r\n" becomes "\n"; a lone "\r" (a progress line overwriting itself) is kept.
std::string normalizeOutput(const std::string& text);

// The value in hexadecimal as the programs print addresses and sizes: "0x" and lower-case
// digits, no leading zeros ("0x0" for 0).
std::string hex(uint64_t value);

} // namespace testsupport
