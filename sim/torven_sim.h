// sim: the register-window entry points of the simulated driver library. The flash engine's
// simulated access form calls these with the window address that TORVEN_MapWindow returned
// and a byte offset into the window.
#pragma once

#include <cstdint>

#include "torven.h"

extern "C" {
TORVEN_API uint32_t torvenSimRead32(volatile void* pWindow, uint32_t offset);
TORVEN_API void torvenSimWrite32(volatile void* pWindow, uint32_t offset, uint32_t value);
TORVEN_API uint16_t torvenSimRead16(volatile void* pWindow, uint32_t offset);
TORVEN_API void torvenSimWrite16(volatile void* pWindow, uint32_t offset, uint16_t value);
}
