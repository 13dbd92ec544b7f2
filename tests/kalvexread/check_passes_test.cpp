// What check works out of kalvex's erase and program passes, record by record as the erase
// pass asks for them: every chip block of the half erased, none reaching outside it, every
// piece of the image inside the chip's block that its buffered writes are set up in and
// starting at an even address; else the lines that name what kalvex would do instead. One
// table of chips, drivers and images.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kalvexread.h"
#include "test_support.h"
#include "update_steps.h"

namespace {

typedef unsigned long long ULL;

std::string format(const char* pFormat, ULL a, ULL b, ULL c, ULL d, ULL e, ULL f, ULL g) {
    char line[256];
    std::snprintf(line, sizeof line, pFormat, a, b, c, d, e, f, g);
    return line;
}

// A layout of regions, each `blocks` blocks of `bytes`.
struct Region {
    uint64_t blocks;
    uint64_t bytes;
};

KALVEXREAD_LAYOUT layoutOf(const std::vector<Region>& regions) {
    KALVEXREAD_LAYOUT layout = {};
    layout.regionCount = uint32_t(regions.size());
    for (size_t r = 0; r < regions.size(); ++r) {
        layout.regionBlocks[r] = regions[r].blocks;
        layout.regionBlockBytes[r] = regions[r].bytes;
    }
    return layout;
}

constexpr uint64_t kMain = 0x20000;
constexpr uint64_t kParameter = 0x8000;

// The P30 layouts of a chip of `size` bytes.
KALVEXREAD_LAYOUT uniform(uint64_t size) {
    return layoutOf({{size / kMain, kMain}});
}
KALVEXREAD_LAYOUT top(uint64_t size) {
    return layoutOf({{size / kMain - 1, kMain}, {4, kParameter}});
}
KALVEXREAD_LAYOUT bottom(uint64_t size) {
    return layoutOf({{4, kParameter}, {size / kMain - 1, kMain}});
}

// A driver: the records of a layout, or records of one length from the location asked for,
// with one location answered otherwise.
struct Driver {
    KALVEXREAD_LAYOUT layout;
    uint64_t length; // when not 0: every record starts at the location and is this long
    uint64_t at;     // the location answered with `start` and `startLength` (when they are set)
    uint64_t start;
    uint64_t startLength;

