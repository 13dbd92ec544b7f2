// kalvexread verify: a file against the chosen half, in the pieces and with the bus cycles of
// kalvex's verify pass, but with a short report: the first differences of each piece in
// kalvex's format, then one line for the rest of that piece. With +erased the rest of the half
// past the image is read the same way against erased bytes (0xFF), as kalvex leaves it, so
// that a card can be shown to hold the image and nothing else.
#include <cstdlib>

#include "card.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "platform.h"
#include "update_steps.h"

namespace {

// The byte that a byte of the flash is compared with: the image's, or an erased one.
uint8_t expectedAt(const uint8_t* pExpected, uint32_t i) {
    return pExpected != nullptr ? pExpected[i] : uint8_t(0xFF);
}

// One piece of the half read back and compared; the differences found are added to
// *pDifferences. A difference in the low byte of a word is shown with the word's (even)
// address, as kalvex's verify pass shows it. An odd `address` is the low byte of its word:
// the word is read whole from its even address (pRead has room for one byte more).
void comparePiece(uint32_t address, const uint8_t* pExpected, uint8_t* pRead, uint32_t length,
                  uint64_t* pDifferences, uint64_t* pFirst) {
    const uint32_t skip = address & 1u;
    flashRead(address - skip, pRead, length + skip);
    const uint8_t* pGot = pRead + skip;
    uint32_t found = 0;
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t want = expectedAt(pExpected, i);
        if (want == pGot[i]) {
            continue;
        }
        if (*pFirst == UINT64_MAX) {
            *pFirst = uint64_t(address) + i;
        }
        if (found < VERIFY_REPORT_LIMIT) {
            platformPrint(L"*** expected 0x%02x actual 0x%02x index 0x%x\n", unsigned(want),
                          unsigned(pGot[i]), (address + i) & ~1u);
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

int kalvexreadCompareRange(const KALVEX_HALF& half, uint32_t address, const uint8_t* pExpected,
                           uint32_t length, uint64_t* pDifferences, uint64_t* pFirst) {
    // The largest piece is a block, which may be as large as the half; one byte more for the
    // high byte of a word that the range starts inside.
    uint8_t* pRead = static_cast<uint8_t*>(malloc(size_t(length) + 1));
    if (pRead == nullptr) {
        platformPrint(L"*** Failed to compare the Flash: %ls\n",
                      TORVEN_GetStatusStringW(TORVEN_STATUS_NO_MEMORY, 1));
        return -1;
    }
    TORVEN_FLASH_BLOCK_INFO block = {};
    uint64_t a = address;
    uint32_t done = 0;
    while (done < length) {
        if (!kalvexGetBlock(a, &half, &block)) {
            free(pRead);
            return -1;
        }
        kalvexPrintProgress(a);
        // A piece never crosses the end of its block, reckoned on the low 32 bits as kalvex's
        // passes reckon it.
        uint32_t n = uint32_t(block.BlockStart) + uint32_t(block.BlockLength) - uint32_t(a);
        n = n > length - done ? length - done : n;
        comparePiece(uint32_t(a), pExpected != nullptr ? pExpected + done : nullptr, pRead, n,
                     pDifferences, pFirst);
        done += n;
        a += n;
    }
    free(pRead);
    return 0;
}

int kalvexreadVerify(const wchar_t* pFileName, int32_t bFailsafe, int32_t bErased) {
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
    uint64_t first = UINT64_MAX;
    int result =
        kalvexreadCompareRange(half, half.regionStart, pImage, imageSize, &mismatches, &first);
    free(pImage);
    // The rest of the half, as kalvex's erase pass leaves it.
    uint64_t notErased = 0;
    if (result == 0 && bErased != 0 && last < half.regionEnd) {
        platformPrint(L"Verifying Flash 0x%x - 0x%x is erased...\n", last + 1, half.regionEnd);
        result = kalvexreadCompareRange(half, last + 1, nullptr, half.regionEnd - last, &notErased,
                                        &first);
    }
    if (result != 0) {
        return -1;
    }
    if (mismatches != 0) {
        platformPrint(L"*** DIFFERS in 0x%llx byte(s)\n",
                      static_cast<unsigned long long>(mismatches));
    }
    if (notErased != 0) {
        platformPrint(L"*** NOT ERASED in 0x%llx byte(s) past the image\n",
                      static_cast<unsigned long long>(notErased));
    }
    if (mismatches != 0 || notErased != 0) {
        // With +erased the address of the first byte that is not as kalvex would leave it.
        if (bErased != 0) {
            platformPrint(L"*** First difference at 0x%llx\n",
                          static_cast<unsigned long long>(first));
        }
        return -1;
    }
    platformPrint(L"MATCH              \n");
    return 0;
}
