// The simulated bridge driven by hand: the utility's bus cycles reach the chip with no protocol
// violation, and each kind of wrong access is counted and logged once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bridge.h"
#include "flash/bridge_regs.h"

namespace torvensim {
namespace {

// The tests that erase use blocks near the top of this range, 0x7A0000 and 0x7E0000. A larger
// address needs a larger chip, as in EveryAddressBitReachesTheChip.
constexpr uint64_t k8MiB = 0x800000;
// The two build values only have to differ from each other, so that a mix-up of the two registers
// fails the test.
constexpr uint32_t kBuildDate = 0x20240315;
constexpr uint32_t kBuildTime = 0x00134502;

class BridgeTest : public testing::Test {
  protected:
    // The array starts as all zeros, not erased, so an erase shows as 0xFF and an array read of an
    // untouched word gives 0x0000, which cannot be mistaken for a ready status of 0x80.
    BridgeTest() : storage_(k8MiB, 0x00) {
        ChipConfig config;
        config.size = k8MiB;
        config.parameterBlocks = ParameterBlocks::Bottom;
        // Busy times are counted in status reads, not in time: 3 busy reads make waitReady return
        // 4 after an erase, and 2 make it return 3 after a buffered program.
        config.eraseBusy = 3;
        config.programBusy = 2;
        // The chip works directly on storage_ and state_ through these pointers, so a test that
        // resizes storage_ must build a new chip, and then a new bridge on it, before the next
        // access.
        chip_ = std::make_unique<FlashChip>(config, storage_.data(), &state_, counters_);
        bridge_ =
            std::make_unique<Bridge>(*chip_, kBuildDate, kBuildTime, counters_,
                                     [this](const std::string& line) { log_.push_back(line); });
    }

    // A register write with its read-back, as every access of the utility's cycles is made.
    void wr32(uint32_t offset, uint32_t value) {
        // The read-back must be the very next access, at the same offset and width, or the bridge
        // counts the write as not read back at once. Its value is not needed here.
        bridge_->write32(offset, value);
        bridge_->read32(offset);
    }
    void wr16(uint32_t offset, uint16_t value) {
        // Reading FLASH_DATA outside a read strobe is normally a violation. As the read-back of a
        // write just made it is allowed, and it does not read the chip.
        bridge_->write16(offset, value);
        bridge_->read16(offset);
    }

    // Splits the address over two registers: 0x7A5432 puts 0x7A0000 in FLASH_PAGE and 0x5432 in
    // the address bits of FLASH_CTRL. Bit 0 is in neither part, so an odd address selects the word
    // at the even address below it.
    void writeCycle(uint32_t address, uint16_t data) {
        const uint32_t a = address & FLASH_CTRL_ADDR;
        // Page and data are set before select is raised, because a change of FLASH_PAGE under
        // select, or of FLASH_DATA under the write strobe, is a violation.
        wr32(FLASH_PAGE, address & FLASH_PAGE_ADDR);
        wr16(FLASH_DATA, data);
        // 0x17000000 is select (0x10000000), both bus-drive bits (0x06000000) and data drive
        // (0x01000000). The next write adds the write strobe, 0x40000000. The strobe then drops
        // first, select second and the drive bits last; dropping select or a drive bit along with
        // the strobe would lose the write.
        wr32(FLASH_CTRL, a | 0x17000000);
        wr32(FLASH_CTRL, a | 0x57000000);
        wr32(FLASH_CTRL, a | 0x17000000);
        wr32(FLASH_CTRL, a | 0x07000000);
        // The address bits stay the same through all five control writes, since they may not
        // change even in the write that drops select.
        wr32(FLASH_CTRL, a);
        ++writeCycles_;
    }

