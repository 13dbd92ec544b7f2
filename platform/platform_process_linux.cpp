// platform_process on Linux: fork and exec with a pipe, waitid, signals; see platform_process.h.
#include "platform_process.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string narrow(const std::wstring& text) {
    std::string out;
    std::mbstate_t state{};
    char buffer[MB_LEN_MAX];
    for (wchar_t c : text) {
        size_t n = wcrtomb(buffer, c, &state);
        if (n == static_cast<size_t>(-1)) {
            out += '?';
            state = std::mbstate_t{};
        } else {
            out.append(buffer, n);
        }
    }
    return out;
}

std::wstring widen(const char* text) {
    std::wstring out;
    std::mbstate_t state{};
    const char* p = text;
    const char* end = text + strlen(text);
    while (p < end) {
        wchar_t c = 0;
        size_t n = mbrtowc(&c, p, static_cast<size_t>(end - p), &state);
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

std::wstring errorText(int error) {
    return widen(strerror(error));
}

volatile sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

} // namespace

std::wstring platformLastErrorText() {
    return errorText(errno);
}

std::wstring platformProgramFolder() {
    char path[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) {
        return L"";
    }
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (slash == nullptr) {
        return L"";
    }
    *slash = 0;
    return widen(path);
}

wchar_t platformPathSeparator() {
    return L'/';
}

bool platformStartChild(const std::wstring& program, const std::vector<std::wstring>& args,
                        PlatformChild* pChild, std::wstring* pError) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *pError = platformLastErrorText();
        return false;
    }
    std::string path = narrow(program);
    std::vector<std::string> texts;
    texts.push_back(path);
    for (const std::wstring& arg : args) {
        texts.push_back(narrow(arg));
    }
    std::vector<char*> argv;
    argv.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    // fork and exec rather than posix_spawn: between the two the child asks to be killed when
    // the runner ends (a killed runner must not leave a kalvex writing on its own), with only
    // async-signal-safe calls. The child starts with the default actions of the signals that
    // the runner catches, and of SIGPIPE.
    const int nullInput = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullInput < 0) {
        *pError = platformLastErrorText();
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *pError = platformLastErrorText();
        close(nullInput);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    const pid_t runner = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != runner) {
            _exit(127);
        }
        struct sigaction defaultAction = {};
        defaultAction.sa_handler = SIG_DFL;
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
            sigaction(sig, &defaultAction, nullptr);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        dup2(nullInput, 0);
        dup2(fds[1], 1);
        execve(path.c_str(), argv.data(), environ);
        // The exec failed: its errno goes back to the runner through the report pipe.
        int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    const int forkError = errno;
    close(nullInput);
    close(fds[1]);
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        close(fds[0]);
        *pError = errorText(forkError);
        return false;
    }
    int error = 0;
    ssize_t n;
    do {
        n = read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n == sizeof error) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        close(fds[0]);
        *pError = errorText(error);
        return false;
    }
    pChild->process = pid;
    pChild->pipe = fds[0];
    return true;
}

long platformReadChild(PlatformChild* pChild, void* pBuffer, size_t size) {
    for (;;) {
        ssize_t n = read(static_cast<int>(pChild->pipe), pBuffer, size);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void platformKillChild(PlatformChild* pChild) {
    if (pChild->process > 0) {
        kill(static_cast<pid_t>(pChild->process), SIGKILL);
    }
}

PlatformChildEnd platformWaitChild(PlatformChild* pChild) {
    PlatformChildEnd end;
    if (pChild->process <= 0) {
        end.cause = L"not started";
        return end;
    }
    // WNOWAIT: the ended child stays a zombie, so its pid is not reused before the release.
    siginfo_t info = {};
    int result;
    do {
        result = waitid(P_PID, static_cast<id_t>(pChild->process), &info, WEXITED | WNOWAIT);
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        end.cause = L"unknown end (" + platformLastErrorText() + L")";
    } else if (info.si_code == CLD_EXITED) {
        end.bExited = true;
        // wmain's result as the program returned it: 255 is -1 and 254 is -2.
        const int status = info.si_status & 0xFF;
        end.code = status >= 128 ? status - 256 : status;
    } else {
        end.code = info.si_status;
        const char* name = strsignal(end.code);
        end.cause = L"signal " + std::to_wstring(end.code) + L" (" +
                    widen(name != nullptr ? name : "unknown") + L")";
    }
    return end;
}

void platformReleaseChild(PlatformChild* pChild) {
    if (pChild->pipe >= 0) {
        close(static_cast<int>(pChild->pipe));
        pChild->pipe = -1;
    }
    if (pChild->process > 0) {
        int status = 0;
        while (waitpid(static_cast<pid_t>(pChild->process), &status, 0) < 0 && errno == EINTR) {
        }
        pChild->process = -1;
    }
}

bool platformMakeFolder(const std::wstring& name, std::wstring* pError) {
    std::string path = narrow(name);
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
        *pError = platformLastErrorText();
        return false;
    }
    struct stat info = {};
    if (stat(path.c_str(), &info) != 0) {
        *pError = platformLastErrorText();
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        *pError = errorText(ENOTDIR);
        return false;
    }
    return true;
}

std::wstring platformFullPath(const std::wstring& name) {
    char* resolved = realpath(narrow(name).c_str(), nullptr);
    if (resolved == nullptr) {
        return name;
    }
    std::wstring out = widen(resolved);
    free(resolved);
    return out;
}

std::wstring platformHostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) {
        return L"";
    }
    return widen(name);
}

intptr_t platformOpenAppend(const std::wstring& name, std::wstring* pError) {
    int fd =
        open(narrow(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        *pError = platformLastErrorText();
    }
    return fd;
}

bool platformAppend(intptr_t file, const std::string& bytes) {
    ssize_t n = write(static_cast<int>(file), bytes.data(), bytes.size());
    if (n != static_cast<ssize_t>(bytes.size())) {
        return false;
    }
    return fsync(static_cast<int>(file)) == 0;
}

void platformCloseAppend(intptr_t file) {
    if (file >= 0) {
        close(static_cast<int>(file));
    }
}

bool platformConsoleOutput() {
    return isatty(1) != 0;
}

void platformCatchInterrupt() {
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(sig, &action, nullptr);
    }
    // A reader of the runner's output that goes away must not end the runner before the
    // records are written.
    signal(SIGPIPE, SIG_IGN);
}

bool platformInterrupted() {
    return interrupted != 0;
}

void platformInterruptHandled() {}
