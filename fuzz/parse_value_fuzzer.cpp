// fuzz: sampleParseValue of every type, then sampleFormatValue of what it stored.
//
// Input: byte 0 selects the type code (0..10, and 11 and -1 for codes outside the table);
// bit 0 of byte 1 selects the decoding of the rest (16-bit units, else UTF-8), which is the
// text up to its first zero character. A string or path cell starts with a heap text of its
// own, which the conversion must release, and is freed afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sample_types.h"

namespace {

bool isTextType(SAMPLE_TYPE type) {
    return type == SAMPLE_TYPE_STRING || type == SAMPLE_TYPE_PATH;
}

bool isIntegerType(SAMPLE_TYPE type) {
    return type >= SAMPLE_TYPE_INT && type <= SAMPLE_TYPE_HEX64;
}

bool isBlank(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

wchar_t* heapCopy(const wchar_t* pText) {
    const size_t length = wcslen(pText);
    auto* pCopy = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
    if (pCopy == nullptr) {
        fuzz::fail("out of memory");
    }
    wmemcpy(pCopy, pText, length + 1);
    return pCopy;
}

// A value cell compared as the member that `type` uses.
bool sameValue(const SAMPLE_VALUE& a, const SAMPLE_VALUE& b, SAMPLE_TYPE type) {
    switch (type) {
    case SAMPLE_TYPE_INT:
        return a.intValue == b.intValue;
    case SAMPLE_TYPE_UINT:
    case SAMPLE_TYPE_HEX:
        return a.uintValue == b.uintValue;
    case SAMPLE_TYPE_INT64:
        return a.int64Value == b.int64Value;
    default:
        return a.uint64Value == b.uint64Value;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const int selector = data[0] % 13;
    const SAMPLE_TYPE type = selector == 12 ? -1 : SAMPLE_TYPE(selector);
    const bool utf16 = (data[1] & 1) != 0;
    std::wstring decoded = fuzz::decode(data + 2, size - 2, utf16);
    decoded = decoded.substr(0, decoded.find(L'\0'));
    // Exactly as long as the text, so that a read past its terminator is caught.
    std::vector<wchar_t> text(decoded.begin(), decoded.end());
    text.push_back(L'\0');

    SAMPLE_VALUE cell;
    memset(&cell, 0xA5, sizeof cell);
    if (isTextType(type)) {
        cell.pString = heapCopy(L"earlier text");
    }
    SAMPLE_VALUE before = cell;

    const int result = sampleParseValue(text.data(), type, &cell);
    if (result != 0 && result != -1) {
        fuzz::fail("sampleParseValue returned neither 0 nor -1");
    }
    if (result != 0 && memcmp(&cell, &before, sizeof cell) != 0) {
        fuzz::fail("a rejected text changed the cell");
    }
    if (type < 0 || type > SAMPLE_TYPE_PATH) {
        if (result != 0 || memcmp(&cell, &before, sizeof cell) != 0) {
            fuzz::fail("a code outside the table was not a no-op success");
        }
        return 0;
    }
    if (isTextType(type)) {
        if (result != 0 || cell.pString == nullptr) {
            fuzz::fail("a string or path was refused");
        }
        if (type == SAMPLE_TYPE_STRING && wcscmp(cell.pString, text.data()) != 0) {
            fuzz::fail("a string was not copied unchanged");
        }
        if (type == SAMPLE_TYPE_PATH &&
            (wcschr(cell.pString, L'/') != nullptr || isBlank(cell.pString[0]))) {
            fuzz::fail("a path kept a forward slash or a leading blank");
        }
    }
    if (type == SAMPLE_TYPE_BOOLEAN && result == 0 && cell.boolValue != 0 && cell.boolValue != 1) {
        fuzz::fail("a boolean holds neither 0 nor 1");
    }

    if (result == 0) {
        const wchar_t* pShown = sampleFormatValue(&cell, type);
        const size_t shown = wcslen(pShown);
        if (shown > 127) {
            fuzz::fail("a rendered value is longer than its buffer");
        }
        // An integer's rendering reads back as the same value.
        if (isIntegerType(type)) {
            std::wstring again(pShown);
            SAMPLE_VALUE reread;
            memset(&reread, 0, sizeof reread);
            if (sampleParseValue(again.c_str(), type, &reread) != 0 ||
                !sameValue(reread, cell, type)) {
                fuzz::fail("an integer's rendering does not read back as its value");
            }
        }
    }
    if (isTextType(type)) {
        free(cell.pString);
    }
    return 0;
}
