// platform_spawn on Linux: posix_spawn, or fork and exec, with pipes; poll, waitid; see
// platform_spawn.h.
#include "platform_spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// This process's environment with `extra` set on top of it, as "NAME=value" texts.
std::vector<std::string>
environmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        const std::string entry = *p;
        const std::string name = entry.substr(0, entry.find('='));
        bool bReplaced = false;
        // An inherited entry whose name is in `extra` is left out, so a lookup in the child cannot
        // find the old value first: with PATH=/bin inherited and PATH=/x in `extra`, the result
        // holds only PATH=/x. A name given twice in `extra` is not merged; both entries are
        // appended.
        for (const auto& [extraName, extraValue] : extra) {
            bReplaced = bReplaced || extraName == name;
        }
        if (!bReplaced) {
            env.push_back(entry);
        }
    }
    for (const auto& [name, value] : extra) {
        env.push_back(name + "=" + value);
    }
    return env;
}

// The null-terminated array that exec expects. The pointers lead into the strings of `texts`, so
// `texts` must outlive the result and must not be changed once this has run.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        out.push_back(text.data());
    }
    out.push_back(nullptr);
    return out;
}

// Leaves -1 behind, so that closing the same variable again does nothing; the error paths below
// rely on this when they call closeAll after some ends are already closed.
void closeFd(int* pFd) {
    if (*pFd >= 0) {
        close(*pFd);
        *pFd = -1;
    }
}

// The descriptors of one start: for each standard stream the child's end (-1: inherited)
// and this process's end of a pipe (-1: none).
struct Streams {
    int child[3] = {-1, -1, -1};
    int parent[3] = {-1, -1, -1};

    void closeAll() {
        for (int i = 0; i < 3; ++i) {
            closeFd(&child[i]);
            closeFd(&parent[i]);
        }
    }
};

// Makes the child's end of each stream; false with errno set when one cannot be made.
bool makeStreams(const SpawnOptions& options, Streams* pStreams) {
    const SpawnStream kinds[3] = {options.in, options.out, options.err};
    for (int i = 0; i < 3; ++i) {
        if (kinds[i] == SpawnStream::Null) {
            // Close-on-exec keeps this descriptor out of any other program started meanwhile. The
            // copy that dup2 later puts on 0, 1 or 2 does not carry the flag, so the child keeps
            // that one.
            pStreams->child[i] = open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            // The streams made before the failure stay open in *pStreams; the caller closes them.
            if (pStreams->child[i] < 0) {
                return false;
            }
        } else if (kinds[i] == SpawnStream::Pipe) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) {
                return false;
            }
            // fds[0] reads, fds[1] writes: the child reads its stdin and writes the others.
            pStreams->child[i] = i == 0 ? fds[0] : fds[1];
            pStreams->parent[i] = i == 0 ? fds[1] : fds[0];
        }
    }
    return true;
}

// In the child between fork and exec: only async-signal-safe calls. Ends it with status 127
// and the errno on the report pipe when a step fails.
[[noreturn]] void startInChild(const SpawnOptions& options, pid_t parent, Streams& streams,
                               int report, const char* pPath, char* const* argv,
                               char* const* envp) {
    if (options.bEndWithParent) {
        // Asked before the check, so that a parent that ends in between is still seen.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A different parent means that the old one ended before the request took effect, so its
        // death signal would never come. Nothing is reported, as nobody is left to read it.
        if (getppid() != parent) {
            _exit(127);
        }
    }
    if (options.bOwnGroup) {
        setpgid(0, 0);
    }
    // Exec resets handled signals to their default but leaves ignored ones ignored, so the
    // defaults must be asked for by name. The ignored list is applied second: a signal in both
    // lists ends up ignored.
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    for (int sig : options.defaultSignals) {
        sigaction(sig, &action, nullptr);
    }
    action.sa_handler = SIG_IGN;
    for (int sig : options.ignoredSignals) {
        sigaction(sig, &action, nullptr);
    }
    // The signal mask survives exec: a signal that the forking thread had blocked would stay
    // blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int error = 0;
    // A descriptor that is itself 0, 1 or 2 is moved out of the way first, so that no dup2
    // overwrites the source of another.
    for (int i = 0; i < 3 && error == 0; ++i) {
        // This matters when the process runs with a standard stream closed. If the child's end for
        // stdout is 0, the dup2 for stdin would replace it before it is used. An end that already
        // equals its target must move too, since dup2 onto itself does nothing and would leave
        // close-on-exec set. The changes to `streams` touch only the child's copy of the memory.
        if (streams.child[i] >= 0 && streams.child[i] < 3) {
            streams.child[i] = fcntl(streams.child[i], F_DUPFD_CLOEXEC, 3);
            error = streams.child[i] < 0 ? errno : 0;
        }
    }
    for (int i = 0; i < 3 && error == 0; ++i) {
        if (streams.child[i] >= 0 && dup2(streams.child[i], i) < 0) {
            error = errno;
        }
    }
    // Comes before execve, so a relative program path is looked up from workDir, not from this
    // process's folder.
    if (error == 0 && !options.workDir.empty() && chdir(options.workDir.c_str()) != 0) {
        error = errno;
    }
    if (error == 0) {
        // Returns only on failure. On success the report pipe's write end closes by itself, and
        // the parent reads an end of file instead of an errno.
        execve(pPath, argv, envp);
        error = errno;
    }
    ssize_t ignored = write(report, &error, sizeof error);
    (void)ignored;
    _exit(127);
}

