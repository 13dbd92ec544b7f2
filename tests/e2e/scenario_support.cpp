/*
 * Predicts what a kalvex run on a simulated card prints and leaves in the flash, and supplies the
 * fixture that makes the real run to compare with it. One list of cards feeds both sides:
 * cardsToml turns it into the simulator's configuration, and expectRun plays the erase, program
 * and verify passes with the same faults over a copy of the flash. setCards has to come first,
 * because it writes cards.toml, loads a known pattern into each card and keeps it as the flash
 * before the run. expectRun takes the starting flash as a parameter, so the dump left by one run
 * can be the start of the next prediction.
 */
#include "scenario_support.h"

#include "access_counts.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

namespace scenario {

// The result is cut at 511 characters, since vsnprintf never writes past the buffer. Text of open
// length, such as the fault lists, is therefore joined as std::string outside this function.
std::string format(const char* fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    return buffer;
}

namespace {

using testsupport::hex;

// The addresses of the faults of one kind, joined with ", " for a TOML array. Empty when the card
// has none, which cardsToml takes as the sign to leave the key out.
std::string addressList(const Card& card, Fault::Kind kind) {
    std::string list;
    for (const Fault& f : card.faults) {
        if (f.kind == kind) {
            list += (list.empty() ? "" : ", ") + hex(f.at);
        }
    }
    return list;
}

const char* blocksName(Blocks blocks) {
    switch (blocks) {
    case Blocks::Bottom:
        return "bottom";
    case Blocks::Top:
        return "top";
    case Blocks::None:
        break;
    }
    return "none";
}

// The faults of one block (or word) of the chip.
struct Faults {
    // Held by reference, so the card must outlive this object; in expectRun it is the caller's
    // card.
    const Card& card;

