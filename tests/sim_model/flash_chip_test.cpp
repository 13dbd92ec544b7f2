// The simulated flash chip on its own: block layouts, and scripts of bus writes and reads with
// the status, the stored words, the lock state and the counters expected along the way.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "flash_chip.h"

namespace torvensim {
namespace {

// Checks a simulated flash chip by driving it with bus writes and reads and comparing what it
// answers with tables of expected values. Most cases are scripts: small helper functions build
// steps, operator+ joins them, and the fixture's run carries them out in order. Storage, saved
// state and counters live outside the chip object, so a script can replace the chip in the middle
// of an erase and see what the new one takes over. Order matters throughout, because a write means
// a command, a count, a data word or a confirm depending on the writes before it. Separate tests
// cover the block layouts, the accepted sizes, the CFI query table, damaged saved states and a
// status polling loop.
constexpr uint64_t k8MiB = 0x800000;

// ---------------------------------------------------------------------------------------------
// Block layouts

struct LayoutCase {
    const char* name;
    uint64_t size;
    ParameterBlocks parameterBlocks;
    // Any byte of the block, not just its start. It may lie past the chip size, in which case the
    // lookup is expected to wrap: 0x809000 on an 8 MiB chip is 0x9000, in the block
    // 0x8000..0xFFFF.
    uint64_t address;
    uint64_t start;
    uint64_t length;
};

// Without parameter blocks the chip is uniform 128 KiB blocks. Bottom splits the first of them
// into four blocks of 0x8000 bytes, Top the last. The addresses sit on both sides of a boundary
// where an off-by-one would show: with Top, k8MiB - 0x20001 is 0x7DFFFF, the last byte of the main
// block at 0x7C0000, and the next byte starts the first small block.
const LayoutCase kLayouts[] = {
    {"NoneFirst", k8MiB, ParameterBlocks::None, 0x0, 0x0, 0x20000},
    {"NoneSecondBlockEnd", k8MiB, ParameterBlocks::None, 0x3FFFF, 0x20000, 0x20000},
    {"NoneLast", k8MiB, ParameterBlocks::None, k8MiB - 1, k8MiB - 0x20000, 0x20000},
    {"BottomFirstSmall", k8MiB, ParameterBlocks::Bottom, 0x7FFF, 0x0, 0x8000},
    {"BottomSecondSmall", k8MiB, ParameterBlocks::Bottom, 0x8000, 0x8000, 0x8000},
    {"BottomFourthSmall", k8MiB, ParameterBlocks::Bottom, 0x1FFFF, 0x18000, 0x8000},
    {"BottomFirstMain", k8MiB, ParameterBlocks::Bottom, 0x20000, 0x20000, 0x20000},
    {"BottomLast", k8MiB, ParameterBlocks::Bottom, k8MiB - 2, k8MiB - 0x20000, 0x20000},
    {"TopFirst", k8MiB, ParameterBlocks::Top, 0x0, 0x0, 0x20000},
    {"TopLastMain", k8MiB, ParameterBlocks::Top, k8MiB - 0x20001, k8MiB - 0x40000, 0x20000},
    {"TopFirstSmall", k8MiB, ParameterBlocks::Top, k8MiB - 0x20000, k8MiB - 0x20000, 0x8000},
    {"TopLastSmall", k8MiB, ParameterBlocks::Top, k8MiB - 1, k8MiB - 0x8000, 0x8000},
    {"TopLastSmall64MiB", 0x4000000, ParameterBlocks::Top, 0x3FFC000, 0x3FF8000, 0x8000},
    {"WrapsAtSize", k8MiB, ParameterBlocks::Bottom, k8MiB + 0x9000, 0x8000, 0x8000},
    {"WrapsAtSizeTop", 0x1000000, ParameterBlocks::Top, 0x1FFFFFF, 0xFF8000, 0x8000},
};

TEST(BlockAt, Layouts) {
    for (const LayoutCase& c : kLayouts) {
        // The expectations below do not stop the loop, so the name tells which row of the table
        // failed.
        SCOPED_TRACE(c.name);
        const BlockInfo b = blockAt(c.size, c.parameterBlocks, c.address);
        EXPECT_EQ(b.start, c.start);
        EXPECT_EQ(b.length, c.length);
    }
}

TEST(FlashChipConfig, RejectsSizesOutsideTheRange) {
    // 0x400000 is below the 8 MiB and 0x8000000 above the 64 MiB that other tests accept. 0xC00000
    // (12 MiB) lies between two accepted sizes, 8 and 16 MiB, so a plain check of the lower and
    // upper bound would let it through.
    for (uint64_t size :
         {uint64_t{0}, uint64_t{0x400000}, uint64_t{0xC00000}, uint64_t{0x8000000}}) {
        SCOPED_TRACE(size);
        // Sixteen bytes do because the constructor is expected to throw on the size. A chip that
        // was accepted would need config.size bytes here.
        std::vector<uint8_t> storage(16);
        Counters counters;
        ChipConfig config;
        config.size = size;
        ChipState state{};
        EXPECT_THROW(FlashChip(config, storage.data(), &state, counters), std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------------------------
// Scripts

struct Step {
    enum class Op {
        Write,
        Read,
        Poll,
        Stored,
        Locked,
        Count,
        Reset,
        Reopen,
        Time,
        EndUse,
        NextUse
    };
    Op op;
    uint32_t address = 0;
    // The meaning depends on op: the data of a write, the expected word of a read or of the
    // storage, 0 or 1 for the lock state, the expected count, or for Time the number of register
    // reads.
    uint32_t value = 0;
    // How often a Poll reads. The default of 1 lets a Read go through the same loop once. For Time
    // this field holds the number of register writes instead.
    uint32_t times = 1;
    // Set for Count steps and null in the others, where run does not look at it.
    uint64_t Counters::*counter = nullptr;
};

Step W(uint32_t address, uint16_t data) {
    return {Step::Op::Write, address, data};
}
// One read, expecting `value` (a status in status mode, the stored word in read-array mode).
Step R(uint32_t address, uint16_t value) {
    return {Step::Op::Read, address, value};
}
// `times` reads, each expecting `value`.
Step P(uint32_t address, uint32_t times, uint16_t value) {
    return {Step::Op::Poll, address, value, times};
}
// The word in the storage, as the back end sees it.
Step S(uint32_t address, uint16_t value) {
    return {Step::Op::Stored, address, value};
}
Step L(uint32_t address, bool locked) {
    // The flag becomes 0 or 1 in value, and run turns it back with a comparison against 0.
    return {Step::Op::Locked, address, locked};
}
Step C(uint64_t Counters::*counter, uint32_t value) {
    // The counter is assigned afterwards because it comes after times in the struct; a braced list
    // would have to spell out times as well.
    Step s{Step::Op::Count, 0, value};
    s.counter = counter;
    return s;
}
// The chip's reset line.
Step X() {
    return {Step::Op::Reset};
}
// A new chip over the same storage and state, as the next process makes it.
Step N() {
    // The counters are not touched, so counts expected after this step still include what the
    // earlier chip did.
    return {Step::Op::Reopen};
}
// `reads` register reads and `writes` register writes pass on the bus: the card's clock runs.
Step T(uint32_t reads, uint32_t writes = 0) {
    // Reads travel in value and writes in times, as Step has no fields of its own for them.
    // Passing writes explicitly matters: T(1) must give 0 writes, not the default of 1 that times
    // has.
    return {Step::Op::Time, 0, reads, writes};
}
// The use ends (the card is closed).
Step E() {
    return {Step::Op::EndUse};
}
// The next use: counters from 0 (a clock from 0) and a new chip over the same state.
Step U() {
    // Unlike N, this zeroes the counters, so a count expected later covers the new use alone.
    // Without an E before it, the step acts like a process that was killed.
    return {Step::Op::NextUse};
}

using Script = std::vector<Step>;

// The left side is taken by value and grown, so the scripts passed in stay as they are and can be
// reused. A bare braced list cannot be an operand of +, which is why the tables write Script{...}
// around the steps they add.
Script operator+(Script a, const Script& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// On an 8 MiB chip this is a main block in all three layouts, since the split areas are
// 0x0..0x1FFFF and 0x7E0000..0x7FFFFF.
constexpr uint32_t B = 0x40000; // a 128 KiB block: 0x40000..0x5FFFF
// The block directly after B. Scripts use it to show that a command leaves its neighbour alone,
// and as the wrong block for a confirm or a count.
constexpr uint32_t kNext = B + 0x20000;
// The number of status reads that answer 0x7E after an erase confirm; the fourth read then shows
// 0x80. run puts it into the configuration, so the scripts and the chip agree on it.
constexpr uint32_t kEraseBusy = 3;

// Unlock and erase the block at `a` the way the utility does, leaving read-array mode.
Script unlockErase(uint32_t a) {
    // Needs the busy counts, not the clock, and an eraseBusy of kEraseBusy, or the poll fails. It
    // leaves the block unlocked, statusReads up by 4 (three busy reads and a ready one) and erases
    // up by 1; totals expected later in a script include these. It is 10 steps long, so in a
    // failure trace the first step after it is step 10.
    return {W(a, 0x50),
            W(a, 0xFF),
            W(a, 0x60),
            W(a, 0xD0),
            W(a, 0x20),
            W(a, 0xD0),
            P(a, kEraseBusy, 0x7E),
            R(a, 0x80),
            W(a, 0x50),
            W(a, 0xFF)};
}

// After an invalid sequence: the status shows it, 0x50 clears it, 0xFF reads the array again,
// the first word of the block is still erased and nothing was programmed.
Script recovers(uint32_t a) {
    // 0xB0 is the ready bit 0x80 with bits 5 and 4 (0x20 + 0x10). The block must have been erased
    // before, or the read of 0xFFFF fails. The counts run from the start of the case, so this fits
    // scripts with exactly one sequence error and no program or ignored command before it.
    return {R(a, 0xB0),
            W(a, 0x50),
            R(a, 0x80),
            W(a, 0xFF),
            R(a, 0xFFFF),
            C(&Counters::wordsProgrammed, 0),
            C(&Counters::bufferedPrograms, 0),
            C(&Counters::chipSequenceErrors, 1),
            C(&Counters::commandsWhileBusy, 0)};
}

// A buffered program of words at `first`, `first` + 2, ... holding `word(i)`.
Script bufferedWords(uint32_t first, uint32_t count, uint16_t (*word)(uint32_t)) {
    // These are the data writes alone; the caller sends 0xE8 and the count before them and 0xD0
    // after them. Addresses are in bytes, hence the step of 2: 512 words from B + 0x400 end at B +
    // 0x7FE. The count the caller writes is one less than the number of words.
    Script s;
    for (uint32_t i = 0; i < count; ++i) {
        s.push_back(W(first + 2 * i, word(i)));
    }
    return s;
}

uint16_t indexWord(uint32_t i) {
    // Gives a different word for each index, so a misplaced word shows up, and for the indexes
    // used here none equals the erased value 0xFFFF. Index 511 gives 0x81FF.
    return static_cast<uint16_t>(0x8000 | i);
}

struct ChipCase {
    std::string name;
    Script steps;
    // Runs after the defaults in run are set, so it can override any of them. Null keeps the
    // defaults.
    std::function<void(ChipConfig&)> configure = nullptr;
    // With 0x00 an erase shows up as 0xFFFF. 0xFF gives an array that is already erased, for
    // programming without an erase first. 0x5A differs from both, so untouched words can be told
    // from erased and from cleared ones.
    uint8_t fill = 0x00; // every storage byte before the script
};

// GoogleTest makes a new fixture object for each case, so no state or count passes from one script
// to the next.
class ChipScript : public testing::TestWithParam<ChipCase> {
  protected:
    uint16_t stored(uint32_t a) const {
        // The high byte comes first in the storage. This looks past the chip, so read mode, busy
        // status and stuck bits have no effect on it. There is no wrapping: the address must be
        // the even start of a word inside the storage.
        return static_cast<uint16_t>(storage_[a] << 8 | storage_[a + 1]);
    }

    void run(const ChipCase& c) {
        ChipConfig config;
        config.size = k8MiB;
        config.parameterBlocks = ParameterBlocks::Bottom;
        // These counts shape the polls in the scripts: a buffered program answers 0x7E twice
        // before 0x80, and with bufferBusy 0 the first read after 0xE8 is already 0x80.
        config.eraseBusy = kEraseBusy;
        config.programBusy = 2;
        config.bufferBusy = 0;
        if (c.configure) {
            c.configure(config);
        }
        // Must come before the chip is built, because the chip gets a pointer to these bytes. The
        // vector is not resized afterwards, so the pointer holds for the chips that later steps
        // make.
        storage_.assign(config.size, c.fill);
        chip_ = std::make_unique<FlashChip>(config, storage_.data(), &state_, counters_);
        ASSERT_FALSE(chip_->resumed()) << "a zeroed state is no chip's";

        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            // The index starts at 0 and counts the joined script, including steps that come from
            // helpers such as unlockErase.
            SCOPED_TRACE("step " + std::to_string(i));
            switch (s.op) {
            case Step::Op::Write:
                chip_->write(s.address, static_cast<uint16_t>(s.value));
                break;
            case Step::Op::Read:
            case Step::Op::Poll:
                for (uint32_t n = 0; n < s.times; ++n) {
                    const uint16_t got = chip_->read(s.address);
                    // A wrong read ends the script: the steps after it assume this status or word,
                    // and a poll of 5000 reads would otherwise report thousands of failures.
                    // Checks of storage, locks and counters do not stop it.
                    ASSERT_EQ(got, s.value) << "read " << n;
                }
                break;
            case Step::Op::Stored:
                EXPECT_EQ(stored(s.address), s.value);
                break;
            case Step::Op::Locked:
                EXPECT_EQ(chip_->isLocked(s.address), s.value != 0);
                break;
            case Step::Op::Count:
                EXPECT_EQ(counters_.*s.counter, s.value);
                break;
            case Step::Op::Reset:
                chip_->reset();
                break;
            case Step::Op::Reopen:
                // The new chip is built before the assignment destroys the old one, so it finds
                // state_ as the last step left it, without any help from the old chip's
                // destructor.
                chip_ = std::make_unique<FlashChip>(config, storage_.data(), &state_, counters_);
                ASSERT_TRUE(chip_->resumed());
                break;
            case Step::Op::Time:
                // Only the counters move and the chip is not called. The elapsed time takes effect
                // at the chip's next access or at the end of the use, which is why scripts put a
                // read between T and a check of the storage.
                counters_.registerReads += s.value;
                counters_.registerWrites += s.times;
                break;
            case Step::Op::EndUse:
                // The chip object stays in place after this; a following U replaces it.
                chip_->endUse();
                break;
            case Step::Op::NextUse:
                // The counters are cleared before the new chip is built, so its clock starts from
                // 0. They are assigned in place because the chips work on this same object.
                counters_ = Counters{};
                chip_ = std::make_unique<FlashChip>(config, storage_.data(), &state_, counters_);
                ASSERT_TRUE(chip_->resumed());
                break;
            }
        }
    }

    std::vector<uint8_t> storage_;
    // Zeroed for the first chip, which must not take it for a saved state. It then outlives each
    // chip and carries mode, locks and unfinished work to the next one.
    ChipState state_{};
    Counters counters_;
    // Declared last so that it is destroyed first, while the storage, state and counters it was
    // built on still exist.
    std::unique_ptr<FlashChip> chip_;
};

TEST_P(ChipScript, Runs) {
    run(GetParam());
}

std::string caseName(const testing::TestParamInfo<ChipCase>& info) {
    // GoogleTest builds the test's name from this, so a case name must be unique within its table
    // and made of letters, digits and underscores.
    return info.param.name;
}

// The command set's own rules.
const ChipCase kRules[] = {
    {"PowerUpLocksEveryBlock", {L(0x0, true), L(0x18000, true), L(B, true), L(k8MiB - 2, true)}},
    {"EraseOfLockedBlockFails",
     {W(B, 0x20), W(B, 0xD0), R(B, 0xA2), S(B, 0x0000), S(B + 0x1FFFE, 0x0000),
      C(&Counters::erases, 1), W(B, 0x50), R(B, 0x80), W(B, 0xFF), R(B, 0x0000)}},
    {"BufferedProgramOfLockedBlockFails",
     {W(B, 0xE8), R(B, 0x80), W(B, 0), W(B, 0x1234), W(B, 0xD0), R(B, 0x92), S(B, 0xFFFF),
      C(&Counters::wordsProgrammed, 0)},
     nullptr,
     0xFF},
    {"WordProgramOfLockedBlockFails",
     {W(B, 0x40), W(B, 0x1234), R(B, 0x92), S(B, 0xFFFF), C(&Counters::wordsProgrammed, 0)},
     nullptr,
     0xFF},
    {"UnlockThenEraseWithBusyCount",
     {W(B, 0x60), W(B, 0xD0), L(B, false), R(B, 0x80), W(B, 0x20), W(B, 0xD0),
      P(B, kEraseBusy, 0x7E), S(B, 0x0000), R(B, 0x80), R(B, 0x80), C(&Counters::statusReads, 6),
      C(&Counters::erases, 1), W(B, 0xFF), R(B, 0xFFFF), S(B + 0x1FFFE, 0xFFFF), S(B - 2, 0x0000),
      S(kNext, 0x0000), L(kNext, true)}},
    {"EraseOfSmallBlock", unlockErase(0x8000) + Script{S(0x8000, 0xFFFF), S(0xFFFE, 0xFFFF),
                                                       S(0x7FFE, 0x0000), S(0x10000, 0x0000)}},
    {"EraseWithoutBusyTime",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), R(B, 0x80), C(&Counters::statusReads, 1),
      S(B, 0xFFFF)},
     [](ChipConfig& c) { c.eraseBusy = 0; }},
    {"ReadArrayDuringBusyDoesNotStopTheErase",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), P(B, kEraseBusy - 1, 0x7E), W(B, 0xFF),
      R(B, 0x7E), R(B, 0x80), S(B, 0xFFFF), C(&Counters::commandsWhileBusy, 1), W(B, 0xFF),
      R(B, 0xFFFF)}},
    {"CommandsDuringBusyAreIgnoredAndCounted",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), W(B, 0x20), W(B, 0x70), W(B, 0x50),
      W(B, 0xD0), W(B, 0x1234), P(B, kEraseBusy, 0x7E), R(B, 0x80), S(B, 0xFFFF),
      C(&Counters::commandsWhileBusy, 4), C(&Counters::chipSequenceErrors, 0)}},
    {"ClearStatusKeepsReadMode",
     {W(B, 0x20), W(B, 0xD0), R(B, 0xA2), W(B, 0x50), R(B, 0x80), W(B, 0xFF), W(B, 0x50),
      R(B, 0x0000), W(B, 0x70), R(B, 0x80)}},
    {"WordProgramOnlyClearsBits",
     unlockErase(B) + Script{W(B, 0x40), W(B + 4, 0xF0F0), R(B, 0x80), W(B, 0x10), W(B + 4, 0x3C3C),
                             W(B, 0x40), W(B + 4, 0xFFFF), W(B, 0xFF), R(B + 4, 0x3030),
                             R(B + 5, 0x3030), R(B + 2, 0xFFFF), C(&Counters::wordsProgrammed, 3),
                             C(&Counters::overprogrammedBits, 4 + 12)}},
    {"AddressesWrapAtChipSize",
     unlockErase(B + k8MiB) + Script{W(B + 0x1000000, 0x40), W(B + 0x3000001, 0x1234), W(B, 0xFF),
                                     S(B, 0x1234), R(B + 0x800001, 0x1234)}},
    {"BufferedProgramHappyPath",
     unlockErase(B) + Script{W(B, 0xE8),
                             P(B, 2, 0x7E),
                             R(B, 0x80),
                             W(B, 3),
                             W(B + 0x200, 0x1234),
                             W(B + 0x202, 0x5678),
                             W(B + 0x204, 0x9ABC),
                             W(B + 0x206, 0x0F0F),
                             W(B, 0xD0),
                             S(B + 0x200, 0xFFFF),
                             P(B, 3, 0x7E),
                             R(B, 0x80),
                             C(&Counters::bufferedPrograms, 1),
                             C(&Counters::wordsProgrammed, 4),
                             C(&Counters::statusReads, 4 + 3 + 4),
                             W(B, 0x50),
                             W(B, 0xFF),
                             R(B + 0x200, 0x1234),
                             R(B + 0x202, 0x5678),
                             R(B + 0x204, 0x9ABC),
                             R(B + 0x206, 0x0F0F),
                             R(B + 0x208, 0xFFFF),
                             R(B + 0x1FE, 0xFFFF)},
     [](ChipConfig& c) {
         // The two busy values differ so that the waits can be told apart in the count of status
         // reads: 4 from unlockErase, 2 busy and 1 ready for the buffer, 3 busy and 1 ready for
         // the program, 11 in all.
         c.bufferBusy = 2;
         c.programBusy = 3;
     }},
    {"BufferedProgramOfAWholeRegion",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 511)} +
         bufferedWords(B + 0x400, 512, indexWord) +
         Script{W(B, 0xD0), P(B, 2, 0x7E), R(B, 0x80), W(B, 0x50), W(B, 0xFF), S(B + 0x400, 0x8000),
                S(B + 0x7FE, 0x81FF), S(B + 0x800, 0xFFFF), C(&Counters::wordsProgrammed, 512)}},
    {"BufferedProgramOfOneWordInASmallBlock",
     unlockErase(0x18000) + Script{W(0x18000, 0xE8), R(0x18000, 0x80), W(0x18000, 0),
                                   W(0x1FFFE, 0xA5A5), W(0x18000, 0xD0), P(0x18000, 2, 0x7E),
                                   R(0x18000, 0x80), W(0x18000, 0xFF), R(0x1FFFE, 0xA5A5)}},
    {"LockDownCannotBeUnlocked",
     {W(B, 0x60), W(B, 0xD0), L(B, false), W(B, 0x60), W(B, 0x2F), L(B, true), W(B, 0x60),
      W(B, 0xD0), L(B, true), W(B, 0x20), W(B, 0xD0), R(B, 0xA2), S(B, 0x0000)}},
    {"LockDownOfLockedBlock", {W(B, 0x60), W(B, 0x2F), W(B, 0x60), W(B, 0xD0), L(B, true)}},
    {"LockAndUnlockAgain",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x60), W(B, 0x01), L(B, true), R(B, 0x80), W(B, 0x60),
      W(B, 0xD0), L(B, false), L(kNext, true)}},
    {"SmallBlocksLockApartBottom",
     {W(0x8000, 0x60), W(0x9000, 0xD0), L(0x8000, false), L(0xFFFE, false), L(0x7FFE, true),
      L(0x10000, true), L(0x20000, true)}},
    {"SmallBlocksLockApartTop",
     {W(k8MiB - 0x8000, 0x60), W(k8MiB - 2, 0xD0), L(k8MiB - 0x8000, false),
      L(k8MiB - 0x8002, true), L(k8MiB - 0x20002, true), L(0x0, true)},
     [](ChipConfig& c) { c.parameterBlocks = ParameterBlocks::Top; }},
    {"MainBlocksWithoutParameterBlocks",
     {W(0x0, 0x60), W(0x1FFFE, 0xD0), L(0x0, false), L(0x20000, true), W(0x0, 0x20),
      W(0x1FFFE, 0xD0), P(0x0, kEraseBusy, 0x7E), R(0x0, 0x80), S(0x1FFFE, 0xFFFF),
      S(0x20000, 0x0000)},
     [](ChipConfig& c) { c.parameterBlocks = ParameterBlocks::None; }},
};
// A locked block gives 0xA2 for an erase and 0x92 for a program: ready, bit 5 or 4, and bit 1.
// Overprogrammed bits are ones written over stored zeros: 0x3C3C over 0xF0F0 has 4 and leaves
// 0x3030, then 0xFFFF over 0x3030 has 12. Of the five writes sent during a busy erase four are
// counted, because 0x70 is ignored without being counted.
INSTANTIATE_TEST_SUITE_P(Rules, ChipScript, testing::ValuesIn(kRules), caseName);

