// sample: conversion of argument text into typed values, rendering of values for the usage
// screen, and the in-place clean-ups applied to paths.
#include "sample_types.h"
#include "sample_text.h"

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

const wchar_t* const sampleTypeName[11] = {
    L"float",  L"double", L"int",    L"uint",    L"hex",  L"int64",
    L"uint64", L"hex64",  L"string", L"boolean", L"path",
};

namespace {

constexpr size_t kResultChars = 128;

// White space for the trims and for the numbers: the six ASCII white-space characters
// (space, \t, \n, \v, \f, \r), tested directly rather than through iswspace so that the
// outcome does not depend on the locale.
bool isBlank(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

bool isDecimalDigit(wchar_t c) {
    return c >= L'0' && c <= L'9';
}

bool isHexDigit(wchar_t c) {
    return isDecimalDigit(c) || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

wchar_t lowerAscii(wchar_t c) {
    return (c >= L'A' && c <= L'Z') ? wchar_t(c - L'A' + L'a') : c;
}

// Compares two texts, ignoring the case of the letters A to Z only.
bool equalsIgnoringAsciiCase(const wchar_t* pA, const wchar_t* pB) {
    for (; *pA != L'\0' && *pB != L'\0'; ++pA, ++pB) {
        if (lowerAscii(*pA) != lowerAscii(*pB)) {
            return false;
        }
    }
    return *pA == *pB;
}

// Reads an integer the way a single scanf integer conversion does: leading white space is
// skipped, one optional sign is taken, then as many digits of `base` as follow (for base 16
// an optional 0x or 0X before them), and the rest of the text is ignored. With no digit
// after the optional sign ("", "  ", "-", "- 5", "x1F") nothing is read and the result is
// false. The sign and the white space are consumed here, so wcstoull only ever sees a text
// that starts with a digit: it neither skips anything nor takes a second sign. For base 16
// wcstoull takes a 0x that has a hex digit after it; "0x" with none after it reads as the
// single digit 0, as scanf does. The magnitude comes back unsigned; a magnitude beyond 64
// bits (ERANGE) is false. Range checks for the narrower members are the caller's.
bool readMagnitude(const wchar_t* pText, int base, bool* pNegative,
                   unsigned long long* pMagnitude) {
    if (pText == nullptr) {
        return false;
    }
    const wchar_t* p = pText;
    while (isBlank(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == L'+' || *p == L'-') {
        negative = *p == L'-';
        ++p;
    }
    if (base == 16 ? !isHexDigit(*p) : !isDecimalDigit(*p)) {
        return false;
    }
    if (base == 16 && p[0] == L'0' && lowerAscii(p[1]) == L'x' && !isHexDigit(p[2])) {
        // "0x" with no hex digit after it: only the 0 is read. Settled here, as C runtimes
        // differ on it (some report no conversion at all).
        *pNegative = negative;
        *pMagnitude = 0;
        return true;
    }
    wchar_t* pEnd = nullptr;
    errno = 0;
    unsigned long long magnitude = wcstoull(p, &pEnd, base);
    if (errno == ERANGE || pEnd == p) {
        return false;
    }
    *pNegative = negative;
    *pMagnitude = magnitude;
    return true;
}

// 32-bit unsigned (uint and hex): the magnitude must fit 32 bits, and a minus sign is applied
// in 32-bit unsigned arithmetic, so "-1" is 4294967295.
bool readUnsigned32(const wchar_t* pText, int base, uint32_t* pResult) {
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!readMagnitude(pText, base, &negative, &magnitude) || magnitude > UINT32_MAX) {
        return false;
    }
    uint32_t value = uint32_t(magnitude);
    *pResult = negative ? uint32_t(0u - value) : value;
    return true;
}

// 64-bit unsigned (uint64 and hex64): the same rule at 64 bits.
bool readUnsigned64(const wchar_t* pText, int base, uint64_t* pResult) {
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!readMagnitude(pText, base, &negative, &magnitude)) {
        return false;
    }
    uint64_t value = uint64_t(magnitude);
    *pResult = negative ? uint64_t(0u - value) : value;
    return true;
}

// Signed decimal whose value must lie within [-2^(bits-1), 2^(bits-1) - 1].
bool readSigned(const wchar_t* pText, int bits, int64_t* pResult) {
    bool negative = false;
    unsigned long long magnitude = 0;
    if (!readMagnitude(pText, 10, &negative, &magnitude)) {
        return false;
    }
    const unsigned long long limit = 1ull << (bits - 1); // magnitude of the most negative value
    if (negative ? magnitude > limit : magnitude >= limit) {
        return false;
    }
    // Negated in unsigned arithmetic, so that the most negative value needs no signed overflow.
    *pResult = negative ? int64_t(0ull - magnitude) : int64_t(magnitude);
    return true;
}

// Reads a double the way "%lf" does: white space skipped, then the longest number that
// wcstod accepts (decimal or hexadecimal, with exponent, or inf/nan), the rest ignored. No
// number at all is false; so is a finite text whose value overflows a double (ERANGE with
// HUGE_VAL). A value that underflows is kept as wcstod rounds it.
bool readDouble(const wchar_t* pText, double* pResult) {
    if (pText == nullptr) {
        return false;
    }
    const wchar_t* p = pText;
    while (isBlank(*p)) {
        ++p;
    }
    // wcstod would skip the locale's white space of its own; what is left here must start
    // the number itself.
    if (*p == L'\0' || iswspace(wint_t(*p))) {
        return false;
    }
    wchar_t* pEnd = nullptr;
    errno = 0;
    double value = wcstod(p, &pEnd);
    if (pEnd == p) {
        return false;
    }
    if (errno == ERANGE && std::isinf(value)) {
        return false;
    }
    *pResult = value;
    return true;
}

// Rounds a double to the nearest float. A finite value whose rounding would give infinity is
// outside the float's range: every value below FLT_MAX plus half its last-place step
// (2^103) rounds to at most FLT_MAX, anything from there on to infinity.
bool toFloat(double value, float* pResult) {
    const double limit = double(FLT_MAX) + std::ldexp(1.0, 103);
    if (std::isfinite(value) && std::fabs(value) >= limit) {
        return false;
    }
    *pResult = float(value);
    return true;
}

// Copies at most kResultChars - 1 characters of `pText` into the result buffer.
void storeCut(wchar_t* pResult, const wchar_t* pText) {
    size_t i = 0;
    for (; i + 1 < kResultChars && pText[i] != L'\0'; ++i) {
        pResult[i] = pText[i];
    }
    pResult[i] = L'\0';
}

// Renders a number into the result buffer. The widest rendering ("%f" of -DBL_MAX) takes 318
// characters, more than the result holds, and a wide print into a buffer that is too small
// fails without a usable text; so it is rendered into a buffer large enough for every value
// and then cut to what the result holds.
template <typename T> void storeNumber(wchar_t* pResult, const wchar_t* pFormat, T value) {
    wchar_t wide[512];
    int n = swprintf(wide, sizeof wide / sizeof wide[0], pFormat, value);
    if (n < 0 || size_t(n) >= sizeof wide / sizeof wide[0]) {
        wide[0] = L'\0';
    }
    storeCut(pResult, wide);
}

} // namespace

wchar_t* sampleCopyText(const wchar_t* pText) {
    size_t length = wcslen(pText);
    wchar_t* pCopy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (pCopy != nullptr) {
        wmemcpy(pCopy, pText, length + 1);
    }
    return pCopy;
}

int sampleParseValue(const wchar_t* pText, SAMPLE_TYPE type, SAMPLE_VALUE* pValue) {
    if (pValue == nullptr) {
        return -1;
    }
    switch (type) {
    case SAMPLE_TYPE_FLOAT: {
        double d = 0.0;
        float f = 0.0f;
        if (!readDouble(pText, &d) || !toFloat(d, &f)) {
            return -1;
        }
        pValue->floatValue = f;
        return 0;
    }
    case SAMPLE_TYPE_DOUBLE: {
        double d = 0.0;
        if (!readDouble(pText, &d)) {
            return -1;
        }
        pValue->doubleValue = d;
        return 0;
    }
    case SAMPLE_TYPE_INT: {
        int64_t v = 0;
        if (!readSigned(pText, 32, &v)) {
            return -1;
        }
        pValue->intValue = int32_t(v);
        return 0;
    }
    case SAMPLE_TYPE_UINT:
    case SAMPLE_TYPE_UINT64: {
        // The 0x test looks at the first two characters as they stand, before any white
        // space is skipped; with the prefix the rest is read as a hexadecimal number (which
        // may itself carry white space, a sign or another 0x), without it the whole text as
        // decimal.
        bool prefixed = pText != nullptr && pText[0] == L'0' && lowerAscii(pText[1]) == L'x';
        const wchar_t* pDigits = prefixed ? pText + 2 : pText;
        int base = prefixed ? 16 : 10;
        if (type == SAMPLE_TYPE_UINT) {
            uint32_t v = 0;
            if (!readUnsigned32(pDigits, base, &v)) {
                return -1;
            }
            pValue->uintValue = v;
        } else {
            uint64_t v = 0;
            if (!readUnsigned64(pDigits, base, &v)) {
                return -1;
            }
            pValue->uint64Value = v;
        }
        return 0;
    }
    case SAMPLE_TYPE_HEX: {
        uint32_t v = 0;
        if (!readUnsigned32(pText, 16, &v)) {
            return -1;
        }
        pValue->uintValue = v;
        return 0;
    }
    case SAMPLE_TYPE_INT64: {
        int64_t v = 0;
        if (!readSigned(pText, 64, &v)) {
            return -1;
        }
        pValue->int64Value = v;
        return 0;
    }
    case SAMPLE_TYPE_HEX64: {
        uint64_t v = 0;
        if (!readUnsigned64(pText, 16, &v)) {
            return -1;
        }
        pValue->uint64Value = v;
        return 0;
    }
    case SAMPLE_TYPE_STRING:
    case SAMPLE_TYPE_PATH: {
        // The new copy is made before the old text is released, so that a failed allocation
        // (reported as -1) leaves the cell as it was.
        wchar_t* pCopy = nullptr;
        if (pText != nullptr) {
            pCopy = sampleCopyText(pText);
            if (pCopy == nullptr) {
                return -1;
            }
            if (type == SAMPLE_TYPE_PATH) {
                sampleNormalizePath(pCopy);
            }
        }
        free(pValue->pString);
        pValue->pString = pCopy;
        return 0;
    }
    case SAMPLE_TYPE_BOOLEAN:
        if (pText == nullptr) {
            return -1;
        }
        if (equalsIgnoringAsciiCase(pText, L"true")) {
            pValue->boolValue = 1;
            return 0;
        }
        if (equalsIgnoringAsciiCase(pText, L"false")) {
            pValue->boolValue = 0;
            return 0;
        }
        return -1;
    default:
        return 0;
    }
}

const wchar_t* sampleFormatValue(const SAMPLE_VALUE* pValue, SAMPLE_TYPE type) {
    static wchar_t result[kResultChars];
    if (pValue == nullptr) {
        return result;
    }
    // 32-bit members are printed with %d/%u/%X and 64-bit ones with the ll length and a cast,
    // so that the text is the same where long has 32 bits and where it has 64.
    switch (type) {
    case SAMPLE_TYPE_FLOAT:
        storeNumber(result, L"%f", double(pValue->floatValue));
        break;
    case SAMPLE_TYPE_DOUBLE:
        storeNumber(result, L"%f", pValue->doubleValue);
        break;
    case SAMPLE_TYPE_INT:
        storeNumber(result, L"%d", int(pValue->intValue));
        break;
    case SAMPLE_TYPE_UINT:
        storeNumber(result, L"%u", unsigned(pValue->uintValue));
        break;
    case SAMPLE_TYPE_HEX:
        storeNumber(result, L"0x%X", unsigned(pValue->uintValue));
        break;
    case SAMPLE_TYPE_INT64:
        storeNumber(result, L"%lld", static_cast<long long>(pValue->int64Value));
        break;
    case SAMPLE_TYPE_UINT64:
        storeNumber(result, L"%llu", static_cast<unsigned long long>(pValue->uint64Value));
        break;
    case SAMPLE_TYPE_HEX64:
        storeNumber(result, L"0x%llx", static_cast<unsigned long long>(pValue->uint64Value));
        break;
    case SAMPLE_TYPE_STRING:
    case SAMPLE_TYPE_PATH:
        // A text longer than the result holds is cut to its first 127 characters.
        storeCut(result, pValue->pString != nullptr ? pValue->pString : L"");
        break;
    case SAMPLE_TYPE_BOOLEAN:
        storeCut(result, pValue->boolValue != 0 ? L"TRUE" : L"FALSE");
        break;
    default:
        break;
    }
    return result;
}

void sampleTrimLeft(wchar_t* pText) {
    if (pText == nullptr) {
        return;
    }
    size_t start = 0;
    while (isBlank(pText[start])) {
        ++start;
    }
    if (start > 0) {
        size_t length = wcslen(pText + start);
        wmemmove(pText, pText + start, length + 1);
    }
}

void sampleTrimRight(wchar_t* pText) {
    if (pText == nullptr) {
        return;
    }
    size_t length = wcslen(pText);
    while (length > 0 && isBlank(pText[length - 1])) {
        --length;
    }
    pText[length] = L'\0';
}

void sampleNormalizePath(wchar_t* pText) {
    if (pText == nullptr) {
        return;
    }
    for (wchar_t* p = pText; *p != L'\0'; ++p) {
        if (*p == L'/') {
            *p = L'\\';
        }
    }
    sampleTrimLeft(pText);
    sampleTrimRight(pText);
    // One trailing separator goes, but a lone backslash stays the root it names.
    size_t length = wcslen(pText);
    if (length > 1 && pText[length - 1] == L'\\') {
        pText[length - 1] = L'\0';
    }
}
