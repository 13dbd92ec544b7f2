// Every command that reads the chip (list, id, dump, verify, check and sum) leaves it as it
// found it: its whole state (card0.chip: status bits, locks, command state) and its flash, for
// idle chips of every kind, in every read mode, with and without error bits, answering the
// query or not; it leaves the chip in read-array mode. A chip that a cut write left in the
// middle of a command has that command ended, its buffer never fed with the command's own
// commands, with a line that says so (list: its word), its flash and locks as they were and
// its status clear; check and id then read the chip as any other, dump, verify and sum refuse
// the half that the cut write left.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "flash_chip.h"
#include "kalvexread_fixture.h"
#include "platform_hash.h"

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

// The flash's bytes: a pattern, so that a byte changed shows.
std::string pattern(uint64_t size) {
    std::string flash(size, '\0');
    for (size_t i = 0; i < flash.size(); ++i) {
        flash[i] = char((i * 7 + (i >> 9)) & 0xFF);
    }
    return flash;
}

// The image and the bytes that dump and sum read: the half's first 16 bytes as the flash holds
// them, so that verify matches and check finds them writable.
constexpr size_t kBytes = 0x10;

std::string sha256Of(const std::string& bytes) {
    uint8_t digest[PLATFORM_SHA256_BYTES] = {};
    EXPECT_TRUE(
        platformSha256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest));
    wchar_t text[PLATFORM_SHA256_HEX_CHARS + 1] = {};
    platformSha256Text(digest, text);
    return std::string(text, text + PLATFORM_SHA256_HEX_CHARS);
}

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

enum Command { LIST, ID, DUMP, VERIFY, CHECK, SUM };
const char* const kNames[] = {"list", "id", "dump", "verify", "check", "sum"};

class ChipAsFound : public Kalvexread {
  protected:
    // The card, its flash holding the pattern, and the image file.
    void prepare(const std::string& toml, uint64_t size) {
        configure(toml);
        flashBefore_ = pattern(size);
        dir_.writeFile("card0.flash", flashBefore_);
        dir_.writeFile("image.bin", flashBefore_.substr(0x800000, kBytes));
    }

