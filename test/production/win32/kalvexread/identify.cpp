// kalvexread id: what the chip says about itself (the identifier codes, the CFI query table,
// the lock state of every block of the half) against what the driver library reports.
#include <cstdlib>
#include <cwchar>

#include "card.h"
#include "flash_ops.h"
#include "flash_types.h"
#include "kalvexread.h"
#include "platform.h"
#include "update_steps.h"

namespace {

// Identifier mode: the byte addresses of the two codes, and of a block's lock state from the
// block's start, with its bits.
constexpr uint32_t MANUFACTURER_CODE_ADDRESS = 0x0;
constexpr uint32_t DEVICE_CODE_ADDRESS = 0x2;
constexpr uint32_t LOCK_STATE_OFFSET = 0x4;
constexpr uint16_t LOCK_STATE_LOCKED = 0x0001;
constexpr uint16_t LOCK_STATE_LOCKED_DOWN = 0x0002;

// The query table, decoded: each field from its word's low byte.
struct QUERY_INFO {
    uint16_t commandSet;
    uint16_t interfaceCode;
    uint32_t sizeLog2;       // the chip holds 2^N bytes
    uint32_t bufferLog2;     // its write buffer 2^N bytes
    uint32_t typicalLog2[3]; // word program (us), buffered program (us), block erase (ms)
    uint32_t maximumLog2[3]; // each maximum is 2^N times its typical time
    KALVEXREAD_LAYOUT layout;
};

uint32_t byteAt(const uint16_t* pQuery, uint32_t word) {
    return pQuery[word - KALVEXREAD_QUERY_FIRST] & 0xFF;
}

uint32_t pairAt(const uint16_t* pQuery, uint32_t word) {
    return byteAt(pQuery, word) | byteAt(pQuery, word + 1) << 8;
}

void decodeQuery(const uint16_t* pQuery, QUERY_INFO* pInfo) {
    pInfo->commandSet = uint16_t(pairAt(pQuery, 0x13));
    for (uint32_t i = 0; i < 3; ++i) {
        pInfo->typicalLog2[i] = byteAt(pQuery, 0x1F + i);
        pInfo->maximumLog2[i] = byteAt(pQuery, 0x23 + i);
    }
    pInfo->sizeLog2 = byteAt(pQuery, 0x27);
    pInfo->interfaceCode = uint16_t(pairAt(pQuery, 0x28));
    pInfo->bufferLog2 = byteAt(pQuery, 0x2A);
    kalvexreadDecodeLayout(pQuery + (FLASH_QUERY_REGION_COUNT_WORD - KALVEXREAD_QUERY_FIRST),
                           FLASH_QUERY_REGION_WORDS, &pInfo->layout);
}

// 2^N of a query field, 0 for an exponent too large to mean anything here.
uint64_t powerOfTwo(uint32_t log2) {
    return log2 < 63 ? uint64_t(1) << log2 : 0;
}

void printBytes(uint64_t bytes) {
    if (bytes % 1024 == 0) {
        platformPrint(L"%llu kiB", static_cast<unsigned long long>(bytes / 1024));
    } else {
        platformPrint(L"%llu bytes", static_cast<unsigned long long>(bytes));
    }
}

const wchar_t* interfaceName(uint16_t code) {
    switch (code) {
    case 0x0000:
        return L"x8";
    case 0x0001:
        return L"x16";
    case 0x0002:
        return L"x8/x16";
    case 0x0003:
        return L"x32";
    default:
        return L"unknown";
    }
}

void printTime(const wchar_t* pWhat, const QUERY_INFO& query, uint32_t which,
               const wchar_t* pUnit) {
    const uint64_t typical = powerOfTwo(query.typicalLog2[which]);
    if (query.typicalLog2[which] == 0 || typical == 0) {
        platformPrint(L"%ls: not given\n", pWhat);
        return;
    }
    platformPrint(L"%ls: typical %llu %ls", pWhat, static_cast<unsigned long long>(typical), pUnit);
    const uint64_t factor = powerOfTwo(query.maximumLog2[which]);
    if (query.maximumLog2[which] == 0 || factor == 0) {
        platformPrint(L", maximum not given\n");
    } else {
        platformPrint(L", maximum %llu %ls\n", static_cast<unsigned long long>(typical * factor),
                      pUnit);
    }
}

void printLockRun(uint64_t first, uint64_t end, uint16_t state, uint32_t blocks) {
    platformPrint(L"0x%llx - 0x%llx: ", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(end - 1));
    switch (state) {
    case 0:
        platformPrint(L"unlocked");
        break;
    case LOCK_STATE_LOCKED:
        platformPrint(L"locked");
        break;
    case LOCK_STATE_LOCKED | LOCK_STATE_LOCKED_DOWN:
        platformPrint(L"locked down");
        break;
    case LOCK_STATE_LOCKED_DOWN:
        platformPrint(L"unlocked, locked down");
        break;
    default:
        platformPrint(L"lock state 0x%04x", unsigned(state));
        break;
    }
    platformPrint(L", %u block(s)\n", blocks);
}

} // namespace

