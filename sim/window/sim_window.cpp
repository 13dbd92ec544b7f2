// sim: the card's register window of sim_window.h.
#include "sim_window.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "sim_files.h"
#include "sim_os_file.h"
#include "torven_sim.h"
#if defined(TORVEN_SIM_TRAPPED_WINDOW)
#include "trap_window.h"
#endif

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace torvensim {

namespace {

constexpr uint32_t kClosedLogLimit = 20;

// Every window made in this process, by card index. Never destroyed.
std::map<uint32_t, SimWindow*>& windows() {
    static auto* instance = new std::map<uint32_t, SimWindow*>;
    return *instance;
}

// Appends `text` to `file` with the OS's own calls, which allocate nothing and may be made
// from a fault handler.
void appendSafely(const fs::path::string_type& file, const char* text, size_t length) {
    if (file.empty()) {
        return;
    }
#if defined(_WIN32)
    // Like every file of the simulator directory: a reparse point (or, under wine, a Unix
    // symbolic link) is not followed, and only a regular file with one name is written to.
    HANDLE handle =
        CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks > 1 || !openedByItsOwnName(handle, file.c_str())) {
        CloseHandle(handle);
        return;
    }
    DWORD written = 0;
    WriteFile(handle, text, DWORD(length), &written, nullptr);
    CloseHandle(handle);
#else
    // Like every file of the simulator directory: a symbolic link is not followed, and only a
    // regular file with one name is written to.
    const int fd = open(file.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        return;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) {
        close(fd);
        return;
    }
    while (length != 0) {
        const ssize_t n = write(fd, text, length);
        if (n <= 0) {
            break;
        }
        text += n;
        length -= size_t(n);
    }
    close(fd);
#endif
}

// While the window's lock is held outside the trap's handler, no signal handler of the thread
// runs: one that reads a register through the trapped window would wait for the lock that the
// code it interrupted holds. The trap's handler itself runs with every signal blocked, so the
// accesses cost no system call for this.
class SignalsHeld {
  public:
#if defined(TORVEN_SIM_TRAPPED_WINDOW) && !defined(_WIN32)
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved_);
    }
    ~SignalsHeld() {
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }

  private:
    sigset_t saved_;
#else
    SignalsHeld() {} // NOLINT: a user-provided constructor, so the holder is no unused variable
#endif
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
};

// At unload, the accesses made after the last close reach the stats.
struct ReportAtExit {
    ~ReportAtExit() { SimWindow::reportClosedAccesses(); }
} reportAtExit;

} // namespace

SimWindow* SimWindow::forCard(uint32_t index) {
    auto& all = windows();
    const auto found = all.find(index);
    if (found != all.end()) {
        return found->second;
    }
    auto* pWindow = new SimWindow(index);
#if defined(TORVEN_SIM_TRAPPED_WINDOW)
    pWindow->pAddress_ = trapMakeWindow(&SimWindow::trapped, pWindow);
    if (pWindow->pAddress_ == nullptr) {
        delete pWindow;
        return nullptr;
    }
#endif
    all[index] = pWindow;
    return pWindow;
}

void SimWindow::reportClosedAccesses() {
    for (const auto& [index, pWindow] : windows()) {
        (void)index;
        pWindow->reportClosed();
    }
}

// The calling thread, without a system call and from a fault handler too; never 0.
uintptr_t SimWindow::thisThread() {
#if defined(_WIN32)
    return uintptr_t(GetCurrentThreadId()) + 1;
#else
    return uintptr_t(pthread_self());
#endif
}

void SimWindow::lock() {
    const uintptr_t self = thisThread();
#if defined(TORVEN_SIM_TRAPPED_WINDOW)
    // The trapped form's handler runs with every signal blocked and the window's own sections
    // block them too, so a thread finds the lock held by itself only when its access
    // interrupted its own: a handler installed in front of the trap's, with other signals
    // open, passed on a fault of a signal handler's access. Waiting would never end.
    if (owner_.load(std::memory_order_relaxed) == self) {
        trapEndWithLine("torven-sim: a register window access interrupted another access of the "
                        "same thread to the window (a signal handler's, through a fault handler "
                        "that left signals open) and cannot be completed\n");
    }
#endif
    uintptr_t free = 0;
    while (!owner_.compare_exchange_weak(free, self, std::memory_order_acquire,
                                         std::memory_order_relaxed)) {
        free = 0;
    }
}

void SimWindow::unlock() {
    owner_.store(0, std::memory_order_release);
}