// Invalid command sequences: each sets bits 4 and 5, changes nothing, and leaves the chip
// usable.
const ChipCase kSequenceErrors[] = {
    {"EraseSetupNotConfirmed", unlockErase(B) + Script{W(B, 0x20), W(B, 0xFF)} + recovers(B)},
    {"EraseConfirmInAnotherBlock", unlockErase(B) + Script{W(B, 0x20), W(kNext, 0xD0)} +
                                       recovers(B) +
                                       Script{S(kNext, 0x0000), C(&Counters::erases, 1)}},
    {"LockSetupFollowedByOther", unlockErase(B) + Script{W(B, 0x60), W(B, 0x55), L(B, false)} +
                                     recovers(B) + Script{C(&Counters::lockCommands, 1)}},
    {"LockConfirmInAnotherBlock",
     Script{W(B, 0x60), W(kNext, 0xD0), L(B, true), L(kNext, true), R(B, 0xB0)}},
    {"UnknownCommand", unlockErase(B) + Script{W(B, 0x42)} + recovers(B)},
    {"UnmodelledProtectionProgram", unlockErase(B) + Script{W(B, 0xC0)} + recovers(B)},
    {"CountOf512", unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 512)} + recovers(B)},
    {"CountInAnotherBlock",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(kNext, 0)} + recovers(B)},
    {"WordOutsideTheBlock",
     unlockErase(B) + unlockErase(kNext) +
         Script{W(B, 0xE8), R(B, 0x80), W(B, 0), W(kNext, 0x1234), W(B, 0xD0)} + recovers(B) +
         Script{S(kNext, 0xFFFF)}},
    {"WordsAcrossTwoRegions", unlockErase(B) +
                                  Script{W(B, 0xE8), R(B, 0x80), W(B, 1), W(B + 0x3FE, 0x1234),
                                         W(B + 0x400, 0x5678), W(B, 0xD0)} +
                                  recovers(B) + Script{S(B + 0x3FE, 0xFFFF), S(B + 0x400, 0xFFFF)}},
    {"BufferedConfirmMissing",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 0), W(B, 0x1234), W(B, 0xFF)} +
         recovers(B)},
    {"BufferedConfirmInAnotherBlock",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 0), W(B, 0x1234), W(kNext, 0xD0)} +
         recovers(B)},
    {"ConfirmWithoutSetup", unlockErase(B) + Script{W(B, 0xD0)} + recovers(B)},
};
// The count written after 0xE8 is words minus one, so 511 is the largest and 512 is refused. A
// buffer must stay within one 0x400-byte region: B + 0x3FE and B + 0x400 are neighbours but lie in
// two. The expected erase count of 1 is the one from unlockErase; the refused erase adds nothing.
// LockConfirmInAnotherBlock reads its status directly instead of using recovers, since B was not
// erased there.
INSTANTIATE_TEST_SUITE_P(SequenceErrors, ChipScript, testing::ValuesIn(kSequenceErrors), caseName);

