// sim: the simulated x16 NOR flash chip; see flash_chip.h for the state machine.
#include "flash_chip.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace torvensim {

namespace {

// Status register bits.
constexpr uint16_t kStatusReady = 0x80;       // bit 7: the state machine is ready
constexpr uint8_t kStatusEraseError = 0x20;   // bit 5
constexpr uint8_t kStatusProgramError = 0x10; // bit 4
constexpr uint8_t kStatusSequenceError = kStatusEraseError | kStatusProgramError;
constexpr uint8_t kStatusLocked = 0x02;    // bit 1: the block is locked
constexpr uint8_t kStatusErrorMask = 0x7E; // bits 1..6, cleared by 0x50
// What every read gives while the chip is busy: bit 7 clear, and bits 1..6, which mean
// nothing until the chip is ready, all set.
constexpr uint16_t kStatusBusy = 0x7E;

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
constexpr uint8_t kCmdReadIdentifier = 0x90;
constexpr uint8_t kCmdReadQuery = 0x98;

// Identifier mode: the byte address of the device code, and of a block's lock state from the
// block's start; the lock state's bits.
constexpr uint32_t kDeviceCodeAddress = 2;
constexpr uint32_t kLockStateOffset = 4;
constexpr uint16_t kLockStateLocked = 0x0001;
constexpr uint16_t kLockStateLockedDown = 0x0002;

constexpr uint64_t kMinSize = 0x800000;  // 8 MiB
constexpr uint64_t kMaxSize = 0x4000000; // 64 MiB

} // namespace

FlashChip::FlashChip(const ChipConfig& config, uint8_t* storage, ChipState* state,
                     Counters& counters)
    : storage_(storage), s_(state), counters_(counters), size_(config.size),
      addressMask_(static_cast<uint32_t>(config.size - 1) & ~1u),
      parameterBlocks_(config.parameterBlocks),
      smallBlocksStart_(static_cast<uint32_t>(config.size - kMainBlockBytes)),
      eraseBusy_(config.eraseBusy), programBusy_(config.programBusy),
      bufferBusy_(config.bufferBusy), times_(config.times), clock_(config.clock),
      deviceCode_(config.deviceCode) {
    if (config.size < kMinSize || config.size > kMaxSize || (config.size & (config.size - 1))) {
        throw std::invalid_argument("flash size must be a power of two from 8 MiB to 64 MiB");
    }
    query_ = queryTable(config);
    size_t blocks = static_cast<size_t>(config.size / kMainBlockBytes);
    if (parameterBlocks_ != ParameterBlocks::None) {
        blocks += kParameterBlockCount - 1;
    }
    blockCount_ = static_cast<uint32_t>(blocks);
    faults_.assign(blocks, 0);

    const ChipFaults& f = config.faults;
    auto mark = [this](const std::vector<uint32_t>& addresses, uint8_t flag) {
        for (uint32_t a : addresses) {
            faults_[blockIndex(a & addressMask_)] |= flag;
        }
    };
    mark(f.eraseError, kFaultEraseError);
    mark(f.eraseNeverReady, kFaultEraseNeverReady);
    mark(f.programError, kFaultProgramError);
    mark(f.bufferNeverReady, kFaultBufferNeverReady);
    mark(f.programNeverReady, kFaultProgramNeverReady);
    mark(f.locked, kFaultRefusesUnlock);
    for (uint32_t a : f.programError) {
        programErrorWords_.push_back(a & addressMask_);
    }
    std::sort(programErrorWords_.begin(), programErrorWords_.end());
    for (const StuckBits& s : f.stuckBits) {
        stuck_.push_back({s.at & addressMask_, s.mask, static_cast<uint16_t>(s.value & s.mask)});
    }
    for (const SlowErase& slow : f.slowErase) {
        slowErases_.emplace_back(blockIndex(slow.at & addressMask_), slow.ms);
    }
    noQuery_ = f.noQuery;
    // An operation that was running when the last use ended goes on from this use's "now".
    sinceNs_ = now();

    resumed_ = stateFits();
    if (!resumed_) {
        powerUp();
    }
}

