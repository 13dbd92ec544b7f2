// kalvexread sum: the SHA-256 of what the chosen half holds, as the image file that kalvex
// wrote there: the half's first bytes, or the half up to its last byte that is not erased,
// read as dump reads it, with the model's bit reversal undone.
#include <cstdlib>

#include "bitstream.h"
#include "card.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "platform.h"
#include "platform_hash.h"
#include "update_steps.h"

namespace {

// The bytes up to and including the last one that is not erased (0xFF); 0 for an erased
// buffer. kalvex leaves every byte of the half after the image erased.
uint32_t imageLength(const uint8_t* pData, uint32_t length) {
    while (length != 0 && pData[length - 1] == 0xFF) {
        --length;
    }
    return length;
}

} // namespace

int kalvexreadSum(int32_t bFailsafe, uint32_t length) {
    KALVEX_HALF half = {};
    if (kalvexOpenHalf(bFailsafe, &half) != 0) {
        return -1;
    }
    if (!kalvexreadChipReady(half, L"sum")) {
        return -1;
    }

    // Without a length the whole half is read, and the erased bytes at its end left out.
    const uint32_t readLength = length != 0 ? length : REGION_BYTES;
    uint8_t* pData = static_cast<uint8_t*>(malloc(readLength));
    if (pData == nullptr) {
        platformPrint(L"*** Failed to read Flash for its SHA-256: %ls\n",
                      TORVEN_GetStatusStringW(TORVEN_STATUS_NO_MEMORY, 1));
        return -1;
    }
    platformPrint(L"Reading Flash 0x%x - 0x%x...\n", half.regionStart,
                  half.regionStart + readLength - 1);
    TORVEN_FLASH_BLOCK_INFO block = {};
    if (!kalvexImagePass(KALVEX_PASS_READ, &half, pData, readLength, &block, nullptr)) {
        free(pData);
        return -1;
    }
    // The image as its file holds it: the model whose bytes kalvex reverses gets them reversed
    // back (an erased byte stays erased, so the end is found alike before or after).
    if (half.bReverseBits != 0) {
        bitstreamReverseBits(pData, readLength);
    }
    const uint32_t sumLength = length != 0 ? length : imageLength(pData, readLength);
    uint8_t digest[PLATFORM_SHA256_BYTES] = {};
    const bool bHashed = platformSha256(pData, sumLength, digest);
    free(pData);
    if (!bHashed) {
        platformPrint(L"*** Failed to compute the SHA-256: the system's hash function failed\n");
        return -1;
    }
    wchar_t text[PLATFORM_SHA256_HEX_CHARS + 1] = {};
    platformSha256Text(digest, text);
    // The digest first, as sha256sum prints it, then what it covers. An erased half has the
    // digest of no bytes, as an empty image would leave it.
    if (sumLength == 0) {
        platformPrint(L"%ls  Flash 0x%x - 0x%x is erased (0x0 bytes)\n", text, half.regionStart,
                      half.regionEnd);
    } else {
        platformPrint(L"%ls  Flash 0x%x - 0x%x (0x%x bytes)\n", text, half.regionStart,
                      half.regionStart + sumLength - 1, sumLength);
    }
    return 0;
}
