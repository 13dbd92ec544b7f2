// sim: the simulated bridge FPGA's register window. It holds the five registers, decodes write
// and read cycles from the FLASH_CTRL bits and passes them to the flash chip, and checks the
// bus protocol on every access.
//
// Decoding: a write cycle reaches the chip when the write strobe drops while select, both
// bus-drive bits and data drive stay held; a 16-bit read of FLASH_DATA while the read strobe,
// select and both bus-drive bits are held is one chip read. The flash byte address is
// FLASH_PAGE bits 17..25 with FLASH_CTRL bits 1..16. A controller reset pulse (reset with its
// drive) clears FLASH_PAGE and FLASH_DATA and drives the chip's reset line (FlashChip::reset).
// The bridge's registers belong to the process's window; the chip's state is the card's.
//
// Besides the strobe, select and drive rules of each FLASH_CTRL value, the bridge counts
// select raised in the same write as a strobe, a FLASH_DATA read (other than the read-back of
// a FLASH_DATA write) without the read strobe, select and both bus-drive bits held, and a
// second FLASH_DATA read under one read strobe; such reads give the latched word and do not
// reach the chip. A write strobe raised together with select still reaches the chip when it
// drops with its framing held.
//
// Every access counts as a register read or write. Protocol violations are counted and the
// first few logged, each line naming the kind, the offset, the value and the access and bus
// cycle numbers (a bus cycle starts when the drive bits rise from all clear). The bridge
// answers even a wrong access the way a lenient FPGA would: reads of unknown offsets give 0,
// reads at the wrong width give the register's value, and writes to unknown offsets, to
// read-only registers or at the wrong width are dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "flash_chip.h"

namespace torvensim {

class Bridge {
  public:
    // `log` receives one line for each of the first few protocol violations (offset, value,
    // cycle); it is never called on the fault-free path. The line is built on the stack and
    // nothing is allocated on the way, so the bridge may be driven from a fault handler.
    Bridge(FlashChip& chip, uint32_t buildDate, uint32_t buildTime, Counters& counters,
           std::function<void(const char*)> log);

    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    uint16_t read16(uint32_t offset);
    void write16(uint32_t offset, uint16_t value);

    // An access at a width that no register has (8 or 64 bits): counted, a violation; a
    // read gives the low bits of the register's value, a write is dropped.
    uint64_t readOtherWidth(uint32_t offset, uint8_t width);
    void writeOtherWidth(uint32_t offset, uint8_t width, uint64_t value);

    // Called when the card is closed: a write still waiting for its read-back is a violation,
    // and the chip's use ends (FlashChip::endUse).
    void finish();

  private:
    // Plain members only: every access of every bus cycle comes through here.
    bool checkReadBack(uint32_t offset, uint8_t width, bool isRead);
    void writeCtrl(uint32_t value);
    void checkControlBits(uint32_t value);
    void writePage(uint32_t value);
    void violation(const char* what, uint32_t offset, uint32_t value);
    uint32_t registerValue(uint32_t offset) const;

    FlashChip& chip_;
    uint32_t buildDate_;
    uint32_t buildTime_;
    Counters& counters_;
    std::function<void(const char*)> log_;

    uint32_t ctrl_ = 0;
    uint32_t page_ = 0;
    uint16_t data_ = 0;

    // The write that waits for its read-back: width 0 when none.
    uint32_t pendingOffset_ = 0;
    uint32_t pendingValue_ = 0;
    uint8_t pendingWidth_ = 0;

    uint64_t cycles_ = 0; // bus cycles begun
    uint32_t logged_ = 0; // violation lines written
    // The chip was read under the read strobe now held. Kept apart from the pending write's
    // fields, which every access reads and writes.
    uint32_t readUnderStrobe_ = 0;
};

} // namespace torvensim
