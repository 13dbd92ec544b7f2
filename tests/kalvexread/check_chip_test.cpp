// check leaves the chip as it found it: its whole state (card0.chip: status bits, locks,
// command state) and its flash, for idle chips of every kind, in every read mode, with and
// without error bits, answering the query or not; it leaves the chip in read-array mode. A
// chip that a cut write left in the middle of a command has that command ended, with a line
// that says so, its flash and locks as they were and its status clear.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "flash_chip.h"
#include "kalvexread_fixture.h"

namespace {

using kalvexreadtest::Kalvexread;
using torvensim::ChipState;
using Writes = std::vector<std::pair<uint32_t, uint16_t>>;

std::string card(const std::string& blocks, const std::string& size,
                 const std::string& faults = "") {
    return "[[card]]\n[card.flash]\ntype = \"28F128P30B\"\nsize = " + size +
           "\nparameter_blocks = \"" + blocks + "\"\nerase_busy = 3\n" + faults;
}

const std::string kNoQuery = "[card.faults]\nno_query = true\n";

// A buffered program into a block that reset left locked: the chip refuses it with its
// locked and program-error bits (0x12), which stay until a clear status.
const Writes kRefusedProgram = {
    {0x800000, 0xE8}, {0x800000, 0}, {0x800000, 0xABCD}, {0x800000, 0xD0}};

Writes then(Writes writes, const Writes& more) {
    writes.insert(writes.end(), more.begin(), more.end());
    return writes;
}

class CheckChip : public Kalvexread {
  protected:
    // The card, its flash holding a pattern (so that a byte changed shows), the chip as the
    // writes leave it after a reset, and the image file.
    void prepare(const std::string& toml, uint64_t size, const Writes& writes) {
        configure(toml);
        std::string flash(size, '\0');
        for (size_t i = 0; i < flash.size(); ++i) {
            flash[i] = char((i * 7 + (i >> 9)) & 0xFF);
        }
        dir_.writeFile("card0.flash", flash);
        cycles(writes);
        dir_.writeFile("image.bin", std::string(0x10, '\x5a'));
        stateBefore_ = chipState();
        flashBefore_ = testsupport::readFile(file("card0.flash"));
    }

    ChipState chipState() const {
        ChipState state = {};
        const std::string bytes = testsupport::readFile(file("card0.chip"));
        EXPECT_EQ(bytes.size(), sizeof state);
        if (bytes.size() == sizeof state) {
            std::memcpy(&state, bytes.data(), sizeof state);
        }
        return state;
    }

    // The counters of the last use, by name.
    std::map<std::string, uint64_t> stats() const {
        std::map<std::string, uint64_t> values;
        std::istringstream in(read("card0.stats"));
        for (std::string line; std::getline(in, line);) {
            const size_t colon = line.find(": ");
            if (colon != std::string::npos) {
                values[line.substr(0, colon)] = std::stoull(line.substr(colon + 2));
            }
        }
        return values;
    }

    // Nothing erased, programmed or locked; `sequenceErrors` commands refused.
    void expectNothingWritten(uint64_t sequenceErrors) const {
        std::map<std::string, uint64_t> counted = stats();
        for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands",
                                "protocol_violations", "commands_while_busy"}) {
            EXPECT_EQ(counted[key], 0u) << key;
        }
        EXPECT_EQ(counted["chip_sequence_errors"], sequenceErrors);
        EXPECT_EQ(testsupport::readFile(file("card0.flash")), flashBefore_) << "the flash changed";
    }

    ChipState stateBefore_ = {};
    std::string flashBefore_;
};

const char* const kReady = "READY\n";
const char* const kUndecided = "UNDECIDED\n";

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An idle chip: check reads its identifier code and its status, queries it and leaves every
// field of its state as it was, but for the read mode, which is read array afterwards. A query
// that the chip refuses sets the sequence-error bits: cleared again when the chip had no error
// bit before, kept with the earlier bits otherwise (a clear would lose those).
TEST_F(CheckChip, AnIdleChipIsLeftAsItWasFound) {
    struct Idle {
        const char* name;
        std::string toml;
        uint64_t size;
        Writes writes;
        const char* verdict;
        uint8_t errorsAfter;
        uint64_t sequenceErrors; // the chip's refusals of check's own commands
    };
    const std::string uniform = card("none", "0x1000000");
    const std::string top = card("top", "0x1000000");
    const std::string bottom = card("bottom", "0x2000000");
    const Idle cases[] = {
        {"WithoutParameterBlocksInReadArrayMode", uniform, 0x1000000, {}, kReady, 0, 0},
        {"WithBottomBlocksSomeUnlockedOneLockedDown",
         bottom,
         0x2000000,
         {{0x800000, 0x60}, {0x800000, 0xD0}, {0x820000, 0x60}, {0x820000, 0x2F}},
         kReady,
         0,
         0},
        {"WithTopBlocksInStatusMode", top, 0x1000000, {{0x0, 0x70}}, kReady, 0, 0},
        {"InQueryMode", top, 0x1000000, {{0x0, 0x98}}, kReady, 0, 0},
        {"InIdentifierMode", uniform, 0x1000000, {{0x0, 0x90}}, kReady, 0, 0},
        {"WithTheBitsOfARefusedProgram", uniform, 0x1000000,
         then(kRefusedProgram, {{0x800000, 0xFF}}), kReady, 0x12, 0},
        {"InStatusModeWithTheBitsOfARefusedProgram", bottom, 0x2000000, kRefusedProgram, kReady,
         0x12, 0},
        {"AnsweringNoQuery", uniform + kNoQuery, 0x1000000, {}, kUndecided, 0, 1},
        {"AnsweringNoQueryWithTopBlocksInStatusMode",
         top + kNoQuery,
         0x1000000,
         {{0x0, 0x70}},
         kUndecided,
         0,
         1},
        // As kalvex leaves it: its query refused, then read array.
        {"AnsweringNoQueryAfterARefusedQuery",
         bottom + kNoQuery,
         0x2000000,
         {{0x0, 0x98}, {0x0, 0xFF}},
         kUndecided,
         0x30,
         1},
        {"AnsweringNoQueryWithTheBitsOfARefusedProgram", uniform + kNoQuery, 0x1000000,
         then(kRefusedProgram, {{0x800000, 0xFF}}), kUndecided, 0x32, 1},
    };
    for (const Idle& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.toml, c.size, c.writes);
        const kalvexreadtest::Outcome o = run({L"-", L"check", argument("image.bin")});
        EXPECT_EQ(o.status, c.verdict == kReady ? 0 : 1) << o.output;
        EXPECT_TRUE(endsWith(o.output, c.verdict)) << o.output;
        EXPECT_EQ(o.output.find("middle of a command ("), std::string::npos) << o.output;

        ChipState expected = stateBefore_;
        expected.statusMode = 0;
        expected.queryMode = 0;
        expected.errors = c.errorsAfter;
        const ChipState after = chipState();
        EXPECT_EQ(unsigned(after.errors), unsigned(expected.errors));
        EXPECT_EQ(unsigned(after.statusMode), 0u);
        EXPECT_EQ(unsigned(after.queryMode), 0u);
        EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0) << "another field changed";
        expectNothingWritten(c.sequenceErrors);
    }
}

