// flash: the four primitives through which every bridge register access goes, and pWindow.
//
// Two forms, chosen at build time:
//   - KALVEX_FLASH_ACCESS_DIRECT: volatile loads and stores through pWindow, inline, for a
//     real card behind the maker's library. The compiler may not add, merge, reorder or
//     drop a volatile access, so each call is exactly one bus access.
//   - otherwise (the simulated card): plain calls of the four functions that the simulated
//     driver library exports. A unit test may link its own definitions in their place.
#pragma once

#include <cstdint>

#if !defined(KALVEX_FLASH_ACCESS_DIRECT)
#include "torven_sim.h"
#endif

// First byte of the bridge register window, as TORVEN_MapWindow returned it.
extern volatile uint8_t* pWindow;

#if defined(KALVEX_FLASH_ACCESS_DIRECT)

inline uint32_t bridgeRead32(uint32_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(pWindow + offset);
}
inline void bridgeWrite32(uint32_t offset, uint32_t value) {
    *reinterpret_cast<volatile uint32_t*>(pWindow + offset) = value;
}
inline uint16_t bridgeRead16(uint32_t offset) {
    return *reinterpret_cast<volatile uint16_t*>(pWindow + offset);
}
inline void bridgeWrite16(uint32_t offset, uint16_t value) {
    *reinterpret_cast<volatile uint16_t*>(pWindow + offset) = value;
}

#else

inline uint32_t bridgeRead32(uint32_t offset) {
    return torvenSimRead32(pWindow, offset);
}
inline void bridgeWrite32(uint32_t offset, uint32_t value) {
    torvenSimWrite32(pWindow, offset, value);
}
inline uint16_t bridgeRead16(uint32_t offset) {
    return torvenSimRead16(pWindow, offset);
}
inline void bridgeWrite16(uint32_t offset, uint16_t value) {
    torvenSimWrite16(pWindow, offset, value);
}

#endif
