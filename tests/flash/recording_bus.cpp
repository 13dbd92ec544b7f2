/*
 * Plays the bridge's flash registers in memory. The accessor table at the end routes the engine's
 * accesses to the one global bus, which logs them raw while that is switched on and latches the
 * page, control and data words. Flash events are built from these latches: an address is the page
 * ORed with the address bits of the control word, so page and data have to be written before the
 * write strobe rises. Read cycles take their answers from the script given to reset.
 */
#include "recording_bus.h"

#include <iomanip>

#include "bridge_access.h"
#include "bridge_regs.h"

RecordingBus bus;

BusAccess W32(uint32_t offset, uint32_t value) {
    return {true, 32, offset, value};
}
BusAccess R32(uint32_t offset) {
    return {false, 32, offset, 0};
}
BusAccess W16(uint32_t offset, uint16_t value) {
    return {true, 16, offset, value};
}
BusAccess R16(uint32_t offset) {
    return {false, 16, offset, 0};
}

std::ostream& operator<<(std::ostream& os, const BusAccess& a) {
    os << (a.bWrite ? "W" : "R") << a.width << " 0x" << std::hex << a.offset;
    if (a.bWrite) {
        os << " = 0x" << std::setw(8) << std::setfill('0') << a.value;
    }
    return os << std::dec << std::setfill(' ');
}

FlashEvent FW(uint32_t address, uint16_t data) {
    return {true, address, data, 1};
}
FlashEvent FR(uint32_t address, uint32_t count) {
    return {false, address, 0, count};
}

std::ostream& operator<<(std::ostream& os, const FlashEvent& e) {
    os << (e.bWrite ? "write 0x" : "read 0x") << std::hex << e.address;
    if (e.bWrite) {
        os << " data 0x" << e.data;
    } else {
        os << std::dec << " x" << e.count;
    }
    return os << std::dec;
}

// Raw logging is switched on again here, so setRawRecording(false) has to come after reset.
void RecordingBus::reset(std::vector<ScriptStep> script, uint16_t fallback) {
    raw_.clear();
    events_.clear();
    script_ = std::move(script);
    step_ = 0;
    usedOfStep_ = 0;
    fallback_ = fallback;
    readCycles_ = 0;
    ctrl_ = 0;
    page_ = 0;
    data_ = 0;
    bRaw_ = true;
}

uint16_t RecordingBus::nextScripted() {
    // A loop, so that steps with repeat 0 are skipped too. With {0x80, 2}, {0xFF, 1} the calls
    // give 0x80, 0x80, 0xFF, then the fallback.
    while (step_ < script_.size() && usedOfStep_ >= script_[step_].repeat) {
        ++step_;
        usedOfStep_ = 0;
    }
    if (step_ >= script_.size()) {
        return fallback_;
    }
    ++usedOfStep_;
    return script_[step_].value;
}

uint32_t RecordingBus::read32(uint32_t offset) {
    if (bRaw_) {
        raw_.push_back(R32(offset));
    }
    return offset == FLASH_CTRL ? ctrl_ : offset == FLASH_PAGE ? page_ : 0;
}

void RecordingBus::write32(uint32_t offset, uint32_t value) {
    if (bRaw_) {
        raw_.push_back(W32(offset, value));
    }
    if (offset == FLASH_PAGE) {
        page_ = value;
    } else if (offset == FLASH_CTRL) {
        // Compared with the old ctrl_ before it is replaced: rewriting the control word with the
        // strobe still high adds no second event.
        const bool bRise = (value & FLASH_CTRL_WRITE) != 0 && (ctrl_ & FLASH_CTRL_WRITE) == 0;
        ctrl_ = value;
        if (bRise) {
            events_.push_back(FW(page_ | (ctrl_ & FLASH_CTRL_ADDR), data_));
        }
    }
}

uint16_t RecordingBus::read16(uint32_t offset) {
    if (bRaw_) {
        raw_.push_back(R16(offset));
    }
    // Without the read strobe no script step is used up and no read cycle is counted.
    if (offset != FLASH_DATA || (ctrl_ & FLASH_CTRL_READ) == 0) {
        return data_; // a read-back
    }
    ++readCycles_;
    const uint32_t address = page_ | (ctrl_ & FLASH_CTRL_ADDR);
    // A write in between ends the run: two reads, a write and a read at one address give counts 2
    // and 1 around the write.
    if (!events_.empty() && !events_.back().bWrite && events_.back().address == address) {
        ++events_.back().count;
    } else {
        events_.push_back(FR(address, 1));
    }
    return nextScripted();
}

void RecordingBus::write16(uint32_t offset, uint16_t value) {
    if (bRaw_) {
        raw_.push_back(W16(offset, value));
    }
    if (offset == FLASH_DATA) {
        data_ = value;
    }
}

// The flash engine of this test executable makes every register access through these.
namespace {

const BRIDGE_ACCESSORS kRecordingAccessors = {
    [](volatile void*, uint32_t offset) { return bus.read32(offset); },
    [](volatile void*, uint32_t offset, uint32_t value) { bus.write32(offset, value); },
    [](volatile void*, uint32_t offset) { return bus.read16(offset); },
    [](volatile void*, uint32_t offset, uint16_t value) { bus.write16(offset, value); },
};

// Installed while this file's globals are initialised; bus is defined above, so it is constructed
// first.
const bool kInstalled = (bridgeUseAccessors(&kRecordingAccessors), true);

} // namespace
