// kalvexread check: what kalvex's erase and program passes would do with the driver's block
// records on the chip's own blocks; see kalvexread.h.
#include "kalvexread.h"
#include "platform.h"

namespace {

// A 64-bit value as the wide print's "%llx" takes it.
unsigned long long ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The chip's block that holds `address`; a layout that covers the chip holds every address of
// the half, so the fallback (an empty block at the address) is never taken.
void chipBlock(const KALVEXREAD_LAYOUT& layout, uint64_t address, uint64_t* pStart,
               uint64_t* pLength) {
    // The zero length of the fallback is what blocksIn tests to end its walk.
    if (!kalvexreadChipBlockAt(layout, address, pStart, pLength)) {
        *pStart = address;
        *pLength = 0;
    }
}

// The chip's blocks from `first` to `end`.
uint64_t blocksIn(const KALVEXREAD_LAYOUT& layout, uint64_t first, uint64_t end) {
    // Walks from block to block, each step going to the end of the block just found. A block
    // counts once if the walk lands anywhere in it, so one that starts before `first` or runs past
    // `end` is counted whole.
    uint64_t blocks = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    for (uint64_t a = first; a < end; a = start + length) {
        chipBlock(layout, a, &start, &length);
        // With a zero length the next address would equal this one and the loop would never end.
        if (length == 0) {
            break;
        }
        ++blocks;
    }
    return blocks;
}

// The run of blocks from `first` to `end` that the erase pass steps over in its last record.
void addSkip(KALVEXREAD_PASSES* p, uint64_t first, uint64_t end) {
    // Blames the skip on lastAddress and lastRecord, so kalvexreadPassesRecord has to call this
    // before it stores the new record there.
    const uint64_t blocks = blocksIn(p->layout, first, end);
    // Only the first KALVEXREAD_SKIPS_SHOWN runs are kept in full. skipCount and skippedBlocks go
    // on counting past that, and the report derives its summary of the rest from them.
    if (p->skipCount < KALVEXREAD_SKIPS_SHOWN) {
        KALVEXREAD_SKIP& skip = p->skips[p->skipCount];
        skip.address = p->lastAddress;
        skip.record = p->lastRecord;
        chipBlock(p->layout, p->lastAddress, &skip.erasedStart, &skip.erasedLength);
        skip.first = first;
        skip.end = end;
        skip.blocks = blocks;
    } else if (p->skipCount == KALVEXREAD_SKIPS_SHOWN) {
        p->firstUnshown = first;
    }
    ++p->skipCount;
    p->skippedBlocks += blocks;
}

// Prints no line end: the caller completes the line with its own finding.
void printRecord(uint64_t address, const TORVEN_FLASH_BLOCK_INFO& record) {
    platformPrint(L"*** Flash block at 0x%llx: the driver reports 0x%llx - 0x%llx", ull(address),
                  ull(record.BlockStart), ull(record.BlockStart + record.BlockLength - 1));
}

} // namespace

// Starts a new simulation. kalvexreadPassesRecord then takes the driver's records in ascending
// order of address, since gaps are found against a mark that only moves up, and
// kalvexreadPassesReport closes it.
void kalvexreadPassesBegin(KALVEXREAD_PASSES* pPasses, const KALVEXREAD_LAYOUT& layout,
                           const KALVEX_HALF& half, uint32_t imageSize) {
    *pPasses = KALVEXREAD_PASSES{};
    pPasses->layout = layout;
    pPasses->halfStart = half.regionStart;
    // The end is kept exclusive, and widened before the addition so that a last address of
    // 0xFFFFFFFF gives 0x100000000 and not 0.
    pPasses->halfEnd = uint64_t(half.regionEnd) + 1;
    pPasses->imageEnd = pPasses->halfStart + imageSize;
    pPasses->erasedTo = pPasses->halfStart;
    pPasses->piece = KALVEXREAD_PIECE_TAKEN;
}

