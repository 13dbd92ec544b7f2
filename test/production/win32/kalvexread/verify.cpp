// kalvexread verify: a file against the chosen half, exactly as kalvex's verify pass compares
// it after writing the file.
#include <cstdlib>

#include "card.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "platform.h"
#include "update_steps.h"

int kalvexreadVerify(const wchar_t* pFileName, int32_t bFailsafe) {
    KALVEX_HALF half = {};
    if (kalvexOpenHalf(bFailsafe, &half) != 0) {
        return -1;
    }
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    if (kalvexLoadImage(pFileName, &half, &pImage, &imageSize) != 0) {
        return -1;
    }
    // kalvex would write an empty file as an erased half and compare nothing: a match of
    // nothing proves nothing.
    if (imageSize == 0) {
        platformPrint(L"*** Bitstream %ls is empty: there is nothing to compare\n", pFileName);
        free(pImage);
        return -1;
    }
    uint16_t query[3] = {};
    flashReadQuery(0, KALVEXREAD_QUERY_FIRST, 3, query);
    if (!kalvexreadChipAnswers(query)) {
        free(pImage);
        return -1;
    }

    const uint32_t last = half.regionStart + imageSize - 1;
    platformPrint(L"Verifying Flash 0x%x - 0x%x...\n", half.regionStart, last);
    TORVEN_FLASH_BLOCK_INFO block = {};
    uint64_t mismatches = 0;
    const bool bDone = kalvexImagePass(KALVEX_PASS_VERIFY, half.regionStart, pImage, imageSize,
                                       half.flashInfo.Size, &block, &mismatches);
    free(pImage);
    if (!bDone) {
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
