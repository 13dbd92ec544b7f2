// platform_process on Linux: posix_spawn with a pipe, waitpid, signals; see platform_process.h.
#include "platform_process.h"

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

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
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child starts with the default actions of the signals that the runner catches, and of
    // SIGPIPE, so that it ends at its next write once the runner is gone.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (error != 0) {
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
        end.code = static_cast<signed char>(info.si_status & 0xFF);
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
    int fd = open(narrow(name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                  0666);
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
