// kalvexread check: everything that kalvex checks before its erase pass, on the card and the
// image that kalvex would be given, without changing anything: the card (opened by the caller),
// its model, its window and flash information, the chip's answer to its CFI query and its own
// size, then the image; one line of what kalvex would write, and READY.
#include <cstdlib>

#include "card.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "models.h"
#include "platform.h"
#include "update_steps.h"

int kalvexreadCheck(const wchar_t* pFileName, int32_t bFailsafe) {
    KALVEX_HALF half = {};
    if (kalvexOpenHalf(bFailsafe, &half) != 0) {
        return -1;
    }
    // In kalvex's order: the image is loaded before the chip is asked for its query.
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    if (kalvexLoadImage(pFileName, &half, &pImage, &imageSize) != 0) {
        return -1;
    }
    free(pImage);
    if (!kalvexreadChipReady(half)) {
        return -1;
    }

    // kalvexOpenHalf has read the card's information: a second read gives its serial number.
    TORVEN_CARD_INFO cardInfo = {};
    const TORVEN_STATUS st = TORVEN_GetCardInfo(hCard, &cardInfo);
    if (st != 0) {
        platformPrint(L"*** Failed to get card info: %ls\n", TORVEN_GetStatusStringW(st, 1));
        return -1;
    }
    const KALVEX_BOARD* pBoard = kalvexFindBoard(cardInfo.Model);
    platformPrint(L"kalvex would write %ls, 0x%x (%u) bytes, into the %ls half 0x%x - 0x%x of "
                  L"card %u (serial %u, model 0x%x, %ls)\n",
                  pFileName, imageSize, imageSize, bFailsafe != 0 ? L"failsafe" : L"default",
                  half.regionStart, half.regionEnd, hCardIndex, cardInfo.SerialNumber,
                  cardInfo.Model, pBoard != nullptr ? pBoard->pName : L"not supported by kalvex");
    platformPrint(L"READY\n");
    return 0;
}
