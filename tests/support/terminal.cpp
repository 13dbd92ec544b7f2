// test_support: a program run on a terminal of its own (Linux: a pseudo-terminal), to its end
// (runOnTerminal) or followed as it runs (TerminalProcess); see test_support.h.
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Runs a program with a pseudo-terminal as its stdin, stdout and stderr and gathers what it prints
// by reading the master side. start opens the terminal pair and forks; readUntil and wait then
// both go through readSome, which appends to received_, so text read by the first is still there
// for the second. This process keeps the slave side open as well, because stopOutput and
// resumeOutput act through it. wait closes it once the program has been reaped, so that the
// remaining output can be read to the terminal's end.
extern char** environ;

namespace testsupport {

namespace {

// The exit code of a wait status as runProcess reports it.
int exitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    // SIGKILL, signal 9, gives 137. -1000 lies outside the 0 to 255 that a process can exit with
    // on Linux.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1000;
}

} // namespace

TerminalProcess::~TerminalProcess() {
    // Once bEnded_ is set the child has been reaped and its id may belong to another process, so
    // it must not be signalled.
    if (pid_ > 0 && !bEnded_) {
        kill(pid_t(pid_), SIGKILL);
        int status = 0;
        waitpid(pid_t(pid_), &status, 0);
    }
    for (int fd : {master_, slave_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

bool TerminalProcess::start(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options, unsigned short rows,
                            unsigned short columns) {
    // pid_ keeps its value after the program ended, so an object runs one program and refuses a
    // second start.
    if (pid_ > 0) {
        return false;
    }
    struct winsize size = {};
    size.ws_row = rows;
    size.ws_col = columns;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        return false;
    }
    // Close-on-exec keeps these two descriptors out of the program; the copies that dup2 makes on
    // 0, 1 and 2 do not carry the flag.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);

    // Everything the child needs is made before the fork: after it, only exec.
    const std::string path = std::filesystem::absolute(program).string();
    std::vector<std::string> argStrings = {path};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string entry = *p;
        bool bReplaced = false;
        for (const auto& [name, value] : options.env) {
            // The "=" is part of the comparison: the name PATH drops "PATH=/bin" but keeps
            // "PATH_EXTRA=1".
            bReplaced = bReplaced || entry.compare(0, name.size() + 1, name + "=") == 0;
        }
        if (!bReplaced) {
            envStrings.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.env) {
        envStrings.push_back(name + "=" + value);
    }
    std::vector<char*> argv;
    // The pointers refer to the strings' own storage, so argStrings and envStrings must stay
    // unchanged until execve.
    for (std::string& arg : argStrings) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : envStrings) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // Only a session leader without a controlling terminal can take one with TIOCSCTTY, so
        // setsid comes first.
        setsid();
        ioctl(slave_, TIOCSCTTY, 0);
        dup2(slave_, 0);
        dup2(slave_, 1);
        dup2(slave_, 2);
        // A child starts from the default actions and an empty signal mask, as from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // execve keeps ignored signals ignored, so a SIGPIPE ignored by this process would
        // otherwise stay ignored in the program.
        signal(SIGPIPE, SIG_DFL);
        // path was made absolute before this chdir, so a relative program is still looked up from
        // the caller's folder. A failed chdir or execve shows as exit code 127 from wait, start
        // having returned true.
        if (options.workDir.empty() || chdir(options.workDir.c_str()) == 0) {
            execve(path.c_str(), argv.data(), envp.data());
        }
        _exit(127);
    }
    pid_ = pid;
    bEnded_ = false;
    received_.clear();
    return true;
}

bool TerminalProcess::readSome(int timeoutMs) {
    struct pollfd p = {master_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) {
        return true;
    }
    if (ready <= 0) {
        // Silence means "try again" while the program may still write, and "drained" once it has
        // been reaped.
        return !bEnded_;
    }
    char buffer[65536];
    // poll also wakes for a hangup, so the terminal's end appears here as a failed read.
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
        received_.append(buffer, size_t(n));
        return true;
    }
    // EIO: no process holds the terminal any more.
    return n < 0 && errno == EINTR;
}

bool TerminalProcess::readUntil(const std::string& text, int timeoutSeconds) {
    // One deadline covers the whole call and each poll gets what is left of it, so a trickle of
    // output cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (received_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(int(left.count()))) {
            return received_.find(text) != std::string::npos;
        }
    }
    return true;
}

void TerminalProcess::stopOutput() {
    tcflow(slave_, TCOOFF);
}

void TerminalProcess::resumeOutput() {
    tcflow(slave_, TCOON);
}

int TerminalProcess::wait(int timeoutSeconds, const std::function<void(const std::string&)>& seen) {
    if (pid_ <= 0) {
        return -1000;
    }
    // The terminal is read while the program runs, so that none of its writes waits for room.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    while (!bEnded_) {
        const pid_t done = waitpid(pid_t(pid_), &status, WNOHANG);
        if (done == pid_t(pid_)) {
            bEnded_ = true;
            exitCode_ = exitCodeOf(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid_t(pid_), SIGKILL);
            waitpid(pid_t(pid_), &status, 0);
            bEnded_ = true;
            // Not 137, although SIGKILL ended it: runOnTerminal recognises a timeout by -1000.
            exitCode_ = -1000;
            break;
        }
        const size_t before = received_.size();
        // The short wait bounds how long an exit goes unnoticed while the terminal is quiet.
        readSome(20);
        if (seen && received_.size() != before) {
            seen(received_);
        }
    }
    // Once the terminal's last other holder closed it, the rest can be read to its end.
    if (slave_ >= 0) {
        close(slave_);
        slave_ = -1;
    }
    // Output written just before the exit may still be unread. bEnded_ is set by now, so a quiet
    // second ends the loop, as does EIO.
    for (size_t before = received_.size(); readSome(1000); before = received_.size()) {
        if (seen && received_.size() != before) {
            seen(received_);
        }
    }
    return exitCode_;
}

RunResult runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options, unsigned short columns,
                        const std::function<void(const std::string&)>& seen) {
    RunResult result;
    TerminalProcess terminal;
    if (!terminal.start(program, args, options, 24, columns)) {
        return result;
    }
    result.exitCode = terminal.wait(options.timeoutSeconds, seen);
    // A failed start has already returned with -1000 and timedOut false, which tells it apart from
    // a timeout.
    result.timedOut = result.exitCode == -1000;
    result.out = terminal.received();
    return result;
}

} // namespace testsupport
