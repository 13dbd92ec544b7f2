// kalvexall: text for the records, logs and views; see text.h.
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <iterator>
#include <type_traits>

#include <utf8cpp/utf8.h>

namespace {

// A wide character's code unit, never sign-extended.
uint32_t unit(wchar_t c) {
    return static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c));
}

// The code points of the text; a lone surrogate (UTF-16) or a value beyond U+10FFFF gives
// -1 for that character. (utfcpp's utf16to8 and utf32to8 throw at such a character rather
// than replace it.)
template <typename F> void eachCodePoint(const std::wstring& text, F f) {
    for (size_t i = 0; i < text.size(); ++i) {
        const uint32_t c = unit(text[i]);
#if WCHAR_MAX <= 0xFFFF
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const uint32_t low = unit(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                f(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
#endif
        const bool bBad = (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF;
        f(bBad ? UINT32_MAX : c);
    }
}

void appendUtf8(std::string& out, uint32_t c) {
    utf8::append(c, std::back_inserter(out));
}

// utfcpp 3.2 writes no single code point as UTF-16.
void appendWide(std::wstring& out, uint32_t c) {
#if WCHAR_MAX <= 0xFFFF
    if (c >= 0x10000) {
        out += wchar_t(0xD800 + ((c - 0x10000) >> 10));
        out += wchar_t(0xDC00 + ((c - 0x10000) & 0x3FF));
        return;
    }
#endif
    out += wchar_t(c);
}

// Splits UTF-8 into runs that utfcpp finds valid (no overlong forms, no surrogates, nothing
// beyond U+10FFFF, no cut sequence), each given to `valid`, and the bytes between them that
// begin no valid sequence, one call of `invalid` per byte. (utfcpp's replace_invalid would
// replace a whole bad sequence by one mark: here each of its bytes becomes one.)
template <typename Valid, typename Invalid>
void eachUtf8Run(const std::string& bytes, Valid valid, Invalid invalid) {
    std::string::const_iterator at = bytes.begin();
    while (at != bytes.end()) {
        const std::string::const_iterator bad = utf8::find_invalid(at, bytes.end());
        if (bad != at) {
            valid(at, bad);
        }
        if (bad == bytes.end()) {
            break;
        }
        invalid();
        at = bad + 1;
    }
}

std::tm utcTime(KalvexallWallClock::time_point when) {
    const std::time_t seconds = KalvexallWallClock::to_time_t(when);
    std::tm parts = {};
#if defined(_WIN32)
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

} // namespace

std::wstring kalvexallPrintable(const std::wstring& text) {
    std::wstring out;
    eachCodePoint(text, [&](uint32_t c) { appendWide(out, c == UINT32_MAX ? uint32_t('?') : c); });
    return out;
}

std::string kalvexallUtf8(const std::wstring& text) {
    std::string out;
    eachCodePoint(text, [&](uint32_t c) { appendUtf8(out, c == UINT32_MAX ? uint32_t('?') : c); });
    return out;
}

std::wstring kalvexallWide(const std::string& bytes) {
    std::wstring out;
    eachUtf8Run(
        bytes,
        [&](std::string::const_iterator first, std::string::const_iterator last) {
#if WCHAR_MAX <= 0xFFFF
            utf8::utf8to16(first, last, std::back_inserter(out));
#else
            utf8::utf8to32(first, last, std::back_inserter(out));
#endif
        },
        [&] { out += L'?'; });
    return out;
}

std::string kalvexallValidUtf8(const std::string& bytes) {
    std::string out;
    eachUtf8Run(
        bytes,
        [&](std::string::const_iterator first, std::string::const_iterator last) {
            out.append(first, last);
        },
        [&] { out += '?'; });
    return out;
}

std::string kalvexallIsoTime(KalvexallWallClock::time_point when) {
    const std::tm parts = utcTime(when);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             int(millis));
    return text;
}

std::wstring kalvexallFileTime(KalvexallWallClock::time_point when) {
    const std::tm parts = utcTime(when);
    wchar_t text[40];
    swprintf(text, 40, L"%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}