// Injected faults.
const ChipCase kFaults[] = {
    {"EraseError",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), P(B, kEraseBusy, 0x7E), R(B, 0xA0),
      W(B, 0x50), R(B, 0x80), W(B, 0xFF), R(B, 0x0000), S(B + 0x1FFFE, 0x0000)},
     [](ChipConfig& c) { c.faults.eraseError = {B + 0x1234}; }},
    {"EraseNeverReadyStaysBusyUntilReset",
     Script{W(B, 0x60),
            W(B, 0xD0),
            W(B, 0x20),
            W(B, 0xD0),
            P(B, 5000, 0x7E),
            W(B, 0x50),
            P(B, 3, 0x7E),
            W(B, 0xFF),
            R(B, 0x7E),
            W(B, 0x70),
            R(B, 0x7E),
            C(&Counters::commandsWhileBusy, 2),
            S(B, 0x5A5A),
            X(),
            R(B, 0xFFFF),
            S(B + 0xFFFE, 0xFFFF),
            S(B + 0x10000, 0x0000),
            S(B + 0x1FFFE, 0x0000),
            S(B - 2, 0x5A5A),
            L(B, true),
            W(B, 0x70),
            R(B, 0x80),
            W(B, 0xFF)} +
         unlockErase(kNext) + Script{S(kNext, 0xFFFF)},
     [](ChipConfig& c) { c.faults.eraseNeverReady = {B}; }, 0x5A},
    {"ProgramErrorWritesNoneOfTheWords",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 15)} + bufferedWords(B, 16, indexWord) +
         Script{W(B, 0xD0), P(B, 2, 0x7E), R(B, 0x90), W(B, 0x50), W(B, 0xFF), R(B, 0xFFFF),
                R(B + 0x10, 0xFFFF), R(B + 0x1E, 0xFFFF), C(&Counters::wordsProgrammed, 0),
                C(&Counters::bufferedPrograms, 1),
                // A program in the same block without that word succeeds.
                W(B, 0xE8), R(B, 0x80), W(B, 0), W(B + 0x20, 0x1234), W(B, 0xD0), P(B, 2, 0x7E),
                R(B, 0x80), W(B, 0xFF), R(B + 0x20, 0x1234)},
     [](ChipConfig& c) { c.faults.programError = {B + 0x11}; }},
    {"BufferNeverReadyStaysBusyUntilReset",
     unlockErase(B) +
         Script{W(B, 0xE8), P(B, 5000, 0x7E), W(B, 0x50), P(B, 3, 0x7E), W(B, 0xFF), R(B, 0x7E),
                W(B, 0x70), R(B, 0x7E), C(&Counters::commandsWhileBusy, 2), X(), R(B, 0xFFFF),
                L(B, true), W(B, 0x70), R(B, 0x80), W(B, 0xFF)} +
         unlockErase(kNext) +
         Script{W(kNext, 0xE8), R(kNext, 0x80), W(kNext, 0), W(kNext, 0x1234), W(kNext, 0xD0),
                P(kNext, 2, 0x7E), R(kNext, 0x80), W(kNext, 0xFF), R(kNext, 0x1234)},
     [](ChipConfig& c) { c.faults.bufferNeverReady = {B + 0x100}; }},
    {"ProgramNeverReadyStaysBusyUntilReset",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 0), W(B, 0x1234), W(B, 0xD0),
                             P(B, 5000, 0x7E), W(B, 0x50), W(B, 0xFF), R(B, 0x7E),
                             C(&Counters::commandsWhileBusy, 2), C(&Counters::wordsProgrammed, 0),
                             X(), R(B, 0xFFFF), W(B, 0x70), R(B, 0x80)},
     [](ChipConfig& c) { c.faults.programNeverReady = {B + 0x1FFFE}; }},
    {"BlockRefusesUnlock",
     {W(B, 0x60), W(B, 0xD0), L(B, true), W(B, 0x20), W(B, 0xD0), R(B, 0xA2), W(B, 0x50),
      W(B, 0xFF), R(B, 0x0000), W(kNext, 0x60), W(kNext, 0xD0), L(kNext, false)},
     [](ChipConfig& c) { c.faults.locked = {B + 0x20}; }},
    {"StuckBitsInReadArrayMode",
     unlockErase(B) + Script{R(B + 0x10, 0xFEFF), R(B + 0x11, 0xFEFF), R(B + 0x12, 0xFFFF),
                             S(B + 0x10, 0xFFFF), W(B, 0x70), R(B + 0x10, 0x80), W(B, 0xFF),
                             W(B, 0x40), W(B + 0x10, 0x0000), W(B, 0xFF), R(B + 0x10, 0x0004),
                             R(B + 0x12, 0xFFFF)},
     [](ChipConfig& c) {
         // The entry is an address, a mask of the stuck bits and the value they read as. Bits 8
         // and 2 are stuck at 0 and 1: an erased 0xFFFF reads 0xFEFF, and after programming 0x0000
         // the word reads 0x0004. The storage keeps the true word, and a status read is not
         // affected.
         c.faults.stuckBits = {{B + 0x10, 0x0104, 0x0004}};
     }},
};
// A fault address may be any byte of its target: B + 0x1234 makes the erase of the whole block at
// B fail, and B + 0x11 hits the word at B + 0x10. That one word spoils all 16 words of the buffer,
// yet the program still counts in bufferedPrograms. A chip that never gets ready leaves busy only
// by reset, and the reset of the hanging erase leaves the first 64 KiB at 0xFFFF and the second at
// 0x0000.
INSTANTIATE_TEST_SUITE_P(Faults, ChipScript, testing::ValuesIn(kFaults), caseName);

