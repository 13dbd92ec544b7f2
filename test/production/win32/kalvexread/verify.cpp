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
    // "QRY" and the size word, in one query.
    static const uint32_t kWords[4] = {KALVEX_QUERY_QRY_WORD, KALVEX_QUERY_QRY_WORD + 1,
                                       KALVEX_QUERY_QRY_WORD + 2, KALVEX_QUERY_SIZE_WORD};
    uint16_t query[4] = {};
    flashReadQueryWords(0, kWords, 4, query);
    if (!kalvexreadChipAnswers(query) ||
        kalvexCheckChipSize(uint16_t(query[3] & 0xFF), &half) != 0) {
        free(pImage);
        return -1;
    }

    const uint32_t last = half.regionStart + imageSize - 1;
    platformPrint(L"Verifying Flash 0x%x - 0x%x...\n", half.regionStart, last);
    TORVEN_FLASH_BLOCK_INFO block = {};
    uint64_t mismatches = 0;
    const bool bDone =
        kalvexImagePass(KALVEX_PASS_VERIFY, &half, pImage, imageSize, &block, &mismatches);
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
