// sim: the simulated bridge FPGA's register window. It holds the five registers, decodes write
// and read cycles from the FLASH_CTRL bits and passes them to the flash chip, and checks the
// bus protocol on every access.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "flash_chip.h"

namespace torvensim {

class Bridge {
public:
    // `log` receives one line for each of the first few protocol violations (offset, value,
    // cycle); it is never called on the fault-free path.
    Bridge(FlashChip& chip, uint32_t buildDate, uint32_t buildTime, Counters& counters,
           std::function<void(const std::string&)> log);

    uint32_t read32(uint32_t offset);
    void write32(uint32_t offset, uint32_t value);
    uint16_t read16(uint32_t offset);
    void write16(uint32_t offset, uint16_t value);

    // Called when the card is closed: a write still waiting for its read-back is a violation.
    void finish();

private:
    // Plain members only: every access of every bus cycle comes through here.
};

} // namespace torvensim