// The identifier and CFI query modes: what they answer, how they end, and the write commands
// that they refuse.
const ChipCase kQueryModes[] = {
    {"IdentifierGivesTheCodesAndEachBlocksLockState",
     {W(B, 0x60),
      W(B, 0xD0),
      W(kNext, 0x60),
      W(kNext, 0x2F),
      W(B + 0x100, 0x90),
      R(0x0, 0x0089),
      R(0x1, 0x0089),
      R(0x2, 0x881A),
      R(0x4, 0x0001),
      R(0x8004, 0x0001),
      R(B + 4, 0x0000),
      R(B + 5, 0x0000),
      R(kNext + 4, 0x0003),
      R(B, 0x0000),
      R(B + 2, 0x0000),
      R(B + 6, 0x0000),
      R(0x6, 0x0000),
      R(k8MiB + 2, 0x881A),
      C(&Counters::statusReads, 0),
      C(&Counters::lockCommands, 2),
      W(B, 0xFF),
      R(B, 0x5A5A),
      R(0x2, 0x5A5A)},
     [](ChipConfig& c) { c.deviceCode = 0x881A; },
     0x5A},
    {"QueryModesSwitchAndEndWithReadArrayOrStatus",
     {W(B, 0x90), R(0x0, 0x0089), W(B, 0x98), R(0x20, 'Q'), R(0x0, 0x0000), W(B, 0x90), W(B, 0x50),
      R(0x2, 0x891C), W(B, 0x70), R(0x2, 0x80), W(B, 0x98), R(0x24, 'Y'), W(B, 0xFF),
      R(0x20, 0x5A5A), C(&Counters::statusReads, 1), C(&Counters::chipSequenceErrors, 0)},
     nullptr,
     0x5A},
    {"EraseSetupInIdentifierModeIsRefused", unlockErase(B) + Script{W(B, 0x90), W(B, 0x20)} +
                                                recovers(B) + Script{C(&Counters::erases, 1)}},
    {"UnlockInIdentifierModeIsRefused",
     Script{W(B, 0x90), W(B, 0x60), L(B, true), R(B, 0xB0), C(&Counters::lockCommands, 0),
            C(&Counters::chipSequenceErrors, 1)}},
    {"ASequenceErrorEndsTheQueryMode",
     Script{W(B, 0x90), W(B, 0x20), R(B, 0xB0), W(B, 0x50), W(B, 0x60), W(B, 0xD0), L(B, false),
            R(B, 0x80), C(&Counters::chipSequenceErrors, 1), C(&Counters::lockCommands, 1)}},
    {"WriteToBufferInQueryModeIsRefused",
     unlockErase(B) + Script{W(B, 0x98), W(B, 0xE8)} + recovers(B)},
    {"WordProgramInQueryModeIsRefused",
     unlockErase(B) + Script{W(B, 0x98), W(B, 0x40)} + recovers(B)},
    {"QueryCommandWhileBusyIsIgnoredAndCounted",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), W(B, 0x90), W(B, 0x98),
      P(B, kEraseBusy, 0x7E), R(B, 0x80), C(&Counters::commandsWhileBusy, 2), W(B, 0xFF),
      R(B, 0xFFFF)}},
    {"ResetEndsAQueryMode", {W(B, 0x98), R(0x20, 'Q'), X(), R(0x20, 0x5A5A)}, nullptr, 0x5A},
    {"NextChipFindsTheQueryMode",
     {W(B, 0x90), N(), R(0x2, 0x891C), W(B, 0x98), N(), R(0x22, 'R'), W(B, 0xFF), N(),
      R(0x22, 0x5A5A)},
     nullptr,
     0x5A},
};
// Addresses are in bytes, so word 0x10 of the query table, the Q, is read at 0x20. In identifier
// mode offset 4 of a block gives its lock state: 1 locked, 0 unlocked, 3 locked down. Reads in
// these modes do not count as status reads. 0x50 leaves the mode as it is, while 0xFF, 0x70, a
// refused command and a reset end it; a new chip over the same state stays in it.
INSTANTIATE_TEST_SUITE_P(QueryModes, ChipScript, testing::ValuesIn(kQueryModes), caseName);

