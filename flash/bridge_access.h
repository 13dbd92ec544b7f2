// flash: the four primitives through which every bridge register access goes, and pWindow.
//
// The form is chosen at run time, once the window is mapped (bridgeSelectAccess):
//   - on a real card, behind the maker's library, each primitive is one volatile load or store
//     through pWindow at the register's width. The compiler may not add, merge, reorder or drop
//     a volatile access, so each call is exactly one bus access.
//   - the simulated driver library exports four window accessors; when all four are found in
//     the loaded driver module, every primitive calls its accessor with pWindow and the offset.
// The choice is one predictable branch on a process-wide pointer that is set before the first
// register access and never changes afterwards.
#pragma once

#include <cstdint>

// First byte of the bridge register window, as TORVEN_MapWindow returned it.
extern volatile uint8_t* pWindow;

// The four window accessors of a simulated driver library, by the names it exports them.
struct BRIDGE_ACCESSORS {
    uint32_t (*pRead32)(volatile void* pWindow, uint32_t offset);
    void (*pWrite32)(volatile void* pWindow, uint32_t offset, uint32_t value);
    uint16_t (*pRead16)(volatile void* pWindow, uint32_t offset);
    void (*pWrite16)(volatile void* pWindow, uint32_t offset, uint16_t value);
};

// The accessors in use; null: volatile accesses through pWindow.
extern const BRIDGE_ACCESSORS* pBridgeAccessors;

// Looks up torvenSimRead32, torvenSimRead16, torvenSimWrite32 and torvenSimWrite16 in the
// loaded driver library ("torven"), as the health functions are found. All four found: every
// register access goes through them; otherwise every access goes straight through pWindow.
void bridgeSelectAccess();

// Test seam: uses `pAccessors` (null: the volatile accesses) for every register access.
void bridgeUseAccessors(const BRIDGE_ACCESSORS* pAccessors);

inline uint32_t bridgeRead32(uint32_t offset) {
    if (pBridgeAccessors != nullptr) {
        return pBridgeAccessors->pRead32(pWindow, offset);
    }
    return *reinterpret_cast<volatile uint32_t*>(pWindow + offset);
}
inline void bridgeWrite32(uint32_t offset, uint32_t value) {
    if (pBridgeAccessors != nullptr) {
        pBridgeAccessors->pWrite32(pWindow, offset, value);
        return;
    }
    *reinterpret_cast<volatile uint32_t*>(pWindow + offset) = value;
}
inline uint16_t bridgeRead16(uint32_t offset) {
    if (pBridgeAccessors != nullptr) {
        return pBridgeAccessors->pRead16(pWindow, offset);
    }
    return *reinterpret_cast<volatile uint16_t*>(pWindow + offset);
}
inline void bridgeWrite16(uint32_t offset, uint16_t value) {
    if (pBridgeAccessors != nullptr) {
        pBridgeAccessors->pWrite16(pWindow, offset, value);
        return;
    }
    *reinterpret_cast<volatile uint16_t*>(pWindow + offset) = value;
}
