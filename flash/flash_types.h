// flash: the flash chip types that the utilities know, with the codes that each chip gives in
// its identifier mode: the one table from which a chip's codes are told by name and a type
// name by its codes. The simulated chip takes its default device code from it too.
#pragma once

#include <cstdint>

typedef struct FLASH_CHIP_TYPE {
    const wchar_t* pName;  // the type name, as the driver library reports it
    uint16_t manufacturer; // identifier mode, word 0
    uint16_t device;       // identifier mode, word 1
} FLASH_CHIP_TYPE;

constexpr int FLASH_CHIP_TYPE_COUNT = 6;

// The P30 family in its three sizes, each with its parameter blocks at the top (T) or at the
// bottom (B) of the chip, as we read the P30 datasheet.
extern const FLASH_CHIP_TYPE flashChipTypes[FLASH_CHIP_TYPE_COUNT];

// The type whose chip gives these codes, or null.
const FLASH_CHIP_TYPE* flashFindChipType(uint16_t manufacturer, uint16_t device);

// The type of this name (compared exactly), or null.
const FLASH_CHIP_TYPE* flashFindChipTypeByName(const wchar_t* pName);