    // Same framing as writeCycle but without data drive, which is a violation during the read
    // strobe, 0x20000000. It makes six writes with their read-backs and one data read, 13 accesses
    // in all.
    uint16_t readCycle(uint32_t address) {
        const uint32_t a = address & FLASH_CTRL_ADDR;
        wr32(FLASH_PAGE, address & FLASH_PAGE_ADDR);
        wr32(FLASH_CTRL, a | 0x16000000);
        wr32(FLASH_CTRL, a | 0x36000000);
        // This must come once, while the strobe is held: it is the access that reads the chip. A
        // second read under the same strobe would return the latched word and count as a
        // violation.
        const uint16_t value = bridge_->read16(FLASH_DATA);
        wr32(FLASH_CTRL, a | 0x16000000);
        wr32(FLASH_CTRL, a | 0x06000000);
        wr32(FLASH_CTRL, a);
        ++readCycles_;
        return value;
    }

    // Reset (0x80000000) is raised together with its drive bit (0x08000000) and dropped before it.
    // A reset bit without the drive is a violation and does not reset the chip.
    void controllerReset() {
        wr32(FLASH_CTRL, 0x88000000);
        wr32(FLASH_CTRL, 0x08000000);
        wr32(FLASH_CTRL, 0);
        ++resets_;
    }

    // Reads the status at `address` until it is ready; the number of reads.
    uint32_t waitReady(uint32_t address, uint16_t& status) {
        uint32_t reads = 0;
        // At least one read is made, so a chip that is ready at once gives 1. Bit 7 of the status
        // means ready. The limit of 100 keeps a chip that stays busy from hanging the test; the
        // caller's check of the count then fails.
        do {
            status = readCycle(address);
            ++reads;
        } while (!(status & 0x80) && reads < 100);
        return reads;
    }

    // Storage, state and counters are declared before chip_, and chip_ before bridge_, because
    // members are destroyed in reverse order and the later ones refer to the earlier ones.
    std::vector<uint8_t> storage_;
    ChipState state_{};
    Counters counters_;
    std::unique_ptr<FlashChip> chip_;
    std::unique_ptr<Bridge> bridge_;
    std::vector<std::string> log_;
    // Cycles made through the helpers are counted so that a test can work out the exact number of
    // register accesses to expect.
    uint64_t writeCycles_ = 0;
    uint64_t readCycles_ = 0;
    uint64_t resets_ = 0;
};

TEST_F(BridgeTest, BuildRegistersReadAsGiven) {
    EXPECT_EQ(bridge_->read32(BRIDGE_BUILD_TIME), kBuildTime);
    EXPECT_EQ(bridge_->read32(BRIDGE_BUILD_DATE), kBuildDate);
    bridge_->finish();
    EXPECT_EQ(counters_.protocolViolations, 0u);
    // finish() with no write waiting for its read-back adds neither a read nor a violation.
    EXPECT_EQ(counters_.registerReads, 2u);
}

TEST_F(BridgeTest, RegistersReadBackWhatWasWritten) {
    // All of address bits 1..16 are set here, and all of bits 17..25 in the FLASH_PAGE value
    // below: the widest values these fields take without a violation. Select and the strobes stay
    // clear, so no bus cycle is started.
    bridge_->write32(FLASH_CTRL, 0x0001FFFE);
    EXPECT_EQ(bridge_->read32(FLASH_CTRL), 0x0001FFFEu);
    bridge_->write32(FLASH_PAGE, 0x03FE0000);
    EXPECT_EQ(bridge_->read32(FLASH_PAGE), 0x03FE0000u);
    bridge_->write16(FLASH_DATA, 0xBEEF);
    EXPECT_EQ(bridge_->read16(FLASH_DATA), 0xBEEF);
    bridge_->finish();
    EXPECT_EQ(counters_.protocolViolations, 0u);
}

// The utility's whole flow for one block: reset, erase, buffered program, verify.
TEST_F(BridgeTest, UtilityCyclesReachTheChipWithoutViolations) {
    constexpr uint32_t K = 0x7A0000; // a 128 KiB block
    constexpr uint32_t A = 0x7A5432;
    const uint16_t words[] = {0x1234, 0x5678, 0x9ABC};

    controllerReset();
    // In order: clear the status, go to read-array mode, unlock the block (0x60, 0xD0) and erase
    // it (0x20, 0xD0). The unlock has to come first, as blocks start out locked.
    for (uint16_t c : {0x50, 0xFF, 0x60, 0xD0, 0x20, 0xD0}) {
        writeCycle(K, c);
    }
    uint16_t status = 0;
    // Three busy reads and the ready one.
    EXPECT_EQ(waitReady(K, status), 4u);
    EXPECT_EQ(status, 0x80);
    writeCycle(K, 0x50);
    writeCycle(K, 0xFF);
    // The first and last bytes of the block are erased, and the byte just below it keeps its zero,
    // so the erase covers this block from its start and does not reach the one before.
    EXPECT_EQ(storage_[K], 0xFF);
    EXPECT_EQ(storage_[K + 0x1FFFF], 0xFF);
    EXPECT_EQ(storage_[K - 1], 0x00);

    // 0xE8 asks for the write buffer, and one status read finds it ready.
    writeCycle(K, 0xE8);
    EXPECT_EQ(waitReady(K, status), 1u);
    // The word count is given less one: 2 announces the three words that follow.
    writeCycle(K, 2);
    for (uint32_t i = 0; i < 3; ++i) {
        writeCycle(A + 2 * i, words[i]);
    }
    // Programming starts only with this confirm. Two busy reads and the ready one then make 3.
    writeCycle(K, 0xD0);
    EXPECT_EQ(waitReady(K, status), 3u);
    EXPECT_EQ(status, 0x80);
    writeCycle(K, 0x50);
    writeCycle(K, 0xFF);

    writeCycle(A, 0xFF);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(readCycle(A + 2 * i), words[i]);
    }
    EXPECT_EQ(readCycle(A + 1), words[0]) << "an odd address reads the same word";
    // The word after the last programmed one, A + 6, is still erased, so no more than three words
    // were written.
    EXPECT_EQ(readCycle(A + 6), 0xFFFF);
    // The high byte of a word is stored at the lower address: 0x1234 becomes 0x12, 0x34.
    EXPECT_EQ(storage_[A], 0x12);
    EXPECT_EQ(storage_[A + 1], 0x34);

