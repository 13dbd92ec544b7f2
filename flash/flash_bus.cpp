// flash: the write cycle, the read cycle and the controller reset as exact register sequences.
//
// Every register write is followed at once by a read-back of the same register at the same
// width; the value read back is discarded. The read-back makes sure the posted write has
// reached the bridge before the next signal change, and it is the only pacing of the flash
// signals: no delay is added anywhere.
#include "flash_bus.h"

#include "bridge_access.h"
#include "bridge_regs.h"
#include "platform.h"

volatile uint8_t* pWindow = nullptr;
const BRIDGE_ACCESSORS* pBridgeAccessors = nullptr;

void bridgeSelectAccess() {
    static BRIDGE_ACCESSORS found;
    pBridgeAccessors = nullptr;
    void* pModule = platformFindModule(L"torven");
    if (pModule == nullptr) {
        return;
    }
    // All four are looked up before any is used.
    void* pRead32 = platformFindFunction(pModule, "torvenSimRead32");
    void* pRead16 = platformFindFunction(pModule, "torvenSimRead16");
    void* pWrite32 = platformFindFunction(pModule, "torvenSimWrite32");
    void* pWrite16 = platformFindFunction(pModule, "torvenSimWrite16");
    if (pRead32 == nullptr || pRead16 == nullptr || pWrite32 == nullptr || pWrite16 == nullptr) {
        return;
    }
    found.pRead32 = reinterpret_cast<decltype(found.pRead32)>(pRead32);
    found.pRead16 = reinterpret_cast<decltype(found.pRead16)>(pRead16);
    found.pWrite32 = reinterpret_cast<decltype(found.pWrite32)>(pWrite32);
    found.pWrite16 = reinterpret_cast<decltype(found.pWrite16)>(pWrite16);
    pBridgeAccessors = &found;
}

void bridgeUseAccessors(const BRIDGE_ACCESSORS* pAccessors) {
    pBridgeAccessors = pAccessors;
}

namespace {

inline void writeCtrl(uint32_t value) {
    bridgeWrite32(FLASH_CTRL, value);
    (void)bridgeRead32(FLASH_CTRL);
}

inline void writePage(uint32_t value) {
    bridgeWrite32(FLASH_PAGE, value);
    (void)bridgeRead32(FLASH_PAGE);
}

inline void writeData(uint16_t value) {
    bridgeWrite16(FLASH_DATA, value);
    (void)bridgeRead16(FLASH_DATA);
}

} // namespace

void flashWriteCycle(uint32_t address, uint16_t data) {
    // Bit 0 of the byte address selects nothing on a 16-bit flash, and bits 26..31 lie
    // beyond the 25 word-address lines: both masks drop them.
    const uint32_t a = address & FLASH_CTRL_ADDR;
    writePage(address & FLASH_PAGE_ADDR);
    writeData(data); // the word is in place before select and the strobe rise
    writeCtrl(a | FLASH_CTRL_WRITE_FRAMING);
    writeCtrl(a | FLASH_CTRL_WRITE_FRAMING | FLASH_CTRL_WRITE);
    writeCtrl(a | FLASH_CTRL_WRITE_FRAMING);
    writeCtrl(a | FLASH_CTRL_DRIVE_BUS | FLASH_CTRL_DRIVE_DATA);
    writeCtrl(a);
}

uint16_t flashReadCycle(uint32_t address) {
    const uint32_t a = address & FLASH_CTRL_ADDR;
    writePage(address & FLASH_PAGE_ADDR);
    writeCtrl(a | FLASH_CTRL_READ_FRAMING);
    writeCtrl(a | FLASH_CTRL_READ_FRAMING | FLASH_CTRL_READ);
    const uint16_t word = bridgeRead16(FLASH_DATA);
    writeCtrl(a | FLASH_CTRL_READ_FRAMING);
    writeCtrl(a | FLASH_CTRL_DRIVE_BUS);
    writeCtrl(a);
    return word;
}

void flashControllerReset() {
    writeCtrl(FLASH_CTRL_RESET | FLASH_CTRL_DRIVE_RESET);
    writeCtrl(FLASH_CTRL_DRIVE_RESET);
    writeCtrl(0);
}
