// kalvexread: the release's SHA-256 that /expect pins, as check and kalvexall read and compare
// it: the value refused unless it is 64 hexadecimal digits, the image's digest against it.
#include <cstring>

#include "kalvexread.h"
#include "platform.h"
#include "platform_hash.h"

bool kalvexreadParseExpected(const wchar_t* pText, const wchar_t* pShown, uint8_t* pDigest) {
    if (platformParseSha256(pText, pDigest)) {
        return true;
    }
    platformPrint(L"*** /expect must be a SHA-256 of 64 hexadecimal digits: %ls\n", pShown);
    return false;
}

bool kalvexreadDigestOf(const wchar_t* pShownName, const uint8_t* pBytes, uint32_t size,
                        uint8_t* pDigest) {
    if (platformSha256(pBytes, size, pDigest)) {
        return true;
    }
    platformPrint(L"*** Failed to compute the SHA-256 of %ls\n", pShownName);
    return false;
}

bool kalvexreadDigestIsExpected(const wchar_t* pShownName, const uint8_t* pDigest,
                                const uint8_t* pExpected, const wchar_t* pConsequence) {
    if (memcmp(pDigest, pExpected, PLATFORM_SHA256_BYTES) == 0) {
        return true;
    }
    wchar_t actual[PLATFORM_SHA256_HEX_CHARS + 1];
    wchar_t expected[PLATFORM_SHA256_HEX_CHARS + 1];
    platformSha256Text(pDigest, actual);
    platformSha256Text(pExpected, expected);
    platformPrint(L"*** %ls has SHA-256 %ls, not the expected %ls: %ls\n", pShownName, actual,
                  expected, pConsequence);
    return false;
}