// The CFI query table of each layout, word by word: every word from 0x00 to 0x4F that the
// case does not name reads 0.
struct QueryTableCase {
    const char* name;
    uint64_t size;
    ParameterBlocks parameterBlocks;
    ChipTimes times;
    // The first number is the word's place in the table, not a byte address; the test doubles it
    // for the read.
    std::vector<std::pair<uint32_t, uint16_t>> words; // the words that are not 0
};

// The words that every table of the P30 model holds, then the region words of one case.
std::vector<std::pair<uint32_t, uint16_t>> common(uint16_t sizeLog2, uint16_t wordLog2,
                                                  uint16_t bufferLog2, uint16_t eraseLog2,
                                                  std::vector<uint16_t> regions) {
    // Sizes and times are stored as powers of two: 23 at 0x27 is 8 MiB, and 10 at 0x2A is a
    // 1024-byte buffer, the 512 words a program can load. The count at 0x2C is the number of erase
    // regions at four words each, so regions must hold a multiple of four.
    std::vector<std::pair<uint32_t, uint16_t>> w = {
        {0x10, 'Q'},        {0x11, 'R'},       {0x12, 'Y'},
        {0x13, 0x01},       {0x1B, 0x17},      {0x1C, 0x20},
        {0x1D, 0x85},       {0x1E, 0x95},      {0x1F, wordLog2},
        {0x20, bufferLog2}, {0x21, eraseLog2}, {0x23, 1},
        {0x24, 2},          {0x25, 2},         {0x27, sizeLog2},
        {0x28, 0x01},       {0x2A, 10},        {0x2C, uint16_t(regions.size() / 4)},
    };
    for (size_t i = 0; i < regions.size(); ++i) {
        // Leaving out zeros changes no result, since words that are not listed are expected to be
        // 0. The index still gives the place, so the words after a zero do not shift.
        if (regions[i] != 0) {
            w.emplace_back(uint32_t(0x2D + i), regions[i]);
        }
    }
    return w;
}

// A region is the number of blocks minus one, low byte first, then the block size in units of 256
// bytes, low byte first. So 62, 0, 0x00, 2 is 63 blocks of 0x200 * 256 = 128 KiB, which with four
// blocks of 32 KiB makes 8 MiB. 0xFF, 1 is 0x1FF + 1 = 512 blocks, 64 MiB in all. Regions follow
// the address order, so Top lists its small blocks last.
const QueryTableCase kQueryTables[] = {
    // 8 MiB: 64 main blocks, the first split into four 32 KiB blocks (0x80 units of 256 bytes).
    {"Bottom8MiB", k8MiB, ParameterBlocks::Bottom, ChipTimes{},
     common(23, 8, 11, 10, {3, 0, 0x80, 0, 62, 0, 0x00, 2})},
    {"Top16MiBOtherTimes", 0x1000000, ParameterBlocks::Top, ChipTimes{512, 4096, 2048},
     common(24, 9, 12, 11, {126, 0, 0x00, 2, 3, 0, 0x80, 0})},
    {"Uniform64MiB", 0x4000000, ParameterBlocks::None, ChipTimes{1, 1, 0x10000},
     common(26, 0, 0, 16, {0xFF, 1, 0x00, 2})},
};