    TORVEN_FLASH_BLOCK_INFO record(uint64_t address) const {
        TORVEN_FLASH_BLOCK_INFO block = {};
        if (startLength != 0 && address == at) {
            block.BlockStart = start;
            block.BlockLength = startLength;
        } else if (length != 0) {
            block.BlockStart = address;
            block.BlockLength = length;
        } else {
            kalvexreadChipBlockAt(layout, address, &block.BlockStart, &block.BlockLength);
        }
        return block;
    }
};

Driver layoutDriver(const KALVEXREAD_LAYOUT& layout) {
    return {layout, 0, 0, 0, 0};
}
Driver lengthDriver(uint64_t length) {
    return {{}, length, 0, 0, 0};
}
Driver with(Driver driver, uint64_t at, uint64_t start, uint64_t length) {
    driver.at = at;
    driver.start = start;
    driver.startLength = length;
    return driver;
}

struct Case {
    const char* name;
    KALVEXREAD_LAYOUT chip;
    Driver driver;
    bool bFailsafe;
    uint32_t imageSize;
    std::string lines; // empty: kalvex writes the whole half as it should
};

const KALVEX_HALF kDefault = {DEFAULT_REGION_START, DEFAULT_REGION_END, 0x101, 0, {}, 1000};
const KALVEX_HALF kFailsafe = {FAILSAFE_REGION_START, FAILSAFE_REGION_END, 0x101, 0, {}, 1000};

std::vector<Case> cases() {
    const uint64_t m16 = 0x1000000;
    const uint64_t m32 = 0x2000000;
    std::string tenRuns;
    for (uint64_t i = 0; i < 10; ++i) {
        const uint64_t a = 0x800000 + i * 2 * kMain;
        tenRuns += format("*** Flash block at 0x%llx: the driver reports 0x%llx - 0x%llx, the "
                          "chip 0x%llx - 0x%llx: kalvex would leave the chip's block(s) 0x%llx - "
                          "0x%llx (1) unerased\n",
                          a, a, a + 2 * kMain - 1, a, a + kMain - 1, a + kMain, a + 2 * kMain - 1);
    }
    return {
        {"TheChipsOwnBlocks", top(m16), layoutDriver(top(m16)), false, 0x100000, ""},
        // Records finer than the chip's blocks: a block erased once for each of its records.
        {"ParameterBlocksReportedOnAChipWithout", uniform(m16), layoutDriver(top(m16)), false,
         0x800000, ""},
        {"TheTopBlocksOfAHalfAsLargeAChip", top(m32), layoutDriver(top(m16)), false, 0x800000, ""},
        {"BottomBlocksReportedOnTheFailsafeHalfOfAChipWithout", uniform(m16),
         layoutDriver(bottom(m16)), true, 0x800000, ""},
        {"RecordsOfHalfABlock", uniform(m16), lengthDriver(0x10000), false, 0x800000, ""},
        // A record of half a block, then the block's own record, which starts before the
        // location asked for.
        {"ARecordThatStartsBeforeTheLocation", uniform(m16),
         with(layoutDriver(uniform(m16)), 0x800000, 0x800000, 0x10000), false, 0x800000, ""},
        // Coarser: the erase at the record's start, and the blocks after it in the record
        // keep their old bytes, whatever the image.
        {"NoParameterBlocksReportedOnATopChip", top(m16), layoutDriver(uniform(m16)), false, 0x100,
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xffffff, the chip "
         "0xfe0000 - 0xfe7fff: kalvex would leave the chip's block(s) 0xfe8000 - 0xffffff (3) "
         "unerased\n"
         "*** kalvex erases the chip's block at each location that it asks the driver for: 3 of "
         "the chip's 67 block(s) in the half would keep their old bytes\n"},
        {"NoParameterBlocksReportedOnTheFailsafeHalfOfABottomChip", bottom(m16),
         layoutDriver(uniform(m16)), true, 0x800000,
         "*** Flash block at 0x0: the driver reports 0x0 - 0x1ffff, the chip 0x0 - 0x7fff: "
         "kalvex would leave the chip's block(s) 0x8000 - 0x1ffff (3) unerased\n"
         "*** kalvex erases the chip's block at each location that it asks the driver for: 3 of "
         "the chip's 67 block(s) in the half would keep their old bytes\n"},
        {"RecordsOfTwoBlocks", uniform(m16), lengthDriver(2 * kMain), false, 0x100,
         tenRuns +
             "*** 22 more record(s) of the driver would leave 22 more of the chip's block(s) "
             "unerased, the first at 0xaa0000\n"
             "*** kalvex erases the chip's block at each location that it asks the driver for: "
             "32 of the chip's 64 block(s) in the half would keep their old bytes\n"},
        // Shifted by half a block: every block is erased, but the buffered writes of a piece
        // are set up in the block of the record's start and go on into the next.
        {"RecordsShiftedByHalfABlock", uniform(m16),
         with(lengthDriver(kMain), 0x800000, 0x800000, 0x10000), false, 0x40000,
         "*** Flash block at 0x810000: the driver reports 0x810000 - 0x82ffff: kalvex would "
         "program 0x810000 - 0x82ffff with buffered writes set up in the chip's block 0x800000 - "
         "0x81ffff, and the chip refuses those that reach outside it\n"},
        {"RecordsShiftedBeyondTheImage", uniform(m16),
         with(lengthDriver(kMain), 0x800000, 0x800000, 0x10000), false, 0x10000, ""},
        {"ARecordThatStartsInTheBlockBeforeTheLocation", uniform(m16),
         with(layoutDriver(uniform(m16)), 0x820000, 0x800000, 0x40000), false, 0x30000,
         "*** Flash block at 0x820000: the driver reports 0x800000 - 0x83ffff: kalvex would "
         "program 0x820000 - 0x82ffff with buffered writes set up in the chip's block 0x800000 - "
         "0x81ffff, and the chip refuses those that reach outside it\n"},
        // A record that ends at an odd address: the next piece starts there.
        {"ARecordOfAnOddLength", uniform(m16),
         with(layoutDriver(uniform(m16)), 0x800000, 0x800000, 0x8001), false, 0x10000,
         "*** Flash block at 0x808001: the driver reports 0x800000 - 0x81ffff: kalvex's piece "
         "of the image there starts at an odd address, and its bytes would land one byte "
         "early\n"},
        {"ARecordOfAnOddLengthWhereTheImageEnds", uniform(m16),
         with(layoutDriver(uniform(m16)), 0x800000, 0x800000, 0x8001), false, 0x8001, ""},
        // A chip whose first block takes in the start of the default half.
        {"AChipBlockAcrossTheHalfsStart", layoutOf({{1, 0x900000}, {1, 0x700000}}),
         layoutDriver(uniform(m16)), false, 0x100,
         "*** Flash block at 0x800000: the chip's block there is 0x0 - 0x8fffff, which reaches "
         "outside the half 0x800000 - 0xffffff: kalvex's erase there would erase bytes of the "
         "other half\n"},
    };
}

TEST(CheckPasses, WhatKalvexWouldDoWithTheRecords) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const KALVEX_HALF& half = c.bFailsafe ? kFailsafe : kDefault;
        KALVEXREAD_PASSES passes = {};
        kalvexreadPassesBegin(&passes, c.chip, half, c.imageSize);
        testsupport::StdoutCapture capture;
        // The erase pass's walk: each step to the end of the record.
        for (uint64_t a = half.regionStart; a < half.regionEnd;) {
            const TORVEN_FLASH_BLOCK_INFO record = c.driver.record(a);
            ASSERT_TRUE(record.BlockLength != 0 && record.BlockStart <= a &&
                        a < record.BlockStart + record.BlockLength)
                << "the table's driver must hold the location";
            kalvexreadPassesRecord(&passes, a, record);
            a = record.BlockStart + record.BlockLength;
        }
        const bool bWhole = kalvexreadPassesReport(&passes);
        const std::string output = testsupport::normalizeOutput(capture.finish());
        EXPECT_EQ(output, c.lines);
        EXPECT_EQ(bWhole, c.lines.empty());
    }
}

} // namespace
