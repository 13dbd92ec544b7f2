// The register accesses that a whole run must make, worked out from the bus rules, the
// command sequences, the block layout and the busy counts (or the clock) of the table's
// cards, and the accesses that the simulated library counted (torvensim stats).
//
// Bus rules: a write cycle is 7 register writes, each read back (7 reads); a read cycle is 6
// writes, 6 read-backs and the data read; the controller reset 3 writes and 3 read-backs; the
// build time and date one read each. A chip that is busy for n status reads answers the
// (n + 1)th read ready. Each of kalvex's waits reads the status at most kWaitReads times.
// On a card with a clock, the times of bus_time.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus_time.h"
#include "scenario_support.h"

namespace scenario {

// The busy counts of every card of the table without a clock, in status reads.
constexpr uint32_t kEraseBusy = 3;
constexpr uint32_t kProgramBusy = 2;
constexpr uint32_t kBufferBusy = 1;

// The status reads of a wait that runs out: the first read and 1,000,001 re-reads.
constexpr uint64_t kWaitReads = 1000002;

// The chips' maximum block-erase time: an erase wait that has run out of its count goes on
// re-reading until this much host time has passed since the confirm.
constexpr uint64_t kEraseMaxMs = 4096;

struct AccessCounts {
    uint64_t writes = 0;
    uint64_t reads = 0;
    bool operator==(const AccessCounts& other) const {
        return writes == other.writes && reads == other.reads;
    }
};

// Whether a wait runs out on an operation of `ns` on this bus.
inline bool waitRunsOut(const testsupport::BusTime& bus, uint64_t ns) {
    return bus.busyReads(ns) + 1 > kWaitReads;
}

// The clock's latencies of `card` (which has a clock).
inline testsupport::BusTime busTimeOf(const Card& card) {
    return {card.clock->readNs, card.clock->writeNs};
}

// The accesses of a run that reads the build date only: it ends before the image is written.
constexpr AccessCounts kBuildDateOnly = {0, 2};

// What a whole run must count: its register accesses, its status reads, and with a clock the
// use's time (every access at its latency) and the part of it in which the chip was busy.
// An erase that never finishes is waited on past the count until the host's clock has passed
// the maximum erase time: its status reads are at least those of the count, and each further
// one is one more read cycle, on the card's clock too (`openEnded`).
struct RunCounts {
    AccessCounts accesses;
    uint64_t statusReads = 0;
    uint64_t simulatedNs = 0;
    uint64_t chipBusyNs = 0;
    bool openEnded = false;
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
