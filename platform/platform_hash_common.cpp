// platform_hash: what both systems share.
#include "platform_hash.h"

void platformSha256Text(const uint8_t* pDigest, wchar_t* pText) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    for (size_t i = 0; i < PLATFORM_SHA256_BYTES; ++i) {
        // High half first: 0x3A at index 1 puts '3' in pText[2] and 'a' in pText[3].
        pText[2 * i] = kDigits[pDigest[i] >> 4];
        pText[2 * i + 1] = kDigits[pDigest[i] & 0x0F];
    }
    pText[PLATFORM_SHA256_HEX_CHARS] = L'\0';
}
