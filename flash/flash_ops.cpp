// flash: block erase, buffered program and verify, and the reads that change nothing. Every
// command, count, data word and status read is one bus cycle of flash_bus.h; this file knows
// nothing of the bridge registers.
#include "flash_ops.h"

#include "flash_bus.h"
#include "platform.h"

namespace {

uint64_t (*pClock)() = platformMonotonicNs;

// Every wait of the flash: one status read at `address`, then, while the ready bit is clear,
// re-reads until the ready bit shows, or until more than `limit` re-reads were made and at
// least `maxNs` have passed on the clock since `startNs`. The clock is read only once the
// count has run out, between two status reads, so that a wait that ends within the count is
// the same bus sequence as one without a clock: at least limit + 2 reads in all (1,000,002
// for the limit of 1,000,000) when it runs out, and the last read counts like any other.
// Leaves the last status in *pStatus and tells whether the chip became ready.
bool waitReady(uint32_t address, uint32_t limit, uint64_t maxNs, uint64_t startNs,
               uint16_t* pStatus) {
    uint16_t s = flashReadCycle(address);
    if ((s & FLASH_STATUS_READY) == 0) {
        uint32_t n = 0;
        for (;;) {
            s = flashReadCycle(address);
            if ((s & FLASH_STATUS_READY) != 0) {
                break;
            }
            if (n < limit) {
                ++n;
            } else if (pClock() - startNs >= maxNs) {
                break;
            }
        }
    }
    *pStatus = s;
    return (s & FLASH_STATUS_READY) != 0;
}

} // namespace

// Ends every erase and buffered program, good or bad: error bits cleared, back to read-array
// mode.
void flashClearStatus(uint32_t address) {
    flashWriteCycle(address, FLASH_CMD_CLEAR_STATUS);
    flashWriteCycle(address, FLASH_CMD_READ_ARRAY);
}

void flashUseClock(uint64_t (*pNowNs)()) {
    pClock = pNowNs != nullptr ? pNowNs : platformMonotonicNs;
}

TORVEN_STATUS flashEraseBlock(uint32_t address) {
    const uint32_t b = address;
    // Clear status and read array first, so that the erase does not depend on the mode the
    // chip was left in; then unlock the block (0x60, 0xD0) and erase it (0x20, 0xD0).
    flashWriteCycle(b, FLASH_CMD_CLEAR_STATUS);
    flashWriteCycle(b, FLASH_CMD_READ_ARRAY);
    flashWriteCycle(b, FLASH_CMD_LOCK_SETUP);
    flashWriteCycle(b, FLASH_CMD_CONFIRM);
    flashWriteCycle(b, FLASH_CMD_ERASE_SETUP);
    flashWriteCycle(b, FLASH_CMD_CONFIRM);
    const uint64_t started = pClock();

    uint16_t s = 0;
    waitReady(b, FLASH_ERASE_POLL_LIMIT, FLASH_ERASE_MAX_NS, started, &s);

    // Only "ready, no error bit" is a good erase; a wait that ran out ends with bit 7 clear
    // and is reported by the same line.
    TORVEN_STATUS result = TORVEN_STATUS_SUCCESS;
    if (s != FLASH_STATUS_READY) {
        platformPrint(L"Block erase failed at 0x%08x, status 0x%02x\n", unsigned(b), unsigned(s));
        result = TORVEN_STATUS_HARDWARE_ERROR;
    }
    flashClearStatus(b);
    return result;
}

