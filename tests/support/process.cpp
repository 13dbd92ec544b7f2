// test_support's child processes, on Linux and Windows alike: started and followed by the
// platform's own process code (platform_spawn.h); both output pipes read as they fill, so
// that neither can stall the child, and each kept only up to its bound.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform_spawn.h"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// The system's own text of a UTF-8 text: itself on Linux, UTF-16 on Windows.
SpawnText native(const std::string& utf8) {
#if defined(_WIN32)
    return std::filesystem::u8path(utf8).wstring();
#else
    return utf8;
#endif
}

SpawnOptions spawnOptions(const RunOptions& options) {
    SpawnOptions spawn;
    for (const auto& [name, value] : options.env) {
        spawn.env.emplace_back(native(name), native(value));
    }
    spawn.workDir = native(options.workDir);
#if !defined(_WIN32)
    // A signal this process ignores would stay ignored in the child: SIGPIPE starts from its
    // default action, as in a shell.
    spawn.defaultSignals = {SIGPIPE};
#endif
    spawn.ignoredSignals = options.ignoredSignals;
    spawn.bOwnGroup = options.ownProcessGroup;
    spawn.console = options.console == RunOptions::Console::Own    ? SpawnConsole::Own
                    : options.console == RunOptions::Console::None ? SpawnConsole::None
                                                                   : SpawnConsole::Shared;
    return spawn;
}

// Starts the program with its stdin and stdout as pipes and stderr as given; false when it
// cannot be started. With fillableStdout on Windows the stdout pipe is this process's own,
// handed to the child as this process's standard output for the moment of the start, and
// *pChildStdout is the value of its writing end in the child.
bool start(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options, SpawnStream err, SpawnChild* pChild,
           intptr_t* pChildStdout = nullptr) {
    // The child changes its folder before the program is found, so the path is made absolute.
    const SpawnText path =
        native(std::filesystem::absolute(std::filesystem::u8path(program)).u8string());
    std::vector<SpawnText> nativeArgs;
    for (const std::string& arg : args) {
        nativeArgs.push_back(native(arg));
    }
    SpawnOptions spawn = spawnOptions(options);
    spawn.in = SpawnStream::Pipe;
    spawn.out = SpawnStream::Pipe;
    spawn.err = err;
    std::wstring error;
#if defined(_WIN32)
    if (options.fillableStdout && pChildStdout != nullptr) {
        HANDLE readEnd = nullptr;
        HANDLE writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) {
            return false;
        }
        const HANDLE own = GetStdHandle(STD_OUTPUT_HANDLE);
        SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
        spawn.out = SpawnStream::Inherit;
        const bool bStarted = spawnStart(path, nativeArgs, spawn, pChild, &error);
        SetStdHandle(STD_OUTPUT_HANDLE, own);
        // Inherited handles keep their values in the child.
        *pChildStdout = reinterpret_cast<intptr_t>(writeEnd);
        CloseHandle(writeEnd);
        if (!bStarted) {
            CloseHandle(readEnd);
            return false;
        }
        pChild->out = reinterpret_cast<intptr_t>(readEnd);
        return true;
    }
#else
    (void)pChildStdout;
#endif
    return spawnStart(path, nativeArgs, spawn, pChild, &error);
}

// The exit code as the system reports it: on Linux 128 + the signal that ended it.
int exitCodeOf(const SpawnEnd& end) {
#if defined(_WIN32)
    return end.code;
#else
    if (end.bExited) {
        return end.code & 0xFF;
    }
    return end.cause.empty() || end.code <= 0 ? -1000 : 128 + end.code;
#endif
}

// Kills a child that printed more than its bound on `stream`, fails the test and says so at
// the end of what was kept.
void cutOutput(const SpawnChild& child, const std::string& program, const char* stream,
               size_t limit, std::string* pSink) {
    spawnKill(child, 137);
    const std::string text = "*** test harness: the child printed more than " +
                             std::to_string(limit) + " bytes on " + stream + " and was killed";
    pSink->append("\n" + text + "\n");
    ADD_FAILURE() << program << ": " << text;
}

constexpr size_t kChunk = 65536;

} // namespace

RunResult runProcess(const std::string& program, const std::vector<std::string>& args,
                     const RunOptions& options) {
    RunResult result;
    SpawnChild child;
    if (!start(program, args, options, SpawnStream::Pipe, &child)) {
        return result;
    }
    spawnClose(&child.in); // the child's stdin is empty

    const auto deadline = Clock::now() + std::chrono::seconds(options.timeoutSeconds);
    intptr_t* streams[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&result.out, &result.err};
    const char* names[2] = {"stdout", "stderr"};
    std::vector<char> buffer(kChunk);
    while (child.out != -1 || child.err != -1) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            spawnKill(child);
            break;
        }
        intptr_t open[2];
        int which[2];
        size_t count = 0;
        for (int i = 0; i < 2; ++i) {
            if (*streams[i] != -1) {
                open[count] = *streams[i];
                which[count++] = i;
            }
        }
        const int ready =
            spawnWaitReadable(open, count, int(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0) {
            continue;
        }
        const int i = which[ready];
        size_t want = kChunk;
        if (i == 0) {
            want = std::min(want, options.stdoutLimit - result.out.size());
        }
        const long n = spawnRead(*streams[i], buffer.data(), want);
        if (n <= 0) {
            spawnClose(streams[i]);
            continue;
        }
        const size_t room = options.outputLimit - std::min(options.outputLimit, sinks[i]->size());
        sinks[i]->append(buffer.data(), std::min(size_t(n), room));
        if (size_t(n) > room) {
            result.outputCut = true;
            cutOutput(child, program, names[i], options.outputLimit, sinks[i]);
            break;
        }
        if (i == 0 && result.out.size() >= options.stdoutLimit) {
            spawnClose(&child.out); // the reader goes away
        }
    }
    spawnClose(&child.out);
    spawnClose(&child.err);
    result.exitCode = exitCodeOf(spawnWait(child));
    spawnRelease(&child);
    return result;
}

