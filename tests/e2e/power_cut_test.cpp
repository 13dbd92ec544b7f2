// Power cuts in the middle of an update ([card.fail] power_cut): one cut in each state that the
// chip goes through, with the card losing power too ("off") or keeping it ("on"). The process
// that is cut ends at once with the power cut's exit status, its output up to its last flush,
// no stats written; the flash and the chip's state file show exactly what was done until then
// (an erase or program that the card's power cut abandons leaves its partial effect). Then one
// run without the cut, from that flash and chip, must print the whole run, pass, leave the
// image in the half with 0xFF after it and the failsafe half byte for byte as it was, with no
// mistake counted and the register accesses of the closed form.
//
// The cut access is worked out from the closed-form counts of a run stopped at a block or a
// piece (access_counts.h), plus the accesses of the sequence inside it: a write cycle is 14
// accesses and hands its word to the chip with its 9th (the write that drops the strobe), a
// read cycle is 13. The cut access itself never reaches the bridge.
#include "scenario_support.h"

#include "access_counts.h"
#include "flash_chip.h"
#include "torven_sim.h"

#include <algorithm>
#include <ostream>

using namespace scenario;
using torvensim::ChipState;
using torvensim::FlashChip;

namespace {

constexpr uint64_t kWrite = 14;     // accesses of a write cycle
constexpr uint64_t kRead = 13;      // accesses of a read cycle
constexpr uint64_t kStrobeDrop = 9; // the access of a write cycle that hands the word over

// The image: one piece of two buffered programs of 512 words each.
constexpr uint32_t kImageBytes = 0x800;
constexpr uint32_t kChunkBytes = 0x400;
// The erase-pass cuts fall in the second block of the half, the first one erased.
constexpr uint32_t kCutBlock = 0x820000;
constexpr uint32_t kCutBlockBytes = 0x20000;

enum class Where {
    Query,
    Unlock,
    EraseSetup,
    EraseBusy,
    BufferWait,
    BufferLoad,
    Confirm,
    ProgramBusy,
    StatusMode,
    Verify
};

struct Cut {
    std::string name;
    Where where;
    bool cardOff;
    bool trapped = false; // the cut run is direct/kalvex, through the trapped window
};

void PrintTo(const Cut& c, std::ostream* os) {
    *os << c.name;
}

Card cutCard() {
    Card c;
    c.blocks = Blocks::Top;
    return c;
}

uint64_t accessesOf(const Card& card, const Stop& stop) {
    const std::optional<AccessCounts> counts =
        expectedAccesses(card, kDefaultStart, kImageBytes, stop);
    return counts->writes + counts->reads;
}

// The accesses made before the cut: the run up to the block or piece, then the sequence in it.
uint64_t accessesBeforeCut(const Card& card, Where where) {
    const uint64_t erase = accessesOf(card, {Stop::Pass::Erase, kCutBlock});
    const uint64_t program = accessesOf(card, {Stop::Pass::Program, kDefaultStart});
    const uint64_t verify = accessesOf(card, {Stop::Pass::Verify, kDefaultStart});
    // 0xE8, the wait for the buffer (busy once, then ready), the count, the 512 words.
    const uint64_t loaded = kWrite + (1 + kBufferBusy) * kRead + kWrite + 512 * kWrite;
    switch (where) {
    case Where::Query: // the build date, the controller reset, 0x98 taken and one query read
        return 2 + 6 + kWrite + kRead;
    case Where::Unlock: // 0x50 0xFF 0x60 taken, 0xD0 not
        return erase + 3 * kWrite;
    case Where::EraseSetup: // ... 0xD0 0x20 taken, the confirm not
        return erase + 5 * kWrite;
    case Where::EraseBusy: // the confirm taken and one status read made
        return erase + 6 * kWrite + kRead;
    case Where::BufferWait: // 0xE8 taken, no status read yet
        return program + kWrite;
    case Where::BufferLoad: // the count and 100 words taken
        return program + kWrite + (1 + kBufferBusy) * kRead + kWrite + 100 * kWrite;
    case Where::Confirm: // every word taken, the confirm's strobe not dropped
        return program + loaded + kStrobeDrop - 1;
    case Where::ProgramBusy: // the confirm taken, nothing after it
        return program + loaded + kStrobeDrop;
    case Where::StatusMode: // the program ended with its ready status, 0x50 not yet written
        return program + loaded + kWrite + (1 + kProgramBusy) * kRead;
    case Where::Verify: // 0xFF and 100 words read
        return verify + kWrite + 100 * kRead;
    }
    return 0;
}

// What the chip's state file holds after the cut; the busy count only while busy, the write
// buffer's counts only while it is being loaded or programmed.
struct ChipExpectation {
    FlashChip::State state;
    bool statusMode;
    FlashChip::Operation operation = FlashChip::Operation::None;
    uint32_t busyLeft = 0;
    uint32_t bufferCount = 0;
    uint32_t bufferExpected = 0;
};

ChipExpectation chipAfterCut(const Cut& c) {
    using S = FlashChip::State;
    using O = FlashChip::Operation;
    if (c.cardOff) {
        return {S::Idle, false}; // reset: read-array mode, nothing running
    }
    switch (c.where) {
    case Where::Query: // the CFI query mode answers in read mode
        return {S::Idle, false};
    case Where::Unlock:
        return {S::LockSetup, true};
    case Where::EraseSetup:
        return {S::EraseSetup, true};
    case Where::EraseBusy:
        return {S::Busy, true, O::Erase, kEraseBusy - 1};
    case Where::BufferWait:
        return {S::Busy, true, O::Buffer, kBufferBusy};
    case Where::BufferLoad:
        return {S::BufferData, true, O::None, 0, 100, 512};
    case Where::Confirm:
        return {S::BufferData, true, O::None, 0, 512, 512};
    case Where::ProgramBusy:
        return {S::Busy, true, O::Program, kProgramBusy, 512, 512};
    case Where::StatusMode:
        return {S::Idle, true};
    case Where::Verify:
        return {S::Idle, false};
    }
    return {S::Idle, false};
}

// The flash after the cut: what the finished steps did, and what the card's power cut made of
// the step it abandoned. `whole` is the flash after a whole run.
std::string flashAfterCut(const Cut& c, const std::string& before, const std::string& whole) {
    std::string flash = before;
    const auto erase = [&](uint64_t from, uint64_t to) {
        std::fill(flash.begin() + long(from), flash.begin() + long(to), char(0xFF));
    };
    const auto program = [&](uint64_t bytes) {
        std::copy_n(whole.begin() + kDefaultStart, bytes, flash.begin() + kDefaultStart);
    };
    switch (c.where) {
    case Where::Query:
        break;
    case Where::Unlock:
    case Where::EraseSetup:
        erase(kDefaultStart, kCutBlock);
        break;
    case Where::EraseBusy:
        erase(kDefaultStart, kCutBlock);
        if (c.cardOff) { // the first half of the block erased, the second pre-programmed to 0
            erase(kCutBlock, kCutBlock + kCutBlockBytes / 2);
            std::fill_n(flash.begin() + kCutBlock + kCutBlockBytes / 2, kCutBlockBytes / 2, '\0');
        }
        break;
    case Where::BufferWait:
    case Where::BufferLoad:
    case Where::Confirm:
        erase(kDefaultStart, kDefaultStart + kHalfBytes);
        break;
    case Where::ProgramBusy: // abandoned: the first half of its words written
        erase(kDefaultStart, kDefaultStart + kHalfBytes);
        program(c.cardOff ? kChunkBytes / 2 : 0);
        break;
    case Where::StatusMode:
        erase(kDefaultStart, kDefaultStart + kHalfBytes);
        program(kChunkBytes);
        break;
    case Where::Verify:
        flash = whole;
        break;
    }
    return flash;
}

// What the cut run printed: the whole run's lines up to its last progress value.
std::string outputUntilCut(const Cut& c, const std::string& whole) {
    std::string last;
    switch (c.where) {
    case Where::Query: // nothing flushed yet: the first flush follows the first progress value
        return "";
    case Where::Unlock:
    case Where::EraseSetup:
    case Where::EraseBusy:
        last = "Erasing Flash 0x800000 - 0xffffff...\n0x800000\r0x820000\r";
        break;
    case Where::Verify:
        last = "Verifying Flash 0x800000 - 0x8007ff...\n0x800000\r";
        break;
    default:
        last = "Programming Flash 0x800000 - 0x8007ff...\n0x800000\r";
        break;
    }
    const size_t at = whole.find(last);
    return at == std::string::npos ? "(no " + last + ")" : whole.substr(0, at + last.size());
}

std::string powerCutToml(uint64_t at, bool cardOff) {
    return "[card.fail]\npower_cut = { at = " + std::to_string(at) + ", card = \"" +
           (cardOff ? "off" : "on") + "\" }\n";
}

class PowerCuts : public FlashRunTest, public ::testing::WithParamInterface<Cut> {
  protected:
    // The card's whole flash file as it is now.
    std::string flashFile() const { return testsupport::readFile(simFile("card0.flash")); }
};

TEST_P(PowerCuts, CutThenOneRunRecovers) {
    const Cut& c = GetParam();
    const Card card = cutCard();
    Card cut = card;
    const uint64_t at = accessesBeforeCut(card, c.where) + 1;
    cut.extraToml = powerCutToml(at, c.cardOff);
    ASSERT_NO_FATAL_FAILURE(setCards({cut}));
    const std::string image = patternBytes(kImageBytes, 31);
    writeImage("image.bin", image);
    const Expected whole = expectRun(card, kDefaultStart, image, before(0));

    testsupport::RunResult r = testsupport::runProcess(
        program(c.trapped ? "direct/kalvex" : "kalvex"), {"image.bin"}, kalvexOptions());
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, TORVEN_SIM_POWER_CUT_EXIT_CODE) << "cut at access " << at;
    EXPECT_EQ(testsupport::normalizeOutput(r.out), outputUntilCut(c, whole.out));
    EXPECT_EQ(r.err, "");
    EXPECT_NE(torvensim({"stats", "--card", "0"}).exitCode, 0) << "a cut use writes no stats";