    // Compares blocks and not addresses: a fault placed anywhere inside a block hits the whole
    // block. `blockStart` must be a start as blockAt returns it.
    bool has(Fault::Kind kind, uint64_t blockStart) const {
        for (const Fault& f : card.faults) {
            if (f.kind == kind && blockAt(card, f.at).start == blockStart) {
                return true;
            }
        }
        return false;
    }
    // A slow erase of the block that outlasts kalvex's wait: its count and its floor of the
    // chips' maximum erase time on the host's clock. In the simulator the host's clock runs
    // far slower than the card's, so every erase of up to that maximum ends within the floor;
    // a longer one with a count that runs out is taken as given up.
    bool slowEraseGivenUp(uint64_t blockStart) const {
        if (!card.clock) {
            return false;
        }
        for (const Fault& f : card.faults) {
            if (f.kind == Fault::Kind::SlowErase && blockAt(card, f.at).start == blockStart) {
                // The first slow erase listed for the block decides. The milliseconds are widened
                // before they become nanoseconds, because 32 bits would overflow from 4295 ms on.
                return f.ms > kEraseMaxMs && waitRunsOut(busTimeOf(card), uint64_t(f.ms) * 1000000);
            }
        }
        return false;
    }
    // A program-error word inside [from, to).
    bool programErrorIn(uint64_t from, uint64_t to) const {
        for (const Fault& f : card.faults) {
            // The fault's address is rounded down to its word, so one given at 0x800001 also hits
            // a chunk that starts at 0x800000.
            if (f.kind == Fault::Kind::ProgramError && (f.at & ~1u) >= from && f.at < to) {
                return true;
            }
        }
        return false;
    }
    // The byte at `address` as a read in read-array mode gives it.
    uint8_t read(const std::string& flash, uint64_t address) const {
        // The chip is read in words with the high byte at the even address. The word is built
        // first because stuck bits are described by 16-bit masks.
        uint64_t word = address & ~uint64_t(1);
        uint16_t w = uint16_t(uint8_t(flash[word]) << 8 | uint8_t(flash[word + 1]));
        for (const Fault& f : card.faults) {
            if (f.kind == Fault::Kind::StuckBits && (f.at & ~1u) == word) {
                // Bits in the mask come from the fault, the others from the flash. With mask
                // 0x0001 and value 0, a stored 0xFFFF reads as 0xFFFE: the even byte is still
                // 0xFF, the odd one 0xFE. The stored flash is not changed, so stuck bits show up
                // in the verify but not in the predicted flash.
                w = uint16_t((w & ~f.mask) | (f.value & f.mask));
            }
        }
        return uint8_t(address == word ? w >> 8 : w);
    }
};

std::string progress(uint64_t address) {
    return hex(address) + "\r";
}

// The pieces of the program and verify passes: from each address to the end of its block or
// of the image.
std::vector<Block> piecesOf(const Card& card, uint32_t start, uint32_t size) {
    // For a start of 0x800000, a size of 0x30000 and blocks of 0x20000, the pieces are 0x20000
    // bytes at 0x800000 and 0x10000 bytes at 0x820000. Addresses must lie inside the chip: blockAt
    // wraps larger ones, and the distance to the block's end would then be wrong.
    std::vector<Block> pieces;
    uint64_t a = start;
    uint32_t remaining = size;
    while (remaining != 0) {
        Block b = blockAt(card, a);
        uint64_t n = std::min<uint64_t>(b.start + b.length - a, remaining);
        pieces.push_back({a, n});
        a += n;
        remaining -= uint32_t(n);
    }
    return pieces;
}

constexpr uint16_t kBusyStatus = 0x007E; // every read while the chip is busy

uint64_t bitsSet(uint32_t value) {
    uint64_t n = 0;
    // `value & (value - 1)` clears the lowest set bit, so the loop runs once for each bit that is
    // set.
    for (; value != 0; value &= value - 1) {
        ++n;
    }
    return n;
}

// One piece through the write buffer, chunk by chunk as the chip takes them; returns what
// the failing chunk prints. `busy`: the chip is busy for good (on entry, or from here on).
std::string programPiece(const Faults& faults, std::string& flash, const Block& piece,
                         const std::string& image, uint64_t imageOffset, bool& busy,
                         ChipCounts& counts) {
    const std::string timedOut = "*** Buffered write timed out, Flash status 0x7e\n";
    const uint64_t blockStart = blockAt(faults.card, piece.start).start;
    uint64_t a = piece.start;
    uint64_t bytesLeft = piece.length;
    uint64_t words = (piece.length + 1) / 2; // an odd length ends with a 0xFF low byte
    // The order of the checks decides which fault shows when a block has several. A failing chunk
    // ends the piece and writes nothing itself, while the chunks before it stay in the flash.
    while (words != 0) {
        if (busy) {
            counts.commandsWhileBusy += 3; // 0xE8, then 0x50 and 0xFF after the wait
            return timedOut;
        }
        if (faults.has(Fault::Kind::BufferNeverReady, blockStart)) {
            busy = true;
            // The chip was still ready when 0xE8 came, so only the 0x50 and 0xFF after the wait
            // count as sent to a busy chip.
            counts.commandsWhileBusy += 2;
            return timedOut;
        }
        // A chunk stops at the next 512-word boundary, so only the first can be short at its
        // front. At byte address 0x800100 the word offset in the buffer is 128, which leaves 384
        // words for this chunk.
        uint64_t n = std::min<uint64_t>(512 - (a / 2) % 512, words);
        if (faults.has(Fault::Kind::Locked, blockStart)) {
            return "*** Buffered write failed, Flash status 0x92\n";
        }
        if (faults.has(Fault::Kind::ProgramNeverReady, blockStart)) {
            busy = true;
            counts.commandsWhileBusy += 2;
            return timedOut;
        }
        if (faults.programErrorIn(a, a + 2 * n)) {
            return "*** Buffered write failed, Flash status 0x90\n";
        }
        for (uint64_t i = 0; i < 2 * n; ++i) {
            uint64_t offset = a - piece.start + i;
            // `bytesLeft` keeps the length of the whole piece, so only the byte that rounds an odd
            // length up to a word falls outside it. Its 0xFF leaves the flash byte there as it
            // was.
            uint8_t data = offset < bytesLeft ? uint8_t(image[imageOffset + offset]) : 0xFF;
            uint8_t old = uint8_t(flash[a + i]);
            // Programming can only turn 1 into 0. A bit that is 0 in the flash and 1 in the data
            // cannot be set and is counted: old 0xF0 with data 0x3C counts two bits and leaves
            // 0x30.
            counts.overprogrammedBits += bitsSet(uint8_t(~old & data));
            flash[a + i] = char(old & data);
        }
        a += 2 * n;
        words -= n;
    }
    return "";
}

} // namespace

std::string cardsToml(const std::vector<Card>& cards) {
    // The order of the parts matters, because a TOML key belongs to the last table header above
    // it.
    std::string toml;
    for (const Card& c : cards) {
        toml += format("[[card]]\nserial = %u\nmodel = 0x%x\nwindows = 4\ndma_engines = 2\n"
                       "build_date = 0x%08x\nbuild_time = 0x%08x\n",
                       c.serial, c.model, c.buildDate, c.buildTime);
        toml += format("[card.flash]\ntype = \"%s\"\nsize = 0x%llx\nparameter_blocks = \"%s\"\n"
                       "erase_busy = %u\nprogram_busy = %u\nbuffer_busy = %u\n",
                       c.type.c_str(), static_cast<unsigned long long>(c.size),
                       blocksName(c.blocks), kEraseBusy, kProgramBusy, kBufferBusy);
        if (c.clock) {
            // `timing` and the two durations still belong to [card.flash], so they must come
            // before the [card.bus] header opens another table.
            toml += format("timing = \"clock\"\nerase_ms = %u\nbuffer_program_us = %u\n"
                           "[card.bus]\nread_ns = %u\nwrite_ns = %u\n",
                           c.clock->eraseMs, c.clock->bufferProgramUs, c.clock->readNs,
                           c.clock->writeNs);
        }
        // Goes in as it is, so it must end with a line break or the next header would join its
        // last line. Keys without a header of their own would land in the table opened last,
        // [card.flash] or [card.bus].
        toml += c.extraToml;
        if (!c.faults.empty()) {
            toml += "[card.faults]\n";
            const std::pair<Fault::Kind, const char*> lists[] = {
                {Fault::Kind::EraseError, "erase_error"},
                {Fault::Kind::EraseNeverReady, "erase_never_ready"},
                {Fault::Kind::ProgramError, "program_error"},
                {Fault::Kind::BufferNeverReady, "buffer_never_ready"},
                {Fault::Kind::ProgramNeverReady, "program_never_ready"},
                {Fault::Kind::Locked, "locked"},
            };
            for (const auto& [kind, key] : lists) {
                std::string list = addressList(c, kind);
                if (!list.empty()) {
                    toml += std::string(key) + " = [" + list + "]\n";
                }
            }
            // Stuck bits and slow erases carry more than an address, so they are written as inline
            // tables and not through addressList.
            std::string stuck;
            for (const Fault& f : c.faults) {
                if (f.kind == Fault::Kind::StuckBits) {
                    stuck += format("%s{ at = 0x%x, mask = 0x%04x, value = 0x%04x }",
                                    stuck.empty() ? "" : ", ", f.at, f.mask, f.value);
                }
            }
            if (!stuck.empty()) {
                toml += "stuck_bits = [" + stuck + "]\n";
            }
            std::string slow;
            for (const Fault& f : c.faults) {
                if (f.kind == Fault::Kind::SlowErase) {
                    slow +=
                        format("%s{ at = 0x%x, ms = %u }", slow.empty() ? "" : ", ", f.at, f.ms);
                }
            }
            if (!slow.empty()) {
                toml += "slow_erase = [" + slow + "]\n";
            }
        }
    }
    return toml;
}

Block blockAt(const Card& card, uint64_t address) {
    // Addresses past the end wrap round, so the start returned lies inside the chip.
    const uint64_t a = address % card.size;
    // The 0x20000 bytes at one end of the chip may be split into four blocks of 0x8000. On a
    // top-block chip of 0x1000000 bytes they begin at 0xFE0000, and address 0xFF1234 lies in the
    // block at 0xFF0000.
    const bool small = (card.blocks == Blocks::Bottom && a < 0x20000) ||
                       (card.blocks == Blocks::Top && a >= card.size - 0x20000);
    const uint64_t length = small ? 0x8000 : 0x20000;
    return {a - a % length, length};
}

// Walks the half as expectRun's erase pass does, from a `start` that must be a block boundary. A
// half of 0x800000 bytes gives 64 blocks, or 63 + 4 = 67 when the small blocks lie in it.
uint32_t eraseBlockCount(const Card& card, uint32_t start) {
    uint32_t count = 0;
    for (uint64_t a = start; a < start + kHalfBytes - 1; a += blockAt(card, a).length) {
        ++count;
    }
    return count;
}

std::string patternBytes(uint64_t length, uint32_t seed) {
    std::string bytes(length, '\0');
    // The added constant keeps seed 0 from giving a state of 0, which the shifts below could never
    // leave. The bytes depend on the seed alone, so a shorter pattern is the beginning of a longer
    // one with the same seed.
    uint32_t x = seed * 0x9E3779B9u + 0x7F4A7C15u;
    for (uint64_t i = 0; i < length; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = char(x >> 24);
    }
    return bytes;
}

// Mirrors the bits inside each byte and keeps the order of the bytes: 0xC1 becomes 0x83. Applied
// twice, it gives the input back.
std::string reverseBits(std::string bytes) {
    for (char& c : bytes) {
        uint8_t in = uint8_t(c);
        uint8_t out = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (in & (1u << bit)) {
                out = uint8_t(out | (0x80u >> bit));
            }
        }
        c = char(out);
    }
    return bytes;
}