BackgroundProcess::~BackgroundProcess() {
    if (running_) {
        kill();
    }
    spawnClose(&stdinWrite_);
    spawnClose(&stdoutRead_);
#if defined(_WIN32)
    // With the reading end closed, a filling that waits ends.
    if (filler_.joinable()) {
        filler_.join();
    }
#endif
}

bool BackgroundProcess::start(const std::string& program, const std::vector<std::string>& args,
                              const RunOptions& options) {
    if (running_) {
        return false;
    }
    SpawnChild child;
    intptr_t* pChildStdout = nullptr;
#if defined(_WIN32)
    pChildStdout = &childStdout_;
#endif
    if (!testsupport::start(program, args, options, SpawnStream::Null, &child, pChildStdout)) {
        return false;
    }
    process_ = child.process;
    stdinWrite_ = child.in;
    stdoutRead_ = child.out;
    outputLimit_ = options.outputLimit;
    pending_.clear();
    filled_ = false;
    running_ = true;
    return true;
}

std::string BackgroundProcess::readLine(int timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    std::vector<char> buffer(kChunk);
    for (;;) {
        std::string line;
        if (takeLine(line)) {
            return line;
        }
        if (stdoutRead_ == -1) {
            return "";
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return "";
        }
        if (spawnWaitReadable(&stdoutRead_, 1, int(std::min<long long>(left.count(), INT_MAX))) <
            0) {
            continue;
        }
        const long n = spawnRead(stdoutRead_, buffer.data(), buffer.size());
        if (n <= 0) {
            spawnClose(&stdoutRead_);
            continue;
        }
        pending_.append(buffer.data(), size_t(n));
        if (filled_) {
            pending_.erase(std::remove(pending_.begin(), pending_.end(), '\0'), pending_.end());
        }
        if (pending_.size() > outputLimit_) {
            pending_.resize(outputLimit_);
            SpawnChild child;
            child.process = process_;
            cutOutput(child, "a background process", "stdout", outputLimit_, &pending_);
            spawnClose(&stdoutRead_);
        }
    }
}

void BackgroundProcess::closeStdin() {
    spawnClose(&stdinWrite_);
}

void BackgroundProcess::closeStdout() {
    spawnClose(&stdoutRead_);
}

#if defined(_WIN32)
bool BackgroundProcess::fillStdout() {
    HANDLE writeEnd = nullptr;
    if (!running_ || childStdout_ == -1 || stdoutRead_ == -1 ||
        !DuplicateHandle(reinterpret_cast<HANDLE>(process_), reinterpret_cast<HANDLE>(childStdout_),
                         GetCurrentProcess(), &writeEnd, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        return false;
    }
    filled_ = true;
    // More than any pipe holds, in one write: it waits for a reader, and every write after it
    // waits behind it.
    constexpr DWORD kFilling = DWORD(1) << 20;
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    filler_ = std::thread([writeEnd, pDone] {
        std::vector<char> zeros(kFilling, '\0');
        DWORD written = 0;
        WriteFile(writeEnd, zeros.data(), kFilling, &written, nullptr);
        CloseHandle(writeEnd);
        *pDone = true;
    });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    DWORD available = 0;
    while (available == 0 && Clock::now() < deadline) {
        if (!PeekNamedPipe(reinterpret_cast<HANDLE>(stdoutRead_), nullptr, 0, nullptr, &available,
                           nullptr)) {
            return false;
        }
        Sleep(1);
    }
    return available > 0 && !*pDone;
}
#else
bool BackgroundProcess::fillStdout() {
    if (!running_) {
        return false;
    }
    // A writing end of its own (opened anew, so that O_NONBLOCK is not the child's): written
    // until the pipe takes no byte more.
    const std::string name = "/proc/" + std::to_string(pid()) + "/fd/1";
    const int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    filled_ = true;
    static const char kZeros[4096] = {};
    // Whole pages while they fit, then single bytes into the last room.
    for (size_t piece : {sizeof kZeros, size_t(1)}) {
        while (write(fd, kZeros, piece) > 0) {
        }
    }
    const bool bFull = errno == EAGAIN;
    close(fd);
    return bFull;
}
#endif

long BackgroundProcess::pid() const {
    SpawnChild child;
    child.process = process_;
    return running_ ? spawnProcessId(child) : -1;
}

void BackgroundProcess::kill() {
    if (!running_) {
        return;
    }
    SpawnChild child;
    child.process = process_;
    spawnKill(child, 137);
    wait();
}

#if !defined(_WIN32)
int BackgroundProcess::interrupt() {
    if (running_) {
        ::kill(pid_t(process_), SIGINT);
    }
    return wait();
}
#endif

int BackgroundProcess::wait() {
    if (running_) {
        SpawnChild child;
        child.process = process_;
        child.in = stdinWrite_;
        child.out = stdoutRead_;
        exitCode_ = exitCodeOf(spawnWait(child));
        spawnRelease(&child);
        process_ = stdinWrite_ = stdoutRead_ = -1;
        running_ = false;
    }
    return exitCode_;
}

} // namespace testsupport