void SimWindow::begin(FlashChip& chip, const CardConfig& config, Counters& counters,
                      const fs::path& dir) {
    reportClosed();
    const SignalsHeld held;
    lock();
    logFile_ = (dir / "sim.log").native();
    statsFile_ = dir / ("card" + std::to_string(index_) + ".stats");
    pCounters_ = &counters;
    pChip_ = &chip;
    cut_ = config.powerCut;
    bridge_.emplace(chip, config.buildDate, config.buildTime, counters,
                    [this](const char* line) { log(line); });
    closedLogged_.store(0, std::memory_order_relaxed);
    state_.store(cut_.at != 0 ? kOpenUntilCut : kOpen, std::memory_order_release);
    unlock();
}

void SimWindow::end(bool recorded) {
    const SignalsHeld held;
    lock();
    if (state_.load(std::memory_order_relaxed) != kClosed) {
        bridge_->finish();
        if (recorded) {
            lastUse_ = *pCounters_;
            hadUse_ = true;
        }
        state_.store(kClosed, std::memory_order_release);
    }
    unlock();
}

void SimWindow::log(const char* line) {
    char text[256];
    const int n = std::snprintf(text, sizeof text, "card %u: %s\n", index_, line);
    if (n > 0) {
        appendSafely(logFile_, text, std::strlen(text));
    }
}

// The accessor form's access when the window is not simply open: closed, or open for a use
// that has a power cut.
uint64_t SimWindow::otherAccess(uint32_t offset, uint8_t width, bool isStore, uint64_t value) {
    if (state_.load(std::memory_order_acquire) == kClosed) {
        return closedAccess(offset, width, isStore);
    }
    countTowardsCut();
    return bridgeAccess(offset, width, isStore, value);
}

// One access of the open window's bridge at its width; a read's value, 0 for a store.
uint64_t SimWindow::bridgeAccess(uint32_t offset, uint8_t width, bool isStore, uint64_t value) {
    if (width == 32) {
        if (isStore) {
            bridge_->write32(offset, uint32_t(value));
            return 0;
        }
        return bridge_->read32(offset);
    }
    if (width == 16) {
        if (isStore) {
            bridge_->write16(offset, uint16_t(value));
            return 0;
        }
        return bridge_->read16(offset);
    }
    if (isStore) {
        bridge_->writeOtherWidth(offset, width, value);
        return 0;
    }
    return bridge_->readOtherWidth(offset, width);
}

void SimWindow::countTowardsCut() {
    if (pCounters_->registerReads + pCounters_->registerWrites + 1 == cut_.at) {
        powerCut();
    }
}

// The host loses power: nothing of the process runs on, no close, no flush, no stats, no
// atexit handler; the mapped card files keep every store made so far. The card, when it loses
// power too, first abandons what its chip was doing, as at a power cycle.
void SimWindow::powerCut() {
    if (cut_.cardOff) {
        pChip_->reset();
    }
    endProcessAtPowerCut();
}

void endProcessAtPowerCut() {
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), TORVEN_SIM_POWER_CUT_EXIT_CODE);
    for (;;) {
    }
#else
    _exit(TORVEN_SIM_POWER_CUT_EXIT_CODE);
#endif
}

uint64_t SimWindow::closedAccess(uint32_t offset, uint8_t width, bool isStore) {
    closedAccesses_.fetch_add(1, std::memory_order_relaxed);
    if (closedLogged_.fetch_add(1, std::memory_order_relaxed) < kClosedLogLimit) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "protocol violation: %u-bit %s at offset 0x%02x after the card was closed",
                      unsigned(width), isStore ? "write" : "read", offset);
        log(line);
    }
    return 0;
}

void SimWindow::reportClosed() {
    const uint64_t count = closedAccesses_.exchange(0);
    if (count == 0 || !hadUse_ || state_.load() != kClosed) {
        return;
    }
    lastUse_.protocolViolations += count;
    std::string error;
    if (writeFileAtomically(statsFile_, statsText(lastUse_), error) != SimProblem::None) {
        appendSafely(logFile_, error.data(), error.size());
    }
}

uint64_t SimWindow::trapped(void* pContext, int64_t offset, uint8_t width, bool isStore,
                            uint64_t value) {
    auto& window = *static_cast<SimWindow*>(pContext);
    // An offset outside the page is no register: the bridge sees it as one far out.
    const uint32_t at = offset < 0 || offset > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(offset);
    window.lock();
    const uint8_t state = window.state_.load(std::memory_order_relaxed);
    if (state == kOpenUntilCut) {
        window.countTowardsCut();
    }
    const uint64_t result = state == kClosed ? window.closedAccess(at, width, isStore)
                                             : window.bridgeAccess(at, width, isStore, value);
    window.unlock();
    return result;
}

} // namespace torvensim