std::string headerLines(const Card& card) {
    // The date and time hold their decimal digits as hex digits, so %x prints them as they read:
    // 0x01022027 becomes 01/02/2027. The lowest byte of the time appears only in the raw value in
    // brackets.
    const uint32_t d = card.buildDate;
    const uint32_t t = card.buildTime;
    const unsigned long long kiB = (card.reportedSize != 0 ? card.reportedSize : card.size) >> 10;
    return format("Current bridge build date: %02x/%02x/%04x %02x:%02x:%02x (0x%08x_%08x)\n",
                  d >> 24, (d >> 16) & 0xFF, d & 0xFFFF, t >> 24, (t >> 16) & 0xFF, (t >> 8) & 0xFF,
                  d, t) +
           format("Flash type is %s, %llu(0x%llx) kiB\n", card.type.c_str(), kiB, kiB);
}

std::string refusalLines() {
    return "*** This utility must be run on one of the following models:\n"
           "\n"
           "\to Alder-4 PCIe x4\n"
           "\to Alder-8 PCIe x8\n"
           "\to Birch-2 XMC\n"
           "\to Cedar-4 PMC\n"
           "\to Elm-8 PCIe x8\n"
           "\to Fir-4 CompactPCI\n"
           "\to Hazel-8 PCIe x8\n"
           "\to Juniper-4 VPX\n"
           "\to Larch-16 PCIe x16\n"
           "\to Maple-8 PCIe x8\n";
}