// posix_spawn, for a child that neither ends with this process nor ignores a signal: it
// copies nothing of this process's memory, which a fork of a large process does. The child's
// pid, or -1 with errno set.
pid_t startBySpawn(const SpawnOptions& options, const Streams& streams, const char* pPath,
                   char* const* argv, char* const* envp) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order they are added: first the streams, then the
    // change of folder, then the exec.
    for (int i = 0; i < 3; ++i) {
        if (streams.child[i] >= 0) {
            posix_spawn_file_actions_adddup2(&actions, streams.child[i], i);
        }
    }
    if (!options.workDir.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : options.defaultSignals) {
        sigaddset(&defaults, sig);
    }
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal sets stored above take effect only with their flags set; the same holds for the
    // process group below.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.bOwnGroup) {
        // Group 0 means a new group whose id is the child's own pid, as setpgid(0, 0) does on the
        // fork route.
        posix_spawnattr_setpgroup(&attributes, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributes, flags);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, pPath, &actions, &attributes, argv, envp);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error rather than setting errno. It is stored after the destroy
    // calls, so that they cannot overwrite it.
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

} // namespace

// Converts by the current C locale. A character that it cannot express becomes one '?', and the
// conversion state is reset because it is unspecified after an error.
std::string spawnSystemText(const std::wstring& text) {
    std::string out;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t c : text) {
        const size_t n = wcrtomb(buffer, c, &state);
        if (n == static_cast<size_t>(-1)) {
            out += '?';
            state = std::mbstate_t{};
        } else {
            out.append(buffer, n);
        }
    }
    return out;
}

std::wstring spawnWideText(const std::string& text) {
    std::wstring out;
    std::mbstate_t state{};
    const char* p = text.c_str();
    const char* end = p + strlen(p);
    while (p < end) {
        wchar_t c = 0;
        const size_t n = mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
        // An invalid byte, or a sequence cut off at the end, gives one '?' and a step of a single
        // byte, so the loop always advances and picks up again at the next valid character. In a
        // UTF-8 locale the bytes 61 FF 62 become "a?b".
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            out += L'?';
            state = std::mbstate_t{};
            ++p;
        } else {
            out += c;
            p += n;
        }
    }
    return out;
}

std::wstring spawnErrorText(long error) {
    return spawnWideText(strerror(static_cast<int>(error)));
}

bool spawnPrepareEndWithParent(std::wstring* /*pError*/) {
    return true; // the parent-death signal needs nothing made beforehand
}

// Starts the child by one of two routes, both of which report a failed exec here and not as an
// early end of the child. *pChild is written only on success; on failure *pError is set and the
// descriptors made here are closed.
bool spawnStart(const SpawnText& program, const std::vector<SpawnText>& args,
                const SpawnOptions& options, SpawnChild* pChild, std::wstring* pError) {
    // The list is complete before pointers() runs, since a later insertion could move the strings.
    // The program itself is argv[0].
    std::vector<std::string> argTexts;
    argTexts.push_back(program);
    argTexts.insert(argTexts.end(), args.begin(), args.end());
    std::vector<char*> argv = pointers(argTexts);
    // Declared outside the condition because envp points into them until the child has been
    // started.
    std::vector<std::string> envTexts;
    std::vector<char*> envPointers;
    char* const* envp = environ;
    if (!options.env.empty()) {
        envTexts = environmentWith(options.env);
        envPointers = pointers(envTexts);
        envp = envPointers.data();
    }

    Streams streams;
    if (!makeStreams(options, &streams)) {
        *pError = spawnErrorText(errno);
        // Closing comes after the text is made, as close may change errno.
        streams.closeAll();
        return false;
    }
    if (!options.bEndWithParent && options.ignoredSignals.empty()) {
        const pid_t pid = startBySpawn(options, streams, program.c_str(), argv.data(), envp);
        const int error = errno;
        // The child has its own copies by now. If this process kept the write end of an output
        // pipe, reading that pipe would never reach its end.
        for (int& fd : streams.child) {
            closeFd(&fd);
        }
        if (pid < 0) {
            streams.closeAll();
            *pError = spawnErrorText(error);
            return false;
        }
        pChild->process = pid;
        pChild->in = streams.parent[0];
        pChild->out = streams.parent[1];
        pChild->err = streams.parent[2];
        return true;
    }
    int report[2] = {-1, -1};
    if (pipe2(report, O_CLOEXEC) != 0) {
        *pError = spawnErrorText(errno);
        streams.closeAll();
        return false;
    }
    // fork and exec: between the two the child may ask to be killed when this process ends,
    // and start ignoring signals, which posix_spawn cannot.
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        startInChild(options, parent, streams, report[1], program.c_str(), argv.data(), envp);
    }
    const int forkError = errno;
    // Must be closed before the read below: while this process holds a write end, the read would
    // wait forever after a successful exec.
    closeFd(&report[1]);
    for (int& fd : streams.child) {
        closeFd(&fd);
    }
    if (pid < 0) {
        closeFd(&report[0]);
        streams.closeAll();
        *pError = spawnErrorText(forkError);
        return false;
    }
    int error = 0;
    ssize_t n;
    do {
        n = read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    closeFd(&report[0]);
    // A whole errno means that a step before or at the exec failed. No bytes means that the pipe
    // was closed without a report, as a successful exec does.
    if (n == sizeof error) {
        int status = 0;
        // The failed child exits right after its report; it is collected here because the caller
        // gets no pid to wait for.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        streams.closeAll();
        *pError = spawnErrorText(error);
        return false;
    }
    pChild->process = pid;
    pChild->in = streams.parent[0];
    pChild->out = streams.parent[1];
    pChild->err = streams.parent[2];
    return true;
}

