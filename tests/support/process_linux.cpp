// test_support on Linux: children through posix_spawn, their output through pipes read with
// poll so that neither pipe can fill up and stall the child.
#include "test_support.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs child programs for tests, with pipes on their standard streams. Both the one-shot
// runProcess and the longer-lived BackgroundProcess start children through spawn, and each child
// that starts is collected by waitForChild, which turns its end into one number. runProcess
// gathers output until both pipes close or time runs out. BackgroundProcess keeps the pid and its
// pipe ends between calls, and its wait is the step that collects the child and resets that state.
extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with `extra` set on top of it, as "NAME=value" texts.
std::vector<std::string> childEnvironment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        std::string entry = *p;
        // "PATH=/bin" gives the name "PATH". An inherited entry whose name is also in options.env
        // is dropped here, so the child does not get both values.
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [extraName, extraValue] : options.env) {
            replaced = replaced || extraName == name;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : options.env) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The result points into the strings themselves, so `texts` must outlive it and stay unchanged.
// The null at the end is how posix_spawn finds the end of argv and of the environment.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Follows the shell's convention: a return of 3 gives 3, and a death by SIGKILL (9) gives 128 + 9
// = 137. The -1000 lies outside both ranges, so it cannot be mistaken for a real result.
int decodeWaitStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1000;
}

// Collects the child, so it may succeed only once per pid. A signal that interrupts the wait just
// repeats it; other errors give -1000.
int waitForChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1000;
        }
    }
    return decodeWaitStatus(status);
}

// Starts the program with the given descriptors as its stdin, stdout and stderr; -1 when it
// cannot be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const RunOptions& options, int inFd, int outFd, int errFd) {
    // The child changes its folder before the program is found, so the path is made absolute.
    std::string path = std::filesystem::absolute(program).string();
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = childEnvironment(options);
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose the close-on-exec flag, so the child keeps descriptors 0 to 2
    // while the pipe ends they came from close when the program starts.
    posix_spawn_file_actions_adddup2(&actions, inFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    // A signal this process ignores would stay ignored in the child: SIGPIPE starts from its
    // default action, as in a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without this flag the signal set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argvPointers.data(),
                            envPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly instead of setting errno.
    return error == 0 ? pid : -1;
}

bool makePipe(int fds[2]) {
    // Close-on-exec keeps the parent's ends out of every child. A child holding a copy of its own
    // stdin's write end would never see that input end.
    return pipe2(fds, O_CLOEXEC) == 0;
}

// Marks the descriptor as -1, so closing twice does nothing and the read loops can tell that a
// stream is finished.
void closeFd(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

} // namespace

