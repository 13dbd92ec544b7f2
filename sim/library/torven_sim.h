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
// A file of the simulator directory was refused; sim.log names the file and the cause.
#define TORVEN_SIM_STATUS_FILE_ACCESS_DENIED 0x204u // "Simulator file access denied ..."
#define TORVEN_SIM_STATUS_FILE_NOT_REGULAR 0x205u   // "Simulator file is not a regular file ..."
#define TORVEN_SIM_STATUS_FILE_SYMLINK 0x206u       // "Simulator file is a symbolic link ..."
#define TORVEN_SIM_STATUS_FLASH_WRONG_SIZE 0x207u   // "Simulator flash file has the wrong size ..."
#define TORVEN_SIM_STATUS_NO_SPACE 0x208u           // "No space left for a simulator file ..."
#define TORVEN_SIM_STATUS_FILE_ERROR 0x209u         // "Simulator file cannot be used ..."
// The last close found the card's flash file removed or replaced during the use: what the
// use programmed is not in the file at the flash file's name.
#define TORVEN_SIM_STATUS_FLASH_REPLACED 0x20Au // "Simulator flash file was removed or ..."
// MapWindow on a handle of TORVEN_OpenEx with the probe flag set.
#define TORVEN_SIM_STATUS_PROBE_HANDLE 0x20Bu // "Handle is open for probing only"
// A file of the simulator directory has more than one name (a hard link): it is not used, so
// that nothing is written through a link to a file elsewhere.
#define TORVEN_SIM_STATUS_FILE_LINKED 0x20Cu // "Simulator file has other links (see sim.log)"
// MapWindow of the trapped window found its SIGSEGV handler replaced, and it cannot be put
// back in front.
#define TORVEN_SIM_STATUS_TRAP_REPLACED 0x20Du // "Register window's fault handler was ..."

// The exit status of a process that [card.fail] power_cut ended (on every system).
#define TORVEN_SIM_POWER_CUT_EXIT_CODE 99

extern "C" {

#if !defined(TORVEN_SIM_TRAPPED_WINDOW)
TORVEN_API uint32_t torvenSimRead32(volatile void* pWindow, uint32_t offset);
TORVEN_API void torvenSimWrite32(volatile void* pWindow, uint32_t offset, uint32_t value);
TORVEN_API uint16_t torvenSimRead16(volatile void* pWindow, uint32_t offset);
TORVEN_API void torvenSimWrite16(volatile void* pWindow, uint32_t offset, uint16_t value);
#endif

// Test face. torvenSimReset closes every handle of this process (ending each use as its last
// close would), and forgets the simulator directory, the loaded configuration, the
// per-process call counts of [card.fail], the cleared health state, the chips (whose state
// stays in their card<N>.chip, as after the process's end) and the trace; the next open finds
// the directory and loads the configuration anew, as a new process would.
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
