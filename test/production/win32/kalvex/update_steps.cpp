// kalvex: the steps of the update that kalvexread shares; see update_steps.h.
#include "update_steps.h"

#include <cstdlib>
#include <cwchar>

#include "bitstream.h"
#include "bridge_access.h"
#include "bridge_regs.h"
#include "card.h"
#include "flash_ops.h"
#include "models.h"
#include "platform.h"

namespace {

const wchar_t* statusText(TORVEN_STATUS status) {
    return TORVEN_GetStatusStringW(status, 1);
}

// Length of the piece from `address` to the end of its block or of the image, on the low
// 32 bits, as the block layout is reported in 64 bits.
uint32_t pieceLength(const TORVEN_FLASH_BLOCK_INFO& block, uint64_t address, uint32_t remaining) {
    uint32_t n = uint32_t(block.BlockStart) + uint32_t(block.BlockLength) - uint32_t(address);
    return n > remaining ? remaining : n;
}

} // namespace

int32_t bShowProgress = 1;

void kalvexPrintProgress(uint64_t address) {
    if (bShowProgress != 0) {
        platformPrint(L"0x%llx\r", static_cast<unsigned long long>(address));
    }
    // Either way the lines before it reach a file or a pipe when the pass begins its piece.
    platformFlush();
}

void kalvexFormatBuildDate(uint32_t buildDate, uint32_t buildTime, wchar_t* pText) {
    swprintf(pText, 64, L"%02x/%02x/%04x %02x:%02x:%02x", buildDate >> 24, (buildDate >> 16) & 0xFF,
             buildDate & 0xFFFF, buildTime >> 24, (buildTime >> 16) & 0xFF,
             (buildTime >> 8) & 0xFF);
}

void kalvexFlashTypeName(const TORVEN_FLASH_INFO& flashInfo, wchar_t* pText) {
    platformWideFromUtf16(flashInfo.TypeName, 32, pText, 33);
}