// The header names this chip, and every field is in range, so that no later access can reach
// outside the storage or the state.
bool FlashChip::stateFits() const {
    const ChipState& s = *s_;
    if (s.magic != kChipStateMagic || s.version != kChipStateVersion ||
        s.bytes != sizeof(ChipState) || s.blockCount != blockCount_ || s.chipSize != size_ ||
        s.parameterBlocks != static_cast<uint8_t>(parameterBlocks_)) {
        return false;
    }
    if (s.state > static_cast<uint8_t>(State::Busy) || s.statusMode > 1 ||
        (s.errors & ~kStatusErrorMask) != 0 ||
        s.operation > static_cast<uint8_t>(Operation::Word) || s.hang > 1 ||
        (s.operationErrors & ~kStatusErrorMask) != 0 || s.bufferInvalid > 1 ||
        s.queryMode > static_cast<uint8_t>(Query::Cfi)) {
        return false;
    }
    if (s.setupBlock >= blockCount_ || s.setupBlockLength == 0 || s.setupBlockStart > size_ ||
        s.setupBlockLength > size_ - s.setupBlockStart || s.bufferExpected > kChipBufferWords ||
        s.bufferCount > s.bufferExpected) {
        return false;
    }
    for (uint32_t i = 0; i < s.bufferCount; ++i) {
        if ((s.bufferAddress[i] & ~addressMask_) != 0) {
            return false;
        }
    }
    for (uint32_t i = 0; i < blockCount_; ++i) {
        if (s.locks[i] > static_cast<uint8_t>(Lock::LockedDown)) {
            return false;
        }
    }
    return true;
}

// Power-up: read-array mode in Idle, status clear, every block locked.
void FlashChip::powerUp() {
    std::memset(s_, 0, sizeof *s_);
    s_->version = kChipStateVersion;
    s_->bytes = sizeof(ChipState);
    s_->blockCount = blockCount_;
    s_->chipSize = size_;
    s_->parameterBlocks = static_cast<uint8_t>(parameterBlocks_);
    s_->setupBlockLength = static_cast<uint32_t>(blockAt(size_, parameterBlocks_, 0).length);
    std::memset(s_->locks, static_cast<uint8_t>(Lock::Locked), blockCount_);
    s_->magic = kChipStateMagic; // last: a state is whole once it carries the magic
}

FlashChip::Abandoned FlashChip::reset() {
    ChipState& s = *s_;
    if (clock_.on() && s.state == static_cast<uint8_t>(State::Busy)) {
        runsOnClock(); // an operation whose time is up has ended: nothing to abandon
    }
    Abandoned abandoned;
    abandoned.blockStart = s.setupBlockStart;
    const auto state = static_cast<State>(s.state);
    const auto operation = static_cast<Operation>(s.operation);
    if (state == State::Busy) {
        abandoned.operation = operation;
        // An operation bound to fail (locked, faulty) changes nothing when cut short either.
        if (s.operationErrors == 0 && operation == Operation::Erase) {
            const uint32_t half = s.setupBlockLength / 2;
            std::memset(storage_ + s.setupBlockStart, 0xFF, half);
            std::memset(storage_ + s.setupBlockStart + half, 0x00, s.setupBlockLength - half);
        } else if (s.operationErrors == 0 && operation == Operation::Program) {
            for (uint32_t i = 0; i < s.bufferCount / 2; ++i) {
                programWord(s.bufferAddress[i], s.bufferData[i]);
            }
        }
    } else if (state == State::BufferWait || state == State::BufferData) {
        abandoned.loading = true;
    }
    s.state = static_cast<uint8_t>(State::Idle);
    s.operation = static_cast<uint8_t>(Operation::None);
    s.hang = 0;
    s.busyLeft = 0;
    s.busyLeftNs = 0;
    s.operationErrors = 0;
    s.bufferCount = 0;
    s.bufferExpected = 0;
    s.errors = 0;
    s.statusMode = 0;
    s.queryMode = 0;
    std::memset(s.locks, static_cast<uint8_t>(Lock::Locked), blockCount_);
    return abandoned;
}

// The block index in the chip's own numbering: blocks in address order. `byteAddress` is
// already reduced to the chip size.
uint32_t FlashChip::blockIndex(uint32_t byteAddress) const {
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
    return s_->locks[blockIndex(address & addressMask_)] != static_cast<uint8_t>(Lock::Unlocked);
}

