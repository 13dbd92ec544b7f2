// sim: the flash chip's steps on the card's clock (card_clock.h, flash_chip.h "Timing"), kept
// apart from the state machine of flash_chip.cpp, which calls them only while the clock is on.
#include "card_clock.h"
#include "flash_chip.h"

namespace torvensim {

// Brings the running operation up to the clock's now, and its busy time into chipBusyNs. True
// while it still runs; false once its time is up, its effect landed. The time left is stored
// before anything else changes, so a process killed here leaves it for the next use.
bool FlashChip::runsOnClock() {
    ChipState& s = *s_;
    const uint64_t t = now();
    const uint64_t elapsed = t > sinceNs_ ? t - sinceNs_ : 0;
    sinceNs_ = t;
    if (s.hang) {
        counters_.chipBusyNs += elapsed;
        return true;
    }
    if (elapsed < s.busyLeftNs) {
        counters_.chipBusyNs += elapsed;
        s.busyLeftNs -= elapsed;
        return true;
    }
    counters_.chipBusyNs += s.busyLeftNs;
    s.busyLeftNs = 0;
    finishOperation();
    return false;
}

// With the clock a word program takes its time: the word waits in the first buffer slot.
void FlashChip::startTimedWordProgram(uint32_t byteAddress, uint16_t data) {
    ChipState& s = *s_;
    const BlockInfo block = blockAt(size_, parameterBlocks_, byteAddress);
    s.setupBlockStart = static_cast<uint32_t>(block.start);
    s.setupBlockLength = static_cast<uint32_t>(block.length);
    s.setupBlock = blockIndex(byteAddress);
    s.bufferAddress[0] = byteAddress;
    s.bufferData[0] = data;
    s.bufferExpected = 1;
    s.bufferCount = 1;
    s.operationErrors = 0;
    startBusy(Operation::Word, 0, uint64_t(times_.wordProgramUs) * kNsPerUs, false);
}

void FlashChip::endUse() {
    if (!clock_.on()) {
        return;
    }
    if (s_->state == static_cast<uint8_t>(State::Busy)) {
        runsOnClock();
    }
    counters_.simulatedNs = now();
}

} // namespace torvensim
