// platform_hash: what both systems share.
#include "platform_hash.h"
#include "platform_hex.h"

void platformSha256Text(const uint8_t* pDigest, wchar_t* pText) {
    platformHexDigits(pDigest, PLATFORM_SHA256_BYTES, pText);
    pText[PLATFORM_SHA256_HEX_CHARS] = L'\0';
}
