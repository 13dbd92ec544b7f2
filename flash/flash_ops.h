// flash: block erase, buffered program and verify, the reads that change nothing (the array,
// the identifier codes and the CFI query table), in the Intel/Sharp command set, built only
// from the bus cycles of flash_bus.h.
#pragma once

#include <cstdint>

#include "torven.h"

// Command codes, written as data words.
constexpr uint16_t FLASH_CMD_CLEAR_STATUS = 0x50;
constexpr uint16_t FLASH_CMD_READ_ARRAY = 0xFF;
constexpr uint16_t FLASH_CMD_READ_STATUS = 0x70;
constexpr uint16_t FLASH_CMD_LOCK_SETUP = 0x60;
constexpr uint16_t FLASH_CMD_ERASE_SETUP = 0x20;
constexpr uint16_t FLASH_CMD_WRITE_TO_BUFFER = 0xE8;
constexpr uint16_t FLASH_CMD_CONFIRM = 0xD0;
constexpr uint16_t FLASH_CMD_READ_IDENTIFIER = 0x90; // reads give identifier codes and locks
constexpr uint16_t FLASH_CMD_READ_QUERY = 0x98;      // reads give the CFI query table

// Status register bits.
constexpr uint16_t FLASH_STATUS_READY = 0x0080;      // bit 7: the chip's state machine is ready
constexpr uint16_t FLASH_STATUS_ERROR_MASK = 0x007E; // bits 1..6: a buffered program failed
// Bits 4 and 5 together: the chip refused a command sequence (a setup not followed by its
// confirm, an unknown command) and changed nothing.
constexpr uint16_t FLASH_STATUS_SEQUENCE_ERROR = 0x0030;

constexpr uint32_t FLASH_ERASE_POLL_LIMIT = 1000000;   // status re-reads while an erase runs
constexpr uint32_t FLASH_PROGRAM_POLL_LIMIT = 1000000; // each wait of a buffered program

// The chips' maximum times by their CFI query table: a block erase 4.096 s (typical 2^10 ms,
// maximum 2^2 times that), a buffered program 8.192 ms (typical 2^11 us, maximum 2^2 times
// that). A wait gives up only once it has re-read the status more than its poll limit and
// this much host time has passed since the command that started the operation, so that a
// fast bus never gives up on a healthy chip.
constexpr uint64_t FLASH_ERASE_MAX_NS = 4096000000; // 4.096 s
constexpr uint64_t FLASH_PROGRAM_MAX_NS = 8192000;  // 8.192 ms, each wait of a buffered program
constexpr uint32_t FLASH_BUFFER_WORDS = 512;        // words per buffered program
constexpr uint32_t VERIFY_REPORT_LIMIT = 10;        // differences listed per verify call

// Test seam: the monotonic clock in nanoseconds that the waits read (null: the host's,
// platformMonotonicNs).
void flashUseClock(uint64_t (*pNowNs)());

// Erases (and first unlocks) the block that holds `address`. 0 or 263.
TORVEN_STATUS flashEraseBlock(uint32_t address);

// Programs `length` bytes from pData at `address`, all inside the block that starts at
// `blockAddress`, through the write buffer. An odd length programs one more word whose low
// byte is 0xFF. 0 or 263.
TORVEN_STATUS flashProgramBuffer(uint32_t blockAddress, uint32_t address, const uint8_t* pData,
                                 uint32_t length);

// Compares `length` flash bytes from `address` with pData; adds the differences found to
// *pMismatchCount and reports the first ten of this call.
void flashVerify(uint32_t address, const uint8_t* pData, uint32_t length, uint64_t* pMismatchCount);

// Reads `length` flash bytes from `address` (even) into pData, as verify reads them: read array
// at `address`, then one read per word, its high byte first; an odd length takes the high
// byte of the last word.
void flashRead(uint32_t address, uint8_t* pData, uint32_t length);

// Reads the status register: read status (0x70) at `address`, one read, then read array.
uint16_t flashReadStatus(uint32_t address);

// Clears the status register's error bits: clear status (0x50) at `address`, then read array.
void flashClearStatus(uint32_t address);

// Ends the loading of a write buffer that a cut write left unconfirmed, without programming
// a word: at `address`, pairs of a data word 0xFFFF (which would program nothing) and read
// status (0x70), each followed by a read of the status, until the chip has taken one of them
// where the confirm belongs, refused it and shows the sequence error (ready, bits 4 and 5);
// at most FLASH_BUFFER_WORDS / 2 + 1 pairs, more than the longest load with its confirm. Then
// clear status and read array. True when the chip showed the sequence error.
bool flashEndBufferLoad(uint32_t address);

// Reads `count` words in the identifier mode: 0x90 at `address`, word i at flash byte address
// pAddresses[i] into pWords[i], then read array at `address`.
void flashReadIdentifier(uint32_t address, const uint32_t* pAddresses, uint32_t count,
                         uint16_t* pWords);

// Reads the CFI query table's words pWordIndexes[i] into pWords[i]: 0x98 at `address`, one
// read at address + 2 * pWordIndexes[i] each, then read array at `address`.
void flashReadQueryWords(uint32_t address, const uint32_t* pWordIndexes, uint32_t count,
                         uint16_t* pWords);

// Reads `count` words of the CFI query table from word `first` on: 0x98 at `address`, the
// words at address + 2 * (first + i) into pWords[i], then read array at `address`.
void flashReadQuery(uint32_t address, uint32_t first, uint32_t count, uint16_t* pWords);

// The CFI query table's word that gives the number of erase block regions, the first word of
// the first region's four (blocks - 1 in two words, then the block size / 256 in two), and the
// most regions that the table describes.
constexpr uint32_t FLASH_QUERY_REGION_COUNT_WORD = 0x2C;
constexpr uint32_t FLASH_QUERY_FIRST_REGION_WORD = 0x2D;
constexpr uint32_t FLASH_QUERY_MAX_REGIONS = 4;
constexpr uint32_t FLASH_QUERY_REGION_WORDS = 1 + 4 * FLASH_QUERY_MAX_REGIONS;

// flashReadQueryWords, and in the same query mode, when the first three words read "QRY",
// the chip's erase block regions: word 0x2C into pRegionWords[0], then the four words of each
// of its first regions (at most four) from word 0x2D. Returns the region words read: 0 when
// the chip did not answer "QRY", else 1 + 4 x regions.
uint32_t flashReadQueryWithRegions(uint32_t address, const uint32_t* pWordIndexes, uint32_t count,
                                   uint16_t* pWords,
                                   uint16_t pRegionWords[FLASH_QUERY_REGION_WORDS]);