uint16_t FlashChip::read(uint32_t address) {
    if (s_->statusMode) {
        return readStatus();
    }
    const uint32_t a = address & addressMask_;
    if (s_->queryMode != 0) {
        return readQuery(a);
    }
    uint16_t word = static_cast<uint16_t>(storage_[a] << 8 | storage_[a + 1]);
    if (!stuck_.empty()) {
        for (const Stuck& s : stuck_) {
            if (s.byteAddress == a) {
                word = static_cast<uint16_t>((word & ~s.mask) | s.value);
            }
        }
    }
    return word;
}

// The identifier or the CFI query mode's word at byte address `byteAddress` of the chip.
uint16_t FlashChip::readQuery(uint32_t byteAddress) const {
    if (s_->queryMode == static_cast<uint8_t>(Query::Cfi)) {
        const uint32_t word = byteAddress >> 1;
        return word < query_.size() ? query_[word] : 0;
    }
    if (byteAddress == 0) {
        return kManufacturerCode;
    }
    if (byteAddress == kDeviceCodeAddress) {
        return deviceCode_;
    }
    if (byteAddress - blockAt(size_, parameterBlocks_, byteAddress).start == kLockStateOffset) {
        switch (static_cast<Lock>(s_->locks[blockIndex(byteAddress)])) {
        case Lock::Unlocked:
            return 0;
        case Lock::Locked:
            return kLockStateLocked;
        case Lock::LockedDown:
            return kLockStateLocked | kLockStateLockedDown;
        }
    }
    return 0;
}

// With the busy counts a status read is what moves busy time on: an operation with n reads
// to go reads busy n times and lands its effect with the last of them, so that the next read
// is ready. With the clock, the clock decides.
uint16_t FlashChip::readStatus() {
    ++counters_.statusReads;
    ChipState& s = *s_;
    if (s.state == static_cast<uint8_t>(State::Busy)) {
        if (clock_.on()) {
            return runsOnClock() ? kStatusBusy : static_cast<uint16_t>(s.errors | kStatusReady);
        }
        if (s.hang || s.busyLeft > 0) {
            if (!s.hang) {
                --s.busyLeft;
            }
            return kStatusBusy;
        }
        finishOperation();
    }
    return static_cast<uint16_t>(s.errors | kStatusReady);
}

// Both measures of the operation's time are set, whichever the timing: see "Timing".
void FlashChip::startBusy(Operation operation, uint32_t reads, uint64_t ns, bool hang) {
    ChipState& s = *s_;
    s.operation = static_cast<uint8_t>(operation);
    s.hang = hang ? 1 : 0;
    s.busyLeft = reads;
    s.busyLeftNs = ns;
    s.statusMode = 1;
    sinceNs_ = clock_.on() ? now() : 0;
    s.state = static_cast<uint8_t>(State::Busy);
    if (!hang && (clock_.on() ? ns == 0 : reads == 0)) {
        finishOperation();
    }
}

// The erase of the block of the last setup: its typical time, or the block's slow_erase time
// (with the busy counts, erase_busy scaled by that time over the typical one).
void FlashChip::startErase() {
    ChipState& s = *s_;
    uint32_t reads = eraseBusy_;
    uint64_t ns = uint64_t(times_.eraseMs) * kNsPerMs;
    for (const auto& [block, ms] : slowErases_) {
        if (block == s.setupBlock) {
            ns = uint64_t(ms) * kNsPerMs;
            const uint64_t scaled =
                (uint64_t(eraseBusy_) * ms + times_.eraseMs - 1) / std::max(times_.eraseMs, 1u);
            reads = static_cast<uint32_t>(std::min<uint64_t>(scaled, UINT32_MAX));
            break;
        }
    }
    startBusy(Operation::Erase, reads, ns, (faults_[s.setupBlock] & kFaultEraseNeverReady) != 0);
}

// The end of the busy time: the buffer is free, or the erase or program lands. Each step can
// be made again with the same result, and the state changes last.
void FlashChip::finishOperation() {
    ChipState& s = *s_;
    const auto operation = static_cast<Operation>(s.operation);
    if (operation == Operation::Buffer) {
        s.operation = static_cast<uint8_t>(Operation::None);
        s.state = static_cast<uint8_t>(State::BufferWait);
        return;
    }
    s.errors |= s.operationErrors;
    if (s.operationErrors == 0) {
        if (operation == Operation::Erase) {
            std::memset(storage_ + s.setupBlockStart, 0xFF, s.setupBlockLength);
        } else if (operation == Operation::Program || operation == Operation::Word) {
            for (uint32_t i = 0; i < s.bufferCount; ++i) {
                programWord(s.bufferAddress[i], s.bufferData[i]);
            }
        }
    }
    s.operationErrors = 0;
    s.operation = static_cast<uint8_t>(Operation::None);
    s.state = static_cast<uint8_t>(State::Idle);
}

