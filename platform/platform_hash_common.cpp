// platform_hash: what both systems share.
#include "platform_hash.h"
#include "platform_hex.h"

void platformSha256Text(const uint8_t* pDigest, wchar_t* pText) {
    platformHexDigits(pDigest, PLATFORM_SHA256_BYTES, pText);
    pText[PLATFORM_SHA256_HEX_CHARS] = L'\0';
}

namespace {

// The value of one hexadecimal digit, or -1.
int digitValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') {
        return c - L'0';
    }
    if (c >= L'a' && c <= L'f') {
        return c - L'a' + 10;
    }
    if (c >= L'A' && c <= L'F') {
        return c - L'A' + 10;
    }
    return -1;
}

} // namespace

bool platformParseSha256(const wchar_t* pText, uint8_t* pDigest) {
    if (pText == nullptr) {
        return false;
    }
    uint8_t digest[PLATFORM_SHA256_BYTES];
    for (size_t i = 0; i < PLATFORM_SHA256_HEX_CHARS; ++i) {
        // A text shorter than a digest ends at its terminator, which is no digit.
        const int value = digitValue(pText[i]);
        if (value < 0) {
            return false;
        }
        digest[i / 2] = uint8_t(i % 2 == 0 ? value << 4 : digest[i / 2] | value);
    }
    if (pText[PLATFORM_SHA256_HEX_CHARS] != L'\0') {
        return false;
    }
    for (size_t i = 0; i < PLATFORM_SHA256_BYTES; ++i) {
        pDigest[i] = digest[i];
    }
    return true;
}
