// kalvexread verify: a file against the chosen half, in the pieces and with the bus cycles of
// kalvex's verify pass, but with a short report: the first differences of each piece in
// kalvex's format, then one line for the rest of that piece.
#include <cstdlib>

#include "card.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "platform.h"
#include "update_steps.h"

namespace {

// One piece of the half read back and compared with the image; the differences found are
// added to *pDifferences. A difference in the low byte of a word is shown with the word's
// (even) address, as kalvex's verify pass shows it.
void comparePiece(uint32_t address, const uint8_t* pImage, uint8_t* pRead, uint32_t length,
                  uint64_t* pDifferences) {
    flashRead(address, pRead, length);
    uint32_t found = 0;
    for (uint32_t i = 0; i < length; ++i) {
        if (pImage[i] == pRead[i]) {
            continue;
        }
        if (found < VERIFY_REPORT_LIMIT) {
            platformPrint(L"*** expected 0x%02x actual 0x%02x index 0x%x\n", unsigned(pImage[i]),
                          unsigned(pRead[i]), (address + i) & ~1u);
        }
        ++found;
    }
    if (found > VERIFY_REPORT_LIMIT) {
        platformPrint(L"*** 0x%x more difference(s) in 0x%x - 0x%x\n", found - VERIFY_REPORT_LIMIT,
                      address, address + length - 1);
    }
    *pDifferences += found;
}

} // namespace

int kalvexreadCompareImage(const KALVEX_HALF& half, const uint8_t* pImage, uint32_t imageSize,
                           uint64_t* pDifferences) {
    // The largest piece is a block, which may be as large as the half.
    uint8_t* pRead = static_cast<uint8_t*>(malloc(imageSize));
    if (pRead == nullptr) {
        platformPrint(L"*** Failed to compare the Flash: %ls\n",
                      TORVEN_GetStatusStringW(TORVEN_STATUS_NO_MEMORY, 1));
        return -1;
    }
    TORVEN_FLASH_BLOCK_INFO block = {};
    uint64_t a = half.regionStart;
    uint32_t done = 0;
    while (done < imageSize) {
        if (!kalvexGetBlock(a, &half, &block)) {
            free(pRead);
            return -1;
        }
        kalvexPrintProgress(a);
        // A piece never crosses the end of its block, reckoned on the low 32 bits as kalvex's
        // passes reckon it.
        uint32_t n = uint32_t(block.BlockStart) + uint32_t(block.BlockLength) - uint32_t(a);
        n = n > imageSize - done ? imageSize - done : n;
        comparePiece(uint32_t(a), pImage + done, pRead + done, n, pDifferences);
        done += n;
        a += n;
    }
    free(pRead);
    return 0;
}

int kalvexreadVerify(const wchar_t* pFileName, int32_t bFailsafe) {
    KALVEX_HALF half = {};
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    if (kalvexreadOpenImage(pFileName, bFailsafe, &half, &pImage, &imageSize) != 0) {
        return -1;
    }
    // kalvex would write an empty file as an erased half and compare nothing: a match of
    // nothing proves nothing.
    if (imageSize == 0) {
        platformPrint(L"*** Bitstream %ls is empty: there is nothing to compare\n", pFileName);
        free(pImage);
        return -1;
    }
    if (!kalvexreadChipReady(half)) {
        free(pImage);
        return -1;
    }

    const uint32_t last = half.regionStart + imageSize - 1;
    platformPrint(L"Verifying Flash 0x%x - 0x%x...\n", half.regionStart, last);
    uint64_t mismatches = 0;
    const int result = kalvexreadCompareImage(half, pImage, imageSize, &mismatches);
    free(pImage);
    if (result != 0) {
        return -1;
    }
    if (mismatches != 0) {
        platformPrint(L"*** DIFFERS in 0x%llx byte(s)\n",
                      static_cast<unsigned long long>(mismatches));
        return -1;
    }
    platformPrint(L"MATCH              \n");
    return 0;
}
