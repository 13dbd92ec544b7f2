// sim: the simulated x16 NOR flash chip (Intel/Sharp extended command set) behind the bridge.
//
// Its storage is the card's flash file, mapped into memory: byte a of the storage is the flash
// byte at byte address a, so the high byte of each 16-bit word comes first. Its whole state
// (ChipState: mode, pending command, write buffer, operation in progress and its busy time,
// status, lock bits) lives in memory that the caller provides, the card's mapped card<N>.chip,
// so that the chip outlives the process: a process killed between two bus accesses leaves the
// chip exactly as it was, and the next process finds it so. Only a reset (the bridge's
// controller reset pulse, or torvensim power-cycle) puts it back. Busy times are counted in
// status reads, or, with the card's clock on ([card.flash] timing = "clock", card_clock.h), in
// nanoseconds of the clock: see "Timing" below.
//
// Not modelled: suspend/resume, protection registers, the read configuration register, the CFI
// query's primary extended table, blank check, the VPP and program-suspend status bits,
// partition reads while busy, the write buffer filled out of address order, and a kill inside
// the few stores of one bus access (such a half-done state, if out of range, is refused at the
// next open).
//
// Command state machine (the command is the low byte of the data word):
//   Idle          0xFF read array; 0x70 read status; 0x50 clear status bits 1..6 (read mode
//                 unchanged); 0x90 read identifier; 0x98 CFI query; 0x20 -> EraseSetup;
//                 0x40/0x10 -> WordProgram; 0xE8 -> write buffer; 0x60 -> LockSetup. Anything
//                 else is an invalid command sequence.
//   EraseSetup    0xD0 in the same block starts the erase (Busy).
//   LockSetup     0xD0 unlock, 0x01 lock, 0x2F lock-down, in the same block; done at once.
//   WordProgram   the next write is the data word, programmed at once at its own address
//                 (with the clock: Busy for the word program time, then programmed).
//   0xE8          the chip waits for the write buffer (Busy, for bufferBusy status reads), then
//                 in BufferWait the next write, in the block, is the word count minus one.
//   BufferData    exactly count + 1 writes, taken as data words whatever their value; then
//                 0xD0 in the block starts the program (Busy).
//   Busy          an erase, a buffered program, a timed word program or the wait for the
//                 write buffer runs for its busy time; its effect lands when it ends.
// The setup and busy states, lock commands and 0x70 put the chip in status mode; only 0xFF
// returns it to read-array mode.
//
// The two query modes answer reads, as the P30 family does, until 0xFF (or 0x70, or the other
// query command) ends them:
//   identifier (0x90)  word 0 of the chip the manufacturer code (0x0089), word 1 the device
//                      code; word 2 of each block (byte offset 4 from its start) the block's
//                      lock state: bit 0 locked, bit 1 locked down; every other word 0x0000.
//   CFI query (0x98)   the "QRY" table from word 0x10 (queryTable): the command set, the
//                      operation times of ChipTimes, the size, the x16 interface, the 1 KiB
//                      write buffer and the erase-block regions of the layout; every other
//                      word 0x0000.
// Only their low bytes carry the table's bytes. Stricter than silicon: a setup command (0x20,
// 0x60, 0xE8, 0x40, 0x10) written in a query mode, where a utility ends the mode with 0xFF
// first, is an invalid command sequence; 0x50, 0x70, 0x90, 0x98 and 0xFF are taken.
//
// The datasheet's busy rules: while Busy every read gives the status with bit 7 clear and
// bits 1..6 all set (0x7E: meaningless until ready, so a utility that tests them early fails);
// every write other than 0x70 is ignored and counted (commandsWhileBusy), 0xFF and 0x50
// included, so nothing but a reset stops an operation. An operation that never finishes
// (the never-ready faults) stays busy until a reset.
//
// Stricter than silicon on purpose: the wait for the write buffer is Busy like an operation,
// so a repeated 0xE8 while waiting (which a real part takes as a retry) is ignored and counted
// as a command while busy: the utility writes 0xE8 once per chunk and only re-reads.
//
// Write-to-buffer (0xE8) while status bit 4 or 5 is still set from an earlier failure is
// refused until 0x50: counted as a sequence error, the chip stays in Idle in status mode with
// its error bits (ready), and what follows is taken as commands, as a real part would.
//
// An invalid command sequence (a setup not followed by its confirm, a confirm in another
// block, a count of 512 or more, a buffered word outside the block or outside the 512-word
// region of the first word, an unknown command) sets status bits 4 and 5, is counted
// (chipSequenceErrors) and returns to Idle in status mode, changing nothing. Bad buffered
// words are remembered and reported at the confirm, so that the rest of the words are never
// taken for commands.
//
// Erasing or programming a locked block sets bit 1 with bit 5 (erase) or bit 4 (program),
// ends ready at once and changes nothing. Error bits stay until 0x50.
//
// Reset (the chip's reset line, also a power cycle): the operation in progress is abandoned
// and leaves a defined, partly done state that verify sees as wrong: an erase leaves the first
// half of its block erased (0xFF) and every word of the second half 0x0000 (the erase's
// pre-programming step); a buffered program leaves its first count / 2 words (rounded down)
// written and the rest as before; a write buffer being loaded is dropped. Then the chip is
// in read-array mode in Idle with a cleared status and every block locked (lock-down too).
//
// Timing. With the busy counts (the default) an operation stays busy for its number of status
// reads: erase_busy, program_busy, buffer_busy; a word program lands at once. With the clock,
// an operation started at time t (the write that starts it) is busy while the clock is before
// t + its duration, and a status read or a write at t + duration or later finds it ended, its
// effect landed; a write that comes after the end is a command again. The durations are the
// typical times of ChipTimes: a block erase eraseMs (or its slow_erase time), a buffered
// program bufferProgramUs whatever its length, a word program wordProgramUs; the write buffer
// is free at once after 0xE8 (nothing else runs). A slow_erase block with the busy counts
// stays busy for erase_busy scaled by its time over eraseMs. Each operation carries both its
// status reads and its nanoseconds left (ChipState busyLeft, busyLeftNs); a use counts down
// the one its timing names, so a use whose cards.toml names the other timing starts the
// operation's other measure in full.
//
// Counters: erases counts each well-formed erase sequence (0x20, 0xD0), bufferedPrograms each
// well-formed confirmed buffered program, lockCommands each well-formed lock-bit command
// (0x60 then 0xD0, 0x01 or 0x2F), whatever their outcome (locked, fault, abandoned);
// wordsProgrammed counts only the words actually written, overprogrammedBits the bits of those
// words asked to go from 0 to 1 (which programming cannot do). With the clock on,
// simulatedNs is the use's time on the clock at its end and chipBusyNs the part of it during
// which an operation ran (both 0 with the busy counts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "card_clock.h"