    bridge_->finish();
    EXPECT_EQ(counters_.protocolViolations, 0u);
    EXPECT_THAT(log_, testing::IsEmpty());
    // A write cycle makes 7 writes, each read back; a read cycle makes 6 writes with read-backs
    // plus the data read, so 7 reads; a reset makes 3 of each. An access added to a helper must be
    // added here too.
    EXPECT_EQ(counters_.registerWrites, 7 * writeCycles_ + 6 * readCycles_ + 3 * resets_);
    EXPECT_EQ(counters_.registerReads, 7 * writeCycles_ + 7 * readCycles_ + 3 * resets_);
    // The reads by the three waitReady calls. Array reads and register read-backs do not count as
    // status reads.
    EXPECT_EQ(counters_.statusReads, 4u + 1u + 3u);
    EXPECT_EQ(counters_.erases, 1u);
    EXPECT_EQ(counters_.bufferedPrograms, 1u);
    EXPECT_EQ(counters_.wordsProgrammed, 3u);
}

// Each of the 25 address bits, bits 1..16 from FLASH_CTRL and bits 17..25 from FLASH_PAGE,
// reaches the chip in write and in read cycles: a 64 MiB chip uses them all.
TEST_F(BridgeTest, EveryAddressBitReachesTheChip) {
    constexpr uint64_t k64MiB = 0x4000000;
    ChipConfig config;
    config.size = k64MiB;
    config.parameterBlocks = ParameterBlocks::None;
    // The larger array starts erased, so each word can be programmed without an erase. The
    // assignment can move the buffer, so the chip is rebuilt on the new pointer and the bridge on
    // the new chip before any cycle runs.
    storage_.assign(k64MiB, 0xFF);
    state_ = ChipState{};
    chip_ = std::make_unique<FlashChip>(config, storage_.data(), &state_, counters_);
    bridge_ = std::make_unique<Bridge>(*chip_, kBuildDate, kBuildTime, counters_,
                                       [this](const std::string& line) { log_.push_back(line); });
    for (uint32_t bit = 1; bit <= 25; ++bit) {
        SCOPED_TRACE("address bit " + std::to_string(bit));
        const uint32_t a = 1u << bit;
        // The bit number is part of the word, 0x5A01 for bit 1 up to 0x5A19 for bit 25, so a word
        // that lands at another bit's address is recognised. Bit 16 (0x10000) travels in
        // FLASH_CTRL and bit 17 (0x20000) in FLASH_PAGE.
        const auto word = static_cast<uint16_t>(0x5A00 | bit);
        writeCycle(a, 0x60);
        writeCycle(a, 0xD0);
        writeCycle(a, 0x40);
        writeCycle(a, word);
        writeCycle(a, 0xFF);
        // Storage is checked directly as well as through readCycle: an address bit lost in both
        // directions would still read back the right word.
        EXPECT_EQ(storage_[a], 0x5A);
        EXPECT_EQ(storage_[a + 1], bit);
        EXPECT_EQ(readCycle(a), word);
    }
    EXPECT_EQ(counters_.wordsProgrammed, 25u);
    bridge_->finish();
    EXPECT_EQ(counters_.protocolViolations, 0u);
}

TEST_F(BridgeTest, OneChipReadPerReadCycle) {
    // In status mode each read that reaches the chip raises statusReads, which makes chip reads
    // countable.
    writeCycle(0x20000, 0x70);
    EXPECT_EQ(readCycle(0x20000), 0x80);
    EXPECT_EQ(counters_.statusReads, 1u);
    EXPECT_EQ(counters_.protocolViolations, 0u);
    // Outside a read cycle, or a second time under one read strobe, FLASH_DATA gives the
    // latched word, the chip is not read, and the read is a violation.
    EXPECT_EQ(bridge_->read16(FLASH_DATA), 0x80);
    wr32(FLASH_CTRL, 0x16000000);
    wr32(FLASH_CTRL, 0x36000000);
    EXPECT_EQ(bridge_->read16(FLASH_DATA), 0x80);
    EXPECT_EQ(bridge_->read16(FLASH_DATA), 0x80);
    wr32(FLASH_CTRL, 0x16000000);
    wr32(FLASH_CTRL, 0x06000000);
    wr32(FLASH_CTRL, 0);
    // One chip read from readCycle and one from the first read under the strobe held open. The two
    // other reads of FLASH_DATA are the two violations.
    EXPECT_EQ(counters_.statusReads, 2u);
    EXPECT_EQ(counters_.protocolViolations, 2u);
}

// The controller reset pulse clears the bridge's address and data and drives the chip's reset
// line: read-array mode, status clear, every block locked, the erase under way cut short.
TEST_F(BridgeTest, ResetClearsTheBridgeAndResetsTheChip) {
    constexpr uint32_t K = 0x7E0000;
    writeCycle(K, 0x60);
    writeCycle(K, 0xD0);
    writeCycle(K, 0x20);
    writeCycle(K, 0xD0);
    // Bit 7 is clear, so the erase is still under way when the reset comes.
    EXPECT_EQ(readCycle(K), 0x7E) << "busy";
    ASSERT_FALSE(chip_->isLocked(K));
    controllerReset();
    // The last cycle left 0x7E0000 in FLASH_PAGE and the reset helper does not write that
    // register, so the zero comes from the reset itself.
    EXPECT_EQ(bridge_->read32(FLASH_PAGE), 0u);
    EXPECT_EQ(bridge_->read32(FLASH_CTRL), 0u);
    EXPECT_TRUE(chip_->isLocked(K));
    EXPECT_EQ(readCycle(K), 0xFFFF) << "read-array mode, first half of the block erased";
    // 0x10000 is half of the 128 KiB block; from there on the interrupted erase has left the old
    // zeros.
    EXPECT_EQ(readCycle(K + 0x10000), 0x0000);
    writeCycle(K, 0x70);
    EXPECT_EQ(readCycle(K), 0x80) << "status clear";
    EXPECT_EQ(counters_.protocolViolations, 0u);
}

// A reset pulse without its drive is no reset: the chip keeps its status mode.
TEST_F(BridgeTest, ResetPulseWithoutDriveLeavesTheChip) {
    writeCycle(0, 0x70);
    wr32(FLASH_CTRL, 0x80000000);
    wr32(FLASH_CTRL, 0);
    // A chip that had been reset would be in read-array mode and give 0x0000 from the zeroed
    // storage.
    EXPECT_EQ(readCycle(0), 0x80);
    EXPECT_EQ(counters_.protocolViolations, 1u);
}

// A write strobe that drops without its whole framing held is no write cycle: the 0x70 in
// FLASH_DATA never reaches the chip, which stays in read-array mode.
TEST_F(BridgeTest, IncompleteWriteCyclesDoNotReachTheChip) {
    struct Case {
        const char* name;
        std::vector<uint32_t> ctrl;
    };
    // Each case leaves out one part of the framing: data drive (0x01000000), select (0x10000000),
    // or select being held until after the strobe has dropped.
    const Case cases[] = {
        {"NoDataDrive", {0x16000000, 0x56000000, 0x16000000, 0x06000000, 0}},
        {"NoSelect", {0x07000000, 0x47000000, 0x07000000, 0}},
        {"SelectDroppedWithStrobe", {0x17000000, 0x57000000, 0x07000000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one bridge and its counters, so each is measured from the count before
        // it.
        const uint64_t before = counters_.protocolViolations;
        wr32(FLASH_PAGE, 0);
        wr16(FLASH_DATA, 0x70);
        for (uint32_t v : c.ctrl) {
            wr32(FLASH_CTRL, v);
        }
        EXPECT_EQ(counters_.protocolViolations, before + 1);
        // 0x0000 is array data. Had the 0x70 arrived, the chip would answer with its status, 0x80.
        EXPECT_EQ(readCycle(0), 0x0000);
    }
}

// A FLASH_DATA read reaches the chip only while the read strobe, select and both bus-drive bits
// are held.
TEST_F(BridgeTest, ReadsWithoutTheirFramingDoNotReachTheChip) {
    writeCycle(0, 0x70); // status mode: every chip read counts a status read
    struct Case {
        const char* name;
        uint32_t ctrl;
    };
    // 0x26000000 is strobe and bus drive, 0x30000000 strobe and select, 0x16000000 select and bus
    // drive: one part is missing each time.
    const Case cases[] = {
        {"NoSelect", 0x26000000},
        {"NoBusDrive", 0x30000000},
        {"NoStrobe", 0x16000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wr32(FLASH_CTRL, c.ctrl);
        bridge_->read16(FLASH_DATA);
        wr32(FLASH_CTRL, 0);
        EXPECT_EQ(counters_.statusReads, 0u);
    }
    // A complete read cycle does raise the counter, which shows that the zeros above come from the
    // missing framing and not from a chip outside status mode.
    EXPECT_EQ(readCycle(0), 0x80);
    EXPECT_EQ(counters_.statusReads, 1u);
}

// ---------------------------------------------------------------------------------------------
// Wrong accesses, one kind each

struct Access {
    // The WriteBack kinds go through wr32 and wr16 and so include the read-back. The plain writes
    // leave it out, for the cases about a missing or wrong one.
    enum class Kind { Write32, Write16, Read32, Read16, WriteBack32, WriteBack16, Finish };
    Kind kind;
    uint32_t offset = 0;
    uint32_t value = 0;
};

// Leaves the write waiting for its read-back: the next access in the list must supply it, or the
// case expects a violation.
Access w32(uint32_t o, uint32_t v) {
    return {Access::Kind::Write32, o, v};
}
Access w16(uint32_t o, uint32_t v) {
    return {Access::Kind::Write16, o, v};
}
Access r32(uint32_t o) {
    return {Access::Kind::Read32, o};
}
Access r16(uint32_t o) {
    return {Access::Kind::Read16, o};
}
// A write with its read-back.
Access wb32(uint32_t o, uint32_t v) {
    return {Access::Kind::WriteBack32, o, v};
}
Access wb16(uint32_t o, uint32_t v) {
    return {Access::Kind::WriteBack16, o, v};
}
// One step of a control sequence, with its read-back, so that only the bits in the value can be at
// fault.
Access ctrl(uint32_t v) {
    return wb32(FLASH_CTRL, v);
}
Access finish() {
    return {Access::Kind::Finish};
}

struct ViolationCase {
    const char* name;
    std::vector<Access> accesses;
    const char* logged; // the kind named in the (first) log line
    // Both the number of violations and the number of log lines expected. It is above 1 when one
    // access breaks two rules.
    uint64_t count = 1;
};

// Each case runs as a test of its own with a new fixture, so counters and log start empty.
class BridgeViolation : public BridgeTest, public testing::WithParamInterface<ViolationCase> {};

TEST_P(BridgeViolation, CountedAndLoggedOnce) {
    for (const Access& a : GetParam().accesses) {
        switch (a.kind) {
        case Access::Kind::Write32:
            bridge_->write32(a.offset, a.value);
            break;
        case Access::Kind::Write16:
            bridge_->write16(a.offset, static_cast<uint16_t>(a.value));
            break;
        case Access::Kind::Read32:
            bridge_->read32(a.offset);
            break;
        case Access::Kind::Read16:
            bridge_->read16(a.offset);
            break;
        case Access::Kind::WriteBack32:
            wr32(a.offset, a.value);
            break;
        case Access::Kind::WriteBack16:
            wr16(a.offset, static_cast<uint16_t>(a.value));
            break;
        case Access::Kind::Finish:
            bridge_->finish();
            break;
        }
    }
    // Brings out a write still waiting for its read-back at the end of the list. For a list that
    // already ends in finish(), the count of 1 also shows that a second call does not report the
    // same write again.
    bridge_->finish();
    EXPECT_EQ(counters_.protocolViolations, GetParam().count);
    // Must stop the test on a mismatch, because log_[0] is read next.
    ASSERT_EQ(log_.size(), GetParam().count);
    // The colons on both sides make the whole kind match, not just a part of a longer one.
    EXPECT_THAT(log_[0], testing::HasSubstr(std::string(": ") + GetParam().logged + ": "));
}

// In the control values, 0x80000000 is reset, 0x40000000 write strobe, 0x20000000 read strobe,
// 0x10000000 select, 0x08000000 reset drive, 0x06000000 the two bus-drive bits and 0x01000000 data
// drive. A new case should break one rule and otherwise step the bits in legal order: from
// 0x37000000, for instance, the strobe drops first, then select, then the drive bits. A careless
// way back to 0 would add violations and spoil the count.
const ViolationCase kViolations[] = {
    {"ReadStrobeWithoutSelect", {ctrl(0x26000000), ctrl(0)}, "strobe without select and bus drive"},
    {"WriteStrobeWithoutSelect",
     {wb16(FLASH_DATA, 0xFF), ctrl(0x07000000), ctrl(0x47000000), ctrl(0x07000000), ctrl(0)},
     "strobe without select and bus drive"},
    {"WriteStrobeWithoutDataDrive",
     {ctrl(0x16000000), ctrl(0x56000000), ctrl(0x16000000), ctrl(0x06000000), ctrl(0)},
     "write strobe without data drive"},
    {"DataDriveDuringReadStrobe",
     {ctrl(0x17000000), ctrl(0x37000000), ctrl(0x17000000), ctrl(0x07000000), ctrl(0)},
     "data drive during the read strobe"},
    {"BothStrobes",
     {ctrl(0x16000000), ctrl(0x76000000), ctrl(0x16000000), ctrl(0x06000000), ctrl(0)},
     "read and write strobes at once"},
    {"AddressChangedWhileSelected",
     {ctrl(0x17000100), ctrl(0x17000200), ctrl(0x07000200), ctrl(0x200)},
     "address changed while select is held"},
    {"AddressBit16ChangedWhileSelected",
     {ctrl(0x16000002), ctrl(0x16010002), ctrl(0x06010002), ctrl(0x10002)},
     "address changed while select is held"},
    {"AddressChangedAsSelectDrops",
     {ctrl(0x16000100), ctrl(0x06000200), ctrl(0x200)},
     "address changed while select is held"},
    {"PageChangedWhileSelected",
     {ctrl(0x16000000), wb32(FLASH_PAGE, 0x20000), ctrl(0x06000000), ctrl(0)},
     "FLASH_PAGE changed while select is held"},
    {"SelectRaisedBeforeTheDriveBits",
     {ctrl(0x10000000), ctrl(0x16000000), ctrl(0x06000000), ctrl(0)},
     "select without bus drive"},
    {"SelectDroppedAfterTheDriveBits",
     {ctrl(0x16000000), ctrl(0x10000000), ctrl(0)},
     "select without bus drive"},
    {"SelectRaisedWithTheWriteStrobe",
     {wb16(FLASH_DATA, 0xFF), ctrl(0x07000000), ctrl(0x57000000), ctrl(0x17000000),
      ctrl(0x07000000), ctrl(0)},
     "select raised together with a strobe"},
    {"SelectRaisedWithTheReadStrobe",
     {ctrl(0x06000000), ctrl(0x36000000), r16(FLASH_DATA), ctrl(0x16000000), ctrl(0x06000000),
      ctrl(0)},
     "select raised together with a strobe"},
    {"FlashDataReadWithoutTheReadStrobe",
     {ctrl(0x16000000), r16(FLASH_DATA), ctrl(0x06000000), ctrl(0)},
     "FLASH_DATA read without the read strobe"},
    {"FlashDataReadOutsideABusCycle", {r16(FLASH_DATA)}, "FLASH_DATA read without the read strobe"},
    {"FlashDataReadTwiceUnderOneStrobe",
     {ctrl(0x16000000), ctrl(0x36000000), r16(FLASH_DATA), r16(FLASH_DATA), ctrl(0x16000000),
      ctrl(0x06000000), ctrl(0)},
     "FLASH_DATA read twice under one read strobe"},
    {"OneBusDriveBit", {ctrl(0x02000000), ctrl(0)}, "one bus-drive bit without the other"},
    {"ResetWithoutResetDrive", {ctrl(0x80000000), ctrl(0)}, "reset pulse without reset drive"},
    {"ResetDriveDroppedBeforeReset",
     {ctrl(0x88000000), ctrl(0x80000000), ctrl(0)},
     "reset pulse without reset drive"},
    {"WriteStrobeDroppedWithSelect",
     {ctrl(0x17000000), ctrl(0x57000000), ctrl(0x07000000), ctrl(0)},
     "write strobe dropped together with select or a drive bit"},
    {"DataChangedDuringWriteStrobe",
     {ctrl(0x17000000), ctrl(0x57000000), wb16(FLASH_DATA, 5), ctrl(0x17000000), ctrl(0x07000000),
      ctrl(0)},
     "FLASH_DATA changed while the write strobe is held"},
    {"FlashDataRead32", {r32(FLASH_DATA)}, "FLASH_DATA read at 32 bits"},
    {"FlashDataWritten32", {wb32(FLASH_DATA, 0x1234)}, "FLASH_DATA written at 32 bits"},
    {"CtrlRead16", {r16(FLASH_CTRL)}, "32-bit register read at 16 bits"},
    {"BuildDateRead16", {r16(BRIDGE_BUILD_DATE)}, "32-bit register read at 16 bits"},
    {"PageWritten16", {wb16(FLASH_PAGE, 0)}, "32-bit register written at 16 bits"},
    {"ReadOutsideTheRegisters", {r32(0x10)}, "read outside the registers"},
    {"ReadInsideARegister", {r32(0x42)}, "read outside the registers"},
    {"Read16OutsideTheRegisters", {r16(0x4A)}, "read outside the registers"},
    {"WriteOutsideTheRegisters", {wb32(0x4C, 0)}, "write outside the registers"},
    {"Write16OutsideTheRegisters", {wb16(0x0, 0)}, "write outside the registers"},
    {"WriteToBuildDate", {wb32(BRIDGE_BUILD_DATE, 1)}, "write to a read-only register"},
    {"WriteToBuildTime", {wb32(BRIDGE_BUILD_TIME, 1)}, "write to a read-only register"},
    {"WriteFollowedByWrite",
     {w32(FLASH_PAGE, 0), wb32(FLASH_PAGE, 0)},
     "write not read back at once"},
    {"ReadBackOfAnotherRegister",
     {w32(FLASH_PAGE, 0), r32(FLASH_CTRL)},
     "write not read back at once"},
    {"DataWriteFollowedByDataWrite",
     {w16(FLASH_DATA, 1), r16(FLASH_DATA), w16(FLASH_DATA, 2), wb16(FLASH_DATA, 3)},
     "write not read back at once"},
    // The read at the wrong width is a fault of its own.
    {"ReadBackAtAnotherWidth",
     {w32(FLASH_CTRL, 0), r16(FLASH_CTRL)},
     "write not read back at once",
     2},
    {"LastWriteNotReadBack", {w32(FLASH_CTRL, 0), finish()}, "write not read back at once"},
    {"CtrlBit0", {ctrl(0x00000001)}, "FLASH_CTRL bit 0 or bits 17..23 set"},
    {"CtrlBit17", {ctrl(0x00020000)}, "FLASH_CTRL bit 0 or bits 17..23 set"},
    {"CtrlBit23", {ctrl(0x00800000)}, "FLASH_CTRL bit 0 or bits 17..23 set"},
    {"PageBit16", {wb32(FLASH_PAGE, 0x00010000)}, "FLASH_PAGE bits outside 17..25 set"},
    {"PageBit26", {wb32(FLASH_PAGE, 0x04000000)}, "FLASH_PAGE bits outside 17..25 set"},
};

INSTANTIATE_TEST_SUITE_P(Kinds, BridgeViolation, testing::ValuesIn(kViolations),
                         [](const testing::TestParamInfo<ViolationCase>& info) {
                             // The case name becomes part of the test name, so it must be unique
                             // and made of letters and digits only.
                             return std::string(info.param.name);
                         });

TEST_F(BridgeTest, ViolationLineNamesOffsetValueAndCycle) {
    writeCycle(0, 0xFF);
    readCycle(0);
    // The violation is reported at the write, access 28, and not at its read-back, access 29. The
    // cycle number is the count of bus cycles already made, here 2.
    wr32(BRIDGE_BUILD_DATE, 0x12345678);
    ASSERT_EQ(log_.size(), 1u);
    // Two bus cycles of 14 and 13 accesses, then the write as access 28.
    EXPECT_EQ(log_[0], "protocol violation: write to a read-only register: offset 0x08 value "
                       "0x12345678, bus cycle 2, access 28");
}

TEST_F(BridgeTest, OnlyTheFirstViolationsAreLogged) {
    // 25 is chosen to pass the limit: the first 20 violations get a line each, the next one gets
    // the closing notice, and the last four are only counted. That makes 21 lines, with the notice
    // at index 20.
    for (int i = 0; i < 25; ++i) {
        bridge_->read32(0x100);
    }
    EXPECT_EQ(counters_.protocolViolations, 25u);
    ASSERT_EQ(log_.size(), 21u);
    EXPECT_EQ(log_[20], "further protocol violations are counted, not logged");
    EXPECT_EQ(log_[0], "protocol violation: read outside the registers: offset 0x100 value "
                       "0x00000000, bus cycle 0, access 1");
}

TEST_F(BridgeTest, NoLogCallbackIsAllowed) {
    // This second bridge shares the chip and the counters with bridge_, so its violation shows up
    // in counters_. The access is one that would be logged, so it does take the path where the
    // empty callback must not be called.
    Bridge quiet(*chip_, kBuildDate, kBuildTime, counters_, nullptr);
    quiet.read32(0x100);
    EXPECT_EQ(counters_.protocolViolations, 1u);
}

} // namespace
} // namespace torvensim