    // The chip as the writes leave it after a reset, and the command run on it.
    kalvexreadtest::Outcome runOn(const Writes& writes, Command command) {
        cycles(writes);
        stateBefore_ = chipState();
        switch (command) {
        case LIST:
            return run({L"list"});
        case ID:
            return run({L"id"});
        case DUMP:
            return run({L"/length", L"0x10", L"+overwrite", L"-", L"dump", argument("backup.bin")});
        case VERIFY:
            return run({L"-", L"verify", argument("image.bin")});
        case CHECK:
            return run({L"-", L"check", argument("image.bin")});
        case SUM:
            return run({L"/length", L"0x10", L"sum"});
        }
        return {};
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

    // What a command that read the chip as any other ends with, on this card and image.
    std::string readEnd(Command command) const {
        const std::string bytes = flashBefore_.substr(0x800000, kBytes);
        switch (command) {
        case LIST:
            return ", chip ok, ok\n1 card(s) found\n";
        case ID:
            return "AGREE              \n";
        case DUMP:
            return "Reading Flash 0x800000 - 0x80000f...\nSaved 0x10 bytes to " +
                   file("backup.bin") + "\n";
        case VERIFY:
            return "Verifying Flash 0x800000 - 0x80000f...\nMATCH              \n";
        case CHECK:
            return "READY\n";
        case SUM:
            return "Reading Flash 0x800000 - 0x80000f...\n" + sha256Of(bytes) +
                   "  Flash 0x800000 - 0x80000f (0x10 bytes)\n";
        }
        return "";
    }

    ChipState stateBefore_ = {};
    std::string flashBefore_;
};

// What the commands say of an idle chip that refuses the query: the words it gave (its status)
// and that it takes commands; check cannot make kalvex's reset, the others refuse the chip as
// kalvex does.
std::string refusedQueryEnd(Command command, uint16_t status) {
    char words[64];
    snprintf(words, sizeof words, "(0x%04x 0x%04x 0x%04x at word 0x10)", status, status, status);
    const std::string line = "*** The Flash chip does not answer its CFI query " +
                             std::string(words) +
                             ": it takes commands (it answered its identifier code) and refuses "
                             "the query\n";
    switch (command) {
    case LIST:
        return ", chip no-query, ok\n1 card(s) found\n";
    case CHECK:
        return line + "kalvex resets the chip before its CFI query, which check does not do: "
                      "power-cycle the card and run check again, or run kalvex, which refuses "
                      "the card if the chip still does not answer\nUNDECIDED\n";
    default:
        return line + "*** kalvex refuses a chip that does not answer its CFI query: power the "
                      "card off and on, then run again\n";
    }
}

int statusOf(Command command, bool bRead) {
    if (command == CHECK) {
        return bRead ? 0 : 1;
    }
    return bRead || command == LIST ? 0 : -1;
}

// An idle chip: each command reads its identifier code and its status, queries it and leaves
// every field of its state as it was, but for the read mode, which is read array afterwards. A
// query that the chip refuses sets the sequence-error bits: cleared again when the chip had no
// error bit before, kept with the earlier bits otherwise (a clear would lose those).
TEST_F(ChipAsFound, AnIdleChipIsLeftAsItWasFoundByEveryCommand) {
    struct Idle {
        const char* name;
        std::string toml;
        uint64_t size;
        Writes writes;
        bool bQuery; // it answers the query
        uint8_t errorsAfter;
    };
    const std::string uniform = card("none", "0x1000000");
    const std::string top = card("top", "0x1000000");
    const std::string bottom = card("bottom", "0x2000000");
    const Idle cases[] = {
        {"WithoutParameterBlocksInReadArrayMode", uniform, 0x1000000, {}, true, 0},
        {"WithBottomBlocksSomeUnlockedOneLockedDown",
         bottom,
         0x2000000,
         {{0x800000, 0x60}, {0x800000, 0xD0}, {0x820000, 0x60}, {0x820000, 0x2F}},
         true,
         0},
        {"WithTopBlocksInStatusMode", top, 0x1000000, {{0x0, 0x70}}, true, 0},
        {"InQueryMode", top, 0x1000000, {{0x0, 0x98}}, true, 0},
        {"InIdentifierMode", uniform, 0x1000000, {{0x0, 0x90}}, true, 0},
        {"WithTheBitsOfARefusedProgram", uniform, 0x1000000,
         then(kRefusedProgram, {{0x800000, 0xFF}}), true, 0x12},
        {"InStatusModeWithTheBitsOfARefusedProgram", bottom, 0x2000000, kRefusedProgram, true,
         0x12},
        {"AnsweringNoQuery", uniform + kNoQuery, 0x1000000, {}, false, 0},
        {"AnsweringNoQueryWithTopBlocksInStatusMode",
         top + kNoQuery,
         0x1000000,
         {{0x0, 0x70}},
         false,
         0},
        // As kalvex leaves it: its query refused, then read array.
        {"AnsweringNoQueryAfterARefusedQuery",
         bottom + kNoQuery,
         0x2000000,
         {{0x0, 0x98}, {0x0, 0xFF}},
         false,
         0x30},
        {"AnsweringNoQueryWithTheBitsOfARefusedProgram", uniform + kNoQuery, 0x1000000,
         then(kRefusedProgram, {{0x800000, 0xFF}}), false, 0x32},
    };
    for (const Idle& c : cases) {
        prepare(c.toml, c.size);
        for (const Command command : {LIST, ID, DUMP, VERIFY, CHECK, SUM}) {
            SCOPED_TRACE(std::string(c.name) + ", " + kNames[command]);
            const kalvexreadtest::Outcome o = runOn(c.writes, command);
            // The refusal's status: ready, the sequence error and the bits there before.
            const std::string end =
                c.bQuery ? readEnd(command) : refusedQueryEnd(command, 0xB0 | c.errorsAfter);
            EXPECT_TRUE(endsWith(o.output, end)) << o.output;
            EXPECT_EQ(o.status, statusOf(command, c.bQuery)) << o.output;
            EXPECT_EQ(o.output.find("middle of a command"), std::string::npos) << o.output;

            ChipState expected = stateBefore_;
            expected.statusMode = 0;
            expected.queryMode = 0;
            expected.errors = c.errorsAfter;
            const ChipState after = chipState();
            EXPECT_EQ(unsigned(after.errors), unsigned(expected.errors));
            EXPECT_EQ(unsigned(after.statusMode), 0u);
            EXPECT_EQ(unsigned(after.queryMode), 0u);
            EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0) << "another field changed";
            expectNothingWritten(c.bQuery ? 0 : 1);
        }
        if (c.bQuery) {
            EXPECT_EQ(testsupport::readFile(file("backup.bin")),
                      flashBefore_.substr(0x800000, kBytes));
        }
    }
}

