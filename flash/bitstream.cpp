// flash: the image loader. The card information asked for, then the file: one seek to size
// it, one buffer of exactly that size, one read and a check that the file ends there; then
// the bit reversal in place for the model that wants its bytes mirrored.
#include "bitstream.h"

#include <cstdio>
#include <cstdlib>

#include "card.h"
#include "platform.h"

namespace {

// Byte mirror: entry v holds v with bit k moved to bit 7 - k. Built at compile time.
struct ReverseTable {
    uint8_t value[256];
    constexpr ReverseTable() : value() {
        for (unsigned v = 0; v < 256; ++v) {
            unsigned r = 0;
            for (unsigned bit = 0; bit < 8; ++bit) {
                if ((v & (1u << bit)) != 0) {
                    r |= 1u << (7 - bit);
                }
            }
            value[v] = uint8_t(r);
        }
    }
};

constexpr ReverseTable kReverse;
static_assert(kReverse.value[0x01] == 0x80 && kReverse.value[0x12] == 0x48 &&
                  kReverse.value[0xAA] == 0x55 && kReverse.value[0xA5] == 0xA5,
              "byte mirror");

// The length is a signed 32-bit count: a file of 2 GiB or more cannot be described by it.
constexpr int64_t kMaxImageLength = 0x7FFFFFFF;

} // namespace

#if defined(KALVEX_BITSTREAM_TEST_HOOK)
void (*pLoadBitstreamBeforeRead)() = nullptr;
#endif

TORVEN_STATUS loadBitstream(const wchar_t* pFileName, uint8_t** ppBuffer, uint32_t* pLength,
                            int32_t bReverseBits) {
    // The card information is only asked for; a failing library stops the load before the
    // file is touched.
    TORVEN_CARD_INFO cardInfo = {};
    TORVEN_STATUS st = TORVEN_GetCardInfo(hCard, &cardInfo);
    if (st != TORVEN_STATUS_SUCCESS) {
        return st;
    }

    uint8_t* pBuffer = nullptr;
    uint32_t length = 0;
    st = loadBitstreamFile(pFileName, &pBuffer, &length);
    if (st != TORVEN_STATUS_SUCCESS) {
        return st;
    }
    if (bReverseBits != 0 && length > 0) {
        bitstreamReverseBits(pBuffer, length);
    }

    *ppBuffer = pBuffer;
    *pLength = length;
    return TORVEN_STATUS_SUCCESS;
}

TORVEN_STATUS loadBitstreamFile(const wchar_t* pFileName, uint8_t** ppBuffer, uint32_t* pLength) {
    // A FIFO would block the open and the read with the card locked and its window mapped;
    // a folder or a device is no image either.
    if (platformIsSpecialFile(pFileName) != 0) {
        return TORVEN_STATUS_IO_ERROR;
    }
    FILE* pFile = platformOpenFile(pFileName, "rb");
    if (pFile == nullptr) {
        return TORVEN_STATUS_FILE_NOT_FOUND;
    }
    if (platformSeek(pFile, 0, SEEK_END) != 0) {
        fclose(pFile);
        return TORVEN_STATUS_IO_ERROR;
    }
    const int64_t position = platformTell(pFile);
    if (position < 0 || position > kMaxImageLength) {
        fclose(pFile);
        return TORVEN_STATUS_IO_ERROR;
    }
    const uint32_t length = uint32_t(position);
    rewind(pFile);

    // malloc(0) may give null; one byte keeps an empty image a real buffer to release.
    uint8_t* pBuffer = static_cast<uint8_t*>(malloc(length != 0 ? length : 1));
    if (pBuffer == nullptr) {
        fclose(pFile);
        return TORVEN_STATUS_NO_MEMORY;
    }

#if defined(KALVEX_BITSTREAM_TEST_HOOK)
    if (pLoadBitstreamBeforeRead != nullptr) {
        pLoadBitstreamBeforeRead();
    }
#endif

    // The sized length, and then the end of the file: a file that grew after it was sized
    // (one still being copied in) would otherwise be taken as a shorter, complete image.
    uint8_t extra = 0;
    if (fread(pBuffer, 1, length, pFile) < length || fread(&extra, 1, 1, pFile) != 0 ||
        feof(pFile) == 0) {
        free(pBuffer);
        fclose(pFile);
        return TORVEN_STATUS_IO_ERROR;
    }
    fclose(pFile);

    *ppBuffer = pBuffer;
    *pLength = length;
    return TORVEN_STATUS_SUCCESS;
}

void bitstreamReverseBits(uint8_t* pBuffer, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) {
        pBuffer[i] = kReverse.value[pBuffer[i]];
    }
}
