// flash: loading the image file whole into one heap buffer, bit-reversed on request.
#pragma once

#include <cstdint>

#include "torven.h"

// Reads the whole file into a new buffer (released by the caller with free()). On success
// stores the buffer and its length and returns 0; on failure returns 259, 262, 265 or the
// driver's card-information status and leaves nothing allocated and the outputs unchanged.
TORVEN_STATUS loadBitstream(const wchar_t* pFileName, uint8_t** ppBuffer, uint32_t* pLength,
                            int32_t bReverseBits);

// The file part of loadBitstream, which needs no card: the same checks, results and buffer,
// the bytes as the file holds them (259, 262 or 265 on failure, with nothing left allocated
// and the outputs unchanged). kalvexall checks and reads the image once this way for all of
// its cards.
TORVEN_STATUS loadBitstreamFile(const wchar_t* pFileName, uint8_t** ppBuffer, uint32_t* pLength);

// Reverses the bit order of every byte in place (bit k to bit 7 - k): the reversal of
// loadBitstream, which undoes itself.
void bitstreamReverseBits(uint8_t* pBuffer, uint32_t length);

#if defined(KALVEX_BITSTREAM_TEST_HOOK)
// Test builds only: called by loadBitstream after the buffer is allocated and before the
// read, so that a test can change the file between sizing and reading.
extern void (*pLoadBitstreamBeforeRead)();
#endif
