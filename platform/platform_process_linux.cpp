// platform_process on Linux: the program's folder, folders and file names, signals; see
// platform_process.h (the children are in platform_process_child.cpp).
#include "platform_process.h"

#include "platform_spawn.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The type the language lets a signal handler write; volatile makes platformInterrupted read it
// afresh at each poll.
volatile sig_atomic_t interrupted = 0;

void onSignal(int) {
    interrupted = 1;
}

} // namespace

std::wstring platformLastErrorText() {
    return spawnErrorText(errno);
}

std::wstring platformProgramFolder(bool* pbExact) {
    if (pbExact != nullptr) {
        *pbExact = true;
    }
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
    std::wstring folder = spawnWideText(path);
    if (pbExact != nullptr) {
        *pbExact = spawnSystemText(folder) == path;
    }
    return folder;
}

wchar_t platformPathSeparator() {
    return L'/';
}

bool platformMakeFolder(const std::wstring& name, std::wstring* pError) {
    std::string path = spawnSystemText(name);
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
        *pError = spawnErrorText(ENOTDIR);
        return false;
    }
    return true;
}

std::wstring platformFullPath(const std::wstring& name) {
    char* resolved = realpath(spawnSystemText(name).c_str(), nullptr);
    if (resolved == nullptr) {
        return name;
    }
    std::wstring out = spawnWideText(resolved);
    free(resolved);
    return out;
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

void platformWakeOnInterrupt(const std::function<void()>& /*wake*/) {
    // A signal handler may not wake a thread through a condition variable: the runner polls.
}

void platformAtLastMoment(const std::function<void()>& /*act*/) {
    // No signal ends the runner by a deadline once it is caught.
}

bool platformPrepareChildren(std::wstring* pError) {
    return spawnPrepareEndWithParent(pError);
}