    const std::string cutFlash = flashFile();
    EXPECT_TRUE(sameFlash(cutFlash, flashAfterCut(c, before(0), whole.flash)));
    const std::string stateBytes = testsupport::readFile(simFile("card0.chip"));
    ASSERT_EQ(stateBytes.size(), sizeof(ChipState));
    ChipState chip;
    std::copy(stateBytes.begin(), stateBytes.end(), reinterpret_cast<char*>(&chip));
    const ChipExpectation want = chipAfterCut(c);
    EXPECT_EQ(chip.state, uint8_t(want.state));
    EXPECT_EQ(chip.statusMode, want.statusMode ? 1 : 0);
    EXPECT_EQ(chip.errors, 0);
    EXPECT_EQ(chip.operation, uint8_t(want.operation));
    if (want.state == FlashChip::State::Busy) {
        EXPECT_EQ(chip.busyLeft, want.busyLeft);
    }
    if (want.bufferExpected != 0) {
        EXPECT_EQ(chip.bufferCount, want.bufferCount);
        EXPECT_EQ(chip.bufferExpected, want.bufferExpected);
    }
    // The half's blocks: unlocked by the erases made so far, locked again by a reset.
    const bool unlocked = !c.cardOff && c.where != Where::Unlock && c.where != Where::Query;
    EXPECT_EQ(chip.locks[(kCutBlock >> 17)], unlocked ? 0 : 1);