class QueryTable : public testing::TestWithParam<QueryTableCase> {};

TEST_P(QueryTable, WordByWord) {
    const QueryTableCase& c = GetParam();
    ChipConfig config;
    config.size = c.size;
    config.parameterBlocks = c.parameterBlocks;
    config.times = c.times;
    // Filled with a value other than 0, so that array data read by mistake cannot pass for an
    // empty table word.
    std::vector<uint8_t> storage(config.size, 0x5A);
    Counters counters;
    ChipState state{};
    FlashChip chip(config, storage.data(), &state, counters);
    // The address of the command does not matter for the reads: the mode covers the whole chip,
    // and the table is read from address 0.
    chip.write(0x1000, 0x98);
    for (uint32_t word = 0; word < 0x50; ++word) {
        uint16_t want = 0;
        for (const auto& [at, value] : c.words) {
            // Keeps 0 when no entry matches; if a word were listed twice, the later entry would
            // win.
            want = at == word ? value : want;
        }
        EXPECT_EQ(chip.read(2 * word), want) << "word 0x" << std::hex << word;
    }
    chip.write(0x1000, 0xFF);
    // The same address gave the Q of the table a moment before, so this shows that 0xFF really
    // ended the query mode.
    EXPECT_EQ(chip.read(0x20), 0x5A5A);
}

INSTANTIATE_TEST_SUITE_P(Layouts, QueryTable, testing::ValuesIn(kQueryTables),
                         [](const testing::TestParamInfo<QueryTableCase>& info) {
                             return std::string(info.param.name);
                         });

// The busy and error rules of the datasheets, the reset line, and a state that a new chip
// (the next process) takes over as it was.
const ChipCase kBusyAndReset[] = {
    {"ErrorBitsMeanNothingWhileBusy",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x7E), R(B, 0x80), W(B, 0), W(B, 0x1234), W(B, 0xD0),
                             P(B, 3, 0x7E), R(B, 0x80), W(B, 0xFF), R(B, 0x1234)},
     [](ChipConfig& c) {
         // One busy read for the buffer and three for the program. While busy the status is 0x7E:
         // bit 7 is clear and bits 1 to 6 are all set, although nothing has failed.
         c.bufferBusy = 1;
         c.programBusy = 3;
     }},
    {"CountBeforeBufferIsFreeIsIgnored",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x7E), W(B, 0), R(B, 0x7E), R(B, 0x80), W(B, 0),
                             W(B, 0x1234), W(B, 0xD0), P(B, 2, 0x7E), R(B, 0x80), W(B, 0xFF),
                             R(B, 0x1234), C(&Counters::commandsWhileBusy, 1),
                             C(&Counters::chipSequenceErrors, 0)},
     [](ChipConfig& c) { c.bufferBusy = 2; }},
    {"RepeatedWriteToBufferWhileWaitingIsCounted",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x7E), W(B, 0xE8), R(B, 0x7E), R(B, 0x80),
                             C(&Counters::commandsWhileBusy, 1)},
     [](ChipConfig& c) { c.bufferBusy = 2; }},
    {"WriteToBufferRefusedAfterASequenceError",
     unlockErase(B) + Script{W(B, 0x42), R(B, 0xB0), W(B, 0xE8), R(B, 0xB0),
                             C(&Counters::chipSequenceErrors, 2), W(B, 0x50), W(B, 0xE8),
                             R(B, 0x80), W(B, 0), W(B, 0x1234), W(B, 0xD0), P(B, 2, 0x7E),
                             R(B, 0x80), W(B, 0xFF), R(B, 0x1234),
                             C(&Counters::chipSequenceErrors, 2)}},
    {"WriteToBufferRefusedAfterAProgramError",
     unlockErase(B) + Script{W(B, 0xE8),
                             R(B, 0x80),
                             W(B, 0),
                             W(B, 0x1234),
                             W(B, 0xD0),
                             P(B, 2, 0x7E),
                             R(B, 0x90),
                             W(B, 0xE8),
                             R(B, 0x90),
                             C(&Counters::chipSequenceErrors, 1),
                             C(&Counters::bufferedPrograms, 1),
                             W(B, 0x50),
                             W(B, 0xE8),
                             R(B, 0x80),
                             W(B, 0),
                             W(B + 2, 0x5678),
                             W(B, 0xD0),
                             P(B, 2, 0x7E),
                             R(B, 0x80),
                             W(B, 0xFF),
                             R(B + 2, 0x5678),
                             R(B, 0xFFFF)},
     [](ChipConfig& c) { c.faults.programError = {B}; }},
    {"WriteToBufferRefusedAfterAnEraseError",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), P(B, kEraseBusy, 0x7E), R(B, 0xA0),
      W(B, 0xE8), R(B, 0xA0), C(&Counters::chipSequenceErrors, 1)},
     [](ChipConfig& c) { c.faults.eraseError = {B}; }},
    {"BufferedProgramOverZerosCountsOverprogrammedBits",
     {W(B, 0x60), W(B, 0xD0), W(B, 0xE8), R(B, 0x80), W(B, 1), W(B, 0x00FF), W(B + 2, 0x8001),
      W(B, 0xD0), P(B, 2, 0x7E), R(B, 0x80), W(B, 0xFF), R(B, 0x0000),
      C(&Counters::wordsProgrammed, 2), C(&Counters::overprogrammedBits, 8 + 2)}},
    {"ResetReturnsToReadArrayWithEveryBlockLocked",
     {W(B, 0x60), W(B, 0xD0), W(kNext, 0x60), W(kNext, 0x2F), W(B, 0x42), R(B, 0xB0), X(),
      R(B, 0x0000), L(B, true), L(kNext, true), W(kNext, 0x60), W(kNext, 0xD0), L(kNext, false),
      W(B, 0x70), R(B, 0x80)}},
    {"ResetCutsAnEraseInHalf",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), P(B, 1, 0x7E), X(), R(B, 0xFFFF),
      R(B + 0xFFFE, 0xFFFF), R(B + 0x10000, 0x0000), R(B + 0x1FFFE, 0x0000), R(kNext, 0x5A5A),
      W(B, 0x70), R(B, 0x80)},
     nullptr,
     0x5A},
    {"ResetLeavesHalfTheWordsOfABufferedProgram",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 4)} + bufferedWords(B, 5, indexWord) +
         Script{W(B, 0xD0), P(B, 1, 0x7E), X(), R(B, 0x8000), R(B + 2, 0x8001), R(B + 4, 0xFFFF),
                R(B + 8, 0xFFFF), C(&Counters::wordsProgrammed, 2)}},
    {"ResetDropsAWriteBufferBeingLoaded",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 3), W(B, 0x1234), X(), R(B, 0xFFFF),
                             W(B, 0x20), W(B, 0xD0), R(B, 0xA2), W(B, 0x50), W(B, 0xFF),
                             R(B, 0xFFFF), C(&Counters::chipSequenceErrors, 0)}},
    {"NextChipFindsTheBufferStillLoading",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 1), W(B, 0x1111), N(), R(B, 0x80),
                             L(B, false), W(B + 2, 0x2222), W(B, 0xD0), P(B, 2, 0x7E), N(),
                             R(B, 0x80), W(B, 0xFF), R(B, 0x1111), R(B + 2, 0x2222)}},
    {"NextChipFindsTheEraseStillBusy",
     {W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0), P(B, 1, 0x7E), N(), P(B, 2, 0x7E), R(B, 0x80),
      S(B, 0xFFFF)}},
    // A utility that does not reset: its erase commands are taken as the rest of the data
    // words, its confirm starts that program, and the block is never erased.
    {"CommandsOfTheNextChipAreTakenAsData",
     unlockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 3), W(B + 0x100, 0x1234), N(), W(B, 0x50),
                             W(B, 0xFF), W(B, 0x60), W(B, 0xD0), W(B, 0x20), W(B, 0xD0),
                             P(B, 2, 0x7E), R(B, 0x80), W(B, 0xFF), R(B, 0x0050 & 0x00FF & 0x0060),
                             R(B + 0x100, 0x1234), C(&Counters::commandsWhileBusy, 2),
                             C(&Counters::chipSequenceErrors, 0)}},
};
// A reset keeps half of the work, rounded down: of 5 buffered words 2 stay, of a 128 KiB erase the
// first 64 KiB. It also locks all blocks again and lifts a lock-down, so the block can be unlocked
// afterwards. While error bits are set, 0xE8 is refused and counted until 0x50 clears them. Where
// commands are taken as data, 0x50, 0xFF and 0x60 all land on the word at B, which ends as their
// AND, 0x40.
INSTANTIATE_TEST_SUITE_P(BusyAndReset, ChipScript, testing::ValuesIn(kBusyAndReset), caseName);