// Plays one location of both passes. For the erase, chip blocks of 0x20000 bytes and driver
// records of 0x40000 show the idea: address 0 moves erasedTo to 0x20000, then address 0x40000
// finds its block starting beyond that mark, and 0x20000 - 0x3ffff is noted as skipped.
void kalvexreadPassesRecord(KALVEXREAD_PASSES* pPasses, uint64_t address,
                            const TORVEN_FLASH_BLOCK_INFO& record) {
    KALVEXREAD_PASSES& p = *pPasses;
    uint64_t start = 0;
    uint64_t length = 0;
    chipBlock(p.layout, address, &start, &length);
    if (!p.bOutside && (start < p.halfStart || start + length > p.halfEnd)) {
        p.bOutside = true;
        p.outsideAddress = address;
        p.outsideStart = start;
        p.outsideLength = length;
    }
    // The blocks between the last one erased and this one are never asked for.
    if (start > p.erasedTo && p.records != 0) {
        // Needs an earlier record to blame, hence the test of `records` above.
        addSkip(&p, p.erasedTo, start);
    }
    // Several records may fall in one chip block; the mark then stays where it is and no skip
    // arises.
    if (start + length > p.erasedTo) {
        p.erasedTo = start + length;
    }
    p.lastAddress = address;
    p.lastRecord = record;
    ++p.records;

    // The program pass's piece at this location, when the image reaches it.
    if (address >= p.imageEnd || p.piece != KALVEXREAD_PIECE_TAKEN) {
        // Only the first piece that fails is kept. An empty image has imageEnd at the half's
        // start, so no piece is examined for it.
        return;
    }
    const uint64_t recordEnd = record.BlockStart + record.BlockLength;
    const uint64_t pieceEnd = recordEnd < p.imageEnd ? recordEnd : p.imageEnd;
    uint64_t setupStart = 0;
    uint64_t setupLength = 0;
    // The setup block is looked up from the record's start, not from `address`, so the two can lie
    // in different chip blocks. For a record 0x0 - 0x3ffff over chip blocks of 0x20000, an image
    // ending at 0x30000 crosses the setup block's end, while one ending at 0x10000 stays within
    // it.
    chipBlock(p.layout, record.BlockStart, &setupStart, &setupLength);
    // Tested first, so a piece that is both odd and crossing is recorded as odd.
    if (address % 2 != 0) {
        p.piece = KALVEXREAD_PIECE_ODD;
    } else if (address < setupStart || pieceEnd > setupStart + setupLength) {
        p.piece = KALVEXREAD_PIECE_CROSSES;
    } else {
        return;
    }
    p.pieceAddress = address;
    p.pieceRecord = record;
    p.pieceEnd = pieceEnd;
    p.setupStart = setupStart;
    p.setupLength = setupLength;
}

// Call after the last record, as the tail of the half is judged here. Prints one kind of finding
// at most, in the order outside, skipped, crossing, odd, and returns true only when there is none.
bool kalvexreadPassesReport(KALVEXREAD_PASSES* pPasses) {
    KALVEXREAD_PASSES& p = *pPasses;
    if (p.bOutside) {
        platformPrint(L"*** Flash block at 0x%llx: the chip's block there is 0x%llx - 0x%llx, "
                      L"which reaches outside the half 0x%llx - 0x%llx: kalvex's erase there "
                      L"would erase bytes of the other half\n",
                      ull(p.outsideAddress), ull(p.outsideStart),
                      ull(p.outsideStart + p.outsideLength - 1), ull(p.halfStart),
                      ull(p.halfEnd - 1));
        return false;
    }
    // The last record reaches the half's end: the blocks after the one erased for it.
    if (p.erasedTo < p.halfEnd && p.records != 0) {
        addSkip(&p, p.erasedTo, p.halfEnd);
        // Moving the mark to the end keeps a repeated call from adding the same tail again.
        p.erasedTo = p.halfEnd;
    }
    if (p.skipCount != 0) {
        for (uint32_t i = 0; i < p.skipCount && i < KALVEXREAD_SKIPS_SHOWN; ++i) {
            const KALVEXREAD_SKIP& skip = p.skips[i];
            printRecord(skip.address, skip.record);
            platformPrint(L", the chip 0x%llx - 0x%llx: kalvex would leave the chip's block(s) "
                          L"0x%llx - 0x%llx (%llu) unerased\n",
                          ull(skip.erasedStart), ull(skip.erasedStart + skip.erasedLength - 1),
                          ull(skip.first), ull(skip.end - 1), ull(skip.blocks));
        }
        if (p.skipCount > KALVEXREAD_SKIPS_SHOWN) {
            // skippedBlocks covers the printed runs too, so their blocks are taken off: 10 skipped
            // in total with 6 printed leaves 4 for this line.
            uint64_t shown = 0;
            for (uint32_t i = 0; i < KALVEXREAD_SKIPS_SHOWN; ++i) {
                shown += p.skips[i].blocks;
            }
            platformPrint(L"*** %llu more record(s) of the driver would leave %llu more of the "
                          L"chip's block(s) unerased, the first at 0x%llx\n",
                          ull(p.skipCount - KALVEXREAD_SKIPS_SHOWN), ull(p.skippedBlocks - shown),
                          ull(p.firstUnshown));
        }
        platformPrint(L"*** kalvex erases the chip's block at each location that it asks the "
                      L"driver for: %llu of the chip's %llu block(s) in the half would keep "
                      L"their old bytes\n",
                      ull(p.skippedBlocks), ull(blocksIn(p.layout, p.halfStart, p.halfEnd)));
        return false;
    }
    if (p.piece == KALVEXREAD_PIECE_CROSSES) {
        printRecord(p.pieceAddress, p.pieceRecord);
        platformPrint(L": kalvex would program 0x%llx - 0x%llx with buffered writes set up in "
                      L"the chip's block 0x%llx - 0x%llx, and the chip refuses those that "
                      L"reach outside it\n",
                      ull(p.pieceAddress), ull(p.pieceEnd - 1), ull(p.setupStart),
                      ull(p.setupStart + p.setupLength - 1));
        return false;
    }
    if (p.piece == KALVEXREAD_PIECE_ODD) {
        printRecord(p.pieceAddress, p.pieceRecord);
        platformPrint(L": kalvex's piece of the image there starts at an odd address, and its "
                      L"bytes would land one byte early\n");
        return false;
    }
    return true;
}