// `before` must be the whole chip from address 0, since flash addresses index it directly. Failed
// erases and programs do not end the run: the passes go on, and the mismatches of the verify alone
// decide the verdict.
Expected expectRun(const Card& card, uint32_t start, const std::string& file,
                   const std::string& before, const Stop& stop) {
    const Faults faults{card};
    // For this model the flash holds the file with the bits of each byte mirrored, so everything
    // below programs and compares `image`, not `file`.
    const std::string image = card.model == 0x111 ? reverseBits(file) : file;
    const uint32_t size = uint32_t(image.size());
    const uint32_t end = start + kHalfBytes - 1;
    // The result starts as -1 and becomes 0 only with PASSED, so a run that stops early returns
    // the failure without setting it.
    Expected e{card.healthLines + headerLines(card), before, -1, {}};
    // Adds the error line and returns true when the run is to end at this pass and address. It is
    // asked before the progress value is added, so the address of the stop has no progress output.
    auto stopped = [&](Stop::Pass pass, uint64_t a) {
        if (stop.pass != pass || stop.address != a) {
            return false;
        }
        if (stop.record) {
            e.out += "*** Flash block information for location " + hex(a) + " is invalid: start " +
                     hex(stop.record->start) + " length " + hex(stop.record->length) + "\n";
        } else {
            e.out += "*** Failed to get Flash block information for location " + hex(a) +
                     ": Hardware error\n";
        }
        return true;
    };

    // `busy` and `late` are never true together: each is set only in a branch reached while both
    // are false. `busy` lasts to the end of the run, `late` until the next block of the erase
    // pass.
    bool busy = false; // the chip is busy for good
    bool late = false; // a slow erase that the wait gave up on still runs
    // Gives the count a value before the loop adds to it through `*`. It also makes
    // expectChipCounts check the lock commands, which it skips when there is no value.
    e.counts.lockCommands = 0;
    e.out += format("Erasing Flash 0x%x - 0x%x...\n", start, end);
    // The whole half is erased, however short the image is.
    for (uint64_t a = start; a < end; a += blockAt(card, a).length) {
        if (stopped(Stop::Pass::Erase, a)) {
            return e;
        }
        e.out += progress(a);
        // The unlock is taken unless the chip is busy: for good, or with a slow erase.
        *e.counts.lockCommands += busy || late ? 0 : 1;
        const Block b = blockAt(card, a);
        const char* status = nullptr;
        bool erased = true;
        if (busy) {
            status = "7e";
            e.counts.commandsWhileBusy += 6 + 2; // the whole sequence, and 0x50 and 0xFF
        } else if (late) {
            // Its commands came while the slow erase ran; its wait saw that one end.
            late = false;
            // This block keeps its old bytes although no error is printed for it. With a slow
            // erase given up on in block 5, block 5 prints status 0x7e but ends up erased, and
            // block 6 prints nothing but is not erased; block 7 is normal again.
            erased = false;
            e.counts.commandsWhileBusy += 6;
        } else if (faults.slowEraseGivenUp(b.start)) {
            status = "7e";
            late = true;                     // it lands later: the block is erased all the same
            e.counts.commandsWhileBusy += 2; // 0x50 and 0xFF
        } else if (faults.has(Fault::Kind::Locked, b.start)) {
            status = "a2";
        } else if (faults.has(Fault::Kind::EraseError, b.start)) {
            status = "a0";
        } else if (faults.has(Fault::Kind::EraseNeverReady, b.start)) {
            status = "7e";
            busy = true;
            e.counts.commandsWhileBusy += 2;
        }
        if (status != nullptr) {
            e.out += format("Block erase failed at 0x%08llx, status 0x%s\n",
                            static_cast<unsigned long long>(a), status);
        }
        // A failed erase leaves the block as it was, but for a slow one given up on, which
        // lands later.
        if (erased && (status == nullptr || late)) {
            std::fill_n(e.flash.begin() + long(b.start), b.length, char(0xFF));
        }
    }

    const uint32_t last = start + size - 1;
    // Program and verify share these pieces, so both passes print the same progress addresses.
    const std::vector<Block> pieces = piecesOf(card, start, size);
    e.out += format("Programming Flash 0x%x - 0x%x...\n", start, last);
    uint64_t offset = 0;
    for (const Block& piece : pieces) {
        if (stopped(Stop::Pass::Program, piece.start)) {
            return e;
        }
        e.out += progress(piece.start) +
                 programPiece(faults, e.flash, piece, image, offset, busy, e.counts);
        // Moves on by the full piece even when it failed part way, so the next piece still gets
        // its own bytes of the image.
        offset += piece.length;
    }

    e.out += format("Verifying Flash 0x%x - 0x%x...\n", start, last);
    uint64_t mismatches = 0;
    offset = 0;
    for (const Block& piece : pieces) {
        if (stopped(Stop::Pass::Verify, piece.start)) {
            return e;
        }
        e.out += progress(piece.start);
        if (busy) {
            ++e.counts.commandsWhileBusy; // the verify's 0xFF
        }
        // Counts anew for each piece. Twelve wrong bytes in one piece give ten detailed lines and
        // then two "more errors" lines. The index is that of the word: a wrong byte at 0x800003 is
        // shown with index 0x800002.
        uint32_t m = 0;
        for (uint64_t i = 0; i < piece.length; ++i) {
            const uint8_t want = uint8_t(image[offset + i]);
            const uint64_t at = piece.start + i;
            // A busy chip answers with its status instead of data, 0x00 at even and 0x7E at odd
            // addresses, so image bytes that happen to equal these still match.
            const uint8_t got = !busy      ? faults.read(e.flash, at)
                                : (at & 1) ? uint8_t(kBusyStatus)
                                           : uint8_t(kBusyStatus >> 8);
            if (want != got) {
                e.out += m < 10
                             ? format("*** expected 0x%02x actual 0x%02x index 0x%llx\n", want, got,
                                      static_cast<unsigned long long>((piece.start + i) & ~1u))
                             : std::string("*** more errors\n");
                ++m;
            }
        }
        mismatches += m;
        offset += piece.length;
    }
    if (mismatches != 0) {
        e.out += format("*** FAILED with 0x%llx data error(s)\n",
                        static_cast<unsigned long long>(mismatches));
    } else {
        e.out += "PASSED             \n";
        e.result = 0;
    }
    return e;
}