void FlashChip::programWord(uint32_t byteAddress, uint16_t data) {
    uint8_t* word = storage_ + byteAddress;
    const uint16_t old = static_cast<uint16_t>(word[0] << 8 | word[1]);
    // Bits asked to go from 0 to 1: none on a well-erased block, so the count is rare.
    const auto over = static_cast<uint16_t>(~old & data);
    if (over != 0) {
        counters_.overprogrammedBits += static_cast<uint64_t>(__builtin_popcount(over));
    }
    word[0] = static_cast<uint8_t>(old >> 8 & data >> 8);
    word[1] = static_cast<uint8_t>(old & data);
    ++counters_.wordsProgrammed;
}

void FlashChip::sequenceError() {
    ++counters_.chipSequenceErrors;
    s_->errors |= kStatusSequenceError;
    s_->statusMode = 1;
    s_->queryMode = 0;
    s_->state = static_cast<uint8_t>(State::Idle);
}

void FlashChip::write(uint32_t address, uint16_t data) {
    ChipState& s = *s_;
    const uint32_t a = address & addressMask_;
    const uint8_t code = static_cast<uint8_t>(data);
    switch (static_cast<State>(s.state)) {
    case State::Idle:
        command(a, code);
        return;

    case State::BufferData: {
        const uint32_t count = s.bufferCount;
        if (count == s.bufferExpected) {
            // The word after the last data word: the confirm.
            if (code != kCmdConfirm || blockIndex(a) != s.setupBlock) {
                sequenceError();
                return;
            }
            confirmBuffer();
            return;
        }
        // Every write here is a data word. A word outside the block of 0xE8 or outside the
        // 512-word region of the first word spoils the program, reported at the confirm.
        if (count == 0) {
            s.bufferRegion = a >> 10;
        }
        if (a - s.setupBlockStart >= s.setupBlockLength || (a >> 10) != s.bufferRegion) {
            s.bufferInvalid = 1;
        }
        s.bufferAddress[count] = a;
        s.bufferData[count] = data;
        s.bufferCount = count + 1; // the word is taken with this store
        return;
    }

    case State::Busy:
        // With the clock, an operation whose time is up has ended: the write is taken as in
        // the state it left.
        if (clock_.on() && !runsOnClock()) {
            write(address, data);
            return;
        }
        // Only read status is taken; the operation goes on whatever else comes.
        if (code != kCmdReadStatus) {
            ++counters_.commandsWhileBusy;
        }
        return;

    case State::EraseSetup:
        if (code != kCmdConfirm || blockIndex(a) != s.setupBlock) {
            sequenceError();
            return;
        }
        ++counters_.erases;
        if (s.locks[s.setupBlock] != static_cast<uint8_t>(Lock::Unlocked)) {
            s.errors |= kStatusLocked | kStatusEraseError;
            s.state = static_cast<uint8_t>(State::Idle);
            return;
        }
        s.operationErrors = (faults_[s.setupBlock] & kFaultEraseError) ? kStatusEraseError : 0;
        startErase();
        return;

    case State::LockSetup: {
        if (blockIndex(a) != s.setupBlock) {
            sequenceError();
            return;
        }
        uint8_t& lock = s.locks[s.setupBlock];
        if (code == kCmdConfirm || code == kCmdLock || code == kCmdLockDown) {
            ++counters_.lockCommands;
        }
        if (code == kCmdConfirm) {
            if (lock == static_cast<uint8_t>(Lock::Locked) &&
                !(faults_[s.setupBlock] & kFaultRefusesUnlock)) {
                lock = static_cast<uint8_t>(Lock::Unlocked);
            }
        } else if (code == kCmdLock) {
            if (lock == static_cast<uint8_t>(Lock::Unlocked)) {
                lock = static_cast<uint8_t>(Lock::Locked);
            }
        } else if (code == kCmdLockDown) {
            lock = static_cast<uint8_t>(Lock::LockedDown);
        } else {
            sequenceError();
            return;
        }
        s.state = static_cast<uint8_t>(State::Idle);
        return;
    }

    case State::WordProgram:
        if (s.locks[blockIndex(a)] != static_cast<uint8_t>(Lock::Unlocked)) {
            s.errors |= kStatusLocked | kStatusProgramError;
        } else if (clock_.on()) {
            startTimedWordProgram(a, data);
            return;
        } else {
            programWord(a, data);
        }
        s.state = static_cast<uint8_t>(State::Idle);
        return;

    case State::BufferWait:
        if (data >= kChipBufferWords || blockIndex(a) != s.setupBlock) {
            sequenceError();
            return;
        }
        s.bufferExpected = data + 1u;
        s.bufferCount = 0;
        s.bufferInvalid = 0;
        s.state = static_cast<uint8_t>(State::BufferData);
        return;
    }
}