namespace {

// The chip as its query table describes it, over the chosen half.
struct CHIP_VIEW {
    QUERY_INFO info;
    uint64_t bytes;   // the chip's size
    bool bRegionsFit; // they cover the size: the chip's blocks are known
    uint64_t end;     // the end of the half, or of the chip when that comes first
};

void printQuery(const CHIP_VIEW& chip) {
    const QUERY_INFO& info = chip.info;
    const unsigned long long chipKiB = static_cast<unsigned long long>(chip.bytes >> 10);
    platformPrint(L"CFI query: command set 0x%04x, interface 0x%04x (%ls), write buffer %llu "
                  L"bytes, size %llu(0x%llx) kiB\n",
                  unsigned(info.commandSet), unsigned(info.interfaceCode),
                  interfaceName(info.interfaceCode),
                  static_cast<unsigned long long>(powerOfTwo(info.bufferLog2)), chipKiB, chipKiB);
    uint64_t regionStart = 0;
    const KALVEXREAD_LAYOUT& layout = info.layout;
    for (uint32_t r = 0; r < layout.regionCount && r < FLASH_QUERY_MAX_REGIONS; ++r) {
        const uint64_t bytes = layout.regionBlocks[r] * layout.regionBlockBytes[r];
        platformPrint(L"Erase block region %u: %llu block(s) of ", r + 1,
                      static_cast<unsigned long long>(layout.regionBlocks[r]));
        printBytes(layout.regionBlockBytes[r]);
        platformPrint(L", 0x%llx - 0x%llx\n", static_cast<unsigned long long>(regionStart),
                      static_cast<unsigned long long>(regionStart + bytes - 1));
        regionStart += bytes;
    }
    printTime(L"Word program", info, 0, L"us");
    printTime(L"Buffered program", info, 1, L"us");
    printTime(L"Block erase", info, 2, L"ms");
}

// The lock states of the chip's blocks of the half, as runs of blocks in the same state, each
// from its first block's start to the end of its last block; `pBlockWords` holds the lock word
// of each block, `pBlockAddresses` the address it was read at.
void printLocks(const KALVEX_HALF& half, const CHIP_VIEW& chip, const uint32_t* pBlockAddresses,
                const uint16_t* pBlockWords, uint32_t blockCount) {
    platformPrint(L"Block locks of Flash 0x%x - 0x%x:\n", half.regionStart, half.regionEnd);
    for (uint32_t i = 0; i < blockCount;) {
        const uint16_t state = pBlockWords[i];
        const uint64_t first = pBlockAddresses[i] - LOCK_STATE_OFFSET;
        uint32_t blocks = 0;
        for (; i < blockCount && pBlockWords[i] == state; ++i) {
            ++blocks;
        }
        uint64_t start = 0;
        uint64_t length = 0;
        kalvexreadChipBlockAt(chip.info.layout, pBlockAddresses[i - 1] - LOCK_STATE_OFFSET, &start,
                              &length);
        printLockRun(first, start + length, state, blocks);
    }
    if (chip.end < uint64_t(half.regionEnd) + 1) {
        const uint64_t beyond = chip.end > half.regionStart ? chip.end : half.regionStart;
        platformPrint(L"0x%llx - 0x%x: beyond the chip\n", static_cast<unsigned long long>(beyond),
                      half.regionEnd);
    }
}

// What the driver reports against what the chip says: the type, the size and the blocks of the
// half (asked for as kalvex's erase pass asks for them), one line for each disagreement. Their
// number, or -1 after a failing block-information request.
int compareWithDriver(const KALVEX_HALF& half, const CHIP_VIEW& chip,
                      const FLASH_CHIP_TYPE* pType) {
    int disagreements = 0;
    wchar_t typeName[33];
    kalvexFlashTypeName(half.flashInfo, typeName);
    if (pType == nullptr) {
        platformPrint(L"*** Flash type: the driver reports %ls, the chip's codes are of no known "
                      L"type\n",
                      typeName);
        ++disagreements;
    } else if (wcscmp(pType->pName, typeName) != 0) {
        platformPrint(L"*** Flash type: the driver reports %ls, the chip is %ls\n", typeName,
                      pType->pName);
        ++disagreements;
    }
    if (half.flashInfo.Size != chip.bytes) {
        platformPrint(L"*** Flash size: the driver reports %llu kiB, the chip %llu kiB\n",
                      static_cast<unsigned long long>(half.flashInfo.Size >> 10),
                      static_cast<unsigned long long>(chip.bytes >> 10));
        ++disagreements;
    }
    if (!chip.bRegionsFit) {
        kalvexreadLayoutCovers(chip.info.layout, chip.bytes, true);
        return disagreements + 1;
    }
    TORVEN_FLASH_BLOCK_INFO block = {};
    for (uint64_t a = half.regionStart; a < half.regionEnd;
         a = block.BlockStart + block.BlockLength) {
        if (!kalvexGetBlock(a, &half, &block)) {
            return -1;
        }
        if (!kalvexreadBlockIsChips(chip.info.layout, a, block)) {
            ++disagreements;
            // Beyond the chip every further record is beyond it too: one line for them all.
            if (a >= chip.end) {
                return disagreements;
            }
        }
    }
    return disagreements;
}

} // namespace

