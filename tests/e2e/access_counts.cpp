#include "access_counts.h"

#include <algorithm>
#include <sstream>

namespace scenario {

namespace {

struct Cycles {
    uint64_t writes = 0; // write cycles
    uint64_t reads = 0;  // read cycles
};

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

// Erase of one block: 0x50 0xFF 0x60 0xD0 0x20 0xD0, the status until ready, 0x50 0xFF. A
// block that refuses to unlock ends its erase at once, ready with the error bits.
void eraseBlock(const Card& card, uint64_t blockStart, Cycles& c) {
    c.writes += 6 + 2;
    c.reads += hasFault(card, Fault::Kind::Locked, blockStart) ? 1 : 1 + kEraseBusy;
}

// Program of one piece: chunks that end at 512-word boundaries, each 0xE8, the wait for the
// write buffer, the count, its words, 0xD0, the wait for the end, 0x50 0xFF. An odd length
// ends with a padded word. A chunk that fails ends the piece.
void programPiece(const Card& card, uint64_t a, uint64_t length, Cycles& c) {
    const uint64_t blockStart = blockAt(card, a).start;
    const bool locked = hasFault(card, Fault::Kind::Locked, blockStart);
    for (uint64_t words = (length + 1) / 2; words != 0;) {
        const uint64_t chunk = std::min<uint64_t>(512 - (a / 2) % 512, words);
        c.writes += 1 + 1 + chunk + 1 + 2;
        c.reads += (1 + kBufferBusy) + (locked ? 1 : 1 + kProgramBusy);
        if (locked || programErrorIn(card, a, a + 2 * chunk)) {
            return;
        }
        a += 2 * chunk;
        words -= chunk;
    }
}

// Verify of one piece: 0xFF, then one read per word begun.
void verifyPiece(uint64_t length, Cycles& c) {
    c.writes += 1;
    c.reads += (length + 1) / 2;
}

} // namespace

std::optional<AccessCounts> expectedAccesses(const Card& card, uint32_t start, uint32_t imageSize,
                                             const Stop& stop) {
    for (const Fault& f : card.faults) {
        if (f.kind == Fault::Kind::EraseNeverReady || f.kind == Fault::Kind::BufferNeverReady ||
            f.kind == Fault::Kind::ProgramNeverReady) {
            return std::nullopt;
        }
    }
    const auto stopsAt = [&](Stop::Pass pass, uint64_t a) {
        return stop.pass == pass && stop.address == a;
    };
    // The build time and date, and the controller reset.
    AccessCounts counts{3, 2 + 3};
    Cycles c;
    const auto total = [&]() {
        return AccessCounts{counts.writes + 7 * c.writes + 6 * c.reads,
                            counts.reads + 7 * c.writes + 7 * c.reads};
    };

    const uint64_t end = uint64_t(start) + kHalfBytes - 1;
    for (uint64_t a = start; a < end; a += blockAt(card, a).length) {
        if (stopsAt(Stop::Pass::Erase, a)) {
            return total();
        }
        eraseBlock(card, blockAt(card, a).start, c);
    }
    for (const Stop::Pass pass : {Stop::Pass::Program, Stop::Pass::Verify}) {
        uint64_t a = start;
        for (uint64_t left = imageSize; left != 0;) {
            const Block b = blockAt(card, a);
            const uint64_t n = std::min<uint64_t>(b.start + b.length - a, left);
            if (stopsAt(pass, a)) {
                return total();
            }
            if (pass == Stop::Pass::Program) {
                programPiece(card, a, n, c);
            } else {
                verifyPiece(n, c);
            }
            a += n;
            left -= n;
        }
    }
    return total();
}

std::optional<AccessCounts> countedAccesses(const std::string& statsText) {
    std::optional<uint64_t> writes;
    std::optional<uint64_t> reads;
    std::istringstream lines(statsText);
    std::string name;
    uint64_t value = 0;
    while (lines >> name >> value) {
        if (name == "register_writes:") {
            writes = value;
        } else if (name == "register_reads:") {
            reads = value;
        }
    }
    if (!writes || !reads) {
        return std::nullopt;
    }
    return AccessCounts{*writes, *reads};
}

} // namespace scenario
