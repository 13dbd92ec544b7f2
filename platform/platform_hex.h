// platform_hex: bytes as the lower-case hexadecimal text that the platform writes (a digest as
// sha256sum prints it, the random id of a run), two digits per byte, the high one first.
#pragma once

#include <cstddef>
#include <cstdint>

// The digits of `count` bytes at pBytes into pText (2 * count characters, no terminator), as
// narrow or wide characters.
template <typename Char> void platformHexDigits(const uint8_t* pBytes, size_t count, Char* pText) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        pText[2 * i] = static_cast<Char>(kDigits[pBytes[i] >> 4]);
        pText[2 * i + 1] = static_cast<Char>(kDigits[pBytes[i] & 0x0F]);
    }
}