int kalvexreadIdentify(int32_t bFailsafe) {
    KALVEX_HALF half = {};
    if (kalvexOpenHalf(bFailsafe, &half) != 0) {
        return -1;
    }
    // A command that a cut write left is ended, and the chip read as any other: what it says
    // of itself is the same before and after.
    KALVEXREAD_CHIP found = {};
    kalvexreadFindChip(&found);
    kalvexreadReportEnded(found, L"id");
    uint16_t query[KALVEXREAD_QUERY_WORDS] = {};
    flashReadQuery(0, KALVEXREAD_QUERY_FIRST, KALVEXREAD_QUERY_WORDS, query);
    kalvexreadRestoreStatus(found, query[0]);
    if (!kalvexreadChipAnswers(query, found)) {
        return -1;
    }
    CHIP_VIEW chip = {};
    decodeQuery(query, &chip.info);
    chip.bytes = powerOfTwo(chip.info.sizeLog2);
    chip.bRegionsFit = kalvexreadLayoutCovers(chip.info.layout, chip.bytes, false);
    const uint64_t halfEnd = uint64_t(half.regionEnd) + 1;
    chip.end = chip.bytes < halfEnd ? chip.bytes : halfEnd;

    // The two codes and the lock word of each of the chip's blocks of the half (by its own
    // regions), in one pass of the identifier mode.
    uint32_t blockCount = 0;
    uint64_t start = 0;
    uint64_t length = 0;
    for (uint64_t a = half.regionStart; chip.bRegionsFit && a < chip.end &&
                                        kalvexreadChipBlockAt(chip.info.layout, a, &start, &length);
         a = start + length) {
        ++blockCount;
    }
    uint32_t* pAddresses = static_cast<uint32_t*>(malloc((blockCount + 2) * sizeof(uint32_t)));
    uint16_t* pWords = static_cast<uint16_t*>(malloc((blockCount + 2) * sizeof(uint16_t)));
    if (pAddresses == nullptr || pWords == nullptr) {
        free(pAddresses);
        free(pWords);
        platformPrint(L"*** Failed to identify the Flash chip: %ls\n",
                      TORVEN_GetStatusStringW(TORVEN_STATUS_NO_MEMORY, 1));
        return -1;
    }
    pAddresses[0] = MANUFACTURER_CODE_ADDRESS;
    pAddresses[1] = DEVICE_CODE_ADDRESS;
    uint32_t n = 2;
    for (uint64_t a = half.regionStart; n < blockCount + 2 && a < chip.end &&
                                        kalvexreadChipBlockAt(chip.info.layout, a, &start, &length);
         a = start + length) {
        pAddresses[n++] = uint32_t(start + LOCK_STATE_OFFSET);
    }
    flashReadIdentifier(0, pAddresses, n, pWords);

    const FLASH_CHIP_TYPE* pType = flashFindChipType(pWords[0], pWords[1]);
    platformPrint(L"Identifier codes: manufacturer 0x%04x, device 0x%04x (%ls)\n",
                  unsigned(pWords[0]), unsigned(pWords[1]),
                  pType != nullptr ? pType->pName : L"not a known type");
    printQuery(chip);
    if (chip.bRegionsFit) {
        printLocks(half, chip, pAddresses + 2, pWords + 2, n - 2);
    }
    free(pAddresses);
    free(pWords);

    int disagreements = compareWithDriver(half, chip, pType);
    if (disagreements < 0) {
        return -1;
    }
    // The chip's own size against the half, as kalvex refuses it: one more point when the
    // half does not fit.
    if (kalvexCheckChipSize(uint16_t(chip.info.sizeLog2), &half) != 0) {
        ++disagreements;
    }
    if (disagreements != 0) {
        platformPrint(L"*** DISAGREE in 0x%x point(s)\n", unsigned(disagreements));
        return -1;
    }
    platformPrint(L"AGREE              \n");
    return 0;
}
