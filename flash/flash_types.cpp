/*
 * Both lookups scan one constant table from the start and return a pointer into it, which stays
 * valid for the whole run and is never freed.
 */
#include "flash_types.h"

#include <cwchar>

namespace {

constexpr uint16_t MANUFACTURER_INTEL = 0x0089; // now Micron's, for the P30 family

} // namespace

const FLASH_CHIP_TYPE flashChipTypes[FLASH_CHIP_TYPE_COUNT] = {
    {L"28F640P30T", MANUFACTURER_INTEL, 0x8817}, {L"28F640P30B", MANUFACTURER_INTEL, 0x881A},
    {L"28F128P30T", MANUFACTURER_INTEL, 0x8818}, {L"28F128P30B", MANUFACTURER_INTEL, 0x881B},
    {L"28F256P30T", MANUFACTURER_INTEL, 0x8919}, {L"28F256P30B", MANUFACTURER_INTEL, 0x891C},
};

const FLASH_CHIP_TYPE* flashFindChipType(uint16_t manufacturer, uint16_t device) {
    for (const FLASH_CHIP_TYPE& type : flashChipTypes) {
        // Both codes must match: 0x0089 with 0x881A gives 28F640P30B, while another manufacturer's
        // 0x881A gives null.
        if (type.manufacturer == manufacturer && type.device == device) {
            return &type;
        }
    }
    return nullptr;
}

const FLASH_CHIP_TYPE* flashFindChipTypeByName(const wchar_t* pName) {
    for (const FLASH_CHIP_TYPE& type : flashChipTypes) {
        // Case counts, and pName must be a terminated string, not null.
        if (wcscmp(type.pName, pName) == 0) {
            return &type;
        }
    }
    return nullptr;
}
