// kalvexread check: everything that kalvex checks before and during its erase pass, on the card
// and the image that kalvex would be given, with the same driver calls in the same order and
// without changing the flash or a lock: the card (opened by the caller), its model, its window
// and flash information, the image, the chip's answer to its CFI query, its own size and block
// layout, then every block record of the half as the erase pass asks for it, and what kalvex's
// erase and program passes would do with them on the chip's blocks; one line of what kalvex
// would write, and READY. With /expect the image loaded must have the release's SHA-256.
//
// The chip is left as check found it: its flash, its locks and its status bits, in read-array
// mode. Before its query check reads the chip's identifier code and its status: a chip that
// answers its code takes commands, and a query that it then refuses (its sequence-error bits)
// has them cleared again when they were clear before. A chip whose answer is its status was
// left in the middle of a command by a cut write: the identifier command has ended a command
// that was set up (the chip refuses any but the confirm), and check ends the loading of a
// write buffer, neither of which erases or programs anything; the status of such a command
// means nothing, and check clears it.
#include <cstdlib>

#include "bitstream.h"
#include "card.h"
#include "flash_ops.h"
#include "flash_types.h"
#include "kalvexread.h"
#include "models.h"
#include "platform.h"
#include "platform_hash.h"
#include "update_steps.h"

namespace {

// The image as loaded has the SHA-256 of /expect: its file's bytes (the model's bit reversal
// undone in place), as kalvexall hashes them. True after the line that says so; false after
// the line that refuses it.
bool isExpected(const wchar_t* pFileName, const KALVEX_HALF& half, uint8_t* pImage,
                uint32_t imageSize, const uint8_t* pExpected) {
    if (half.bReverseBits != 0) {
        bitstreamReverseBits(pImage, imageSize);
    }
    uint8_t digest[PLATFORM_SHA256_BYTES] = {};
    if (!kalvexreadDigestOf(pFileName, pImage, imageSize, digest) ||
        !kalvexreadDigestIsExpected(pFileName, digest, pExpected, L"not the release to write")) {
        return false;
    }
    wchar_t text[PLATFORM_SHA256_HEX_CHARS + 1];
    platformSha256Text(digest, text);
    platformPrint(L"%ls has the expected SHA-256 %ls\n", pFileName, text);
    return true;
}

// The chip's query as kalvex's reads it ("QRY" and the size word), and in the same query
// mode its erase block regions.
struct CHIP_QUERY {
    uint16_t words[4];
    uint16_t regionWords[FLASH_QUERY_REGION_WORDS];
    uint32_t regionWordsRead;
};

void readChip(CHIP_QUERY* pQuery) {
    static const uint32_t kWords[4] = {KALVEX_QUERY_QRY_WORD, KALVEX_QUERY_QRY_WORD + 1,
                                       KALVEX_QUERY_QRY_WORD + 2, KALVEX_QUERY_SIZE_WORD};
    pQuery->regionWordsRead =
        flashReadQueryWithRegions(0, kWords, 4, pQuery->words, pQuery->regionWords);
}

// A ready status with both sequence-error bits: the chip refused the command before the read.
constexpr uint16_t REFUSED_STATUS = FLASH_STATUS_READY | FLASH_STATUS_SEQUENCE_ERROR;

bool isRefusal(uint16_t word) {
    return (word & REFUSED_STATUS) == REFUSED_STATUS;
}

// What the chip was doing when check came, and its status bits then, when check knows them.
struct CHIP_FOUND {
    bool bStatusKnown;
    uint16_t errorBits; // status bits 1..6
};

// The identifier command's answer at word 0 tells a chip that takes commands (its
// manufacturer code) from one in the middle of a command (its status): busy, a command set up
// that the identifier command has now ended with a sequence error, or a write buffer being
// loaded, which took it as a data word.
void findChip(CHIP_FOUND* pFound) {
    static const uint32_t kWordZero[1] = {0};
    uint16_t word = 0;
    flashReadIdentifier(0, kWordZero, 1, &word);
    for (const FLASH_CHIP_TYPE& type : flashChipTypes) {
        if (word == type.manufacturer) {
            pFound->bStatusKnown = true;
            pFound->errorBits = uint16_t(flashReadStatus(0) & FLASH_STATUS_ERROR_MASK);
            return;
        }
    }
    const uint16_t status = uint16_t(word & 0xFF);
    const wchar_t* pCommand = nullptr;
    if (isRefusal(status)) {
        pCommand = L"set up, not confirmed";
        flashClearStatus(0);
    } else if ((status & (FLASH_STATUS_READY | FLASH_STATUS_SEQUENCE_ERROR)) ==
                   FLASH_STATUS_READY &&
               flashEndBufferLoad(0)) {
        pCommand = L"loading its write buffer";
    }
    if (pCommand == nullptr) {
        return; // busy, or a status that no command leaves: nothing is known, nothing done
    }
    platformPrint(L"The Flash chip was left in the middle of a command (%ls) by a write that was "
                  L"cut short: check ended it, which erases, programs and unlocks nothing\n",
                  pCommand);
    pFound->bStatusKnown = true;
    pFound->errorBits = 0;
}

// A query that the chip refused set its sequence-error bits: cleared when the chip had none of
// its error bits before. Bits that an earlier command left stay as they are (clearing would
// lose them), with the refusal's.
void restoreStatus(const CHIP_FOUND& found, const CHIP_QUERY& query) {
    if (found.bStatusKnown && found.errorBits == 0 && isRefusal(query.words[0])) {
        flashClearStatus(0);
    }
}

// The erase pass's requests for the block records of the half, in its order and with its
// checks, each record added to *pPasses when it is given. False after kalvex's line for a
// record that kalvex refuses.
bool walkBlocks(const KALVEX_HALF& half, KALVEXREAD_PASSES* pPasses) {
    TORVEN_FLASH_BLOCK_INFO block = {};
    for (uint64_t a = half.regionStart; a < half.regionEnd;
         a = block.BlockStart + block.BlockLength) {
        if (!kalvexGetBlock(a, &half, &block)) {
            return false;
        }
        if (pPasses != nullptr) {
            kalvexreadPassesRecord(pPasses, a, block);
        }
    }
    return true;
}

} // namespace

