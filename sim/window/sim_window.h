// sim: the register window of one card as the simulated library hands it out.
//
// A card's window is made at its first use in the process and never freed: an address that
// TORVEN_MapWindow gave out stays safe to use for the whole process, after TORVEN_Close and
// after torvenSimReset too. The next use of the card (a later open) takes the same window
// with a fresh bridge.
//
// Two forms, chosen when the library is built:
//   - accessor form: the window's address is the window object itself, and the library's
//     exported accessors (torvenSimRead32 and the others) call into it; no lock, nothing
//     beyond one check of the window's state on top of the bridge.
//   - trapped form (TORVEN_SIM_TRAPPED_WINDOW): the address is a trapped page
//     (trap_window.h), and each load and store of the program reaches the bridge with its
//     own width. The accesses of several threads are serialized by a spin lock that only the
//     window's own code takes, with every signal of the thread blocked (the trap's handler
//     runs so, and the window's sections outside it block them), so a fault handler never
//     waits for the thread it interrupted; an access that finds the lock held by its own
//     thread (an interrupted access, through another fault handler) ends the process with a
//     line.
//
// An access while the card is closed is a protocol violation: it does nothing, a read gives
// 0, the first few are logged to sim.log, and the count is added to the stats of the card's
// last use (card<N>.stats, rewritten at the next open of the card, at torvenSimReset and
// when the library is unloaded).
//
// A use with a power cut ([card.fail] power_cut, sim_config.h) takes the window's other path,
// which counts towards the cut before each access: at the cut the process ends at once
// (_exit, TerminateProcess) with TORVEN_SIM_POWER_CUT_EXIT_CODE, the cut access unmade, the
// chip first reset when the card loses power too. Uses without one never pass there.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "bridge.h"
#include "flash_chip.h"
#include "sim_config.h"

namespace torvensim {

class SimWindow {
  public:
    // The window of card `index`, made now if this is the card's first use in the process.
    // Null when a trapped page cannot be had. Called under the library's lock.
    static SimWindow* forCard(uint32_t index);

    // The window that the accessor form's address stands for.
    static SimWindow* fromAddress(volatile void* pAddress) {
        return static_cast<SimWindow*>(const_cast<void*>(pAddress));
    }

    // Adds the accesses made while closed to the stats of each window's last use.
    static void reportClosedAccesses();

    // A use begins: a new bridge over the card's chip and counters; violations are logged to
    // `dir`/sim.log as "card N: ..." lines, the stats of the use go to card<N>.stats.
    void begin(FlashChip& chip, const CardConfig& config, Counters& counters,
               const std::filesystem::path& dir);
    // The use ends: the bridge's last check; from now on every access is a violation. A use
    // whose stats are `recorded` (it mapped the window) is the one that later accesses made
    // while closed are added to.
    void end(bool recorded);

    // What TORVEN_MapWindow returns.
    void* address() const { return pAddress_; }

    // The accessor form's entry points: one test of the window's state, then the bridge; a
    // closed window or a use with a power cut goes the other way, out of the straight line.
    uint32_t read32(uint32_t offset) {
        if (__builtin_expect(state_.load(std::memory_order_acquire) != kOpen, 0)) {
            return uint32_t(otherAccess(offset, 32, false, 0));
        }
        return bridge_->read32(offset);
    }
    void write32(uint32_t offset, uint32_t value) {
        if (__builtin_expect(state_.load(std::memory_order_acquire) != kOpen, 0)) {
            otherAccess(offset, 32, true, value);
            return;
        }
        bridge_->write32(offset, value);
    }
    uint16_t read16(uint32_t offset) {
        if (__builtin_expect(state_.load(std::memory_order_acquire) != kOpen, 0)) {
            return uint16_t(otherAccess(offset, 16, false, 0));
        }
        return bridge_->read16(offset);
    }
    void write16(uint32_t offset, uint16_t value) {
        if (__builtin_expect(state_.load(std::memory_order_acquire) != kOpen, 0)) {
            otherAccess(offset, 16, true, value);
            return;
        }
        bridge_->write16(offset, value);
    }

  private:
    explicit SimWindow(uint32_t index) : index_(index) {}

    // The window's state: closed, open, or open for a use that has a power cut.
    static constexpr uint8_t kClosed = 0;
    static constexpr uint8_t kOpen = 1;
    static constexpr uint8_t kOpenUntilCut = 2;

    static uint64_t trapped(void* pContext, int64_t offset, uint8_t width, bool isStore,
                            uint64_t value);
    uint64_t otherAccess(uint32_t offset, uint8_t width, bool isStore, uint64_t value);
    uint64_t bridgeAccess(uint32_t offset, uint8_t width, bool isStore, uint64_t value);
    uint64_t closedAccess(uint32_t offset, uint8_t width, bool isStore);
    // Before an access of a use with a power cut: ends the process when this is the access.
    void countTowardsCut();
    [[noreturn]] void powerCut();
    void log(const char* line);
    void reportClosed();
    void lock();
    void unlock();
    static uintptr_t thisThread();

    // First, at the object's own address: in the accessor form a program that stores straight
    // through the window's address (not through the accessors) reaches only these bytes, never
    // the bridge's state behind them. Nothing reads them.
    [[maybe_unused]] unsigned char inert_[0x1000] = {};
    const uint32_t index_;
    void* pAddress_ = this;
    // The spin lock: the thread that holds it, 0 when free; one word, so that a thread always
    // sees whether it holds the lock itself.
    std::atomic<uintptr_t> owner_{0};
    std::atomic<uint8_t> state_{kClosed};
    std::optional<Bridge> bridge_;
    Counters* pCounters_ = nullptr;
    FlashChip* pChip_ = nullptr;
    PowerCut cut_{}; // of the current use

    std::filesystem::path::string_type logFile_; // sim.log, in the OS's own characters
    std::filesystem::path statsFile_;
    Counters lastUse_; // the counters of the last finished use
    bool hadUse_ = false;
    std::atomic<uint64_t> closedAccesses_{0}; // since they were last reported
    std::atomic<uint32_t> closedLogged_{0};
};

// The host loses power: the process ends at once with TORVEN_SIM_POWER_CUT_EXIT_CODE, nothing
// closed or flushed, no atexit handler run; the mapped card files keep every store made.
[[noreturn]] void endProcessAtPowerCut();

} // namespace torvensim