TORVEN_STATUS flashProgramBuffer(uint32_t blockAddress, uint32_t address, const uint8_t* pData,
                                 uint32_t length) {
    const uint32_t k = blockAddress;
    uint32_t a = address;
    const uint8_t* p = pData;
    // Bytes of the image still to be programmed. An odd length ends with a word whose low byte
    // is the erased value 0xFF, so that the last image byte reaches the flash and verifies.
    uint32_t remaining = length;
    uint32_t w = length / 2 + (length & 1);
    if (w == 0) {
        return TORVEN_STATUS_SUCCESS;
    }

    while (w != 0) {
        uint16_t s = 0;
        flashWriteCycle(k, FLASH_CMD_WRITE_TO_BUFFER);
        // Bit 7 here means the write buffer is free; nothing else of this status is tested.
        if (!waitReady(k, FLASH_PROGRAM_POLL_LIMIT, FLASH_PROGRAM_MAX_NS, pClock(), &s)) {
            platformPrint(L"*** Buffered write timed out, Flash status 0x%02x\n", unsigned(s));
            flashClearStatus(k);
            return TORVEN_STATUS_HARDWARE_ERROR;
        }

        // Words from a to the next 512-word boundary of the word address (a / 2).
        uint32_t n = FLASH_BUFFER_WORDS - ((a / 2) % FLASH_BUFFER_WORDS);
        if (n > w) {
            n = w;
        }
        w -= n;

        flashWriteCycle(k, uint16_t(n - 1));
        for (uint32_t i = 0; i < n; ++i) {
            // The padded last word of an odd length takes one byte, so p stops at one past
            // the end of the image, never beyond.
            const uint32_t taken = remaining >= 2 ? 2 : remaining;
            const uint16_t low = taken == 2 ? p[1] : 0xFF;
            flashWriteCycle(a, uint16_t(uint16_t(p[0]) << 8 | low));
            p += taken;
            a += 2;
            remaining -= taken;
        }
        flashWriteCycle(k, FLASH_CMD_CONFIRM);

        if (!waitReady(k, FLASH_PROGRAM_POLL_LIMIT, FLASH_PROGRAM_MAX_NS, pClock(), &s)) {
            platformPrint(L"*** Buffered write timed out, Flash status 0x%02x\n", unsigned(s));
            flashClearStatus(k);
            return TORVEN_STATUS_HARDWARE_ERROR;
        }
        flashClearStatus(k);

        // Bits 1..6 are the chip's error bits; bit 0 and bits 8..15 are not looked at.
        if ((s & FLASH_STATUS_ERROR_MASK) != 0) {
            platformPrint(L"*** Buffered write failed, Flash status 0x%02x\n", unsigned(s));
            return TORVEN_STATUS_HARDWARE_ERROR;
        }
    }
    return TORVEN_STATUS_SUCCESS;
}

namespace {

void reportDifference(uint32_t found, uint8_t expected, uint8_t actual, uint32_t address) {
    if (found < VERIFY_REPORT_LIMIT) {
        platformPrint(L"*** expected 0x%02x actual 0x%02x index 0x%x\n", unsigned(expected),
                      unsigned(actual), unsigned(address));
    } else {
        platformPrint(L"*** more errors\n");
    }
}

} // namespace

void flashVerify(uint32_t address, const uint8_t* pData, uint32_t length,
                 uint64_t* pMismatchCount) {
    uint32_t a = address;
    const uint8_t* p = pData;
    uint32_t l = length;
    flashWriteCycle(a, FLASH_CMD_READ_ARRAY);

    uint32_t m = 0;
    while (l != 0) {
        const uint16_t word = flashReadCycle(a);
        const uint8_t high = uint8_t(word >> 8);
        const uint8_t low = uint8_t(word & 0xFF);
        if (p[0] != high) {
            reportDifference(m, p[0], high, a);
            ++m;
        }
        --l;
        if (l == 0) {
            break;
        }
        // A difference in the low byte is shown with the word's (even) address.
        if (p[1] != low) {
            reportDifference(m, p[1], low, a);
            ++m;
        }
        --l;
        p += 2;
        a += 2;
    }
    *pMismatchCount += m;
}

void flashRead(uint32_t address, uint8_t* pData, uint32_t length) {
    uint32_t a = address;
    uint8_t* p = pData;
    uint32_t l = length;
    flashWriteCycle(a, FLASH_CMD_READ_ARRAY);
    while (l != 0) {
        const uint16_t word = flashReadCycle(a);
        p[0] = uint8_t(word >> 8);
        if (--l == 0) {
            break;
        }
        p[1] = uint8_t(word & 0xFF);
        --l;
        p += 2;
        a += 2;
    }
}

