// flash: the bridge FPGA's register window as the flash engine uses it: register offsets,
// FLASH_CTRL bits, address masks and the composite control values of the bus cycles.
#pragma once

#include <cstdint>

// Byte offsets in the 4 KiB register window (window 2), fixed by the bridge hardware.
constexpr uint32_t BRIDGE_BUILD_DATE = 0x08; // 32-bit, read only
constexpr uint32_t BRIDGE_BUILD_TIME = 0x0C; // 32-bit, read only
constexpr uint32_t FLASH_CTRL = 0x40;        // 32-bit: control bits, byte-address bits 1..16
constexpr uint32_t FLASH_PAGE = 0x44;        // 32-bit: byte-address bits 17..25
constexpr uint32_t FLASH_DATA = 0x48;        // 16-bit: the word driven or read

constexpr uint32_t BRIDGE_WINDOW_INDEX = 2;
constexpr uint64_t BRIDGE_WINDOW_LENGTH = 0x1000;

// A flash byte address is split without shifting: each part keeps its bit positions.
constexpr uint32_t FLASH_PAGE_ADDR = 0x03FE0000; // bits 17..25, the whole FLASH_PAGE value
constexpr uint32_t FLASH_CTRL_ADDR = 0x0001FFFE; // bits 1..16, in FLASH_CTRL bits 1..16

// FLASH_CTRL control bits. Bit 0 and bits 17..23 are always written 0.
constexpr uint32_t FLASH_CTRL_DRIVE_DATA = 0x01000000;  // bridge drives FLASH_DATA to the chip
constexpr uint32_t FLASH_CTRL_DRIVE_BUS = 0x06000000;   // both bits: bridge drives the bus
constexpr uint32_t FLASH_CTRL_DRIVE_RESET = 0x08000000; // held for the controller reset
constexpr uint32_t FLASH_CTRL_SELECT = 0x10000000;      // chip select
constexpr uint32_t FLASH_CTRL_READ = 0x20000000;        // read strobe
constexpr uint32_t FLASH_CTRL_WRITE = 0x40000000;       // write strobe
constexpr uint32_t FLASH_CTRL_RESET = 0x80000000;       // controller reset pulse

// Framing held for the whole of a write cycle and of a read cycle.
constexpr uint32_t FLASH_CTRL_WRITE_FRAMING =
    FLASH_CTRL_SELECT | FLASH_CTRL_DRIVE_BUS | FLASH_CTRL_DRIVE_DATA;                  // 0x17000000
constexpr uint32_t FLASH_CTRL_READ_FRAMING = FLASH_CTRL_SELECT | FLASH_CTRL_DRIVE_BUS; // 0x16000000

static_assert(FLASH_CTRL_WRITE_FRAMING == 0x17000000, "write framing");
static_assert(FLASH_CTRL_READ_FRAMING == 0x16000000, "read framing");
