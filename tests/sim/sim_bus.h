// Bus cycles and flash commands through the simulated library's window entry points, for the
// library's tests and their helper program: the same register accesses as the flash engine,
// so that the bridge sees no protocol violation.
#pragma once

#include <cstdint>

#include "flash/bridge_regs.h"
#include "torven_sim.h"

namespace simtest {

inline void write32(void* pWindow, uint32_t offset, uint32_t value) {
    torvenSimWrite32(pWindow, offset, value);
    torvenSimRead32(pWindow, offset);
}

inline void writeCycle(void* pWindow, uint32_t address, uint16_t data) {
    const uint32_t a = address & FLASH_CTRL_ADDR;
    write32(pWindow, FLASH_PAGE, address & FLASH_PAGE_ADDR);
    torvenSimWrite16(pWindow, FLASH_DATA, data);
    torvenSimRead16(pWindow, FLASH_DATA);
    write32(pWindow, FLASH_CTRL, a | 0x17000000);
    write32(pWindow, FLASH_CTRL, a | 0x57000000);
    write32(pWindow, FLASH_CTRL, a | 0x17000000);
    write32(pWindow, FLASH_CTRL, a | 0x07000000);
    write32(pWindow, FLASH_CTRL, a);
}

inline uint16_t readCycle(void* pWindow, uint32_t address) {
    const uint32_t a = address & FLASH_CTRL_ADDR;
    write32(pWindow, FLASH_PAGE, address & FLASH_PAGE_ADDR);
    write32(pWindow, FLASH_CTRL, a | 0x16000000);
    write32(pWindow, FLASH_CTRL, a | 0x36000000);
    const uint16_t value = torvenSimRead16(pWindow, FLASH_DATA);
    write32(pWindow, FLASH_CTRL, a | 0x16000000);
    write32(pWindow, FLASH_CTRL, a | 0x06000000);
    write32(pWindow, FLASH_CTRL, a);
    return value;
}

// The bridge's flash controller reset, as the utility makes it: 3 writes, each read back.
inline void controllerReset(void* pWindow) {
    write32(pWindow, FLASH_CTRL, 0x88000000);
    write32(pWindow, FLASH_CTRL, 0x08000000);
    write32(pWindow, FLASH_CTRL, 0);
}

// Unlocks the block of `address` and programs one word there (0x60/0xD0, 0x40, data, one
// status read, 0xFF): 5 write cycles and 1 read cycle. Returns the status read.
inline uint16_t programWord(void* pWindow, uint32_t address, uint16_t data) {
    writeCycle(pWindow, address, 0x60);
    writeCycle(pWindow, address, 0xD0);
    writeCycle(pWindow, address, 0x40);
    writeCycle(pWindow, address, data);
    const uint16_t status = readCycle(pWindow, address);
    writeCycle(pWindow, address, 0xFF);
    return status;
}

} // namespace simtest