int kalvexreadCheckDecision(const wchar_t* pFileName, int32_t bFailsafe, const uint8_t* pExpected,
                            bool* pbLayout) {
    if (pbLayout != nullptr) {
        *pbLayout = false;
    }
    KALVEX_HALF half = {};
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    if (kalvexreadOpenImage(pFileName, bFailsafe, &half, &pImage, &imageSize) != 0) {
        return KALVEXREAD_CHECK_REFUSED;
    }
    const bool bExpected =
        pExpected == nullptr || isExpected(pFileName, half, pImage, imageSize, pExpected);
    free(pImage);
    if (!bExpected) {
        return KALVEXREAD_CHECK_REFUSED;
    }

    CHIP_FOUND found = {};
    findChip(&found);
    CHIP_QUERY query = {};
    readChip(&query);
    restoreStatus(found, query);
    if (!kalvexreadQueryAnswered(query.words)) {
        // kalvex resets the chip before its query, which ends any command; check cannot without
        // changing the card. The block records are the driver's alone: one that kalvex refuses
        // is refused whatever the chip then says.
        kalvexreadReportNoAnswer(query.words);
        if (!walkBlocks(half, nullptr)) {
            return KALVEXREAD_CHECK_REFUSED;
        }
        platformPrint(L"kalvex resets the chip before its CFI query, which check does not do: "
                      L"power-cycle the card and run check again, or run kalvex, which refuses "
                      L"the card if the chip still does not answer\n");
        platformPrint(L"UNDECIDED\n");
        return KALVEXREAD_CHECK_UNDECIDED;
    }
    // Only the low byte of a query word carries the table's byte.
    const uint16_t sizeWord = uint16_t(query.words[3] & 0xFF);
    if (kalvexCheckChipSize(sizeWord, &half) != 0) {
        return KALVEXREAD_CHECK_REFUSED;
    }
    KALVEXREAD_LAYOUT layout = {};
    kalvexreadDecodeLayout(query.regionWords, query.regionWordsRead, &layout);
    // The size word is below 64 here: the size check has passed.
    const bool bKnown = kalvexreadLayoutCovers(layout, uint64_t(1) << sizeWord, true);
    KALVEXREAD_PASSES passes = {};
    kalvexreadPassesBegin(&passes, layout, half, imageSize);
    if (!walkBlocks(half, bKnown ? &passes : nullptr)) {
        return KALVEXREAD_CHECK_REFUSED;
    }
    if (!bKnown || !kalvexreadPassesReport(&passes)) {
        if (!bKnown) {
            platformPrint(L"*** Without the chip's own blocks check cannot tell whether kalvex's "
                          L"erases would reach the whole half\n");
        }
        if (pbLayout != nullptr) {
            *pbLayout = true;
        }
        return KALVEXREAD_CHECK_REFUSED;
    }

    if (imageSize == 0) {
        platformPrint(L"kalvex would erase the whole half 0x%x - 0x%x and write nothing: %ls is "
                      L"empty\n",
                      half.regionStart, half.regionEnd, pFileName);
    }
    const KALVEX_BOARD* pBoard = kalvexFindBoard(half.model);
    platformPrint(L"kalvex would write %ls, 0x%x (%u) bytes, into the %ls half 0x%x - 0x%x of "
                  L"card %u (serial %u, model 0x%x, %ls)\n",
                  pFileName, imageSize, imageSize, bFailsafe != 0 ? L"failsafe" : L"default",
                  half.regionStart, half.regionEnd, hCardIndex, half.serialNumber, half.model,
                  pBoard != nullptr ? pBoard->pName : L"not supported by kalvex");
    platformPrint(L"READY\n");
    return KALVEXREAD_CHECK_READY;
}

int kalvexreadCheck(const wchar_t* pFileName, int32_t bFailsafe, const uint8_t* pExpected) {
    return kalvexreadCheckDecision(pFileName, bFailsafe, pExpected, nullptr);
}
