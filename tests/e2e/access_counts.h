// The register accesses that a whole run must make, worked out from the bus rules, the
// command sequences, the block layout and the busy counts (or the clock) of the table's
// cards, and the accesses that the simulated library counted (torvensim stats).
//
// Bus rules: a write cycle is 7 register writes, each read back (7 reads); a read cycle is 6
// writes, 6 read-backs and the data read; the controller reset 3 writes and 3 read-backs; the
// build time and date one read each. A chip that is busy for n status reads answers the
// (n + 1)th read ready. Each of kalvex's waits reads the status at most kWaitReads times.
//
// The card's clock: every register read takes the card's read latency and every write its
// write latency, and an operation is busy until its time is up. The chip takes a write when
// the write strobe drops (the 5th write of a write cycle) and a read at the data read of a read
// cycle; so the first status read of a wait comes 5 writes and 7 reads after the write that
// started the operation, and each further one a read cycle (6 writes, 7 reads) later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scenario_support.h"

namespace scenario {

// The busy counts of every card of the table without a clock, in status reads.
constexpr uint32_t kEraseBusy = 3;
constexpr uint32_t kProgramBusy = 2;
constexpr uint32_t kBufferBusy = 1;

// The status reads of a wait that runs out: the first read and 1,000,001 re-reads.
constexpr uint64_t kWaitReads = 1000002;

struct AccessCounts {
    uint64_t writes = 0;
    uint64_t reads = 0;
    bool operator==(const AccessCounts& other) const {
        return writes == other.writes && reads == other.reads;
    }
};

// Times on the clock of a card with these latencies.
struct BusTime {
    uint64_t readNs;
    uint64_t writeNs;

    uint64_t writeCycle() const { return 7 * writeNs + 7 * readNs; }
    uint64_t readCycle() const { return 6 * writeNs + 7 * readNs; }
    // From the chip's write of a command to the first status read of the wait after it.
    uint64_t toFirstRead() const { return 5 * writeNs + 7 * readNs; }
    // The status reads of a wait that find an operation of `ns` still busy.
    uint64_t busyReads(uint64_t ns) const {
        return ns <= toFirstRead() ? 0 : (ns - toFirstRead() + readCycle() - 1) / readCycle();
    }
    // Whether a wait runs out on an operation of `ns`.
    bool waitRunsOut(uint64_t ns) const { return busyReads(ns) + 1 > kWaitReads; }
};

// The clock's latencies of `card` (which has a clock).
inline BusTime busTimeOf(const Card& card) {
    return {card.clock->readNs, card.clock->writeNs};
}

// The accesses of a run that reads the build date only: it ends before the image is written.
constexpr AccessCounts kBuildDateOnly = {0, 2};

// What a whole run must count: its register accesses, its status reads, and with a clock the
// use's time (every access at its latency) and the part of it in which the chip was busy.
struct RunCounts {
    AccessCounts accesses;
    uint64_t statusReads = 0;
    uint64_t simulatedNs = 0;
    uint64_t chipBusyNs = 0;
};

// The counts of the whole run of an image of `imageSize` bytes into the half from `start` of
// `card` (ending at `stop` when it says so). None for a run that this account does not follow:
// a slow erase that ends while kalvex writes the next block's commands, or in a later wait than
// the next block's.
std::optional<RunCounts> expectedRun(const Card& card, uint32_t start, uint32_t imageSize,
                                     const Stop& stop);

// The accesses of that run.
std::optional<AccessCounts> expectedAccesses(const Card& card, uint32_t start, uint32_t imageSize,
                                             const Stop& stop);

// register_writes and register_reads from the text of torvensim stats; none when either is
// missing.
std::optional<AccessCounts> countedAccesses(const std::string& statsText);

// The value of the stats line `key` of that text; none when it is missing.
std::optional<uint64_t> statsValue(const std::string& statsText, const std::string& key);

} // namespace scenario