::testing::AssertionResult sameFlash(const std::string& actual, const std::string& expected) {
    if (actual == expected) {
        return ::testing::AssertionSuccess();
    }
    // The sizes must agree before the search below, which walks `expected` by the length of
    // `actual`.
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "flash of " << actual.size() << " bytes, expected " << expected.size();
    }
    // The strings have equal length but differ, so a differing pair exists and both iterators can
    // be dereferenced. The message names that pair and a count instead of printing the whole
    // flash.
    auto first = std::mismatch(actual.begin(), actual.end(), expected.begin());
    size_t count = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        count += actual[i] != expected[i];
    }
    return ::testing::AssertionFailure()
           << count << " byte(s) differ, the first at "
           << hex(uint64_t(first.first - actual.begin())) << ": " << hex(uint8_t(*first.first))
           << " where " << hex(uint8_t(*first.second)) << " was expected";
}

bool trappedRuns() {
    // getenv gives null when the variable is unset, and a std::string must not be built from null.
    // Values other than exactly "1" count as off.
    const char* p = std::getenv("KALVEX_E2E_TRAPPED");
    return p != nullptr && std::string(p) == "1";
}

// Shortens an image but keeps its shape: an odd end, a partly filled buffer, the crossing into a
// second block and an end on a block boundary all survive. With `keep`, the size is returned
// unchanged.
uint64_t trappedImageSize(const Card& card, uint32_t start, uint64_t size, bool keep) {
    constexpr uint64_t kBuffer = 0x400; // bytes of one buffered program
    // Keeps the partial buffer at the end and at most one full one: 0x1234 becomes 0x234 + 0x400 =
    // 0x634, and 0x800 becomes 0x400.
    auto tail = [&](uint64_t length) {
        return length % kBuffer + (length >= kBuffer ? kBuffer : 0);
    };
    if (keep || size == 0) {
        return size;
    }
    const Block first = blockAt(card, start);
    const uint64_t firstPiece = first.start + first.length - start;
    if (size <= firstPiece) {
        return size == firstPiece ? size : tail(size);
    }
    const uint64_t end = start + size;
    // Looks up the last byte, not the end: the end may already belong to the next block, or wrap
    // to address 0 at the top of the chip.
    const Block last = blockAt(card, end - 1);
    if (end == last.start + last.length) {
        return firstPiece + blockAt(card, start + firstPiece).length;
    }
    // With blocks of 0x20000, 0x1F0001 bytes from 0x800000 end 0x10001 bytes into their last
    // block. That leaves 0x401 of it, and the result is 0x20401.
    return firstPiece + tail(end - last.start);
}

