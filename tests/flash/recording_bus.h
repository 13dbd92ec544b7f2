// A stand-in for the simulated library's four window accessors, installed through the flash
// engine's test seam for the whole test program, that records every access, and answers FLASH_DATA
// reads of a read cycle from a script. Besides the raw log (for the exact sequences of the bus
// cycles) it decodes the accesses into flash-level events: a write of a word at a flash byte
// address when the write strobe rises, and a read at an address when FLASH_DATA is read under the
// read strobe. Consecutive reads at one address are kept as one event with a count, so a
// million-read wait stays small.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

struct BusAccess {
    bool bWrite;
    unsigned width; // 16 or 32
    uint32_t offset;
    uint32_t value; // written value; 0 for reads
    bool operator==(const BusAccess& o) const {
        return bWrite == o.bWrite && width == o.width && offset == o.offset && value == o.value;
    }
};

BusAccess W32(uint32_t offset, uint32_t value);
BusAccess R32(uint32_t offset);
BusAccess W16(uint32_t offset, uint16_t value);
BusAccess R16(uint32_t offset);
std::ostream& operator<<(std::ostream& os, const BusAccess& a);

struct FlashEvent {
    bool bWrite;
    uint32_t address; // flash byte address as the bridge sees it (bits 1..25)
    uint16_t data;    // the word written; 0 for reads
    uint32_t count;   // reads: how many back-to-back reads at this address; writes: 1
    bool operator==(const FlashEvent& o) const {
        return bWrite == o.bWrite && address == o.address && data == o.data && count == o.count;
    }
};

FlashEvent FW(uint32_t address, uint16_t data);
FlashEvent FR(uint32_t address, uint32_t count = 1);
std::ostream& operator<<(std::ostream& os, const FlashEvent& e);

// One step of the script: `value` answers the next `repeat` read cycles.
struct ScriptStep {
    uint16_t value;
    uint32_t repeat;
};

class RecordingBus {
  public:
    // Forgets everything; reads after the script runs out give `fallback`.
    void reset(std::vector<ScriptStep> script = {}, uint16_t fallback = 0x0080);
    void setRawRecording(bool bOn) { bRaw_ = bOn; }

    const std::vector<BusAccess>& accesses() const { return raw_; }
    const std::vector<FlashEvent>& events() const { return events_; }
    uint64_t readCycles() const { return readCycles_; }

    // Called by the four entry points.
    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    uint16_t read16(uint32_t offset);
    void write16(uint32_t offset, uint16_t value);

  private:
    uint16_t nextScripted();

    bool bRaw_ = true;
    std::vector<BusAccess> raw_;
    std::vector<FlashEvent> events_;
    std::vector<ScriptStep> script_;
    size_t step_ = 0;
    uint32_t usedOfStep_ = 0;
    uint16_t fallback_ = 0x0080;
    uint64_t readCycles_ = 0;
    uint32_t ctrl_ = 0;
    uint32_t page_ = 0;
    uint16_t data_ = 0;
};

extern RecordingBus bus;
