// Whole runs of the built kalvex against simulated cards, and what each run must leave behind.
//
//   - Card: one [[card]] of cards.toml (model, flash layout, small busy counts or the card's
//     clock, chip faults, and any further TOML such as [card.health] or [card.fail]).
//   - expectRun: a model of a whole run on one card (the lines that kalvex prints, progress
//     values and carriage returns included, the exit result and the flash contents
//     afterwards), worked out from the block layout, the image, the flash before the run and
//     the chip faults. It is the test's own account of what the utility must do, so it knows
//     nothing of the utility's code.
//   - FlashRunTest: a fixture with a fresh simulator folder and working folder, whole-flash
//     preloads (torvensim load), dumps (torvensim dump), the bridge's counters (torvensim
//     stats) and runs of kalvex with image names relative to the working folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace scenario {

constexpr uint32_t kFailsafeStart = 0x000000;
constexpr uint32_t kDefaultStart = 0x800000;
constexpr uint32_t kHalfBytes = 0x800000;

enum class Blocks { None, Bottom, Top };

// A fault of the simulated chip, at the block (or word) that holds `at`.
struct Fault {
    enum class Kind {
        EraseError,
        EraseNeverReady,
        ProgramError,
        BufferNeverReady,
        ProgramNeverReady,
        Locked,
        StuckBits,
        SlowErase,
    };
    Kind kind;
    uint32_t at;
    uint16_t mask = 0; // StuckBits: the bits that always read as `value`
    uint16_t value = 0;
    uint32_t ms = 0; // SlowErase: the erase's time
};

// The card's clock (timing = "clock"): the latencies of its bus and the chip's typical times.
struct Clock {
    uint32_t readNs = 1000;
    uint32_t writeNs = 100;
    uint32_t eraseMs = 1; // short, so that a run stays short; slow blocks take their own time
    uint32_t bufferProgramUs = 2048;
};

struct Card {
    uint32_t serial = 1000;
    uint32_t model = 0x101;
    uint32_t buildDate = 0x18122026;
    uint32_t buildTime = 0x09301500;
    std::string type = "28F128P30T";
    uint64_t size = 0x1000000;
    // The Size that TORVEN_GetFlashInfoW reports instead of `size` when not 0 (extraToml's
    // [card.fail] flash_info = { size = ... } makes the library report it).
    uint64_t reportedSize = 0;
    Blocks blocks = Blocks::Top;
    std::vector<Fault> faults;
    // With a clock, the chip's operations take their times on it instead of the busy counts.
    std::optional<Clock> clock;
    // More TOML inside this card's table ([card.health], [card.fail]).
    std::string extraToml;
    // The lines kalvex prints before the bridge's build date (the device-health report).
    std::string healthLines;
};

struct Block {
    uint64_t start;
    uint64_t length;
};

// cards.toml for `cards`, card index = position.
std::string cardsToml(const std::vector<Card>& cards);

// The block of `card`'s flash that holds `address`.
Block blockAt(const Card& card, uint64_t address);

// Number of blocks that the erase pass of the half from `start` visits.
uint32_t eraseBlockCount(const Card& card, uint32_t start);

// `length` bytes of a fixed pseudo-random sequence chosen by `seed` (no 0xFF runs, so that
// erased and programmed flash differ).
std::string patternBytes(uint64_t length, uint32_t seed);

// The pattern that FlashRunTest::setCards preloads into the whole flash of card `index`.
std::string preloadBytes(const Card& card, size_t index);

// printf into a std::string (at most 511 characters).
std::string format(const char* fmt, ...);

// Every byte with its bits in reverse order.
std::string reverseBits(std::string bytes);

// What kalvex prints once it has mapped the card's window: the build date and flash type.
std::string headerLines(const Card& card);

// "*** This utility must be run on one of the following models:" with the ten board names.
std::string refusalLines();

// A block-information failure that ends the run in one pass at one address: a failed request,
// or, with `record`, a record returned with status 0 that cannot be right (its start and
// length as returned).
struct Stop {
    enum class Pass { None, Erase, Program, Verify };
    Pass pass = Pass::None;
    uint64_t address = 0;
    std::optional<Block> record = {};
};