// Reads stdout and stderr in turn as poll reports them, then collects the child. If a pipe or the
// child cannot be created, the result comes back as it was constructed.
RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    RunResult result;
    int inPipe[2], outPipe[2], errPipe[2];
    if (!makePipe(inPipe)) {
        return result;
    }
    if (!makePipe(outPipe)) {
        close(inPipe[0]);
        close(inPipe[1]);
        return result;
    }
    if (!makePipe(errPipe)) {
        close(inPipe[0]);
        close(inPipe[1]);
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    pid_t pid = spawn(program, args, options, inPipe[0], outPipe[1], errPipe[1]);
    close(inPipe[0]);
    close(inPipe[1]); // the child's stdin is empty
    // The parent must drop its copies of the write ends, or the reads below would never report the
    // end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return result;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    int fds[2] = {outPipe[0], errPipe[0]};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        // Worked out anew each round, so a child that keeps printing cannot push its deadline
        // back. Less than a whole millisecond left counts as none.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd polled[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i] >= 0) {
                polled[count] = pollfd{fds[i], POLLIN, 0};
                // Remembers which stream a slot stands for: once stdout is closed, stderr moves to
                // polled[0] and which[0] is 1.
                which[count++] = i;
            }
        }
        int ready = poll(polled, count, int(left.count()));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        // After a poll that timed out or was interrupted, `ready` is not positive and revents is
        // not looked at; the outer loop checks the deadline again.
        for (nfds_t k = 0; ready > 0 && k < count; ++k) {
            if ((polled[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buffer[4096];
            size_t want = sizeof buffer;
            if (which[k] == 0) {
                // Keeps result.out from passing the limit: with a limit of 5000 and 4096 bytes
                // held, at most 904 more are read.
                want = std::min(want, options.stdoutLimit - result.out.size());
            }
            ssize_t n = read(polled[k].fd, buffer, want);
            if (n > 0) {
                sinks[which[k]]->append(buffer, size_t(n));
                // Once the read end is closed, the child's next write to stdout raises SIGPIPE,
                // whose default action spawn has restored. A child ended that way reports 128 + 13
                // = 141. Its stderr is still read.
                if (which[k] == 0 && result.out.size() >= options.stdoutLimit) {
                    closeFd(fds[0]); // the reader goes away
                }
            } else if (n == 0 || errno != EINTR) {
                closeFd(fds[which[k]]);
            }
        }
    }
    // These matter after a break, when a stream may still be open; otherwise both are already -1.
    closeFd(fds[0]);
    closeFd(fds[1]);
    result.exitCode = waitForChild(pid);
    return result;
}

BackgroundProcess::~BackgroundProcess() {
    if (running_) {
        kill();
    }
    closeFd(stdinWrite_);
    closeFd(stdoutRead_);
}

// The members change only once the child has started, so a failed start leaves the object as it
// was.
bool BackgroundProcess::start(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options) {
    if (running_) {
        return false;
    }
    int inPipe[2], outPipe[2];
    if (!makePipe(inPipe)) {
        return false;
    }
    if (!makePipe(outPipe)) {
        close(inPipe[0]);
        close(inPipe[1]);
        return false;
    }
    // Nobody reads stderr here, and an unread pipe could fill up and block the child.
    int nullFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = spawn(program, args, options, inPipe[0], outPipe[1], nullFd);
    close(inPipe[0]);
    close(outPipe[1]);
    closeFd(nullFd);
    if (pid < 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        return false;
    }
    pid_ = pid;
    stdinWrite_ = inPipe[1];
    stdoutRead_ = outPipe[0];
    // Drops text left over from an earlier child.
    pending_.clear();
    running_ = true;
    return true;
}

// Buffered lines come first, even after the pipe has closed. An empty result can mean a blank
// line, the end of output or a timeout, and a last piece without a newline stays in pending_.
std::string BackgroundProcess::readLine(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    for (;;) {
        std::string line;
        if (takeLine(line)) {
            return line;
        }
        if (stdoutRead_ < 0) {
            return "";
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return "";
        }
        pollfd polled{stdoutRead_, POLLIN, 0};
        int ready = poll(&polled, 1, int(left.count()));
        if (ready <= 0) {
            continue;
        }
        char buffer[1024];
        ssize_t n = read(stdoutRead_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            closeFd(stdoutRead_);
        }
    }
}

void BackgroundProcess::closeStdin() {
    closeFd(stdinWrite_);
}

long BackgroundProcess::pid() const {
    return running_ ? long(pid_) : -1;
}

void BackgroundProcess::kill() {
    if (!running_) {
        return;
    }
    ::kill(pid_t(pid_), SIGKILL);
    wait();
}

// Waits without a time limit after the signal. A child that leaves SIGINT at its default action
// gives 128 + 2 = 130.
int BackgroundProcess::interrupt() {
    if (running_) {
        ::kill(pid_t(pid_), SIGINT);
    }
    return wait();
}

// The first call collects the child; later ones return the stored code. stdin is closed only after
// the child ends, so one that reads its input to the end needs closeStdin first.
int BackgroundProcess::wait() {
    if (running_) {
        exitCode_ = waitForChild(pid_t(pid_));
        // The system may reuse the pid from here on, so no signal may be sent to it any more.
        running_ = false;
        closeFd(stdinWrite_);
        closeFd(stdoutRead_);
    }
    return exitCode_;
}

std::string executableDir() {
    std::error_code error;
    // On an error the path is empty, and so is the returned folder.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return self.parent_path().string();
}

} // namespace testsupport