namespace torvensim {

enum class ParameterBlocks { None, Bottom, Top };

// The masked bits of the word at byte address `at` always read as `value` in read-array mode.
struct StuckBits {
    uint32_t at = 0;
    uint16_t mask = 0;
    uint16_t value = 0;
};

// The erase of the block that holds `at` takes `ms` milliseconds instead of the typical time.
struct SlowErase {
    uint32_t at = 0;
    uint32_t ms = 0;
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
    std::vector<SlowErase> slowErase; // at most one per block
    bool noQuery = false; // 0x98 is an unknown command, as on a chip of another command set
};

// The chip's operation times as its CFI query reports them, written down once: each typical
// time is a power of two (the query gives its exponent), and each maximum is the typical time
// times a fixed power-of-two factor (the query gives that exponent too). The P30 family's
// figures are the defaults.
struct ChipTimes {
    uint32_t wordProgramUs = 256;    // typical word program, µs (2^8)
    uint32_t bufferProgramUs = 2048; // typical buffered program of a whole buffer, µs (2^11)
    uint32_t eraseMs = 1024;         // typical block erase, ms (2^10)
};
constexpr uint32_t kWordProgramMaxFactor = 2;   // maximum word program: 2 x typical
constexpr uint32_t kBufferProgramMaxFactor = 4; // maximum buffered program: 4 x typical
constexpr uint32_t kEraseMaxFactor = 4;         // maximum block erase: 4 x typical
// Configured typical times are powers of two up to these, so that the query can state them.
constexpr uint32_t kMaxTypicalProgramUs = 0x10000; // 65 ms
constexpr uint32_t kMaxTypicalEraseMs = 0x10000;   // 65 s

// What the identifier mode gives at words 0 and 1 of the chip.
constexpr uint16_t kManufacturerCode = 0x0089; // Intel (now Micron), maker of the P30 family

struct ChipConfig {
    uint64_t size = 0x2000000;    // bytes; a power of two from 8 MiB to 64 MiB
    uint16_t deviceCode = 0x891C; // the identifier mode's device code (28F256P30B)
    ParameterBlocks parameterBlocks = ParameterBlocks::Bottom;
    uint32_t eraseBusy = 2000; // status reads for which an erase stays busy
    uint32_t programBusy = 20; // status reads for which a buffered program stays busy
    uint32_t bufferBusy = 0;   // status reads after 0xE8 before the write buffer is free
    ChipTimes times;
    ChipClock clock; // [card.flash] timing and the card's [card.bus] latencies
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

// Words 0x00..0x3F of the CFI query mode for `config` ("QRY" from word 0x10).
std::vector<uint16_t> queryTable(const ChipConfig& config);

// Per-use counters, from the open of a card in a process to its close.
struct Counters {
    uint64_t registerWrites = 0;
    uint64_t registerReads = 0;
    uint64_t statusReads = 0;
    uint64_t erases = 0;
    uint64_t bufferedPrograms = 0;
    uint64_t wordsProgrammed = 0;
    uint64_t protocolViolations = 0;
    uint64_t chipSequenceErrors = 0;
    uint64_t commandsWhileBusy = 0;
    uint64_t overprogrammedBits = 0;
    uint64_t lockCommands = 0; // lock-bit commands taken: unlock, lock, lock-down
    uint64_t simulatedNs = 0;  // simulated time of the use on the card's clock
    uint64_t chipBusyNs = 0;   // how much of it the chip was busy
};

constexpr uint32_t kChipBufferWords = 512;
// 64 MiB of 128 KiB blocks, with one of them split into four parameter blocks.
constexpr uint32_t kChipMaxBlocks = 0x4000000 / kMainBlockBytes + kParameterBlockCount - 1;

// The chip's whole state, as it lies in card<N>.chip: a fixed layout of plain fields, the
// same on every build. The header (magic, version, size, and the chip it belongs to) makes a
// stale, foreign or torn file start at power-up instead of being misread.
struct ChipState {
    uint32_t magic;
    uint32_t version;
    uint32_t bytes; // sizeof(ChipState)
    uint32_t blockCount;
    uint64_t chipSize;
    uint64_t busyLeftNs;     // clock time until the busy operation ends
    uint8_t parameterBlocks; // ParameterBlocks
    uint8_t state;           // FlashChip::State
    uint8_t statusMode;      // 1: reads give the status register, else the array
    uint8_t errors;          // status bits 1..6
    uint8_t operation;       // FlashChip::Operation while Busy
    uint8_t hang;            // 1: busy for good, until a reset
    uint8_t operationErrors; // error bits the running operation ends with
    uint8_t bufferInvalid;   // 1: a buffered word was outside the block or the region
    uint32_t busyLeft;       // status reads until the busy operation ends
    uint32_t setupBlock;     // the block of the last setup command (0x20, 0x60, 0xE8)
    uint32_t setupBlockStart;
    uint32_t setupBlockLength;
    uint32_t bufferExpected; // words of the buffered program being loaded
    uint32_t bufferCount;    // words loaded so far
    uint32_t bufferRegion;   // byte address of the first word >> 10
    uint32_t bufferAddress[kChipBufferWords];
    uint16_t bufferData[kChipBufferWords];
    uint8_t locks[kChipMaxBlocks]; // FlashChip::Lock per block
    uint8_t queryMode;             // FlashChip::Query answered in read mode (statusMode 0)
};
static_assert(std::is_trivially_copyable_v<ChipState> && std::is_standard_layout_v<ChipState>);
// The same bytes on Linux and Windows builds; a change of the layout takes a new version.
static_assert(sizeof(ChipState) == 3656, "bump kChipStateVersion with the layout");
static_assert(offsetof(ChipState, queryMode) == 3655, "bump kChipStateVersion with the layout");

constexpr uint32_t kChipStateMagic = 0x5043564B; // "KVCP"
constexpr uint32_t kChipStateVersion = 3;

class FlashChip {
  public:
    enum class State : uint8_t {
        Idle,
        EraseSetup,
        LockSetup,
        WordProgram,
        BufferWait,
        BufferData,
        Busy,
    };
    enum class Operation : uint8_t { None, Erase, Program, Buffer, Word };
    enum class Lock : uint8_t { Unlocked, Locked, LockedDown };
    enum class Query : uint8_t { None, Identifier, Cfi };

