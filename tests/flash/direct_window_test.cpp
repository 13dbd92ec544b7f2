// The direct access form against a register window in plain memory: memory keeps the last
// value of each register, so it shows where the cycles leave CTRL, PAGE and DATA.
#include <gtest/gtest.h>

#include <cstring>

#include "bridge_access.h"
#include "bridge_regs.h"
#include "flash_bus.h"
#include "flash_ops.h"
#include "test_support.h"

namespace {

class DirectWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        std::memset(window_, 0xA5, sizeof window_);
        pWindow = window_;
    }
    void TearDown() override { pWindow = nullptr; }

    uint32_t reg32(uint32_t offset) const {
        uint32_t v;
        std::memcpy(&v, window_ + offset, sizeof v);
        return v;
    }
    uint16_t reg16(uint32_t offset) const {
        uint16_t v;
        std::memcpy(&v, window_ + offset, sizeof v);
        return v;
    }
    void set16(uint32_t offset, uint16_t v) { std::memcpy(window_ + offset, &v, sizeof v); }

    // Registers outside the three flash registers keep their fill.
    void expectOthersUntouched() const {
        for (uint32_t i = 0; i < sizeof window_; ++i) {
            if (i < FLASH_CTRL || i >= FLASH_DATA + 2) {
                ASSERT_EQ(window_[i], 0xA5) << "offset " << i;
            }
        }
    }

    alignas(4096) uint8_t window_[4096];
};

TEST_F(DirectWindow, WriteCycleLeavesAddressBitsPageBitsAndTheWord) {
    flashWriteCycle(0xFEA5F3C7, 0xBEEF); // odd, with bits 26..31 set
    EXPECT_EQ(reg32(FLASH_CTRL), 0x0001F3C6u);
    EXPECT_EQ(reg32(FLASH_PAGE), 0x02A40000u);
    EXPECT_EQ(reg16(FLASH_DATA), 0xBEEFu);
    expectOthersUntouched();
}

TEST_F(DirectWindow, ReadCycleReturnsTheWordAtDataAndLeavesItAlone) {
    set16(FLASH_DATA, 0x8001);
    EXPECT_EQ(flashReadCycle(0x00FFFFFE), 0x8001u);
    EXPECT_EQ(reg32(FLASH_CTRL), 0x0001FFFEu);
    EXPECT_EQ(reg32(FLASH_PAGE), 0x00FE0000u);
    EXPECT_EQ(reg16(FLASH_DATA), 0x8001u);
    expectOthersUntouched();
}

TEST_F(DirectWindow, ResetLeavesCtrlZeroAndPageAndDataAlone) {
    flashReadCycle(0x00820004);
    set16(FLASH_DATA, 0x1234);
    flashControllerReset();
    EXPECT_EQ(reg32(FLASH_CTRL), 0u);
    EXPECT_EQ(reg32(FLASH_PAGE), 0x00820000u);
    EXPECT_EQ(reg16(FLASH_DATA), 0x1234u);
    expectOthersUntouched();
}

// With memory in place of the chip, every read after verify's 0xFF returns 0x00FF: an image
// of 00 FF pairs verifies clean, any other byte is counted and listed.
TEST_F(DirectWindow, VerifyReadsWhatTheWindowHolds) {
    const uint8_t image[] = {0x00, 0xFF, 0x00, 0xFE};
    uint64_t count = 0;
    testsupport::StdoutCapture capture;
    flashVerify(0x00800000, image, sizeof image, &count);
    const std::string out = testsupport::normalizeOutput(capture.finish());
    EXPECT_EQ(out, "*** expected 0xfe actual 0xff index 0x800002\n");
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(reg32(FLASH_CTRL), 0x00000002u);
    EXPECT_EQ(reg32(FLASH_PAGE), 0x00800000u);
}

} // namespace