// A chip that a cut write left in the middle of a command answers with its status: a command
// set up and not confirmed is ended by check's identifier command, which the chip refuses; a
// write buffer being loaded takes words that would program nothing until the chip refuses one
// where the confirm belongs. check says so in one line; the flash and the locks are as they
// were, the status clear, the chip idle in read-array mode, and check then reads it as any
// other.
TEST_F(CheckChip, ACommandThatACutWriteLeftIsEnded) {
    struct Left {
        const char* name;
        std::string toml;
        Writes writes;
        const char* command;
        const char* verdict;
        uint64_t sequenceErrors; // the ended command's, and a refused query's
    };
    const std::string uniform = card("none", "0x1000000");
    const std::string bottom = card("bottom", "0x1000000");
    const Writes unlocked = {{0x820000, 0x60}, {0x820000, 0xD0}};
    const char* const kSetUp = "set up, not confirmed";
    const char* const kLoading = "loading its write buffer";
    const Left cases[] = {
        {"AnEraseSetUp", uniform, then(unlocked, {{0x820000, 0x20}}), kSetUp, kReady, 1},
        {"ALockCommandSetUp", bottom, {{0x840000, 0x60}}, kSetUp, kReady, 1},
        {"AWriteBufferAskedFor", uniform, {{0x800000, 0xE8}}, kSetUp, kReady, 1},
        {"AWriteBufferLoadedAndNotConfirmed", uniform,
         then(unlocked, {{0x820000, 0xE8}, {0x820000, 0}, {0x820000, 0x1234}}), kSetUp, kReady, 1},
        // The identifier command at the chip's start is the count of a buffer asked for there.
        {"AWriteBufferAskedForInTheFirstBlock", bottom, {{0x0, 0xE8}}, kLoading, kReady, 1},
        {"LoadingTheWriteBuffer", uniform,
         then(unlocked, {{0x820000, 0xE8}, {0x820000, 3}, {0x820000, 0x1234}}), kLoading, kReady,
         1},
        {"LoadingAWholeWriteBuffer", bottom,
         then(unlocked, {{0x820000, 0xE8}, {0x820000, 511}, {0x820000, 0x1234}}), kLoading, kReady,
         1},
        {"AnEraseSetUpOnAChipThatAnswersNoQuery", uniform + kNoQuery,
         then(unlocked, {{0x820000, 0x20}}), kSetUp, kUndecided, 2},
    };
    for (const Left& c : cases) {
        SCOPED_TRACE(c.name);
        prepare(c.toml, 0x1000000, c.writes);
        const kalvexreadtest::Outcome o = run({L"-", L"check", argument("image.bin")});
        EXPECT_EQ(o.status, c.verdict == kReady ? 0 : 1) << o.output;
        const std::string ended =
            "Flash type is 28F128P30B, 16384(0x4000) kiB\nThe Flash chip was left in the middle "
            "of a command (" +
            std::string(c.command) +
            ") by a write that was cut short: check ended it, which erases, programs and unlocks "
            "nothing\n";
        EXPECT_NE(o.output.find(ended), std::string::npos) << o.output;
        EXPECT_TRUE(endsWith(o.output, c.verdict)) << o.output;

        const ChipState after = chipState();
        EXPECT_EQ(unsigned(after.state), unsigned(torvensim::FlashChip::State::Idle));
        EXPECT_EQ(unsigned(after.statusMode), 0u);
        EXPECT_EQ(unsigned(after.queryMode), 0u);
        EXPECT_EQ(unsigned(after.errors), 0u);
        EXPECT_EQ(std::memcmp(after.locks, stateBefore_.locks, sizeof after.locks), 0)
            << "a lock changed";
        expectNothingWritten(c.sequenceErrors);
    }
}

} // namespace
