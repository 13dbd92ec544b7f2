// sim: the simulated x16 NOR flash chip (Intel/Sharp extended command set) behind the bridge.
//
// Its storage is the card's flash file, mapped into memory: byte a of the storage is the flash
// byte at byte address a, so the high byte of each 16-bit word comes first. Busy times are
// counted in status reads. Not modelled: real timings, suspend/resume, the CFI query and
// identifier modes, protection registers, and blank check.
#pragma once

#include <cstdint>
#include <vector>

namespace torvensim {

enum class ParameterBlocks { None, Bottom, Top };

// The masked bits of the word at byte address `at` always read as `value` in read-array mode.
struct StuckBits {
    uint32_t at = 0;
    uint16_t mask = 0;
    uint16_t value = 0;
};

// Faults of the chip; each address names the block (or word) that holds it.
struct ChipFaults {
    std::vector<uint32_t> eraseError;        // the erase ends with the erase-error bit
    std::vector<uint32_t> eraseNeverReady;   // the erase never finishes
    std::vector<uint32_t> programError;      // a buffered program that includes it fails, unwritten
    std::vector<uint32_t> bufferNeverReady;  // after 0xE8 at that block the buffer never frees
    std::vector<uint32_t> programNeverReady; // a buffered program in that block never finishes
    std::vector<uint32_t> locked;            // that block refuses to unlock
    std::vector<StuckBits> stuckBits;
};

struct ChipConfig {
    uint64_t size = 0x2000000; // bytes; a power of two from 8 MiB to 64 MiB
    ParameterBlocks parameterBlocks = ParameterBlocks::Bottom;
    uint32_t eraseBusy = 2000;  // status reads for which an erase stays busy
    uint32_t programBusy = 20;  // status reads for which a buffered program stays busy
    uint32_t bufferBusy = 0;    // status reads after 0xE8 before the write buffer is free
    ChipFaults faults;
};

constexpr uint64_t kMainBlockBytes = 0x20000;     // 128 KiB
constexpr uint64_t kParameterBlockBytes = 0x8000; // 32 KiB
constexpr uint32_t kParameterBlockCount = 4;

struct BlockInfo {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The block that holds `address` (taken modulo the chip size, as the chip ignores higher
// address bits) in the layout of `size` and `parameterBlocks`. The one layout function used by
// both the chip and TORVEN_GetFlashBlockInfo.
BlockInfo blockAt(uint64_t size, ParameterBlocks parameterBlocks, uint64_t address);

// Per-use counters, from the open of a card in a process to its close.
struct Counters {
    uint64_t registerWrites = 0;
    uint64_t registerReads = 0;
    uint64_t statusReads = 0;
    uint64_t erases = 0;
    uint64_t bufferedPrograms = 0;
    uint64_t wordsProgrammed = 0;
    uint64_t protocolViolations = 0;
};

class FlashChip {
public:
    // `storage` holds config.size bytes and outlives the chip. Every block starts locked, as
    // a real part powers up.
    FlashChip(const ChipConfig& config, uint8_t* storage, Counters& counters);

    // One bus write cycle: the 16-bit word at flash byte `address` (bit 0 ignored, bits above
    // the chip size ignored).
    void write(uint32_t address, uint16_t data);

    // One bus read cycle: the stored word in read-array mode, else the status register (which
    // counts a status read).
    uint16_t read(uint32_t address);

    // The back-end face for tests and torvensim: lock state of the block holding `address`.
    bool isLocked(uint32_t address) const;

private:
    // Plain members and arrays only: the chip sits on the hot path of every bus cycle.
};

} // namespace torvensim
