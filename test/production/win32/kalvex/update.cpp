// kalvex: the flash update sequence: model check, register window, build date and flash type,
// image load, controller reset, then the erase, program and verify passes over one half.
#include <cstdint>
#include <cstdlib>
#include <cwchar>

#include "bitstream.h"
#include "bridge_access.h"
#include "bridge_regs.h"
#include "card.h"
#include "flash_bus.h"
#include "flash_ops.h"
#include "kalvex.h"
#include "models.h"
#include "platform.h"

namespace {

// The two halves of the flash, as flash byte addresses; the end is inclusive.
constexpr uint32_t FAILSAFE_REGION_START = 0x000000;
constexpr uint32_t FAILSAFE_REGION_END = 0x7FFFFF;
constexpr uint32_t DEFAULT_REGION_START = 0x800000;
constexpr uint32_t DEFAULT_REGION_END = 0xFFFFFF;
constexpr uint32_t REGION_BYTES = 0x800000;

const wchar_t* statusText(TORVEN_STATUS status) {
    return TORVEN_GetStatusStringW(status, 1);
}

void printProgress(uint64_t address) {
    platformPrint(L"0x%llx\r", static_cast<unsigned long long>(address));
    platformFlush();
}

// Block information for `address`; prints the failure and returns false when it fails, or
// when the record cannot describe a block of the flash that holds `address`: a length of 0
// would erase one block for ever, a block that does not hold the address would cut pieces
// outside it, and a block that ends past the flash's `flashSize` bytes (or past 2^64), or is
// longer than the 32 bits a piece length has, would let the passes' addresses wrap onto the
// other half. The tests are written so that start + length cannot overflow.
bool getBlock(uint64_t address, uint64_t flashSize, TORVEN_FLASH_BLOCK_INFO* pBlock) {
    TORVEN_STATUS st = TORVEN_GetFlashBlockInfo(hCard, 0, address, pBlock);
    if (st != 0) {
        platformPrint(L"*** Failed to get Flash block information for location 0x%llx: %ls\n",
                      static_cast<unsigned long long>(address), statusText(st));
        return false;
    }
    const uint64_t start = pBlock->BlockStart;
    const uint64_t length = pBlock->BlockLength;
    if (length == 0 || length > UINT32_MAX || start > flashSize || length > flashSize - start ||
        address < start || address - start >= length) {
        platformPrint(
            L"*** Flash block information for location 0x%llx is invalid: start 0x%llx length "
            L"0x%llx\n",
            static_cast<unsigned long long>(address), static_cast<unsigned long long>(start),
            static_cast<unsigned long long>(length));
        return false;
    }
    return true;
}

// Length of the piece from `address` to the end of its block or of the image, on the low
// 32 bits, as the block layout is reported in 64 bits.
uint32_t pieceLength(const TORVEN_FLASH_BLOCK_INFO& block, uint64_t address, uint32_t remaining) {
    uint32_t n = uint32_t(block.BlockStart) + uint32_t(block.BlockLength) - uint32_t(address);
    return n > remaining ? remaining : n;
}

enum IMAGE_PASS { PASS_PROGRAM, PASS_VERIFY };

// The program or the verify pass over the image from regionStart, in pieces that never cross
// the end of a block: for each piece the block information, its progress value, then the
// piece programmed, or verified with its differences added to *pMismatches. Nothing for an
// empty image. `pBlock` is the run's one block-information record, checked against the flash's
// `flashSize` bytes. False when a block-information request failed or gave a record that
// cannot be right (already reported).
bool imagePass(IMAGE_PASS pass, uint32_t regionStart, const uint8_t* pImage, uint32_t imageSize,
               uint64_t flashSize, TORVEN_FLASH_BLOCK_INFO* pBlock, uint64_t* pMismatches) {
    if (imageSize == 0) {
        return true;
    }
    TORVEN_FLASH_BLOCK_INFO& block = *pBlock;
    uint64_t a = regionStart;
    const uint8_t* pSource = pImage;
    uint32_t remaining = imageSize;
    do {
        if (!getBlock(a, flashSize, &block)) {
            return false;
        }
        printProgress(a);
        uint32_t n = pieceLength(block, a, remaining);
        if (pass == PASS_PROGRAM) {
            flashProgramBuffer(uint32_t(block.BlockStart), uint32_t(a), pSource, n);
        } else {
            flashVerify(uint32_t(a), pSource, n, pMismatches);
        }
        pSource += n;
        remaining -= n;
        a += n;
    } while (remaining != 0);
    return true;
}

} // namespace