// Returns the bytes read, possibly fewer than `size`, 0 at the end of the stream and -1 on an
// error. An interrupting signal only repeats the read.
long spawnRead(intptr_t pipe, void* pBuffer, size_t size) {
    for (;;) {
        const ssize_t n = read(static_cast<int>(pipe), pBuffer, size);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// Returns the index of a pipe that can be read, or -1 on timeout or error. poll skips negative
// descriptors, so pipes already closed by spawnClose may stay in the array.
int spawnWaitReadable(const intptr_t* pipes, size_t count, int timeoutMs) {
    std::vector<pollfd> polled;
    for (size_t i = 0; i < count; ++i) {
        polled.push_back(pollfd{static_cast<int>(pipes[i]), POLLIN, 0});
    }
    timespec start = {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2000
        // - 800 = 1200 ms. The time left is worked out anew each round, so repeated signals cannot
        // extend the timeout.
        const long long passed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        const long long left = timeoutMs - passed;
        const int ready = poll(polled.data(), polled.size(), left > 0 ? static_cast<int>(left) : 0);
        if (ready > 0) {
            for (size_t i = 0; i < count; ++i) {
                // A hang-up or an error counts as readable, as the next read reports it without
                // blocking. With several pipes ready, the lowest index wins.
                if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
                    return static_cast<int>(i);
                }
            }
        }
        if (ready == 0 || (ready < 0 && errno != EINTR) || left <= 0) {
            return -1;
        }
    }
}

void spawnClose(intptr_t* pHandle) {
    if (*pHandle >= 0) {
        close(static_cast<int>(*pHandle));
        *pHandle = -1;
    }
}

void spawnKill(const SpawnChild& child, unsigned) {
    // The test matters: kill with 0 or -1 would hit this process's group or every process it may
    // signal. Only the child is killed, not its group.
    if (child.process > 0) {
        kill(static_cast<pid_t>(child.process), SIGKILL);
    }
}

SpawnEnd spawnWait(const SpawnChild& child) {
    SpawnEnd end;
    if (child.process <= 0) {
        end.cause = L"not started";
        return end;
    }
    // WNOWAIT: the ended child stays a zombie, so its pid is not reused before the release.
    siginfo_t info = {};
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(child.process), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        end.cause = L"unknown end (" + spawnErrorText(errno) + L")";
    } else if (info.si_code == CLD_EXITED) {
        end.bExited = true;
        // wmain's result as the program returned it: 255 is -1 and 254 is -2.
        const int status = info.si_status & 0xFF;
        // Statuses from 128 up are read as negative: 200 becomes -56, while 127 stays 127.
        end.code = status >= 128 ? status - 256 : status;
    } else {
        end.code = info.si_status;
        const char* name = strsignal(end.code);
        end.cause = L"signal " + std::to_wstring(end.code) + L" (" +
                    spawnWideText(name != nullptr ? name : "unknown") + L")";
    }
    return end;
}

void spawnRelease(SpawnChild* pChild) {
    // The pipes are closed before the wait, so a child blocked on a full output pipe or waiting
    // for input is let go. The wait still lasts until the child ends, and then frees its pid.
    spawnClose(&pChild->in);
    spawnClose(&pChild->out);
    spawnClose(&pChild->err);
    if (pChild->process > 0) {
        int status = 0;
        while (waitpid(static_cast<pid_t>(pChild->process), &status, 0) < 0 && errno == EINTR) {
        }
        pChild->process = -1;
    }
}

long spawnProcessId(const SpawnChild& child) {
    return child.process > 0 ? static_cast<long>(child.process) : -1;
}
