// kalvex: the steps of the flash update that the read-only kalvexread takes as well, so that
// both programs check, report and walk a card alike: the two halves, the model check with the
// register window, the build date and the flash type, the size limits, the block check, and
// the passes over an image in pieces that never cross the end of a block.
#pragma once

#include <cstdint>

#include "torven.h"

// The two halves of the flash, as flash byte addresses; the end is inclusive.
constexpr uint32_t FAILSAFE_REGION_START = 0x000000;
constexpr uint32_t FAILSAFE_REGION_END = 0x7FFFFF;
constexpr uint32_t DEFAULT_REGION_START = 0x800000;
constexpr uint32_t DEFAULT_REGION_END = 0xFFFFFF;
constexpr uint32_t REGION_BYTES = 0x800000;

// The chosen half of the open card, once its model is accepted and its window mapped.
typedef struct KALVEX_HALF {
    uint32_t regionStart;
    uint32_t regionEnd;          // inclusive
    uint32_t model;              // the card's model code
    int32_t bReverseBits;        // the model whose image bytes are bit-reversed
    TORVEN_FLASH_INFO flashInfo; // as the second flash-information read gave it
    uint32_t serialNumber;       // the card's, from the card information
} KALVEX_HALF;

// The update's first steps and its check of the flash size: the card information, the model
// (refused with the list of supported boards), the half, the register window (pWindow and the
// register access of the loaded library), the flash information, the bridge build date line,
// the flash information again and the flash type line, then a flash that ends before the half
// does. 0, or -1 after the printed failure; nothing of the flash is touched. Requires hCard.
int kalvexOpenHalf(int32_t bFailsafe, KALVEX_HALF* pHalf);

// Loads the image with the half's bit reversal and refuses one larger than a half: 0 with the
// buffer (the caller releases it with free()), or -1 after the printed failure with nothing
// left allocated.
int kalvexLoadImage(const wchar_t* pFileName, const KALVEX_HALF* pHalf, uint8_t** ppImage,
                    uint32_t* pSize);

// The block information for `address`; false after the printed failure when the request
// fails or its record cannot describe a block of the chosen half that holds `address`: a
// record must start and end inside the half.
bool kalvexGetBlock(uint64_t address, const KALVEX_HALF* pHalf, TORVEN_FLASH_BLOCK_INFO* pBlock);

// The words of the chip's CFI query table that the update reads: "QRY" at words 0x10 to 0x12
// and the size word 0x27 (the chip holds 2^N bytes).
constexpr uint32_t KALVEX_QUERY_QRY_WORD = 0x10;
constexpr uint32_t KALVEX_QUERY_SIZE_WORD = 0x27;

// A size word of 64 or more cannot be a size in bytes; it counts as a chip that does not hold
// the half, and its line shows 0 bytes.
constexpr uint16_t KALVEX_QUERY_SIZE_LIMIT = 64;

// The chip's own size, 2^sizeWord bytes by its CFI query (word 0x27), holds the chosen half:
// 0, or -1 after the line that says it does not.
int kalvexCheckChipSize(uint16_t sizeWord, const KALVEX_HALF* pHalf);

// Asks the chip for its CFI query ("QRY" and the size word) and checks that its size holds
// the chosen half: 0, or -1 after the line that says the chip does not answer or is too
// small. Leaves the chip in read-array mode.
int kalvexQueryChip(const KALVEX_HALF* pHalf);

// Whether kalvexPrintProgress prints the value: 1 (kalvex's own progress values, always
// printed) unless a program sets it to 0. kalvexread prints them only to a console, where each
// value is overwritten by the next line; in a file or a pipe they would stay in front of it.
extern int32_t bShowProgress;

// The progress value of a block or piece: its address and a carriage return, flushed (the
// flush is made without the value too).
void kalvexPrintProgress(uint64_t address);

// The bridge build date as the update shows it ("18/12/2026 09:30:15"), into 64 characters.
void kalvexFormatBuildDate(uint32_t buildDate, uint32_t buildTime, wchar_t* pText);

// The flash type name of the driver's record, into 33 characters.
void kalvexFlashTypeName(const TORVEN_FLASH_INFO& flashInfo, wchar_t* pText);

// What a pass does with each piece of the image: program it, compare it with the flash
// (differences added to the count), or read it from the flash into the image buffer.
enum KALVEX_PASS { KALVEX_PASS_PROGRAM, KALVEX_PASS_VERIFY, KALVEX_PASS_READ };

// One pass over the `imageSize` bytes of pImage from the half's start, in pieces that never
// cross the end of a block: for each piece the block information, its progress value, then
// the piece. Nothing for an empty image. `pBlock` is the run's one block-information record,
// checked against the half.
// False when a block-information request failed or gave a record that cannot be right
// (already reported).
bool kalvexImagePass(KALVEX_PASS pass, const KALVEX_HALF* pHalf, uint8_t* pImage,
                     uint32_t imageSize, TORVEN_FLASH_BLOCK_INFO* pBlock, uint64_t* pMismatches);
