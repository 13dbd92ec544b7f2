// sim: the card's clock, the simulated time of one use of a card in nanoseconds.
//
// Time passes only through register accesses, as on a real host, where the utility's own
// polling is what spends the time: every read of the register window takes the card's
// non-posted read latency, every write its posted write latency ([card.bus] read_ns,
// write_ns). The clock is therefore a function of the two counts the bridge keeps anyway
// (Counters::registerReads, registerWrites), worked out only when the chip needs "now" (a
// status read or a write while an operation runs, an operation's start, a reset, the end of
// the use), so that an access pays nothing for it. The time of an access is the time at which
// it completes: its own latency included.
//
// Each use's clock starts at 0. Nothing passes between two uses, so an operation that is
// still running when a use ends keeps the time it has left (ChipState::busyLeftNs), and the
// next use goes on from there.
#pragma once

#include <cstdint>

namespace torvensim {

// How the chip's operations take their time ([card.flash] timing).
enum class Timing : uint8_t {
    Counts, // busy for a number of status reads (erase_busy, program_busy, buffer_busy)
    Clock,  // busy for their durations on the card's clock
};

constexpr uint64_t kNsPerUs = 1000;
constexpr uint64_t kNsPerMs = 1000000;

struct ChipClock {
    Timing timing = Timing::Counts;
    uint32_t readNs = 1000; // a non-posted read of the register window
    uint32_t writeNs = 100; // a posted write

    bool on() const { return timing == Timing::Clock; }
    // The clock after `reads` reads and `writes` writes.
    uint64_t at(uint64_t reads, uint64_t writes) const { return reads * readNs + writes * writeNs; }
};

// Latencies are at most this (1 ms an access), so that a clock of any plausible use fits in
// 64 bits many times over.
constexpr uint32_t kMaxAccessNs = 1000000;

} // namespace torvensim