// The card's clock: a read takes 1000 ns and a write 100 ns, so T(1) is 1 us and T(0, 1) is
// 0.1 us. The chip erases in 1 ms (1000 reads' time), programs a buffer in 4 us and a word in
// 2 us; status reads and ignored commands take no time of their own here, only T does.
void clockOn(ChipConfig& c) {
    c.clock.timing = Timing::Clock;
    // With these two steps a script can stop just short of an end: 999 reads and 9 writes are
    // 999.9 us, still busy for a 1 ms erase, and one more write completes it.
    c.clock.readNs = 1000;
    c.clock.writeNs = 100;
    c.times.eraseMs = 1;
    c.times.bufferProgramUs = 4;
    c.times.wordProgramUs = 2;
}

// Unlock and erase the block at `a` on the clock, leaving read-array mode.
Script clockErase(uint32_t a) {
    // The counterpart of unlockErase for a chip set up by clockOn. The time must pass before the
    // status read, since the read itself takes none. It adds 1 status read and 1000000 ns of busy
    // time to the totals a script checks later.
    return {W(a, 0x50), W(a, 0xFF), W(a, 0x60), W(a, 0xD0), W(a, 0x20),
            W(a, 0xD0), T(1000),    R(a, 0x80), W(a, 0x50), W(a, 0xFF)};
}

// Erase setup and confirm at `a` (unlocked first): the erase starts with the confirm.
Script startErase(uint32_t a) {
    // Returns with the erase running and the chip answering with its status; the storage still
    // holds the old words. It does not clear old error bits first, so it belongs at the start of a
    // script.
    return {W(a, 0x60), W(a, 0xD0), W(a, 0x20), W(a, 0xD0)};
}

// A finished operation lands when the chip is next accessed, whether by a status read, a command
// or the end of the use. A command sent after the time is up is therefore obeyed and not counted
// as sent while busy.
const ChipCase kClock[] = {
    {"EraseBusyUntilItsTimeIsUp",
     startErase(B) + Script{T(999), R(B, 0x7E), T(0, 9), R(B, 0x7E), S(B, 0x0000), T(0, 1),
                            R(B, 0x80), S(B, 0xFFFF), S(B + 0x1FFFE, 0xFFFF),
                            C(&Counters::statusReads, 3), C(&Counters::chipBusyNs, 1000000)},
     clockOn},
    // With the clock, status reads spend no time of their own: the busy count means nothing.
    {"StatusReadsAloneDoNotEndIt",
     startErase(B) + Script{P(B, 5000, 0x7E), S(B, 0x0000), T(1000), R(B, 0x80)},
     [](ChipConfig& c) {
         // With an eraseBusy of 0 the first status read would already be ready if the counts were
         // in use. The 5000 busy reads show that the clock alone decides.
         clockOn(c);
         c.eraseBusy = 0;
     }},
    {"CommandsBeforeTheEndAreIgnored",
     startErase(B) + Script{T(999), W(B, 0xFF), W(B, 0x50), C(&Counters::commandsWhileBusy, 2),
                            T(1), R(B, 0x80), W(B, 0xFF), R(B, 0xFFFF)},
     clockOn},
    {"ACommandAfterTheEndIsTaken",
     startErase(B) + Script{T(1000), W(B, 0xFF), R(B, 0xFFFF), C(&Counters::commandsWhileBusy, 0),
                            C(&Counters::statusReads, 0), C(&Counters::chipBusyNs, 1000000)},
     clockOn},
    {"BufferedProgramTakesItsTime",
     clockErase(B) + Script{W(B, 0xE8), R(B, 0x80), W(B, 1), W(B, 0x1234), W(B + 2, 0x5678),
                            W(B, 0xD0), T(3), R(B, 0x7E), S(B, 0xFFFF), T(0, 9), R(B, 0x7E),
                            T(0, 1), R(B, 0x80), S(B, 0x1234), S(B + 2, 0x5678),
                            C(&Counters::chipBusyNs, 1000000 + 4000)},
     clockOn},
    {"WordProgramTakesItsTime",
     clockErase(B) + Script{W(B, 0x40), W(B + 6, 0x1234), R(B, 0x7E), S(B + 6, 0xFFFF), T(1),
                            R(B, 0x7E), T(1), R(B, 0x80), S(B + 6, 0x1234), W(B, 0xFF),
                            R(B + 6, 0x1234), C(&Counters::wordsProgrammed, 1)},
     clockOn},
    {"SlowEraseTakesItsOwnTime",
     startErase(B) + Script{T(2999), R(B, 0x7E), T(1), R(B, 0x80), W(B, 0x50), W(B, 0xFF)} +
         clockErase(kNext) + Script{S(kNext, 0xFFFF), C(&Counters::chipBusyNs, 4000000)},
     [](ChipConfig& c) {
         clockOn(c);
         // The second number is the erase time of that block in milliseconds: 3 ms is 3000 reads'
         // time, so it is still busy after 2999. The block at kNext keeps the usual 1 ms, which
         // makes 4 ms of busy time together.
         c.faults.slowErase = {{B + 0x100, 3}};
     }},
    {"NeverReadyIsBusyUntilTheReset",
     startErase(B) + Script{T(5000), R(B, 0x7E), C(&Counters::chipBusyNs, 5000000), T(7), X(),
                            C(&Counters::chipBusyNs, 5007000), T(10), W(B, 0x70), R(B, 0x80),
                            C(&Counters::chipBusyNs, 5007000)},
     [](ChipConfig& c) {
         clockOn(c);
         // Busy time keeps growing as long as the chip hangs, 5000 us and then 7 us more up to the
         // reset. The 10 us after the reset add nothing.
         c.faults.eraseNeverReady = {B};
     }},
    {"ResetAfterTheEndAbandonsNothing",
     startErase(B) + Script{T(1000), X(), R(B, 0xFFFF), R(B + 0x1FFFE, 0xFFFF)}, clockOn, 0x5A},
    {"ResetBeforeTheEndCutsTheErase",
     startErase(B) + Script{T(999), X(), R(B, 0xFFFF), R(B + 0x1FFFE, 0x0000),
                            C(&Counters::chipBusyNs, 999000)},
     clockOn, 0x5A},
    // The next use's clock starts at 0: the erase goes on with the time it had left.
    {"TheNextUseGoesOnWithTheTimeLeft",
     startErase(B) + Script{T(400), R(B, 0x7E), U(), T(599), R(B, 0x7E), T(1), R(B, 0x80),
                            C(&Counters::chipBusyNs, 600000)},
     clockOn},
    // The time after the chip's last access counts too: the end of the use brings it up.
    {"TheEndOfAUseCountsItsLastTime",
     startErase(B) + Script{T(300, 1000), E(), C(&Counters::simulatedNs, 400000),
                            C(&Counters::chipBusyNs, 400000), U(), T(599), R(B, 0x7E), T(1),
                            R(B, 0x80)},
     clockOn},
    {"TheEndOfAUseLandsAnEndedErase",
     startErase(B) + Script{T(1500), E(), S(B, 0xFFFF), C(&Counters::chipBusyNs, 1000000),
                            C(&Counters::simulatedNs, 1500000), U(), R(B, 0x80), W(B, 0xFF),
                            R(B, 0xFFFF)},
     clockOn},
    // A process killed mid-erase (no end of use) leaves the time left as of its last status read.
    {"AKilledUseLeavesTheTimeOfItsLastRead",
     startErase(B) + Script{T(250), R(B, 0x7E), T(100), U(), T(749), R(B, 0x7E), T(1), R(B, 0x80)},
     clockOn},
    // With the busy counts the clock is off: no time at all, whatever passes on the bus.
    {"TheCountsKeepTheClockAtZero",
     startErase(B) + Script{T(5000, 5000), P(B, kEraseBusy, 0x7E), R(B, 0x80), E(),
                            C(&Counters::simulatedNs, 0), C(&Counters::chipBusyNs, 0)}},
    {"SlowEraseWithTheCountsScalesTheBusyReads",
     startErase(B) + Script{P(B, 2 * kEraseBusy, 0x7E), R(B, 0x80), S(B, 0xFFFF)},
     [](ChipConfig& c) {
         // The time is in milliseconds, not a factor. The default erase time is 1024 ms, as the 10
         // in the query table shows (2 to the power of 10), so 2048 ms doubles the busy reads from
         // 3 to 6.
         c.faults.slowErase = {{B, 2048}};
     }},
};
// Work left over is carried as remaining time: after 400 us of a 1000 us erase the next use needs
// 600 us, and its busy count holds just those 600000 ns. In the killed use the last read was at
// 250 us, so the 100 us after it are lost and 750 us remain. With E first, that tail is kept: 300
// reads and 1000 writes are 400 us, leaving 600 us.
INSTANTIATE_TEST_SUITE_P(Clock, ChipScript, testing::ValuesIn(kClock), caseName);