uint16_t flashReadStatus(uint32_t address) {
    flashWriteCycle(address, FLASH_CMD_READ_STATUS);
    const uint16_t status = flashReadCycle(address);
    flashWriteCycle(address, FLASH_CMD_READ_ARRAY);
    return status;
}

bool flashEndBufferLoad(uint32_t address) {
    // While it loads, the chip takes every write as a data word, up to its count, then wants
    // the confirm (0xD0) and refuses anything else there. A data word 0xFFFF would clear no
    // bit even if the load were confirmed; read status (0x70) is one more data word while the
    // load lasts, and once it has ended makes the read give the status.
    constexpr uint16_t kRefused = FLASH_STATUS_READY | FLASH_STATUS_SEQUENCE_ERROR;
    bool bEnded = false;
    for (uint32_t i = 0; i < FLASH_BUFFER_WORDS / 2 + 1 && !bEnded; ++i) {
        flashWriteCycle(address, 0xFFFF);
        flashWriteCycle(address, FLASH_CMD_READ_STATUS);
        bEnded = (flashReadCycle(address) & kRefused) == kRefused;
    }
    flashClearStatus(address);
    return bEnded;
}

// Both query modes end in read-array mode, as every operation does; a read there needs no
// status wait, as the chip answers them at once.
void flashReadIdentifier(uint32_t address, const uint32_t* pAddresses, uint32_t count,
                         uint16_t* pWords) {
    flashWriteCycle(address, FLASH_CMD_READ_IDENTIFIER);
    for (uint32_t i = 0; i < count; ++i) {
        pWords[i] = flashReadCycle(pAddresses[i]);
    }
    flashWriteCycle(address, FLASH_CMD_READ_ARRAY);
}

void flashReadQuery(uint32_t address, uint32_t first, uint32_t count, uint16_t* pWords) {
    flashWriteCycle(address, FLASH_CMD_READ_QUERY);
    for (uint32_t i = 0; i < count; ++i) {
        pWords[i] = flashReadCycle(address + 2 * (first + i));
    }
    flashWriteCycle(address, FLASH_CMD_READ_ARRAY);
}

void flashReadQueryWords(uint32_t address, const uint32_t* pWordIndexes, uint32_t count,
                         uint16_t* pWords) {
    flashWriteCycle(address, FLASH_CMD_READ_QUERY);
    for (uint32_t i = 0; i < count; ++i) {
        pWords[i] = flashReadCycle(address + 2 * pWordIndexes[i]);
    }
    flashWriteCycle(address, FLASH_CMD_READ_ARRAY);
}

uint32_t flashReadQueryWithRegions(uint32_t address, const uint32_t* pWordIndexes, uint32_t count,
                                   uint16_t* pWords,
                                   uint16_t pRegionWords[FLASH_QUERY_REGION_WORDS]) {
    flashWriteCycle(address, FLASH_CMD_READ_QUERY);
    for (uint32_t i = 0; i < count; ++i) {
        pWords[i] = flashReadCycle(address + 2 * pWordIndexes[i]);
    }
    uint32_t read = 0;
    if (count >= 3 && pWords[0] == 'Q' && pWords[1] == 'R' && pWords[2] == 'Y') {
        pRegionWords[0] = flashReadCycle(address + 2 * FLASH_QUERY_REGION_COUNT_WORD);
        // Only the low byte of a query word carries the table's byte.
        uint32_t regions = pRegionWords[0] & 0xFF;
        regions = regions < FLASH_QUERY_MAX_REGIONS ? regions : FLASH_QUERY_MAX_REGIONS;
        read = 1 + 4 * regions;
        for (uint32_t i = 1; i < read; ++i) {
            pRegionWords[i] = flashReadCycle(address + 2 * (FLASH_QUERY_FIRST_REGION_WORD + i - 1));
        }
    }
    flashWriteCycle(address, FLASH_CMD_READ_ARRAY);
    return read;
}
