#include "access_counts.h"

#include <algorithm>
#include <sstream>

namespace scenario {

namespace {

bool hasFault(const Card& card, Fault::Kind kind, uint64_t blockStart) {
    for (const Fault& f : card.faults) {
        if (f.kind == kind && blockAt(card, f.at).start == blockStart) {
            return true;
        }
    }
    return false;
}

bool programErrorIn(const Card& card, uint64_t from, uint64_t to) {
    for (const Fault& f : card.faults) {
        if (f.kind == Fault::Kind::ProgramError && (f.at & ~1u) >= from && f.at < to) {
            return true;
        }
    }
    return false;
}

// The run in the order of its bus cycles, so that the clock is known at every step.
class Walk {
  public:
    explicit Walk(const Card& card)
        : card_(card), bus_(card.clock ? busTimeOf(card) : testsupport::BusTime{0, 0}) {}

    bool followed() const { return followed_; }

    RunCounts counts() const {
        RunCounts r;
        r.accesses = {writes(), reads()};
        r.statusReads = statusReads_;
        r.openEnded = openEnded_;
        if (card_.clock) {
            r.simulatedNs = now();
            r.chipBusyNs = busyNs_ + (hung_ ? now() - hungAt_ : 0);
        }
        return r;
    }

    // The chip's CFI query after the controller reset: 0x98, "QRY" and the size word (four
    // reads), 0xFF.
    void query() {
        writeCycles(2);
        readCycles(4);
    }

    // Erase of one block: 0x50 0xFF 0x60 0xD0 0x20 0xD0, the status until ready, 0x50 0xFF.
    // A block that refuses to unlock ends its erase at once, ready with the error bits.
    void erase(uint64_t blockStart) {
        writeCycles(6);
        if (hung_) {
            openEnded_ = true;
            wait(kWaitReads);
        } else if (late_) {
            lateEraseEnds();
        } else if (hasFault(card_, Fault::Kind::Locked, blockStart)) {
            wait(1);
        } else if (hasFault(card_, Fault::Kind::EraseNeverReady, blockStart)) {
            openEnded_ = true;
            hang();
        } else {
            const uint64_t d = eraseTime(blockStart);
            const uint64_t busy = card_.clock ? bus_.busyReads(d) : eraseBusy(blockStart);
            if (busy + 1 > kWaitReads && d > kEraseMaxMs * 1000000) {
                // Given up while it runs: it lands during the next block's wait.
                late_ = true;
                lateEndNs_ = chipWriteNs() + d;
                lateNs_ = d;
                wait(kWaitReads);
            } else {
                wait(busy + 1);
                busyNs_ += d;
            }
        }
        writeCycles(2);
        if (late_ && lateEndNs_ <= chipWriteNs()) {
            followed_ = false; // the 0x50 or 0xFF after it would be taken
        }
    }

    // The erase pass is over: a slow erase still to land is beyond this account.
    void erasePassEnds() {
        if (late_) {
            followed_ = false;
        }
    }

    // Program of one piece: chunks that end at 512-word boundaries, each 0xE8, the wait for
    // the write buffer, the count, its words, 0xD0, the wait for the end, 0x50 0xFF. An odd
    // length ends with a padded word. A chunk that fails ends the piece, and so does a wait
    // that runs out (after its 0x50 0xFF).
    void program(uint64_t a, uint64_t length) {
        const uint64_t blockStart = blockAt(card_, a).start;
        for (uint64_t words = (length + 1) / 2; words != 0;) {
            const uint64_t chunk = std::min<uint64_t>(512 - (a / 2) % 512, words);
            writeCycles(1);
            if (hung_) {
                wait(kWaitReads);
                writeCycles(2);
                return;
            }
            if (hasFault(card_, Fault::Kind::BufferNeverReady, blockStart)) {
                hang();
                writeCycles(2);
                return;
            }
            // With the clock nothing else runs, so the buffer is free at once.
            wait(card_.clock ? 1 : 1 + kBufferBusy);
            writeCycles(1 + chunk + 1);
            if (hasFault(card_, Fault::Kind::Locked, blockStart)) {
                wait(1);
                writeCycles(2);
                return;
            }
            if (hasFault(card_, Fault::Kind::ProgramNeverReady, blockStart)) {
                hang();
                writeCycles(2);
                return;
            }
            const uint64_t d = uint64_t(card_.clock ? card_.clock->bufferProgramUs : 0) * 1000;
            const uint64_t busy = card_.clock ? bus_.busyReads(d) : kProgramBusy;
            if (busy + 1 > kWaitReads) {
                followed_ = false;
            }
            wait(busy + 1);
            busyNs_ += d;
            writeCycles(2);
            if (programErrorIn(card_, a, a + 2 * chunk)) {
                return;
            }
            a += 2 * chunk;
            words -= chunk;
        }
    }

    // Verify of one piece: 0xFF, then one read per word begun; status reads while the chip
    // is busy for good.
    void verify(uint64_t length) {
        writeCycles(1);
        readCycles((length + 1) / 2);
        if (hung_) {
            statusReads_ += (length + 1) / 2;
        }
    }