// A chip that a cut write left in the middle of a command answers with its status: a command
// set up and not confirmed is ended by the identifier command, which the chip refuses; a write
// buffer being loaded takes words that would program nothing until the chip refuses one where
// the confirm belongs. Each command says so in one line (list in its word); the flash and the
// locks are as they were, the status clear, the chip idle in read-array mode. check and id then
// read it as any other; dump, verify and sum refuse the half that the cut write left, with what
// to do, and query nothing.
TEST_F(ChipAsFound, ACommandThatACutWriteLeftIsEndedByEveryCommand) {
    struct Left {
        const char* name;
        std::string toml;
        Writes writes;
        const char* command;
        bool bQuery;
    };
    const std::string uniform = card("none", "0x1000000");
    const std::string bottom = card("bottom", "0x1000000");
    const Writes unlocked = {{0x820000, 0x60}, {0x820000, 0xD0}};
    const char* const kSetUp = "set up, not confirmed";
    const char* const kLoading = "loading its write buffer";
    const Left cases[] = {
        {"AnEraseSetUp", uniform, then(unlocked, {{0x820000, 0x20}}), kSetUp, true},
        {"ALockCommandSetUp", bottom, {{0x840000, 0x60}}, kSetUp, true},
        {"AWriteBufferAskedFor", uniform, {{0x800000, 0xE8}}, kSetUp, true},
        {"AWriteBufferLoadedAndNotConfirmed", uniform,
         then(unlocked, {{0x820000, 0xE8}, {0x820000, 0}, {0x820000, 0x1234}}), kSetUp, true},
        // The identifier command at the chip's start is the count of a buffer asked for there.
        {"AWriteBufferAskedForInTheFirstBlock", bottom, {{0x0, 0xE8}}, kLoading, true},
        {"LoadingTheWriteBuffer", uniform,
         then(unlocked, {{0x820000, 0xE8}, {0x820000, 3}, {0x820000, 0x1234}}), kLoading, true},
        {"LoadingAWholeWriteBuffer", bottom,
         then(unlocked, {{0x820000, 0xE8}, {0x820000, 511}, {0x820000, 0x1234}}), kLoading, true},
        {"AnEraseSetUpOnAChipThatAnswersNoQuery", uniform + kNoQuery,
         then(unlocked, {{0x820000, 0x20}}), kSetUp, false},
    };
    for (const Left& c : cases) {
        prepare(c.toml, 0x1000000);
        for (const Command command : {LIST, ID, DUMP, VERIFY, CHECK, SUM}) {
            SCOPED_TRACE(std::string(c.name) + ", " + kNames[command]);
            const kalvexreadtest::Outcome o = runOn(c.writes, command);
            const std::string ended = "Flash type is 28F128P30B, 16384(0x4000) kiB\nThe Flash "
                                      "chip was left in the middle of a command (" +
                                      std::string(c.command) +
                                      ") by a write that was cut short: " + kNames[command] +
                                      " ended it, which erases, programs and unlocks nothing\n";
            // The ended command's refusal, and the query's on a chip that refuses it.
            uint64_t refused = c.bQuery ? 1 : 2;
            if (command == LIST) {
                EXPECT_TRUE(endsWith(o.output, ", chip mid-command, ok\n1 card(s) found\n"))
                    << o.output;
                EXPECT_EQ(o.status, 0);
            } else if (command == ID || command == CHECK) {
                EXPECT_NE(o.output.find(ended), std::string::npos) << o.output;
                const std::string end =
                    c.bQuery ? readEnd(command) : refusedQueryEnd(command, 0xB0);
                EXPECT_TRUE(endsWith(o.output, end)) << o.output;
                EXPECT_EQ(o.status, statusOf(command, c.bQuery)) << o.output;
            } else {
                EXPECT_TRUE(endsWith(o.output, ended + "*** A write to this card was cut short: "
                                                       "run kalvex again with the same image to "
                                                       "finish it\n"))
                    << o.output;
                EXPECT_EQ(o.status, -1);
                refused = 1;
            }

            const ChipState after = chipState();
            EXPECT_EQ(unsigned(after.state), unsigned(torvensim::FlashChip::State::Idle));
            EXPECT_EQ(unsigned(after.statusMode), 0u);
            EXPECT_EQ(unsigned(after.queryMode), 0u);
            EXPECT_EQ(unsigned(after.errors), 0u);
            EXPECT_EQ(std::memcmp(after.locks, stateBefore_.locks, sizeof after.locks), 0)
                << "a lock changed";
            expectNothingWritten(refused);
        }
        EXPECT_EQ(testsupport::readFile(file("backup.bin")), "") << "no backup of a cut write";
    }
}

} // namespace