// The chip's and the bridge's counts of mistakes in one use of a card (torvensim stats), and,
// when given, the lock-bit commands that the chip took.
struct ChipCounts {
    uint64_t protocolViolations = 0;
    uint64_t chipSequenceErrors = 0;
    uint64_t commandsWhileBusy = 0;
    uint64_t overprogrammedBits = 0;
    std::optional<uint64_t> lockCommands = {};
};

struct Expected {
    std::string out;
    std::string flash; // the whole flash afterwards
    int result;        // what wmain returns
    ChipCounts counts;
};

// The whole run of `file` (the image file's bytes) into the half from `start` of `card`,
// whose flash holds `before`: health lines, header, the three passes with the chip's faults,
// and the verdict (or the stop), and the chip's counts of the run: one unlock per block that
// the erase pass reaches while the chip is not busy for good. An erase or program that
// never finishes keeps the chip busy for the rest of the run: every later command is ignored
// (and counted), every later wait runs out on the busy status 0x7e, and every read gives it.
// A slow erase that outlasts kalvex's wait fails with 0x7e and lands later: the next block's
// erase commands come while it still runs and are ignored, and that block's wait ends ready
// when the slow erase ends, so the next block is reported erased and keeps what it held.
Expected expectRun(const Card& card, uint32_t start, const std::string& file,
                   const std::string& before, const Stop& stop = {});

// Empty when the two flash images are equal, else where and how they differ.
::testing::AssertionResult sameFlash(const std::string& actual, const std::string& expected);

// Trapped runs: with KALVEX_E2E_TRAPPED=1 in the environment, the fixture runs direct/kalvex,
// the same program beside the library whose register window traps every load and store, so
// that each register access is the program's own volatile one. A trapped access costs a fault
// round trip (microseconds), so such a run writes the smaller image of trappedImageSize.
bool trappedRuns();

// The image size for a trapped run in place of `size` bytes written into the half from
// `start` of `card`. A card with faults, failing calls or health settings, or a run that
// stops, keeps its image: its addresses and call counts depend on it. Any other image keeps
// its first piece (up to the end of the first block) and the shape of its last one: a last
// piece that ends on its block's end becomes the whole next block; a shorter one keeps its
// length modulo the 1 KiB of one buffered program and one whole buffered program of 1 KiB
// when it had one, so an odd length, a partial last buffer and a piece across a block end
// are still there.
uint64_t trappedImageSize(const Card& card, uint32_t start, uint64_t size, bool keep);

class FlashRunTest : public ::testing::Test {
  protected:
    // Writes cards.toml for `cards` and preloads every card's whole flash with its own
    // pattern, remembered as before(i).
    void setCards(const std::vector<Card>& cards);
    const std::string& before(size_t card) const { return before_.at(card); }

    // The working folder of the runs.
    std::string workDir() const { return work_.path(); }
    // Writes cards.toml for `cards` again, leaving the flash and the chip as they are.
    void rewriteCards(const std::vector<Card>& cards);
    // `name` in the simulator folder.
    std::string simFile(const std::string& name) const { return sim_.file(name); }

    // Writes `bytes` as `name` in the working folder.
    void writeImage(const std::string& name, const std::string& bytes) const {
        work_.writeFile(name, bytes);
    }
    // A sparse file of `length` bytes; false when the filesystem refuses it.
    bool writeSparseImage(const std::string& name, uint64_t length) const;

    testsupport::RunOptions kalvexOptions() const;
    testsupport::RunResult runKalvex(const std::vector<std::string>& args) const;
    testsupport::RunResult torvensim(std::vector<std::string> args) const;

    // The whole flash of card `card` as torvensim dump reads it.
    std::string dumpFlash(size_t card) const;
    // torvensim stats of the card's last finished use shows exactly `counts` (none of the
    // four kinds of mistake by default).
    void expectChipCounts(size_t card, const ChipCounts& counts = {}) const;
    // The torvensim stats lines of the card's last finished use.
    std::string stats(size_t card) const;

    // The kalvex that runs: kalvex, or direct/kalvex for trapped runs.
    static std::string kalvexProgram();
    // kalvex beside the library with the window accessors, whatever the runs are.
    testsupport::RunResult runAccessorKalvex(const std::vector<std::string>& args) const;

    static std::string program(const std::string& name) {
        return testsupport::siblingProgram(name);
    }

  private:
    testsupport::TempDir sim_;
    testsupport::TempDir work_;
    std::vector<Card> cards_;
    std::vector<std::string> before_;
};

} // namespace scenario
