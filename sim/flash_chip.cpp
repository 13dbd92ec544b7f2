// sim: the simulated x16 NOR flash chip; see flash_chip.h for the state machine.
#include "flash_chip.h"

#include <algorithm>
#include <stdexcept>

namespace torvensim {

namespace {

// Status register bits.
constexpr uint16_t kStatusReady = 0x80;       // bit 7: the state machine is ready
constexpr uint8_t kStatusEraseError = 0x20;   // bit 5
constexpr uint8_t kStatusProgramError = 0x10; // bit 4
// Bits 4 and 5 together (0x30) mark an invalid command sequence, so a reader that sees both cannot
// take it for a plain erase or program failure.
constexpr uint8_t kStatusSequenceError = kStatusEraseError | kStatusProgramError;
constexpr uint8_t kStatusLocked = 0x02;    // bit 1: the block is locked
constexpr uint8_t kStatusErrorMask = 0x7E; // bits 1..6, cleared by 0x50

// Command codes (low byte of the data word).
constexpr uint8_t kCmdReadArray = 0xFF;
constexpr uint8_t kCmdReadStatus = 0x70;
constexpr uint8_t kCmdClearStatus = 0x50;
constexpr uint8_t kCmdEraseSetup = 0x20;
constexpr uint8_t kCmdWordProgram = 0x40;
constexpr uint8_t kCmdWordProgramAlt = 0x10;
constexpr uint8_t kCmdWriteToBuffer = 0xE8;
constexpr uint8_t kCmdLockSetup = 0x60;
constexpr uint8_t kCmdConfirm = 0xD0; // erase, buffered program, unlock
constexpr uint8_t kCmdLock = 0x01;
constexpr uint8_t kCmdLockDown = 0x2F;

constexpr uint64_t kMinSize = 0x800000;  // 8 MiB
constexpr uint64_t kMaxSize = 0x4000000; // 64 MiB

} // namespace

BlockInfo blockAt(uint64_t size, ParameterBlocks parameterBlocks, uint64_t address) {
    // Guards the modulo below against a zero size; the caller gets a block of start 0 and length
    // 0.
    if (size == 0) {
        return {};
    }
    const uint64_t a = address % size;
    // The size test in the top case keeps the subtraction from wrapping for a chip smaller than
    // one main block. For a bottom layout, address 0x9000 is below 0x20000, so the length is
    // 0x8000 and the block starts at 0x9000 - 0x1000 = 0x8000.
    const bool small = (parameterBlocks == ParameterBlocks::Bottom && a < kMainBlockBytes) ||
                       (parameterBlocks == ParameterBlocks::Top && size >= kMainBlockBytes &&
                        a >= size - kMainBlockBytes);
    const uint64_t length = small ? kParameterBlockBytes : kMainBlockBytes;
    return {a - a % length, length};
}

FlashChip::FlashChip(const ChipConfig& config, uint8_t* storage, Counters& counters)
    : storage_(storage), counters_(counters), size_(config.size),
      addressMask_(static_cast<uint32_t>(config.size - 1) & ~1u),
      parameterBlocks_(config.parameterBlocks),
      smallBlocksStart_(static_cast<uint32_t>(config.size - kMainBlockBytes)),
      eraseBusy_(config.eraseBusy), programBusy_(config.programBusy),
      bufferBusy_(config.bufferBusy), bufferAddress_(kBufferWords), bufferData_(kBufferWords) {
    // The initializers above have already derived the mask and the start of the small blocks from
    // the size, so a bad size must throw here before either is used. A power of two has a single
    // bit set, which is what lets the mask stand in for a modulo: 0x2000000 gives 0x1FFFFFE.
    if (config.size < kMinSize || config.size > kMaxSize || (config.size & (config.size - 1))) {
        throw std::invalid_argument("flash size must be a power of two from 8 MiB to 64 MiB");
    }
    size_t blocks = static_cast<size_t>(config.size / kMainBlockBytes);
    if (parameterBlocks_ != ParameterBlocks::None) {
        // The small blocks take the place of one main block: 32 MiB has 256 main blocks, which
        // makes 256 + 3 = 259 entries.
        blocks += kParameterBlockCount - 1;
    }
    locks_.assign(blocks, Lock::Locked); // power-up: every block locked
    faults_.assign(blocks, 0);

    const ChipFaults& f = config.faults;
    auto mark = [this](const std::vector<uint32_t>& addresses, uint8_t flag) {
        for (uint32_t a : addresses) {
            // Flags are combined with OR, so one block can hold several faults and a repeated
            // address changes nothing. Any address inside the block selects it.
            faults_[blockIndex(a & addressMask_)] |= flag;
        }
    };
    mark(f.eraseError, kFaultEraseError);
    mark(f.eraseNeverReady, kFaultEraseNeverReady);
    mark(f.programError, kFaultProgramError);
    mark(f.bufferNeverReady, kFaultBufferNeverReady);
    mark(f.programNeverReady, kFaultProgramNeverReady);
    mark(f.locked, kFaultRefusesUnlock);
    // The block flag is a quick filter; the exact words are kept here, reduced like the addresses
    // of bus cycles so that the two compare equal, and sorted for the binary search in
    // confirmBuffer.
    for (uint32_t a : f.programError) {
        programErrorWords_.push_back(a & addressMask_);
    }
    std::sort(programErrorWords_.begin(), programErrorWords_.end());
    for (const StuckBits& s : f.stuckBits) {
        // The value is cut to its mask once, so that read can OR it in without disturbing the
        // other bits.
        stuck_.push_back({s.at & addressMask_, s.mask, static_cast<uint16_t>(s.value & s.mask)});
    }
}

// The block index in the chip's own numbering: blocks in address order. `byteAddress` is
// already reduced to the chip size.
uint32_t FlashChip::blockIndex(uint32_t byteAddress) const {
    // Must number the blocks as blockAt lays them out, since locks and faults are looked up by
    // this index. In the bottom layout 0x18000 is block 3 and 0x20000 is (1 + 3) = 4; in the top
    // layout of 32 MiB the small blocks are 255 to 258.
    switch (parameterBlocks_) {
    case ParameterBlocks::Bottom:
        return byteAddress < kMainBlockBytes ? byteAddress >> 15 : (byteAddress >> 17) + 3;
    case ParameterBlocks::Top:
        return byteAddress < smallBlocksStart_
                   ? byteAddress >> 17
                   : (smallBlocksStart_ >> 17) + ((byteAddress - smallBlocksStart_) >> 15);
    case ParameterBlocks::None:
        break;
    }
    return byteAddress >> 17;
}

bool FlashChip::isLocked(uint32_t address) const {
    // A locked-down block counts as locked too.
    return locks_[blockIndex(address & addressMask_)] != Lock::Unlocked;
}

uint16_t FlashChip::read(uint32_t address) {
    if (statusMode_) {
        return readStatus();
    }
    const uint32_t a = address & addressMask_;
    // The high byte comes first: bytes 0x12, 0x34 read as 0x1234. The mask has cleared bit 0, so a
    // + 1 stays inside the storage.
    uint16_t word = static_cast<uint16_t>(storage_[a] << 8 | storage_[a + 1]);
    if (!stuck_.empty()) {
        for (const Stuck& s : stuck_) {
            if (s.byteAddress == a) {
                // Stuck bits change what is read, not the storage. When two entries cover the same
                // bit of a word, the later one wins.
                word = static_cast<uint16_t>((word & ~s.mask) | s.value);
            }
        }
    }
    return word;
}

// A status read is what moves busy time on: an operation with n reads to go reads busy n
// times and lands its effect with the last of them, so that the next read is ready.
uint16_t FlashChip::readStatus() {
    ++counters_.statusReads;
    // A hung operation skips the countdown and reads as busy until a write ends it. With busyLeft_
    // at 2, two reads return busy; the third finishes the operation and already returns ready.
    if (busy_ && !hang_) {
        if (busyLeft_ > 0) {
            --busyLeft_;
            return errors_;
        }
        finishOperation();
    }
    return static_cast<uint16_t>(errors_ | (busy_ ? 0 : kStatusReady));
}

void FlashChip::startBusy(Operation operation, uint32_t reads, bool hang) {
    operation_ = operation;
    busy_ = true;
    hang_ = hang;
    busyLeft_ = reads;
    // With no busy time the operation finishes inside this call, so the caller must have set
    // state_ and operationErrors_ beforehand.
    if (!hang && reads == 0) {
        finishOperation();
    }
}

// The end of the busy time: the buffer is free, or the erase or program lands.
void FlashChip::finishOperation() {
    busy_ = false;
    busyLeft_ = 0;
    // Error bits add up over operations until 0x50 clears them. An operation that ends with an
    // error leaves the storage as it was.
    errors_ |= operationErrors_;
    if (operationErrors_ == 0) {
        if (operation_ == Operation::Erase) {
            std::fill_n(storage_ + setupBlockStart_, setupBlockLength_, uint8_t{0xFF});
        } else if (operation_ == Operation::Program) {
            for (uint32_t i = 0; i < bufferCount_; ++i) {
                programWord(bufferAddress_[i], bufferData_[i]);
            }
        }
    }
    operationErrors_ = 0;
    operation_ = Operation::None;
    // The wait for the write buffer also ends here, but in BufferWait, which must stay because the
    // word count comes next.
    if (state_ == State::Busy) {
        state_ = State::Idle;
    }
}

void FlashChip::programWord(uint32_t byteAddress, uint16_t data) {
    // Programming can clear bits but not set them: 0xF0 programmed with 0x3C leaves 0x30. Getting
    // ones back takes an erase.
    storage_[byteAddress] &= static_cast<uint8_t>(data >> 8);
    storage_[byteAddress + 1] &= static_cast<uint8_t>(data);
    ++counters_.wordsProgrammed;
}

void FlashChip::sequenceError() {
    // Storage and locks are left alone. Status mode is switched on so that the next read shows the
    // error bits, and a pending operation is dropped without landing.
    errors_ |= kStatusSequenceError;
    state_ = State::Idle;
    statusMode_ = true;
    busy_ = false;
    hang_ = false;
    operation_ = Operation::None;
    operationErrors_ = 0;
}

void FlashChip::write(uint32_t address, uint16_t data) {
    const uint32_t a = address & addressMask_;
    // Commands use the low byte alone; data words and the word count use all 16 bits.
    const uint8_t code = static_cast<uint8_t>(data);
    switch (state_) {
    case State::Idle:
        command(a, code);
        return;

    case State::BufferData:
        // Every write here is a data word. A word outside the block of 0xE8 or outside the
        // 512-word region of the first word spoils the program, reported at the confirm.
        if (bufferCount_ == 0) {
            // A region is 1024 bytes, or 512 words. A first word at 0x20400 gives region 0x81, so
            // a later word at 0x20800 (region 0x82) spoils the program.
            bufferRegion_ = a >> 10;
        }
        // The subtraction is unsigned: an address below the block wraps to a huge value, so one
        // comparison checks both ends.
        if (a - setupBlockStart_ >= setupBlockLength_ || (a >> 10) != bufferRegion_) {
            bufferInvalid_ = true;
        }
        // The index stays below 512, because bufferExpected_ is at most kBufferWords and the state
        // changes once it is reached.
        bufferAddress_[bufferCount_] = a;
        bufferData_[bufferCount_] = data;
        if (++bufferCount_ == bufferExpected_) {
            state_ = State::BufferConfirm;
        }
        return;

    case State::Busy:
        writeWhileBusy(code);
        return;

    case State::EraseSetup:
        if (code != kCmdConfirm || blockIndex(a) != setupBlock_) {
            sequenceError();
            return;
        }
        ++counters_.erases;
        // Busy must be set before startBusy: finishOperation turns Busy into Idle, and with no
        // busy time it runs at once.
        state_ = State::Busy;
        if (locks_[setupBlock_] != Lock::Unlocked) {
            operationErrors_ = kStatusLocked | kStatusEraseError;
            startBusy(Operation::None, 0, false);
            return;
        }
        // The faulty erase still runs its full busy time; the error bit makes finishOperation skip
        // the fill.
        if (faults_[setupBlock_] & kFaultEraseError) {
            operationErrors_ = kStatusEraseError;
        }
        startBusy(Operation::Erase, eraseBusy_,
                  (faults_[setupBlock_] & kFaultEraseNeverReady) != 0);
        return;

    case State::LockSetup:
        state_ = State::Idle;
        if (blockIndex(a) != setupBlock_) {
            sequenceError();
            return;
        }
        if (code == kCmdConfirm) {
            // Unlocking works from Locked alone, so a locked-down block stays so. A refused unlock
            // sets no error bit; it shows when a later erase or program fails.
            if (locks_[setupBlock_] == Lock::Locked &&
                !(faults_[setupBlock_] & kFaultRefusesUnlock)) {
                locks_[setupBlock_] = Lock::Unlocked;
            }
        } else if (code == kCmdLock) {
            if (locks_[setupBlock_] == Lock::Unlocked) {
                locks_[setupBlock_] = Lock::Locked;
            }
        } else if (code == kCmdLockDown) {
            locks_[setupBlock_] = Lock::LockedDown;
        } else {
            sequenceError();
        }
        return;

    case State::WordProgram:
        state_ = State::Idle;
        // The lock checked is that of the data word's own address, since the setup command records
        // no block. The word lands without busy time and without a look at the configured program
        // faults.
        if (locks_[blockIndex(a)] != Lock::Unlocked) {
            errors_ |= kStatusLocked | kStatusProgramError;
            return;
        }
        programWord(a, data);
        return;

    case State::BufferWait:
        if (busy_) {
            if (code == kCmdReadArray || code == kCmdClearStatus || code == kCmdReadStatus) {
                writeWhileBusy(code);
            } else {
                sequenceError(); // the count came before the buffer was free
            }
            return;
        }
        // Once the buffer is free, every value is taken as a count: 0xFF here means 256 words, not
        // read array. The whole word is compared, so 0x1FF (512 words) is the largest accepted.
        if (data >= kBufferWords || blockIndex(a) != setupBlock_) {
            sequenceError();
            return;
        }
        bufferExpected_ = data + 1u;
        bufferCount_ = 0;
        bufferInvalid_ = false;
        state_ = State::BufferData;
        return;

    case State::BufferConfirm:
        if (code != kCmdConfirm || blockIndex(a) != setupBlock_) {
            sequenceError();
            return;
        }
        confirmBuffer();
        return;
    }
}

// Writes while an operation (or the wait for the write buffer) is busy.
void FlashChip::writeWhileBusy(uint8_t code) {
    switch (code) {
    case kCmdReadStatus:
        return;
    case kCmdClearStatus:
        // Errors the running operation is due to end with are kept in operationErrors_, so they
        // still appear when it finishes.
        errors_ &= static_cast<uint8_t>(~kStatusErrorMask);
        return;
    case kCmdReadArray:
        // Abandon: nothing of the operation lands.
        busy_ = false;
        hang_ = false;
        busyLeft_ = 0;
        operation_ = Operation::None;
        operationErrors_ = 0;
        state_ = State::Idle;
        statusMode_ = false;
        return;
    default:
        if (state_ == State::Busy) {
            errors_ |= kStatusSequenceError; // ignored, but remembered
        }
        return;
    }
}

void FlashChip::confirmBuffer() {
    // This comes before the counter, so a spoiled load is not counted as a buffered program.
    if (bufferInvalid_) {
        sequenceError();
        return;
    }
    ++counters_.bufferedPrograms;
    state_ = State::Busy;
    const uint8_t faults = faults_[setupBlock_];
    if (locks_[setupBlock_] != Lock::Unlocked) {
        operationErrors_ = kStatusLocked | kStatusProgramError;
        startBusy(Operation::None, 0, false);
        return;
    }
    if (faults & kFaultProgramError) {
        // One listed word fails the whole program: finishOperation then writes none of the
        // buffered words, though the busy time still runs.
        for (uint32_t i = 0; i < bufferCount_; ++i) {
            if (std::binary_search(programErrorWords_.begin(), programErrorWords_.end(),
                                   bufferAddress_[i])) {
                operationErrors_ = kStatusProgramError;
                break;
            }
        }
    }
    startBusy(Operation::Program, programBusy_, (faults & kFaultProgramNeverReady) != 0);
}

void FlashChip::command(uint32_t byteAddress, uint8_t code) {
    switch (code) {
    case kCmdReadArray:
        statusMode_ = false;
        return;
    case kCmdReadStatus:
        statusMode_ = true;
        return;
    case kCmdClearStatus:
        errors_ &= static_cast<uint8_t>(~kStatusErrorMask);
        return;
    case kCmdWordProgram:
    case kCmdWordProgramAlt:
        state_ = State::WordProgram;
        statusMode_ = true;
        return;
    case kCmdEraseSetup:
    case kCmdLockSetup:
    case kCmdWriteToBuffer:
        break;
    default:
        // Confirm and lock codes such as 0xD0 or 0x01 also end here when no setup came before
        // them.
        sequenceError();
        return;
    }
    // The index serves the lock, fault and same-block checks; the start and length serve the erase
    // fill and the range check on buffered words.
    setupBlock_ = blockIndex(byteAddress);
    const BlockInfo block = blockAt(size_, parameterBlocks_, byteAddress);
    setupBlockStart_ = static_cast<uint32_t>(block.start);
    setupBlockLength_ = static_cast<uint32_t>(block.length);
    statusMode_ = true;
    if (code == kCmdEraseSetup) {
        state_ = State::EraseSetup;
    } else if (code == kCmdLockSetup) {
        state_ = State::LockSetup;
    } else {
        state_ = State::BufferWait;
        // Nothing is to land after this wait, hence no operation. With bufferBusy_ at 0 the buffer
        // is free at once and the count may follow without a status read.
        startBusy(Operation::None, bufferBusy_,
                  (faults_[setupBlock_] & kFaultBufferNeverReady) != 0);
    }
}

} // namespace torvensim
