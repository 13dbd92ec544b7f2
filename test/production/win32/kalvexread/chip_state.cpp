// kalvexread: the chip as a command finds it and leaves it, the same for every command that
// reads it (list, id, dump, verify, check and sum): its identifier code read before its query,
// a command that a cut write left ended, the status bits that a refused query set cleared
// again, and what the commands say of a chip that does not answer its query; see kalvexread.h.
#include "flash_ops.h"
#include "flash_types.h"
#include "kalvexread.h"
#include "platform.h"
#include "update_steps.h"

namespace {

// A ready status with both sequence-error bits: the chip refused the command before the read.
constexpr uint16_t REFUSED_STATUS = FLASH_STATUS_READY | FLASH_STATUS_SEQUENCE_ERROR;

bool isRefusal(uint16_t word) {
    return (word & REFUSED_STATUS) == REFUSED_STATUS;
}

} // namespace

// The identifier command's answer at word 0 tells a chip that takes commands (its
// manufacturer code) from one in the middle of a command (its status): busy, a command set up
// that the identifier command has now ended with a sequence error, or a write buffer being
// loaded, which took it as a data word.
void kalvexreadFindChip(KALVEXREAD_CHIP* pChip) {
    *pChip = KALVEXREAD_CHIP{};
    pChip->state = KALVEXREAD_CHIP_UNKNOWN;
    static const uint32_t kWordZero[1] = {0};
    uint16_t word = 0;
    flashReadIdentifier(0, kWordZero, 1, &word);
    for (const FLASH_CHIP_TYPE& type : flashChipTypes) {
        if (word == type.manufacturer) {
            pChip->state = KALVEXREAD_CHIP_IDLE;
            pChip->bStatusKnown = true;
            pChip->errorBits = uint16_t(flashReadStatus(0) & FLASH_STATUS_ERROR_MASK);
            return;
        }
    }
    const uint16_t status = uint16_t(word & 0xFF);
    if (isRefusal(status)) {
        // The status of the ended command means nothing; what it held before cannot be read.
        pChip->state = KALVEXREAD_CHIP_SET_UP;
        flashClearStatus(0);
    } else if ((status & (FLASH_STATUS_READY | FLASH_STATUS_SEQUENCE_ERROR)) ==
                   FLASH_STATUS_READY &&
               flashEndBufferLoad(0)) {
        pChip->state = KALVEXREAD_CHIP_LOADING;
    } else {
        return; // busy, or a status that no command leaves: nothing is known, nothing done
    }
    pChip->bStatusKnown = true;
    pChip->errorBits = 0;
}

bool kalvexreadReportEnded(const KALVEXREAD_CHIP& chip, const wchar_t* pCommand) {
    if (chip.state != KALVEXREAD_CHIP_SET_UP && chip.state != KALVEXREAD_CHIP_LOADING) {
        return false;
    }
    platformPrint(L"The Flash chip was left in the middle of a command (%ls) by a write that was "
                  L"cut short: %ls ended it, which erases, programs and unlocks nothing\n",
                  chip.state == KALVEXREAD_CHIP_SET_UP ? L"set up, not confirmed"
                                                       : L"loading its write buffer",
                  pCommand);
    return true;
}

// A query that the chip refused set its sequence-error bits: cleared when the chip had none of
// its error bits before. Bits that an earlier command left stay as they are (clearing would
// lose them), with the refusal's.
void kalvexreadRestoreStatus(const KALVEXREAD_CHIP& chip, uint16_t firstQueryWord) {
    if (chip.bStatusKnown && chip.errorBits == 0 && isRefusal(firstQueryWord)) {
        flashClearStatus(0);
    }
}

bool kalvexreadQueryAnswered(const uint16_t* pQuery) {
    return pQuery[0] == 'Q' && pQuery[1] == 'R' && pQuery[2] == 'Y';
}

void kalvexreadReportNoAnswer(const uint16_t* pQuery, const KALVEXREAD_CHIP& chip) {
    // A chip that answered its identifier code (or whose cut command was ended) takes
    // commands: it refuses this one.
    platformPrint(L"*** The Flash chip does not answer its CFI query (0x%04x 0x%04x 0x%04x at "
                  L"word 0x10): %ls\n",
                  unsigned(pQuery[0]), unsigned(pQuery[1]), unsigned(pQuery[2]),
                  chip.state == KALVEXREAD_CHIP_UNKNOWN
                      ? L"it is busy or in the middle of a command"
                      : L"it takes commands (it answered its identifier code) and refuses the "
                        L"query");
}

bool kalvexreadChipAnswers(const uint16_t* pQuery, const KALVEXREAD_CHIP& chip) {
    if (kalvexreadQueryAnswered(pQuery)) {
        return true;
    }
    kalvexreadReportNoAnswer(pQuery, chip);
    if (chip.state == KALVEXREAD_CHIP_UNKNOWN) {
        // The card is open to this process alone, so no other program is writing it now: a
        // writer was stopped before it ended, and only a new write or a reset ends the command.
        platformPrint(L"*** A write to this card was cut short: run kalvex again with the same "
                      L"image to finish it, or power-cycle the card\n");
    } else {
        platformPrint(L"*** kalvex refuses a chip that does not answer its CFI query: power the "
                      L"card off and on, then run again\n");
    }
    return false;
}

bool kalvexreadChipReady(const KALVEX_HALF& half, const wchar_t* pCommand) {
    KALVEXREAD_CHIP chip = {};
    kalvexreadFindChip(&chip);
    // The half that a cut write left is neither the old image nor the new one: no backup, no
    // comparison and no digest of it is made, on the run that finds it so.
    if (kalvexreadReportEnded(chip, pCommand)) {
        platformPrint(L"*** A write to this card was cut short: run kalvex again with the same "
                      L"image to finish it\n");
        return false;
    }
    static const uint32_t kWords[4] = {KALVEX_QUERY_QRY_WORD, KALVEX_QUERY_QRY_WORD + 1,
                                       KALVEX_QUERY_QRY_WORD + 2, KALVEX_QUERY_SIZE_WORD};
    uint16_t query[4] = {};
    flashReadQueryWords(0, kWords, 4, query);
    kalvexreadRestoreStatus(chip, query[0]);
    // Only the low byte of a query word carries the table's byte.
    return kalvexreadChipAnswers(query, chip) &&
           kalvexCheckChipSize(uint16_t(query[3] & 0xFF), &half) == 0;
}
