// sim: the simulated x16 NOR flash chip (Intel/Sharp extended command set) behind the bridge.
//
// Its storage is the card's flash file, mapped into memory: byte a of the storage is the flash
// byte at byte address a, so the high byte of each 16-bit word comes first. Busy times are
// counted in status reads. Not modelled: real timings, suspend/resume, the CFI query and
// identifier modes, protection registers, and blank check.
//
// Command state machine (the command is the low byte of the data word):
//   Idle          0xFF read array; 0x70 read status; 0x50 clear status bits 1..6 (read mode
//                 unchanged); 0x20 -> EraseSetup; 0x40/0x10 -> WordProgram; 0xE8 -> BufferWait;
//                 0x60 -> LockSetup. Anything else is an invalid command sequence.
//   EraseSetup    0xD0 in the same block starts the erase (Busy).
//   LockSetup     0xD0 unlock, 0x01 lock, 0x2F lock-down, in the same block; done at once.
//   WordProgram   the next write is the data word, programmed at once at its own address.
//   BufferWait    status reads report ready once the write buffer is free (after bufferBusy
//                 reads); then the next write, in the block, is the word count minus one.
//   BufferData    exactly count + 1 writes, taken as data words whatever their value.
//   BufferConfirm 0xD0 in the block starts the program (Busy).
//   Busy          an erase or buffered program runs for its number of status reads; its
//                 effect lands when it ends. 0x70 is accepted, 0x50 clears bits 1..6 and
//                 the operation goes on, 0xFF abandons it (nothing changes) and returns to
//                 read-array mode; any other write is ignored and flags an invalid sequence.
// The setup and busy states, lock commands and 0x70 put the chip in status mode; only 0xFF
// returns it to read-array mode.
//
// An invalid command sequence (a setup not followed by its confirm, a confirm in another
// block, a count of 512 or more, a buffered word outside the block or outside the 512-word
// region of the first word, a count written while the buffer is still busy, an unknown
// command) sets status bits 4 and 5 and returns to Idle in status mode, changing nothing.
// Bad buffered words are remembered and reported at the confirm, so that the rest of the
// words are never taken for commands.
//
// Erasing or programming a locked block sets bit 1 with bit 5 (erase) or bit 4 (program),
// ends ready at once and changes nothing. Error bits stay until 0x50.
//
// Never-ready faults: the erase (eraseNeverReady), the wait for the write buffer
// (bufferNeverReady) or the buffered program (programNeverReady) stays busy, status 0x00,
// however many status reads follow. 0x50 clears the error bits and the chip stays busy;
// 0xFF ends the hang, returns to read-array mode and leaves the block as it was; every other
// write is ignored (while waiting for the buffer: flags an invalid sequence and returns to
// Idle, as a count written early would).
//
// Counters: erases counts each well-formed erase sequence (0x20, 0xD0), bufferedPrograms each
// well-formed confirmed buffered program, whatever their outcome (locked, fault, abandoned);
// wordsProgrammed counts only the words actually written.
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
    uint32_t eraseBusy = 2000; // status reads for which an erase stays busy
    uint32_t programBusy = 20; // status reads for which a buffered program stays busy
    uint32_t bufferBusy = 0;   // status reads after 0xE8 before the write buffer is free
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
    enum class State : uint8_t {
        Idle,
        EraseSetup,
        LockSetup,
        WordProgram,
        BufferWait,
        BufferData,
        BufferConfirm,
        Busy,
    };
    enum class Operation : uint8_t { None, Erase, Program };
    enum class Lock : uint8_t { Unlocked, Locked, LockedDown };

    // Per-block fault flags.
    static constexpr uint8_t kFaultEraseError = 0x01;
    static constexpr uint8_t kFaultEraseNeverReady = 0x02;
    static constexpr uint8_t kFaultProgramError = 0x04; // some word of the block fails
    static constexpr uint8_t kFaultBufferNeverReady = 0x08;
    static constexpr uint8_t kFaultProgramNeverReady = 0x10;
    static constexpr uint8_t kFaultRefusesUnlock = 0x20;

    static constexpr uint32_t kBufferWords = 512;

    struct Stuck {
        uint32_t byteAddress; // even
        uint16_t mask;
        uint16_t value;
    };

    uint32_t blockIndex(uint32_t byteAddress) const;
    uint16_t readStatus();
    void command(uint32_t byteAddress, uint8_t code);
    void writeWhileBusy(uint8_t code);
    void sequenceError();
    void startBusy(Operation operation, uint32_t reads, bool hang);
    void finishOperation();
    void confirmBuffer();
    void programWord(uint32_t byteAddress, uint16_t data);

    uint8_t* storage_;
    Counters& counters_;
    uint64_t size_;
    uint32_t addressMask_; // size - 1 with bit 0 clear
    ParameterBlocks parameterBlocks_;
    uint32_t smallBlocksStart_; // first byte of the 32 KiB blocks (top layout)
    uint32_t eraseBusy_;
    uint32_t programBusy_;
    uint32_t bufferBusy_;

    State state_ = State::Idle;
    bool statusMode_ = false; // reads give the status register, else the array
    uint8_t errors_ = 0;      // status bits 1..6
    bool busy_ = false;       // bit 7 clear
    bool hang_ = false;       // busy for good, until 0xFF
    uint32_t busyLeft_ = 0;   // status reads until the busy operation ends
    Operation operation_ = Operation::None;
    uint8_t operationErrors_ = 0; // error bits the running operation ends with

    // The block of the last setup command (0x20, 0x60, 0xE8).
    uint32_t setupBlock_ = 0;
    uint32_t setupBlockStart_ = 0;
    uint32_t setupBlockLength_ = 0;

    // The buffered program being loaded.
    uint32_t bufferExpected_ = 0;
    uint32_t bufferCount_ = 0;
    uint32_t bufferRegion_ = 0; // byte address of the first word >> 10
    bool bufferInvalid_ = false;
    std::vector<uint32_t> bufferAddress_; // kBufferWords entries
    std::vector<uint16_t> bufferData_;

    std::vector<Lock> locks_;                 // one per block
    std::vector<uint8_t> faults_;             // kFault* per block
    std::vector<uint32_t> programErrorWords_; // sorted even byte addresses
    std::vector<Stuck> stuck_;
};

} // namespace torvensim
