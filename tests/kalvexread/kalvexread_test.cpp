// kalvexread's commands in this process against the simulated library: the driver calls that
// they make (the library's trace), the error state that they never clear, the block locks that
// id shows, and the chip that they refuse to read when it does not answer its query.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "kalvexread_fixture.h"
#include "update_steps.h"

namespace {

using kalvexreadtest::Kalvexread;
using kalvexreadtest::lines;
using kalvexreadtest::Outcome;
using kalvexreadtest::Trace;

const std::string kCard = "[[card]]\n[card.flash]\ntype = \"28F128P30B\"\nsize = 0x1000000\n"
                          "parameter_blocks = \"none\"\nerase_busy = 3\n";

// Every command on a card in error state: the report, never the clear, so that the error state
// is still there for the rest of this process (a clear would end it).
TEST_F(Kalvexread, NoCommandClearsTheDeviceErrors) {
    configure(kCard + "[card.health]\nerror = true\nwindow_errors = 0x1\n");
    dir_.writeFile("image.bin", std::string(0x10, '\xff'));
    const std::vector<std::vector<std::wstring>> commands = {
        {L"list"},
        {L"id"},
        {L"/length", L"0x10", L"-", L"dump", argument("backup.bin")},
        {L"-", L"verify", argument("image.bin")},
        {L"-", L"check", argument("image.bin")},
        {L"/length", L"0x10", L"sum"},
    };
    for (const auto& words : commands) {
        SCOPED_TRACE(std::string(words[0].begin(), words[0].end()));
        const Outcome o = run(words);
        EXPECT_NE(o.trace.size(), 0u);
        for (const std::string& line : o.trace) {
            EXPECT_EQ(line.find("ClearDeviceErrors"), std::string::npos) << line;
        }
        EXPECT_EQ(o.output.find("Attempting to clear"), std::string::npos) << o.output;
        EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
    }
    TORVEN_HANDLE hOpen = nullptr;
    ASSERT_EQ(TORVEN_Open(0, &hOpen), 0u);
    TORVEN_DEVICE_STATUS status = {};
    uint32_t bError = 0;
    EXPECT_EQ(TORVEN_GetDeviceStatus(hOpen, 0, &status, &bError), 0u);
    EXPECT_EQ(bError, 1u);
    EXPECT_EQ(status.WindowErrors, 0x1u);
    TORVEN_Close(hOpen);
}

// list: every index probed as the serial-number search probes it, then each card found opened
// for its details and closed; the window of a model that kalvex refuses is never mapped.
TEST_F(Kalvexread, ListProbesThenOpensEachCard) {
    configure(kCard + "[[card]]\nmodel = 0x104\n");
    const Outcome o = run({L"list"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.trace,
              (Trace{"OpenEx 0 1 -> 0", "GetCardInfo 0 -> 0", "Close 0 -> 0", "OpenEx 1 1 -> 0",
                     "GetCardInfo 1 -> 0", "Close 1 -> 0", "OpenEx 2 1 -> 261", "OpenEx 0 0 -> 0",
                     "MapWindow 0 -> 0", "GetFlashInfo 0 -> 0", "GetDeviceStatus 0 -> 0",
                     "Close 0 -> 0", "OpenEx 1 0 -> 0", "GetFlashInfo 1 -> 0",
                     "GetDeviceStatus 1 -> 0", "Close 1 -> 0"}));
}

// check makes kalvex's driver calls in kalvex's order, up to the end of kalvex's erase pass, so
// that a driver answer chosen by call number changes both alike: its trace (but for the close)
// is the start of kalvex's on the same card, for a card that kalvex writes and for one whose
// driver fails a block record inside the half.
TEST_F(Kalvexread, CheckCallsTheDriverAsKalvexDoes) {
    for (const std::string& faults :
         {std::string(), std::string("[card.fail]\nflash_block_info = { status = 263, at = "
                                     "0x900000 }\n")}) {
        SCOPED_TRACE(faults);
        configure(kCard + faults);
        dir_.writeFile("image.bin", std::string(0x100, '\x5a'));
        const Outcome checked = run({L"-", L"check", argument("image.bin")});
        ASSERT_FALSE(checked.trace.empty());
        EXPECT_EQ(checked.trace.back(), "Close 0 -> 0");
        const Trace calls(checked.trace.begin(), checked.trace.end() - 1);

        torvenSimClearTrace();
        testsupport::StdoutCapture capture;
        ASSERT_EQ(openCard(0, 0, 0, 0), 0u);
        const int result = updateFlash(argument("image.bin").c_str(), 0);
        TORVEN_Close(hCard);
        hCard = nullptr;
        const std::string output = testsupport::normalizeOutput(capture.finish());
        const Trace kalvex = lines(torvenSimTrace());
        EXPECT_EQ(checked.status, faults.empty() ? 0 : -1) << checked.output;
        EXPECT_EQ(result, faults.empty() ? 0 : -1) << output;
        ASSERT_GE(kalvex.size(), calls.size());
        EXPECT_EQ(Trace(kalvex.begin(), kalvex.begin() + std::ptrdiff_t(calls.size())), calls);
        // The erase pass asks for every block of the half; check for as many.
        const auto blockRequests = [](const Trace& trace) {
            return std::count_if(trace.begin(), trace.end(), [](const std::string& line) {
                return line.rfind("GetFlashBlockInfo", 0) == 0;
            });
        };
        EXPECT_EQ(blockRequests(calls), faults.empty() ? 64 : 9);
        torvenSimReset();
        for (const char* name : {"card0.chip", "card0.flash", "card0.stats"}) {
            std::filesystem::remove(std::filesystem::u8path(dir_.file(name)));
        }
    }
}

// A command line that is refused calls no driver function.
TEST_F(Kalvexread, RefusedCommandLinesCallNoDriverFunction) {
    configure(kCard);
    for (const std::vector<std::wstring>& words : {std::vector<std::wstring>{L"erase"},
                                                   {L"dump"},
                                                   {L"/index", L"1", L"list"},
                                                   {L"/sn", L"1000", L"list"},
                                                   {L"check"},
                                                   {L"verify", L"a.bi"},
                                                   {L"/length", L"0", L"dump", L"a.bin"},
                                                   {L"+overwrite", L"sum"},
                                                   {L"sum", L"a.bin"}}) {
        const Outcome o = run(words);
        EXPECT_EQ(o.status, -1);
        EXPECT_EQ(o.trace, Trace{});
    }
}

// id shows each block's lock state as the chip keeps it between uses.
TEST_F(Kalvexread, IdShowsUnlockedAndLockedDownBlocks) {
    configure(kCard);
    cycles({{0x800000, 0x60},
            {0x800000, 0xD0},
            {0x820000, 0x60},
            {0x820000, 0x2F},
            {0x840000, 0x60},
            {0x840000, 0xD0},
            {0xFE0000, 0x60},
            {0xFE0000, 0x2F}});
    const Outcome o = run({L"id"});
    EXPECT_EQ(o.status, 0);
    const std::string locks = "Block locks of Flash 0x800000 - 0xffffff:\n"
                              "0x800000 - 0x81ffff: unlocked, 1 block(s)\n"
                              "0x820000 - 0x83ffff: locked down, 1 block(s)\n"
                              "0x840000 - 0x85ffff: unlocked, 1 block(s)\n"
                              "0x860000 - 0xfdffff: locked, 60 block(s)\n"
                              "0xfe0000 - 0xffffff: locked down, 1 block(s)\n"
                              "AGREE              \n";
    ASSERT_GE(o.output.size(), locks.size());
    EXPECT_EQ(o.output.substr(o.output.size() - locks.size()), locks);
}

// A chip that does not answer its query is not read: one that is busy for good (an erase that
// never finishes), and one that a killed writer left loading its write buffer, which takes the
// query command for a data word and answers with its status. check cannot judge the busy one;
// the loading it ends (check_chip_test.cpp), then reads the chip.
TEST_F(Kalvexread, AChipThatDoesNotAnswerIsNotRead) {
    struct Left {
        const char* name;
        std::string faults;
        std::vector<std::pair<uint32_t, uint16_t>> writes;
        const char* words;
        bool bCheckEnds; // check ends the command and reads the chip
    };
    const Left cases[] = {
        {"BusyForGood",
         "[card.faults]\nerase_never_ready = [0x800000]\n",
         {{0x800000, 0x60}, {0x800000, 0xD0}, {0x800000, 0x20}, {0x800000, 0xD0}},
         "0x007e 0x007e 0x007e",
         false},
        {"LoadingTheWriteBuffer",
         "",
         {{0x800000, 0x60}, {0x800000, 0xD0}, {0x800000, 0xE8}, {0x800000, 3}, {0x800000, 0x1234}},
         "0x0080 0x0080 0x0080",
         true},
    };
    for (const Left& c : cases) {
        SCOPED_TRACE(c.name);
        configure(kCard + c.faults);
        dir_.writeFile("image.bin", std::string(0x10, '\x5a'));
        const std::string noAnswer = "*** The Flash chip does not answer its CFI query (" +
                                     std::string(c.words) +
                                     " at word 0x10): it is busy or in the middle of a command\n";
        const std::string refusal =
            noAnswer + "*** A write to this card was cut short: run kalvex again with the same "
                       "image to finish it, or power-cycle the card\n";
        // check cannot know what a busy chip says after kalvex's reset: its own verdict. A
        // load it ends, then reads the chip and finds kalvex able to write.
        const std::string undecided =
            noAnswer + "kalvex resets the chip before its CFI query, which check does not do: "
                       "power-cycle the card and run check again, or run kalvex, which refuses "
                       "the card if the chip still does not answer\nUNDECIDED\n";
        const std::string checked = c.bCheckEnds ? "READY\n" : undecided;
        const struct {
            std::vector<std::wstring> words;
            const std::string& tail;
            int status;
        } kCommands[] = {
            {{L"id"}, refusal, -1},
            {{L"/length", L"0x10", L"-", L"dump", argument("backup.bin")}, refusal, -1},
            {{L"-", L"verify", argument("image.bin")}, refusal, -1},
            {{L"-", L"check", argument("image.bin")}, checked, c.bCheckEnds ? 0 : 1},
            {{L"sum"}, refusal, -1},
        };
        for (const auto& command : kCommands) {
            cycles(c.writes);
            const Outcome o = run(command.words);
            EXPECT_EQ(o.status, command.status);
            ASSERT_GE(o.output.size(), command.tail.size());
            EXPECT_EQ(o.output.substr(o.output.size() - command.tail.size()), command.tail);
        }
        EXPECT_EQ(testsupport::readFile(dir_.file("backup.bin")), "") << "no file";
        torvenSimReset();
        for (const char* name : {"card0.chip", "card0.flash", "card0.stats"}) {
            std::filesystem::remove(std::filesystem::u8path(dir_.file(name)));
        }
    }
}

// The chip's block layout by its query table's region words (word 0x2C, then blocks - 1 and
// bytes / 256 of each region, low byte first), and a driver record held against it.
TEST(ChipLayout, RegionsAndRecords) {
    // 16 MiB: 127 blocks of 128 KiB, then 4 of 32 KiB.
    const uint16_t kTop[] = {2, 0x7E, 0, 0x00, 0x02, 3, 0, 0x80, 0x00};
    KALVEXREAD_LAYOUT top = {};
    kalvexreadDecodeLayout(kTop, 9, &top);
    const struct {
        const char* name;
        std::vector<uint16_t> words;
        bool bCovers;
    } kRegions[] = {
        {"TopBlocks", {std::begin(kTop), std::end(kTop)}, true},
        {"Uniform", {1, 0x7F, 0, 0x00, 0x02}, true},
        {"NoRegion", {0}, false},
        {"FiveRegions", {5, 0x7F, 0, 0x00, 0x02}, false},
        {"EmptyBlocks", {2, 0x7E, 0, 0x00, 0x02, 3, 0, 0, 0}, false},
        {"ShortOfTheSize", {1, 0x7E, 0, 0x00, 0x02}, false},
        {"BeyondTheSize", {1, 0x80, 0, 0x00, 0x02}, false},
        {"FourRegions",
         {4, 0x7D, 0, 0x00, 0x02, 0, 0, 0x00, 0x02, 1, 0, 0x80, 0x00, 1, 0, 0x80, 0x00},
         true},
        {"EmptyRegionAfterTheChip", {2, 0x7F, 0, 0x00, 0x02, 3, 0, 0, 0}, false},
        // Only the low byte of a query word carries the table's byte.
        {"HighBytesSet",
         {0xFF02, 0xFF7E, 0xFF00, 0xFF00, 0xFF02, 0xFF03, 0xFF00, 0xFF80, 0xFF00},
         true},
    };
    for (const auto& c : kRegions) {
        KALVEXREAD_LAYOUT layout = {};
        kalvexreadDecodeLayout(c.words.data(), uint32_t(c.words.size()), &layout);
        testsupport::StdoutCapture capture;
        EXPECT_EQ(kalvexreadLayoutCovers(layout, 0x1000000, true), c.bCovers) << c.name;
        const std::string output = testsupport::normalizeOutput(capture.finish());
        EXPECT_EQ(output.empty(), c.bCovers) << c.name << ": " << output;
    }
    const struct {
        uint64_t address;
        uint64_t start;
        uint64_t length;
        const char* line; // empty: the chip's block
    } kRecords[] = {
        {0x800000, 0x800000, 0x20000, ""},
        {0xFE8000, 0xFE8000, 0x8000, ""},
        {0xFE0000, 0xFE0000, 0x20000,
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xffffff, the chip 0xfe0000 - "
         "0xfe7fff\n"},
        {0x810000, 0x800000, 0x20000, ""},
        {0x810000, 0x810000, 0x20000,
         "*** Flash block at 0x810000: the driver reports 0x810000 - 0x82ffff, the chip 0x800000 "
         "- 0x81ffff\n"},
        {0x1000000, 0x1000000, 0x20000,
         "*** Flash blocks from 0x1000000: the driver reports 0x1000000 - 0x101ffff and more, "
         "beyond the chip\n"},
    };
    for (const auto& c : kRecords) {
        TORVEN_FLASH_BLOCK_INFO block = {};
        block.BlockStart = c.start;
        block.BlockLength = c.length;
        testsupport::StdoutCapture capture;
        const bool bSame = kalvexreadBlockIsChips(top, c.address, block);
        const std::string output = testsupport::normalizeOutput(capture.finish());
        EXPECT_EQ(output, c.line) << std::hex << c.address;
        EXPECT_EQ(bSame, std::string(c.line).empty()) << std::hex << c.address;
    }
}

// The chip's own size against the half, as kalvex and kalvexread check it: 2^N bytes hold the
// half when they reach its end; a size word of 64 or more is no size (shown as 0 bytes).
TEST(ChipSize, HoldsTheHalfOnlyWhenItReachesItsEnd) {
    const KALVEX_HALF failsafe = {FAILSAFE_REGION_START, FAILSAFE_REGION_END, 0x101, 0, {}, 0};
    const KALVEX_HALF standard = {DEFAULT_REGION_START, DEFAULT_REGION_END, 0x101, 0, {}, 0};
    const struct {
        uint16_t sizeWord;
        const KALVEX_HALF* pHalf;
        const char* line; // empty: holds the half
    } kCases[] = {
        {0x18, &standard, ""},
        {0x19, &standard, ""},
        {0x3F, &standard, ""},
        {0x17, &failsafe, ""},
        {0x17, &standard,
         "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before the chosen "
         "half 0x800000 - 0xffffff\n"},
        {0x16, &failsafe,
         "*** The Flash chip holds 0x400000 bytes by its CFI query, which ends before the chosen "
         "half 0x0 - 0x7fffff\n"},
        {0x00, &failsafe,
         "*** The Flash chip holds 0x1 bytes by its CFI query, which ends before the chosen "
         "half 0x0 - 0x7fffff\n"},
        {0x40, &standard,
         "*** The Flash chip holds 0x0 bytes by its CFI query, which ends before the chosen "
         "half 0x800000 - 0xffffff\n"},
        {0xFF, &failsafe,
         "*** The Flash chip holds 0x0 bytes by its CFI query, which ends before the chosen "
         "half 0x0 - 0x7fffff\n"},
    };
    for (const auto& c : kCases) {
        testsupport::StdoutCapture capture;
        const int result = kalvexCheckChipSize(c.sizeWord, c.pHalf);
        const std::string output = testsupport::normalizeOutput(capture.finish());
        EXPECT_EQ(output, c.line) << "size word " << c.sizeWord;
        EXPECT_EQ(result, std::string(c.line).empty() ? 0 : -1) << "size word " << c.sizeWord;
    }
}

} // namespace