    // The next run, without the cut, on the flash and chip the cut left.
    rewriteCards({card});
    const testsupport::RunResult next = runAccessorKalvex({"image.bin"});
    ASSERT_FALSE(next.timedOut);
    const Expected e = expectRun(card, kDefaultStart, image, cutFlash);
    EXPECT_EQ(next.out, e.out);
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.exitCode, testsupport::expectedExitCode(0));
    EXPECT_TRUE(sameFlash(flashFile(), whole.flash));
    expectChipCounts(0);
    const std::optional<AccessCounts> counted = countedAccesses(stats(0));
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, *expectedAccesses(card, kDefaultStart, kImageBytes, {}));
}

std::vector<Cut> cuts() {
    const std::pair<const char*, Where> states[] = {
        {"Query", Where::Query},           {"Unlock", Where::Unlock},
        {"EraseSetup", Where::EraseSetup}, {"EraseBusy", Where::EraseBusy},
        {"BufferWait", Where::BufferWait}, {"BufferLoad", Where::BufferLoad},
        {"Confirm", Where::Confirm},       {"ProgramBusy", Where::ProgramBusy},
        {"StatusMode", Where::StatusMode}, {"Verify", Where::Verify},
    };
    std::vector<Cut> all;
    for (const bool cardOff : {false, true}) {
        for (const auto& [name, where] : states) {
            all.push_back({std::string(name) + (cardOff ? "CardOff" : "CardOn"), where, cardOff});
        }
    }
#if defined(KALVEX_E2E_TRAPPED_WINDOW)
    // The two sides of the confirm's strobe, through the trapped window's own path.
    for (const bool cardOff : {false, true}) {
        const std::string card = cardOff ? "CardOff" : "CardOn";
        all.push_back({"TrappedConfirm" + card, Where::Confirm, cardOff, true});
        all.push_back({"TrappedProgramBusy" + card, Where::ProgramBusy, cardOff, true});
    }
#endif
    return all;
}

INSTANTIATE_TEST_SUITE_P(Table, PowerCuts, ::testing::ValuesIn(cuts()),
                         [](const ::testing::TestParamInfo<Cut>& info) { return info.param.name; });

} // namespace
