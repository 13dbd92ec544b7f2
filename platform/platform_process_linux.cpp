// platform_process on Linux: the program's folder, files, the host name and signals; see
// platform_process.h (the children are in platform_process_child.cpp).
#include "platform_process.h"

#include "platform_spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

std::string narrow(const std::wstring& text) {
    return spawnSystemText(text);
}

std::wstring widen(const char* text) {
    return spawnWideText(text);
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
        // A signal that the runner was started to ignore (nohup's SIGHUP, SIGINT for a job in
        // the background of a shell without job control) stays ignored, here and in every
        // kalvex it starts.
        struct sigaction previous = {};
        if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN) {
            sigaction(sig, &action, nullptr);
        }
    }
    // A reader of the runner's output that goes away must not end the runner before the
    // records are written.
    signal(SIGPIPE, SIG_IGN);
}

bool platformInterrupted() {
    return interrupted != 0;
}

void platformInterruptHandled() {}

void platformWakeOnInterrupt(std::function<void()> /*wake*/) {
    // A signal handler may not wake a thread through a condition variable: the runner polls.
}

void platformAtLastMoment(std::function<void()> /*act*/) {
    // No signal ends the runner by a deadline once it is caught.
}

bool platformPrepareChildren(std::wstring* pError) {
    return spawnPrepareEndWithParent(pError);
}
