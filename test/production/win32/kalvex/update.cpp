// kalvex: the flash update sequence: model check, register window, build date and flash type,
// image load, controller reset, then the erase, program and verify passes over one half.
#include <cstdlib>

#include "card.h"
#include "flash_bus.h"
#include "flash_ops.h"
#include "kalvex.h"
#include "platform.h"
#include "update_steps.h"

int updateFlash(const wchar_t* pFileName, int32_t bFailsafe) {
    KALVEX_HALF half = {};
    TORVEN_FLASH_BLOCK_INFO block = {};
    if (kalvexOpenHalf(bFailsafe, &half) != 0) {
        return -1;
    }
    const uint32_t regionStart = half.regionStart;
    const uint32_t regionEnd = half.regionEnd;

    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    if (kalvexLoadImage(pFileName, &half, &pImage, &imageSize) != 0) {
        return -1;
    }

    flashControllerReset();
    // The driver's size may be wrong; a chip smaller than it ignores the high address bits,
    // and the half's erases would land on the other half.
    if (kalvexQueryChip(&half) != 0) {
        free(pImage);
        return -1;
    }

    platformPrint(L"Erasing Flash 0x%x - 0x%x...\n", regionStart, regionEnd);
    // Each step goes to the end of the reported block, so that a record that starts before
    // the address asked for skips nothing.
    for (uint64_t a = regionStart; a < regionEnd; a = block.BlockStart + block.BlockLength) {
        if (!kalvexGetBlock(a, &half, &block)) {
            free(pImage);
            return -1;
        }
        kalvexPrintProgress(a);
        flashEraseBlock(uint32_t(a));
    }

    uint32_t last = regionStart + imageSize - 1;
    platformPrint(L"Programming Flash 0x%x - 0x%x...\n", regionStart, last);
    if (!kalvexImagePass(KALVEX_PASS_PROGRAM, &half, pImage, imageSize, &block, nullptr)) {
        free(pImage);
        return -1;
    }

    platformPrint(L"Verifying Flash 0x%x - 0x%x...\n", regionStart, last);
    uint64_t mismatches = 0;
    if (!kalvexImagePass(KALVEX_PASS_VERIFY, &half, pImage, imageSize, &block, &mismatches)) {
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