    // What a reset abandoned.
    struct Abandoned {
        Operation operation = Operation::None; // None: nothing was running
        bool loading = false;                  // a write buffer was being loaded
        uint32_t blockStart = 0;
    };

    // `storage` holds config.size bytes and `state` one ChipState; both outlive the chip. A
    // state whose header or fields do not fit `config` (a new file, another chip, a torn
    // write) is set to power-up: read-array mode, status clear, every block locked.
    FlashChip(const ChipConfig& config, uint8_t* storage, ChipState* state, Counters& counters);

    // True when the state was taken over as it was, false when it was set to power-up.
    bool resumed() const { return resumed_; }

    // One bus write cycle: the 16-bit word at flash byte `address` (bit 0 ignored, bits above
    // the chip size ignored).
    void write(uint32_t address, uint16_t data);

    // One bus read cycle: the stored word in read-array mode, the answer of a query mode, else
    // the status register (which counts a status read).
    uint16_t read(uint32_t address);

    // The chip's reset line: see the header comment.
    Abandoned reset();

    // The use ends: with the clock on, a running operation is brought to the clock's last
    // time (it may end there) and the use's time is recorded in Counters::simulatedNs.
    void endUse();

    // The back-end face for tests and torvensim: lock state of the block holding `address`.
    bool isLocked(uint32_t address) const;
    const ChipState& state() const { return *s_; }

