// The register accesses that a whole run must make, worked out from the bus rules, the
// command sequences, the block layout and the busy counts of the table's cards, and the
// accesses that the simulated library counted (torvensim stats).
//
// Bus rules: a write cycle is 7 register writes, each read back (7 reads); a read cycle is 6
// writes, 6 read-backs and the data read; the controller reset 3 writes and 3 read-backs; the
// build time and date one read each. A chip that is busy for n status reads answers the
// (n + 1)th read ready.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scenario_support.h"

namespace scenario {

// The busy counts of every card of the table, in status reads.
constexpr uint32_t kEraseBusy = 3;
constexpr uint32_t kProgramBusy = 2;
constexpr uint32_t kBufferBusy = 1;

struct AccessCounts {
    uint64_t writes = 0;
    uint64_t reads = 0;
    bool operator==(const AccessCounts& other) const {
        return writes == other.writes && reads == other.reads;
    }
};

// The accesses of a run that reads the build date only: it ends before the image is written.
constexpr AccessCounts kBuildDateOnly = {0, 2};

// The accesses of the whole run of an image of `imageSize` bytes into the half from `start`
// of `card` (ending at `stop` when it says so). None when the card has a fault that never
// becomes ready: how long such a chip stays busy after the wait gives up is the chip model's
// business, not the bus rules'.
std::optional<AccessCounts> expectedAccesses(const Card& card, uint32_t start, uint32_t imageSize,
                                             const Stop& stop);

// register_writes and register_reads from the text of torvensim stats; none when either is
// missing.
std::optional<AccessCounts> countedAccesses(const std::string& statsText);

} // namespace scenario