// A length of 0 would erase one block for ever, a block that does not hold the address would
// cut pieces outside it, and a block that starts before the chosen half or ends past it (or
// is longer than the 32 bits a piece length has) would let the passes erase or program the
// other half. A real chip's block never crosses a half's boundary, so no true record is
// refused. The half ends below 2^32, so start + length cannot overflow once both are checked.
bool kalvexGetBlock(uint64_t address, const KALVEX_HALF* pHalf, TORVEN_FLASH_BLOCK_INFO* pBlock) {
    TORVEN_STATUS st = TORVEN_GetFlashBlockInfo(hCard, 0, address, pBlock);
    if (st != 0) {
        platformPrint(L"*** Failed to get Flash block information for location 0x%llx: %ls\n",
                      static_cast<unsigned long long>(address), statusText(st));
        return false;
    }
    const uint64_t start = pBlock->BlockStart;
    const uint64_t length = pBlock->BlockLength;
    const uint64_t halfEnd = uint64_t(pHalf->regionEnd) + 1;
    if (length == 0 || start < pHalf->regionStart || start >= halfEnd || length > halfEnd - start ||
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

int kalvexCheckChipSize(uint16_t sizeWord, const KALVEX_HALF* pHalf) {
    const uint64_t halfEnd = uint64_t(pHalf->regionEnd) + 1;
    if (sizeWord < KALVEX_QUERY_SIZE_LIMIT && (uint64_t(1) << sizeWord) >= halfEnd) {
        return 0;
    }
    // A size word too large to be a size states no size at all: shown as 0 bytes.
    const unsigned long long bytes = sizeWord < KALVEX_QUERY_SIZE_LIMIT ? 1ULL << sizeWord : 0;
    platformPrint(L"*** The Flash chip holds 0x%llx bytes by its CFI query, which ends before the "
                  L"chosen half 0x%x - 0x%x\n",
                  bytes, pHalf->regionStart, pHalf->regionEnd);
    return -1;
}

int kalvexQueryChip(const KALVEX_HALF* pHalf) {
    static const uint32_t kWords[4] = {KALVEX_QUERY_QRY_WORD, KALVEX_QUERY_QRY_WORD + 1,
                                       KALVEX_QUERY_QRY_WORD + 2, KALVEX_QUERY_SIZE_WORD};
    uint16_t words[4] = {};
    flashReadQueryWords(0, kWords, 4, words);
    if (words[0] != 'Q' || words[1] != 'R' || words[2] != 'Y') {
        platformPrint(L"*** The Flash chip does not answer its CFI query (0x%04x 0x%04x 0x%04x at "
                      L"word 0x10): nothing was erased; power the card off and on, then run "
                      L"again\n",
                      unsigned(words[0]), unsigned(words[1]), unsigned(words[2]));
        return -1;
    }
    // Only the low byte of a query word carries the table's byte.
    return kalvexCheckChipSize(uint16_t(words[3] & 0xFF), pHalf);
}

int kalvexOpenHalf(int32_t bFailsafe, KALVEX_HALF* pHalf) {
    TORVEN_CARD_INFO cardInfo = {};
    TORVEN_FLASH_INFO& flashInfo = pHalf->flashInfo;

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
    pHalf->model = cardInfo.Model;
    pHalf->serialNumber = cardInfo.SerialNumber;
    pHalf->bReverseBits = cardInfo.Model == KALVEX_MODEL_REVERSED_BITS ? 1 : 0;
    pHalf->regionStart = bFailsafe != 0 ? FAILSAFE_REGION_START : DEFAULT_REGION_START;
    pHalf->regionEnd = bFailsafe != 0 ? FAILSAFE_REGION_END : DEFAULT_REGION_END;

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
    kalvexFormatBuildDate(buildDate, buildTime, dateText);
    platformPrint(L"Current bridge build date: %ls (0x%8.8x_%8.8x)\n", dateText, buildDate,
                  buildTime);

    st = TORVEN_GetFlashInfoW(hCard, 0, &flashInfo);
    if (st != 0) {
        platformPrint(L"*** Failed to get Flash information: %ls\n", statusText(st));
        return -1;
    }
    wchar_t typeName[33];
    kalvexFlashTypeName(flashInfo, typeName);
    unsigned long long sizeKiB = static_cast<unsigned long long>(flashInfo.Size >> 10);
    platformPrint(L"Flash type is %ls, %llu(0x%llx) kiB\n", typeName, sizeKiB, sizeKiB);

    // The chip ignores address bits above its size, so on a flash that ends before the
    // chosen half does, the half's writes would land on the other half.
    if (flashInfo.Size < uint64_t(pHalf->regionEnd) + 1) {
        platformPrint(L"*** Flash of %llu kiB is too small for the Flash half 0x%x - 0x%x\n",
                      sizeKiB, pHalf->regionStart, pHalf->regionEnd);
        return -1;
    }
    return 0;
}

int kalvexLoadImage(const wchar_t* pFileName, const KALVEX_HALF* pHalf, uint8_t** ppImage,
                    uint32_t* pSize) {
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    TORVEN_STATUS st = loadBitstream(pFileName, &pImage, &imageSize, pHalf->bReverseBits);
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
    *ppImage = pImage;
    *pSize = imageSize;
    return 0;
}

bool kalvexImagePass(KALVEX_PASS pass, const KALVEX_HALF* pHalf, uint8_t* pImage,
                     uint32_t imageSize, TORVEN_FLASH_BLOCK_INFO* pBlock, uint64_t* pMismatches) {
    if (imageSize == 0) {
        return true;
    }
    TORVEN_FLASH_BLOCK_INFO& block = *pBlock;
    uint64_t a = pHalf->regionStart;
    uint8_t* pSource = pImage;
    uint32_t remaining = imageSize;
    do {
        if (!kalvexGetBlock(a, pHalf, &block)) {
            return false;
        }
        kalvexPrintProgress(a);
        uint32_t n = pieceLength(block, a, remaining);
        switch (pass) {
        case KALVEX_PASS_PROGRAM:
            flashProgramBuffer(uint32_t(block.BlockStart), uint32_t(a), pSource, n);
            break;
        case KALVEX_PASS_VERIFY:
            flashVerify(uint32_t(a), pSource, n, pMismatches);
            break;
        case KALVEX_PASS_READ:
            flashRead(uint32_t(a), pSource, n);
            break;
        }
        pSource += n;
        remaining -= n;
        a += n;
    } while (remaining != 0);
    return true;
}