  private:
    // Per-block fault flags.
    static constexpr uint8_t kFaultEraseError = 0x01;
    static constexpr uint8_t kFaultEraseNeverReady = 0x02;
    static constexpr uint8_t kFaultProgramError = 0x04; // some word of the block fails
    static constexpr uint8_t kFaultBufferNeverReady = 0x08;
    static constexpr uint8_t kFaultProgramNeverReady = 0x10;
    static constexpr uint8_t kFaultRefusesUnlock = 0x20;

    struct Stuck {
        uint32_t byteAddress; // even
        uint16_t mask;
        uint16_t value;
    };

    uint32_t blockIndex(uint32_t byteAddress) const;
    bool stateFits() const;
    void powerUp();
    uint16_t readStatus();
    uint16_t readQuery(uint32_t byteAddress) const;
    void command(uint32_t byteAddress, uint8_t code);
    void sequenceError();
    void startBusy(Operation operation, uint32_t reads, uint64_t ns, bool hang);
    uint64_t now() const { return clock_.at(counters_.registerReads, counters_.registerWrites); }
    // The clock's steps (card_clock.cpp), out of the busy counts' paths.
    bool runsOnClock();
    void startTimedWordProgram(uint32_t byteAddress, uint16_t data);
    void startErase();
    void finishOperation();
    void confirmBuffer();
    void programWord(uint32_t byteAddress, uint16_t data);

    uint8_t* storage_;
    ChipState* s_; // the hot path reads and writes the state through this pointer only
    Counters& counters_;
    uint64_t size_;
    uint32_t addressMask_; // size - 1 with bit 0 clear
    ParameterBlocks parameterBlocks_;
    uint32_t smallBlocksStart_; // first byte of the 32 KiB blocks (top layout)
    uint32_t blockCount_;
    uint32_t eraseBusy_;
    uint32_t programBusy_;
    uint32_t bufferBusy_;
    ChipTimes times_;
    ChipClock clock_;
    uint64_t sinceNs_ = 0; // the clock when busyLeftNs was last brought up to date
    bool resumed_ = false;
    bool noQuery_ = false; // ChipFaults::noQuery

    uint16_t deviceCode_;
    std::vector<uint16_t> query_;             // the CFI query mode's words from word 0
    std::vector<uint8_t> faults_;             // kFault* per block
    std::vector<uint32_t> programErrorWords_; // sorted even byte addresses
    std::vector<Stuck> stuck_;
    std::vector<std::pair<uint32_t, uint32_t>> slowErases_; // block index, ms
};

} // namespace torvensim