  private:
    // The build time and date, and the controller reset, come before every cycle.
    uint64_t writes() const { return 3 + 7 * writeCycles_ + 6 * readCycles_; }
    uint64_t reads() const { return 2 + 3 + 7 * writeCycles_ + 7 * readCycles_; }
    uint64_t now() const { return writes() * bus_.writeNs + reads() * bus_.readNs; }
    // When the chip took the write of the last write cycle.
    uint64_t chipWriteNs() const { return now() - 2 * bus_.writeNs - 3 * bus_.readNs; }

    void writeCycles(uint64_t n) { writeCycles_ += n; }
    void readCycles(uint64_t n) { readCycles_ += n; }
    void wait(uint64_t statusReads) {
        readCycles(statusReads);
        statusReads_ += statusReads;
    }

    // An operation that never finishes starts with the last write: every wait from here on
    // runs out.
    void hang() {
        hung_ = true;
        hungAt_ = chipWriteNs();
        wait(kWaitReads);
    }

    uint64_t eraseTime(uint64_t blockStart) const {
        if (!card_.clock) {
            return 0;
        }
        for (const Fault& f : card_.faults) {
            if (f.kind == Fault::Kind::SlowErase && blockAt(card_, f.at).start == blockStart) {
                return uint64_t(f.ms) * 1000000;
            }
        }
        return uint64_t(card_.clock->eraseMs) * 1000000;
    }

    // With the busy counts a slow erase is erase_busy scaled by its time over the typical
    // 1,024 ms of these cards.
    uint64_t eraseBusy(uint64_t blockStart) const {
        for (const Fault& f : card_.faults) {
            if (f.kind == Fault::Kind::SlowErase && blockAt(card_, f.at).start == blockStart) {
                return (uint64_t(kEraseBusy) * f.ms + 1023) / 1024;
            }
        }
        return kEraseBusy;
    }

    // The block after a given-up slow erase: its six commands came while the slow erase ran
    // (ignored), and its wait ends ready with the first status read at or after the slow
    // erase's end.
    void lateEraseEnds() {
        late_ = false;
        if (lateEndNs_ <= chipWriteNs()) {
            followed_ = false; // some of the commands would be taken
        }
        const uint64_t first = now() + 3 * bus_.writeNs + 4 * bus_.readNs;
        const uint64_t reads =
            lateEndNs_ <= first
                ? 1
                : 1 + (lateEndNs_ - first + bus_.readCycle() - 1) / bus_.readCycle();
        if (reads > kWaitReads) {
            followed_ = false;
        }
        wait(std::min(reads, kWaitReads));
        busyNs_ += lateNs_;
    }

    const Card& card_;
    testsupport::BusTime bus_;
    uint64_t writeCycles_ = 0;
    uint64_t readCycles_ = 0;
    uint64_t statusReads_ = 0;
    uint64_t busyNs_ = 0; // of the operations that ended
    bool hung_ = false;
    uint64_t hungAt_ = 0;
    bool late_ = false; // a given-up slow erase still runs
    uint64_t lateEndNs_ = 0;
    uint64_t lateNs_ = 0;
    bool followed_ = true;
    bool openEnded_ = false;
};

} // namespace

std::optional<RunCounts> expectedRun(const Card& card, uint32_t start, uint32_t imageSize,
                                     const Stop& stop) {
    const auto stopsAt = [&](Stop::Pass pass, uint64_t a) {
        return stop.pass == pass && stop.address == a;
    };
    Walk walk(card);
    const auto result = [&]() -> std::optional<RunCounts> {
        if (!walk.followed()) {
            return std::nullopt;
        }
        return walk.counts();
    };

    walk.query();
    const uint64_t end = uint64_t(start) + kHalfBytes - 1;
    for (uint64_t a = start; a < end; a += blockAt(card, a).length) {
        if (stopsAt(Stop::Pass::Erase, a)) {
            return result();
        }
        walk.erase(blockAt(card, a).start);
    }
    walk.erasePassEnds();
    for (const Stop::Pass pass : {Stop::Pass::Program, Stop::Pass::Verify}) {
        uint64_t a = start;
        for (uint64_t left = imageSize; left != 0;) {
            const Block b = blockAt(card, a);
            const uint64_t n = std::min<uint64_t>(b.start + b.length - a, left);
            if (stopsAt(pass, a)) {
                return result();
            }
            if (pass == Stop::Pass::Program) {
                walk.program(a, n);
            } else {
                walk.verify(n);
            }
            a += n;
            left -= n;
        }
    }
    return result();
}

std::optional<AccessCounts> expectedAccesses(const Card& card, uint32_t start, uint32_t imageSize,
                                             const Stop& stop) {
    const std::optional<RunCounts> run = expectedRun(card, start, imageSize, stop);
    if (!run) {
        return std::nullopt;
    }
    return run->accesses;
}

std::optional<uint64_t> statsValue(const std::string& statsText, const std::string& key) {
    std::istringstream lines(statsText);
    std::string name;
    uint64_t value = 0;
    while (lines >> name >> value) {
        if (name == key + ":") {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<AccessCounts> countedAccesses(const std::string& statsText) {
    const std::optional<uint64_t> writes = statsValue(statsText, "register_writes");
    const std::optional<uint64_t> reads = statsValue(statsText, "register_reads");
    if (!writes || !reads) {
        return std::nullopt;
    }
    return AccessCounts{*writes, *reads};
}

} // namespace scenario