void FlashChip::confirmBuffer() {
    ChipState& s = *s_;
    if (s.bufferInvalid) {
        sequenceError();
        return;
    }
    ++counters_.bufferedPrograms;
    const uint8_t faults = faults_[s.setupBlock];
    if (s.locks[s.setupBlock] != static_cast<uint8_t>(Lock::Unlocked)) {
        s.errors |= kStatusLocked | kStatusProgramError;
        s.state = static_cast<uint8_t>(State::Idle);
        return;
    }
    s.operationErrors = 0;
    if (faults & kFaultProgramError) {
        for (uint32_t i = 0; i < s.bufferCount; ++i) {
            if (std::binary_search(programErrorWords_.begin(), programErrorWords_.end(),
                                   s.bufferAddress[i])) {
                s.operationErrors = kStatusProgramError;
                break;
            }
        }
    }
    startBusy(Operation::Program, programBusy_, uint64_t(times_.bufferProgramUs) * kNsPerUs,
              (faults & kFaultProgramNeverReady) != 0);
}

void FlashChip::command(uint32_t byteAddress, uint8_t code) {
    ChipState& s = *s_;
    switch (code) {
    case kCmdReadArray:
        s.statusMode = 0;
        s.queryMode = 0;
        return;
    case kCmdReadStatus:
        s.statusMode = 1;
        s.queryMode = 0;
        return;
    case kCmdClearStatus:
        s.errors &= static_cast<uint8_t>(~kStatusErrorMask);
        return;
    case kCmdReadIdentifier:
    case kCmdReadQuery:
        if (code == kCmdReadQuery && noQuery_) {
            break; // taken as any other code that the chip does not know
        }
        s.statusMode = 0;
        s.queryMode = static_cast<uint8_t>(code == kCmdReadQuery ? Query::Cfi : Query::Identifier);
        return;
    default:
        break;
    }
    // A query mode ends with 0xFF before a write command.
    if (s.queryMode != 0) {
        sequenceError();
        return;
    }
    switch (code) {
    case kCmdWordProgram:
    case kCmdWordProgramAlt:
        s.statusMode = 1;
        s.state = static_cast<uint8_t>(State::WordProgram);
        return;
    case kCmdWriteToBuffer:
        if (s.errors & kStatusSequenceError) {
            // Refused until clear status: the chip stays in Idle, ready, with its error bits.
            ++counters_.chipSequenceErrors;
            s.statusMode = 1;
            return;
        }
        break;
    case kCmdEraseSetup:
    case kCmdLockSetup:
        break;
    default:
        sequenceError();
        return;
    }
    const BlockInfo block = blockAt(size_, parameterBlocks_, byteAddress);
    s.setupBlockStart = static_cast<uint32_t>(block.start);
    s.setupBlockLength = static_cast<uint32_t>(block.length);
    s.setupBlock = blockIndex(byteAddress);
    s.statusMode = 1;
    if (code == kCmdEraseSetup) {
        s.state = static_cast<uint8_t>(State::EraseSetup);
    } else if (code == kCmdLockSetup) {
        s.state = static_cast<uint8_t>(State::LockSetup);
    } else {
        s.bufferCount = 0;
        s.bufferExpected = 0;
        startBusy(Operation::Buffer, bufferBusy_, 0,
                  (faults_[s.setupBlock] & kFaultBufferNeverReady) != 0);
    }
}

} // namespace torvensim