// A state that does not belong to the chip is never taken over: the chip starts at power-up.
struct StaleCase {
    const char* name;
    // Changes a state that a real chip has just written, so that one inconsistency is the sole
    // reason to refuse it.
    std::function<void(ChipState&)> spoil;
};

// The edits cover the header, the mode fields, the buffer, the block being worked on, the locks
// and the query mode. An edit that assigns a fixed value tests something only if that value
// differs from a valid one. The block start 0x7F0000 is itself below 8 MiB, but 128 KiB from there
// would reach 0x810000, past the end.
const StaleCase kStale[] = {
    {"WrongMagic", [](ChipState& s) { s.magic ^= 1; }},
    {"OtherVersion", [](ChipState& s) { s.version += 1; }},
    {"OtherSize", [](ChipState& s) { s.bytes -= 1; }},
    {"OtherChipSize", [](ChipState& s) { s.chipSize *= 2; }},
    {"OtherLayout", [](ChipState& s) { s.parameterBlocks = 2; }},
    {"UnknownMode", [](ChipState& s) { s.state = 7; }},
    {"UnknownOperation", [](ChipState& s) { s.operation = 5; }},
    {"BufferOverfull",
     [](ChipState& s) {
         s.bufferExpected = 4;
         // One word more than expected: 5 loaded of 4.
         s.bufferCount = 5;
     }},
    {"BufferTooLong", [](ChipState& s) { s.bufferExpected = kChipBufferWords + 1; }},
    {"BufferedWordOutsideTheFlash",
     [](ChipState& s) {
         // The expected and loaded counts are set to 1 so that the first address slot is in use.
         // 0x800000 is the first byte past an 8 MiB chip.
         s.bufferExpected = 1;
         s.bufferCount = 1;
         s.bufferAddress[0] = 0x800000;
     }},
    {"BlockOutsideTheFlash", [](ChipState& s) { s.setupBlockStart = 0x7F0000; }},
    {"UnknownLockValue", [](ChipState& s) { s.locks[3] = 9; }},
    {"UnknownQueryMode", [](ChipState& s) { s.queryMode = 3; }},
};

class StaleState : public testing::TestWithParam<StaleCase> {};

TEST_P(StaleState, StartsAtPowerUp) {
    ChipConfig config;
    config.size = k8MiB;
    // Erased storage makes an array read 0xFFFF, which cannot be mistaken for the status 0x80 that
    // a chip still loading its buffer would give.
    std::vector<uint8_t> storage(config.size, 0xFF);
    Counters counters;
    ChipState state{};
    {
        // A chip that was busy loading its buffer, with a block unlocked.
        FlashChip first(config, storage.data(), &state, counters);
        for (const auto& [a, d] :
             std::vector<std::pair<uint32_t, uint16_t>>{{B, 0x60}, {B, 0xD0}, {B, 0xE8}, {B, 0}}) {
            // The last write, a count of 0, asks for one word that never comes. The chip is
            // dropped there without a reset or an end of use, so the state records a load in
            // progress.
            first.write(a, d);
        }
        ASSERT_FALSE(first.isLocked(B));
    }
    {
        // The control for the test: the unspoiled state is accepted, so the refusal below must
        // come from the edit. This chip gets no commands, so nothing is written or read before the
        // state is spoiled.
        FlashChip same(config, storage.data(), &state, counters);
        ASSERT_TRUE(same.resumed()) << "the state as it was is taken over";
    }
    GetParam().spoil(state);
    FlashChip chip(config, storage.data(), &state, counters);
    EXPECT_FALSE(chip.resumed());
    EXPECT_TRUE(chip.isLocked(B));
    EXPECT_EQ(chip.read(B), 0xFFFF) << "read-array mode";
    // Had the old load been taken over, this write would have counted as the missing data word. A
    // chip at power-up takes it as the status command and answers ready with no error bits.
    chip.write(B, 0x70);
    EXPECT_EQ(chip.read(B), 0x80);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StaleState, testing::ValuesIn(kStale),
                         [](const testing::TestParamInfo<StaleCase>& info) {
                             return std::string(info.param.name);
                         });

// A utility that takes bits 1..6 for errors before bit 7 is set reports a failure for a
// program that succeeds; one that waits for bit 7 first sees none.
TEST(FlashChipStatus, EarlyErrorBitsFoolAHastyUtility) {
    ChipConfig config;
    config.size = k8MiB;
    // Two busy reads make sure that the first status read after the confirm comes too early and
    // shows 0x7E.
    config.programBusy = 2;
    std::vector<uint8_t> storage(config.size, 0xFF);
    Counters counters;
    ChipState state{};
    FlashChip chip(config, storage.data(), &state, counters);
    auto program = [&](bool hasty) {
        chip.write(B, 0x60);
        chip.write(B, 0xD0);
        chip.write(B, 0xE8);
        // One status read between 0xE8 and the count, its result unused. The buffer must be free
        // by then, because a count written earlier is ignored.
        chip.read(B);
        chip.write(B, 0);
        chip.write(B, 0x1234);
        chip.write(B, 0xD0);
        uint16_t s = chip.read(B);
        // A hasty caller judges this first read: 0x7E & 0x7E is not 0, so it records a failure
        // while the program is still running. The patient one skips the test.
        bool failed = hasty && (s & 0x7E) != 0;
        // Ends because no fault that keeps the chip busy is configured; with one, this loop would
        // never finish.
        while (!(s & 0x80)) {
            s = chip.read(B);
        }
        // Both callers judge the final status too. It is 0x80 here, so the early verdict is the
        // only difference between them.
        failed = failed || (s & 0x7E) != 0;
        // Clears the status and returns to read-array mode, so that the second call starts like
        // the first and the last read of the test sees the array.
        chip.write(B, 0x50);
        chip.write(B, 0xFF);
        return failed;
    };
    EXPECT_TRUE(program(true));
    // The second run programs 0x1234 over the same word without an erase. That clears no further
    // bits, so the word read below fits both runs and shows that the one reported as failed had
    // worked.
    EXPECT_FALSE(program(false));
    EXPECT_EQ(chip.read(B), 0x1234);
}

} // namespace
} // namespace torvensim
