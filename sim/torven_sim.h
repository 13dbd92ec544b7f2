// sim: what the simulated driver library offers beyond the maker's interface (torven.h):
//   - the four window accessors, with the window address that TORVEN_MapWindow returned and a
//     byte offset, which the flash engine looks up by name once the window is mapped; the
//     build with the trapped window (direct/) does not export them;
//   - its own status codes;
//   - a test face: reset, open-handle count and a trace of the driver calls of this process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "torven.h"

// Status codes of the simulated library beyond the documented ones.
#define TORVEN_SIM_STATUS_INVALID_HANDLE 0x200u   // "Invalid handle"
#define TORVEN_SIM_STATUS_INVALID_ARGUMENT 0x201u // "Invalid argument"
#define TORVEN_SIM_STATUS_IN_USE 0x202u           // "Device is in use by another process"
#define TORVEN_SIM_STATUS_INVALID_CONFIG 0x203u   // "Simulator configuration is invalid ..."

extern "C" {

#if !defined(TORVEN_SIM_TRAPPED_WINDOW)
TORVEN_API uint32_t torvenSimRead32(volatile void* pWindow, uint32_t offset);
TORVEN_API void torvenSimWrite32(volatile void* pWindow, uint32_t offset, uint32_t value);
TORVEN_API uint16_t torvenSimRead16(volatile void* pWindow, uint32_t offset);
TORVEN_API void torvenSimWrite16(volatile void* pWindow, uint32_t offset, uint16_t value);
#endif

// Test face. torvenSimReset closes every handle of this process, and forgets the loaded
// configuration, the per-process call counts of [card.fail], the chips' power-up state and
// the trace; the next driver call loads the configuration anew from the simulator directory.
TORVEN_API void torvenSimReset(void);

// Number of handles of this process that are open now.
TORVEN_API uint32_t torvenSimOpenHandleCount(void);

// The driver calls of this process since the last reset or clear, one per line, each with
// the card index that the call opened or that its handle refers to ('?' for a handle that
// is not open) and the status it returned:
//   "Open 2 -> 0", "OpenEx 1 1 -> 0" (index, probe flag), "Close 1 -> 0",
//   "GetCardInfo 1 -> 0", "MapWindow 0 -> 0", "GetFlashInfo 0 -> 0",
//   "GetFlashBlockInfo 0 0x820000 -> 0", "GetDeviceStatus 0 -> 0", "ClearDeviceErrors 0 -> 0".
// Every line ends with '\n'; the status is in decimal ("Open 3 -> 261", "Close ? -> 512").
// The text stays valid until the next call of torvenSimTrace, torvenSimClearTrace or
// torvenSimReset.
TORVEN_API const char* torvenSimTrace(void);
TORVEN_API void torvenSimClearTrace(void);

} // extern "C"
