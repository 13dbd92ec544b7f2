// The bus cycles and the controller reset as exact sequences of register accesses, recorded
// below the flash engine.
#include <gtest/gtest.h>

#include <vector>

#include "bridge_regs.h"
#include "flash_bus.h"
#include "recording_bus.h"

namespace {

using Log = std::vector<BusAccess>;

// Runs single bus cycles and the controller reset against the recording bus and compares the
// register accesses they leave behind. The two helpers clear the shared bus before their cycle, so
// the log they return holds that one cycle and nothing earlier. Some tests spell out the whole
// log. Others compare the logs of two addresses, or filter a log for CTRL or DATA writes to check
// a rule over many addresses.
class BusCycles : public ::testing::Test {
  protected:
    void SetUp() override { bus.reset(); }

    static Log writeCycle(uint32_t address, uint16_t data) {
        bus.reset();
        flashWriteCycle(address, data);
        return bus.accesses();
    }
    // The answer is scripted for one read only. The log entry for that read is expected without a
    // value, so the returned word needs a test of its own.
    static Log readCycle(uint32_t address, uint16_t answer = 0x0080) {
        bus.reset({{answer, 1}});
        flashReadCycle(address);
        return bus.accesses();
    }
};

// Byte address 0x02A5F3C6: page bits 0x02A40000, word-address bits in CTRL 0x0001F3C6.
TEST_F(BusCycles, WriteCycleIsSevenWritesEachReadBackAtOnce) {
    // The CTRL values differ by one step each: 0x17 to 0x57 adds the strobe bit 0x40, 0x07 has
    // lost the select bit 0x10, and the last write clears the drive bits 0x07. The word therefore
    // stays driven until after strobe and select are down.
    const Log expected = {
        W32(0x44, 0x02A40000), R32(0x44), // page
        W16(0x48, 0xBEEF),     R16(0x48), // the word, before CTRL rises
        W32(0x40, 0x1701F3C6), R32(0x40), // select, bus and data drive
        W32(0x40, 0x5701F3C6), R32(0x40), // write strobe up
        W32(0x40, 0x1701F3C6), R32(0x40), // write strobe down
        W32(0x40, 0x0701F3C6), R32(0x40), // select down
        W32(0x40, 0x0001F3C6), R32(0x40), // drive down
    };
    EXPECT_EQ(writeCycle(0x02A5F3C6, 0xBEEF), expected);
}

TEST_F(BusCycles, ReadCycleIsSixWritesEachReadBackAndOneDataRead) {
    // The top byte is 0x16 where a write cycle has 0x17, because bit 0x01 is the data drive. DATA
    // is read after the raised strobe 0x20 has been read back and before it falls.
    const Log expected = {
        W32(0x44, 0x02A40000),
        R32(0x44), // page
        W32(0x40, 0x1601F3C6),
        R32(0x40), // select and bus drive, no data drive
        W32(0x40, 0x3601F3C6),
        R32(0x40), // read strobe up
        R16(0x48), // the result
        W32(0x40, 0x1601F3C6),
        R32(0x40), // read strobe down
        W32(0x40, 0x0601F3C6),
        R32(0x40), // select down
        W32(0x40, 0x0001F3C6),
        R32(0x40), // drive down
    };
    EXPECT_EQ(readCycle(0x02A5F3C6), expected);
}

TEST_F(BusCycles, ReadCycleReturnsTheWordReadUnderTheStrobe) {
    for (uint16_t answer :
         {uint16_t(0x0000), uint16_t(0x0080), uint16_t(0xFFFF), uint16_t(0x8001)}) {
        // The fallback 0x1234 is none of the four answers, so a result taken from a second DATA
        // read would show.
        bus.reset({{answer, 1}}, 0x1234);
        EXPECT_EQ(flashReadCycle(0x00800000), answer);
    }
}

TEST_F(BusCycles, ControllerResetIsThreeCtrlWritesEachReadBack) {
    // No helper is used here, so the empty log comes from SetUp.
    flashControllerReset();
    const Log expected = {
        W32(0x40, 0x88000000), R32(0x40), W32(0x40, 0x08000000), R32(0x40),
        W32(0x40, 0x00000000), R32(0x40),
    };
    EXPECT_EQ(bus.accesses(), expected);
}

// Two byte addresses that must reach the bridge as the same word address.
struct SameWordCase {
    const char* name;
    uint32_t address;
    uint32_t sameAs;
};

// A word address keeps bits 1 to 25: 0xFC800010 & 0x03FFFFFE is 0x00800010, and 0x04000000 becomes
// 0.
const SameWordCase kSameWord[] = {
    {"odd_equals_even_below", 0x0001F3C7, 0x0001F3C6},
    {"odd_equals_even_below_high_page", 0x03FFFFFF, 0x03FFFFFE},
    {"bits_26_to_31_dropped", 0xFC800010, 0x00800010},
    {"bit_26_alone_dropped", 0x04000000, 0x00000000},
    {"all_bits_set", 0xFFFFFFFF, 0x03FFFFFE},
};

// GoogleTest finds this overload through the type's namespace and prints the case name in place of
// the raw bytes.
void PrintTo(const SameWordCase& c, std::ostream* os) {
    *os << c.name;
}

class SameWord : public BusCycles, public ::testing::WithParamInterface<SameWordCase> {};

TEST_P(SameWord, GivesTheSameRegisterValues) {
    const SameWordCase& c = GetParam();
    // Each call resets the bus and returns its log by value, so the two logs are independent and
    // their order of evaluation does not matter.
    EXPECT_EQ(writeCycle(c.address, 0x5AA5), writeCycle(c.sameAs, 0x5AA5));
    EXPECT_EQ(readCycle(c.address), readCycle(c.sameAs));
}

INSTANTIATE_TEST_SUITE_P(Addresses, SameWord, ::testing::ValuesIn(kSameWord),
                         [](const auto& info) { return std::string(info.param.name); });

// Rules that hold for every address: checked over a spread of addresses.
const uint32_t kAddresses[] = {0x00000000, 0x00000001, 0x0001FFFE, 0x00020000, 0x007FFFFE,
                               0x00800000, 0x00FFFFFF, 0x03FE0000, 0x03FFFFFE, 0xFFFFFFFF};

// Drops the read-backs and keeps the writes in order, so back() is the value a finished cycle
// leaves in CTRL.
std::vector<uint32_t> ctrlWrites(const Log& log) {
    std::vector<uint32_t> values;
    for (const BusAccess& a : log) {
        if (a.bWrite && a.offset == FLASH_CTRL) {
            values.push_back(a.value);
        }
    }
    return values;
}

TEST_F(BusCycles, LastCtrlValueOfACycleIsTheAddressBitsAlone) {
    for (uint32_t address : kAddresses) {
        SCOPED_TRACE(address);
        // The mask drops bit 0 and the page bits: 0x00FFFFFF leaves 0x0001FFFE and 0x00020000
        // leaves 0. The all-ones word would show if data bits reached CTRL.
        EXPECT_EQ(ctrlWrites(writeCycle(address, 0xFFFF)).back(), address & 0x0001FFFE);
        EXPECT_EQ(ctrlWrites(readCycle(address)).back(), address & 0x0001FFFE);
    }
}

TEST_F(BusCycles, ReadCycleNeverWritesDataNorDrivesIt) {
    for (uint32_t address : kAddresses) {
        SCOPED_TRACE(address);
        for (const BusAccess& a : readCycle(address)) {
            EXPECT_FALSE(a.bWrite && a.offset == FLASH_DATA) << a;
            EXPECT_FALSE(a.bWrite && a.offset == FLASH_CTRL && (a.value & 0x01000000) != 0) << a;
        }
    }
}

TEST_F(BusCycles, WriteCycleNeverRaisesTheReadStrobe) {
    for (uint32_t address : kAddresses) {
        SCOPED_TRACE(address);
        for (const BusAccess& a : writeCycle(address, 0xFFFF)) {
            EXPECT_FALSE(a.bWrite && a.offset == FLASH_CTRL && (a.value & 0x20000000) != 0) << a;
        }
    }
}

TEST_F(BusCycles, WriteCycleLoadsDataBeforeCtrlRises) {
    const Log log = writeCycle(0x00800000, 0x1234);
    // The log's size stands for "not found", and the loop replaces it only once, at the first
    // match. A log without a DATA write then fails the last check, since size is not below
    // firstCtrl.
    size_t firstData = log.size();
    size_t firstCtrl = log.size();
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].bWrite && log[i].offset == FLASH_DATA && firstData == log.size()) {
            firstData = i;
        }
        if (log[i].bWrite && log[i].offset == FLASH_CTRL && firstCtrl == log.size()) {
            firstCtrl = i;
        }
    }
    ASSERT_LT(firstCtrl, log.size());
    EXPECT_LT(firstData, firstCtrl);
}

} // namespace