int updateFlash(const wchar_t* pFileName, int32_t bFailsafe) {
    TORVEN_CARD_INFO cardInfo = {};
    TORVEN_FLASH_INFO flashInfo = {};
    TORVEN_FLASH_BLOCK_INFO block = {};

    TORVEN_STATUS st = TORVEN_GetCardInfo(hCard, &cardInfo);
    if (st != 0) {
        platformPrint(L"*** Failed to get card info: %ls\n", statusText(st));
        return -1;
    }

    if (kalvexFindBoard(cardInfo.Model) == nullptr) {
        platformPrint(L"*** This utility must be run on one of the following models:\n\n");
        for (const KALVEX_BOARD& board : kalvexBoards) {
            platformPrint(L"\to %ls\n", board.pName);
        }
        return -1;
    }
    int32_t bReverseBits = cardInfo.Model == KALVEX_MODEL_REVERSED_BITS ? 1 : 0;

    uint32_t regionStart = bFailsafe != 0 ? FAILSAFE_REGION_START : DEFAULT_REGION_START;
    uint32_t regionEnd = bFailsafe != 0 ? FAILSAFE_REGION_END : DEFAULT_REGION_END;

    void* pMapped = nullptr;
    st = TORVEN_MapWindow(hCard, BRIDGE_WINDOW_INDEX, 0, BRIDGE_WINDOW_LENGTH, &pMapped);
    if (st != 0) {
        platformPrint(L"*** Failed to map window: %ls\n", statusText(st));
        return -1;
    }
    pWindow = static_cast<volatile uint8_t*>(pMapped);
    bridgeSelectAccess();

    st = TORVEN_GetFlashInfoW(hCard, 0, &flashInfo);
    if (st != 0) {
        platformPrint(L"*** Failed to get Flash information: %ls\n", statusText(st));
        return -1;
    }

    uint32_t buildTime = bridgeRead32(BRIDGE_BUILD_TIME);
    uint32_t buildDate = bridgeRead32(BRIDGE_BUILD_DATE);
    wchar_t dateText[64];
    swprintf(dateText, 64, L"%02x/%02x/%04x %02x:%02x:%02x", buildDate >> 24,
             (buildDate >> 16) & 0xFF, buildDate & 0xFFFF, buildTime >> 24,
             (buildTime >> 16) & 0xFF, (buildTime >> 8) & 0xFF);
    platformPrint(L"Current bridge build date: %ls (0x%8.8x_%8.8x)\n", dateText, buildDate,
                  buildTime);

    st = TORVEN_GetFlashInfoW(hCard, 0, &flashInfo);
    if (st != 0) {
        platformPrint(L"*** Failed to get Flash information: %ls\n", statusText(st));
        return -1;
    }
    wchar_t typeName[33];
    platformWideFromUtf16(flashInfo.TypeName, 32, typeName, 33);
    unsigned long long sizeKiB = static_cast<unsigned long long>(flashInfo.Size >> 10);
    platformPrint(L"Flash type is %ls, %llu(0x%llx) kiB\n", typeName, sizeKiB, sizeKiB);

    // The chip ignores address bits above its size, so on a flash that ends before the
    // chosen half does, the half's writes would land on the other half.
    if (flashInfo.Size < uint64_t(regionEnd) + 1) {
        platformPrint(L"*** Flash of %llu kiB is too small for the Flash half 0x%x - 0x%x\n",
                      sizeKiB, regionStart, regionEnd);
        return -1;
    }

    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    st = loadBitstream(pFileName, &pImage, &imageSize, bReverseBits);
    if (st != 0) {
        platformPrint(L"*** Failed to load bitstream %ls: %ls\n", pFileName, statusText(st));
        return -1;
    }
    if (imageSize > REGION_BYTES) {
        platformPrint(
            L"*** Bitstream %ls is too large: 0x%x bytes, the Flash half holds 0x800000\n",
            pFileName, imageSize);
        free(pImage);
        return -1;
    }

    flashControllerReset();

    platformPrint(L"Erasing Flash 0x%x - 0x%x...\n", regionStart, regionEnd);
    for (uint64_t a = regionStart; a < regionEnd; a += block.BlockLength) {
        if (!getBlock(a, flashInfo.Size, &block)) {
            free(pImage);
            return -1;
        }
        printProgress(a);
        flashEraseBlock(uint32_t(a));
    }

    uint32_t last = regionStart + imageSize - 1;
    platformPrint(L"Programming Flash 0x%x - 0x%x...\n", regionStart, last);
    if (!imagePass(PASS_PROGRAM, regionStart, pImage, imageSize, flashInfo.Size, &block, nullptr)) {
        free(pImage);
        return -1;
    }

    platformPrint(L"Verifying Flash 0x%x - 0x%x...\n", regionStart, last);
    uint64_t mismatches = 0;
    if (!imagePass(PASS_VERIFY, regionStart, pImage, imageSize, flashInfo.Size, &block,
                   &mismatches)) {
        free(pImage);
        return -1;
    }

    free(pImage);
    if (mismatches != 0) {
        platformPrint(L"*** FAILED with 0x%llx data error(s)\n",
                      static_cast<unsigned long long>(mismatches));
        return -1;
    }
    platformPrint(L"PASSED             \n");
    return 0;
}
