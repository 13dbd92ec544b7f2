/*
 * Turns a fuzzer's raw bytes into wide text for the targets and prepares the process they run in.
 * Neither decoder that decode chooses between rejects input: malformed bytes still yield
 * characters. Zero characters survive decoding, so splitAtZero can cut the text afterwards. A
 * broken invariant ends in fail, which reports on stderr because quietStart has redirected stdout.
 */
#include "fuzz_input.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace fuzz {

void quietStart() {
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        fail("cannot send standard output to /dev/null");
    }
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        setlocale(LC_CTYPE, "C.utf8");
    }
}

std::wstring decodeUtf8(const uint8_t* data, size_t size) {
    std::wstring out;
    size_t i = 0;
    while (i < size) {
        const uint8_t lead = data[i];
        size_t length = 0;
        char32_t c = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1;
            c = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
            least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            least = 0x10000;
        }
        bool valid = length != 0 && i + length <= size;
        for (size_t k = 1; valid && k < length; ++k) {
            const uint8_t next = data[i + k];
            valid = (next & 0xC0) == 0x80;
            c = (c << 6) | (next & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past U+10FFFF. E0 80 80 gives c = 0, below
        // its least of 0x800, and comes out as three U+FFFD, one per byte.
        valid = valid && c >= least && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
        if (valid) {
            out.push_back(wchar_t(c));
            i += length;
        } else {
            out.push_back(L'\xFFFD');
            ++i;
        }
    }
    return out;
}

std::wstring decodeUnits16(const uint8_t* data, size_t size) {
    std::wstring out;
    for (size_t i = 0; i < size; i += 2) {
        // Low byte first: 41 30 gives 0x3041, while a lone last 41 gives 0x0041.
        const uint16_t unit = i + 1 < size ? uint16_t(data[i] | (data[i + 1] << 8)) : data[i];
        out.push_back(wchar_t(unit));
    }
    return out;
}

std::wstring decode(const uint8_t* data, size_t size, bool utf16) {
    return utf16 ? decodeUnits16(data, size) : decodeUtf8(data, size);
}

std::vector<std::wstring> splitAtZero(const std::wstring& text) {
    // Starting with one piece keeps back() valid and means the result is never empty, so callers
    // may read pieces[0].
    std::vector<std::wstring> pieces(1);
    for (wchar_t c : text) {
        if (c == L'\0') {
            pieces.emplace_back();
        } else {
            pieces.back().push_back(c);
        }
    }
    return pieces;
}

void fail(const char* what) {
    fprintf(stderr, "fuzz invariant broken: %s\n", what);
    abort();
}

} // namespace fuzz