// A failed load ends only this function, as ASSERT does, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE. cards.toml must be written before the loads, which run on the cards it
// describes.
void FlashRunTest::setCards(const std::vector<Card>& cards) {
    cards_ = cards;
    sim_.writeFile("cards.toml", cardsToml(cards));
    before_.clear();
    // The same few preloads serve every test of the process: made once.
    static std::map<std::pair<uint64_t, size_t>, std::string> preloads;
    for (size_t i = 0; i < cards.size(); ++i) {
        // Size and index are all that preloadBytes depends on, so they are enough as the key.
        std::string& preload = preloads[{cards[i].size, i}];
        if (preload.empty()) {
            preload = preloadBytes(cards[i], i);
        }
        before_.push_back(preload);
        const std::string name = "preload" + std::to_string(i) + ".dat";
        sim_.writeFile(name, before_.back());
        testsupport::RunResult r =
            torvensim({"load", "--card", std::to_string(i), "--address", "0", sim_.file(name)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        std::error_code error;
        std::filesystem::remove(std::filesystem::u8path(sim_.file(name)), error);
    }
}

// The index goes into the seed, so two cards hold different bytes and a mix-up between them shows
// in the flash.
std::string preloadBytes(const Card& card, size_t index) {
    return patternBytes(card.size, 0xC0DE + uint32_t(index));
}

// Changes the configuration only: the flash keeps its contents, and the kept preloads stay those
// of setCards. A test can thus drop a fault between two runs on the same flash.
void FlashRunTest::rewriteCards(const std::vector<Card>& cards) {
    cards_ = cards;
    sim_.writeFile("cards.toml", cardsToml(cards));
}

// Growing an empty file gives zero bytes without writing them out. Returns false when the file
// system refuses the length, and the caller has to act on that.
bool FlashRunTest::writeSparseImage(const std::string& name, uint64_t length) const {
    work_.writeFile(name, "");
    std::error_code error;
    std::filesystem::resize_file(std::filesystem::u8path(work_.file(name)), length, error);
    return !error;
}

testsupport::RunOptions FlashRunTest::kalvexOptions() const {
    testsupport::RunOptions options;
    // The variable leads kalvex to this test's simulator directory, and the working directory lets
    // tests name their images without a path.
    options.env = {{"TORVEN_SIM_DIR", sim_.path()}, {"LC_ALL", "C.UTF-8"}};
    options.workDir = work_.path();
    options.timeoutSeconds = 300;
    return options;
}

std::string FlashRunTest::kalvexProgram() {
    return program(trappedRuns() ? "direct/kalvex" : "kalvex");
}

// Unlike runKalvex, stays with the plain "kalvex" whatever trappedRuns says.
testsupport::RunResult FlashRunTest::runAccessorKalvex(const std::vector<std::string>& args) const {
    testsupport::RunResult r = testsupport::runProcess(program("kalvex"), args, kalvexOptions());
    r.out = testsupport::normalizeOutput(r.out);
    r.err = testsupport::normalizeOutput(r.err);
    return r;
}

testsupport::RunResult FlashRunTest::runKalvex(const std::vector<std::string>& args) const {
    testsupport::RunResult r = testsupport::runProcess(kalvexProgram(), args, kalvexOptions());
    r.out = testsupport::normalizeOutput(r.out);
    r.err = testsupport::normalizeOutput(r.err);
    return r;
}

testsupport::RunResult FlashRunTest::torvensim(std::vector<std::string> args) const {
    // The directory option must stand before the subcommand, so it is put in front of the caller's
    // arguments, which are a copy for that purpose.
    args.insert(args.begin(), {"--dir", sim_.path()});
    testsupport::RunResult r = testsupport::runProcess(program("torvensim"), args);
    r.out = testsupport::normalizeOutput(r.out);
    return r;
}

// Reads the card from address 0 over its full configured size, so an offset in the result is a
// flash address. A failed dump is recorded with EXPECT, because ASSERT cannot be used in a
// function that returns a value.
std::string FlashRunTest::dumpFlash(size_t card) const {
    const std::string file = work_.file("dump" + std::to_string(card) + ".dat");
    testsupport::RunResult r =
        torvensim({"dump", "--card", std::to_string(card), "--address", "0", "--length",
                   std::to_string(cards_.at(card).size), "--out", file});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string bytes = testsupport::readFile(file);
    std::error_code error;
    std::filesystem::remove(std::filesystem::u8path(file), error);
    return bytes;
}

std::string FlashRunTest::stats(size_t card) const {
    testsupport::RunResult r = torvensim({"stats", "--card", std::to_string(card)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}

void FlashRunTest::expectChipCounts(size_t card, const ChipCounts& counts) const {
    testsupport::RunResult r = torvensim({"stats", "--card", std::to_string(card)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The added line break lets the first line match like the others. Searching for "\nkey:
    // value\n" compares whole lines, so an expected 1 does not match 10.
    const std::string stats = "\n" + r.out;
    const std::pair<const char*, uint64_t> lines[] = {
        {"protocol_violations", counts.protocolViolations},
        {"chip_sequence_errors", counts.chipSequenceErrors},
        {"commands_while_busy", counts.commandsWhileBusy},
        {"overprogrammed_bits", counts.overprogrammedBits},
    };
    for (const auto& [key, value] : lines) {
        EXPECT_NE(stats.find("\n" + std::string(key) + ": " + std::to_string(value) + "\n"),
                  std::string::npos)
            << "card " << card << ": " << key << " should be " << value << " in:\n"
            << r.out;
    }
    if (counts.lockCommands) {
        EXPECT_NE(stats.find("\nlock_commands: " + std::to_string(*counts.lockCommands) + "\n"),
                  std::string::npos)
            << "card " << card << ": lock_commands should be " << *counts.lockCommands << " in:\n"
            << r.out;
    }
}

} // namespace scenario
