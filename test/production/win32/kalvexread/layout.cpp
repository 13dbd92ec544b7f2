// kalvexread: the chip's block layout by the erase block regions of its CFI query table, and
// the driver's block records held against it; see kalvexread.h.
#include "kalvexread.h"
#include "platform.h"

namespace {

uint32_t byteOf(const uint16_t* pRegionWords, uint32_t words, uint32_t i) {
    return i < words ? pRegionWords[i] & 0xFF : 0;
}

uint32_t pairOf(const uint16_t* pRegionWords, uint32_t words, uint32_t i) {
    return byteOf(pRegionWords, words, i) | byteOf(pRegionWords, words, i + 1) << 8;
}

} // namespace

void kalvexreadDecodeLayout(const uint16_t* pRegionWords, uint32_t words,
                            KALVEXREAD_LAYOUT* pLayout) {
    *pLayout = KALVEXREAD_LAYOUT{};
    pLayout->regionCount = byteOf(pRegionWords, words, 0);
    for (uint32_t r = 0; r < FLASH_QUERY_MAX_REGIONS; ++r) {
        pLayout->regionBlocks[r] = uint64_t(pairOf(pRegionWords, words, 1 + 4 * r)) + 1;
        pLayout->regionBlockBytes[r] = uint64_t(pairOf(pRegionWords, words, 3 + 4 * r)) * 256;
    }
}

bool kalvexreadChipBlockAt(const KALVEXREAD_LAYOUT& layout, uint64_t address, uint64_t* pStart,
                           uint64_t* pLength) {
    uint64_t regionStart = 0;
    for (uint32_t r = 0; r < layout.regionCount && r < FLASH_QUERY_MAX_REGIONS; ++r) {
        const uint64_t bytes = layout.regionBlocks[r] * layout.regionBlockBytes[r];
        if (address < regionStart + bytes) {
            const uint64_t length = layout.regionBlockBytes[r];
            *pStart = address - (address - regionStart) % length;
            *pLength = length;
            return true;
        }
        regionStart += bytes;
    }
    return false;
}

bool kalvexreadLayoutCovers(const KALVEXREAD_LAYOUT& layout, uint64_t chipBytes, bool bReport) {
    uint64_t covered = 0;
    bool bFit = layout.regionCount >= 1 && layout.regionCount <= FLASH_QUERY_MAX_REGIONS;
    for (uint32_t r = 0; r < layout.regionCount && r < FLASH_QUERY_MAX_REGIONS; ++r) {
        covered += layout.regionBlocks[r] * layout.regionBlockBytes[r];
        bFit = bFit && layout.regionBlockBytes[r] != 0;
    }
    bFit = bFit && covered == chipBytes;
    if (!bFit && bReport) {
        platformPrint(L"*** The chip's erase block regions (%u) cover 0x%llx bytes, not its size "
                      L"0x%llx\n",
                      layout.regionCount, static_cast<unsigned long long>(covered),
                      static_cast<unsigned long long>(chipBytes));
    }
    return bFit;
}

bool kalvexreadBlockIsChips(const KALVEXREAD_LAYOUT& layout, uint64_t address,
                            const TORVEN_FLASH_BLOCK_INFO& block) {
    uint64_t start = 0;
    uint64_t length = 0;
    const bool bFound = kalvexreadChipBlockAt(layout, address, &start, &length);
    if (bFound && start == block.BlockStart && length == block.BlockLength) {
        return true;
    }
    const unsigned long long driverFirst = block.BlockStart;
    const unsigned long long driverLast = block.BlockStart + block.BlockLength - 1;
    if (!bFound) {
        platformPrint(L"*** Flash blocks from 0x%llx: the driver reports 0x%llx - 0x%llx and "
                      L"more, beyond the chip\n",
                      static_cast<unsigned long long>(address), driverFirst, driverLast);
        return false;
    }
    platformPrint(L"*** Flash block at 0x%llx: the driver reports 0x%llx - 0x%llx, the chip "
                  L"0x%llx - 0x%llx\n",
                  static_cast<unsigned long long>(address), driverFirst, driverLast,
                  static_cast<unsigned long long>(start),
                  static_cast<unsigned long long>(start + length - 1));
    return false;
}
