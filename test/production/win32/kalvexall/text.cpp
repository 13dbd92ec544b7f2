// kalvexall: text for the records, logs and views; see text.h.
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <type_traits>

namespace {

// A wide character's code unit, never sign-extended.
uint32_t unit(wchar_t c) {
    return static_cast<uint32_t>(static_cast<std::make_unsigned_t<wchar_t>>(c));
}

// The code points of the text; a lone surrogate (UTF-16) or a value beyond U+10FFFF gives
// -1 for that character.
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
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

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

// Decodes UTF-8 strictly (no overlong forms, no surrogates, nothing beyond U+10FFFF); each
// invalid byte gives -1.
template <typename F> void eachUtf8(const std::string& bytes, F f) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        size_t n = 0;
        uint32_t c = 0;
        uint32_t min = 0;
        if (b < 0x80) {
            f(b);
            ++i;
            continue;
        }
        if (b >= 0xC2 && b <= 0xDF) {
            n = 1, c = b & 0x1F, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, c = b & 0x0F, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, c = b & 0x07, min = 0x10000;
        } else {
            f(UINT32_MAX);
            ++i;
            continue;
        }
        bool bOk = i + n < bytes.size();
        for (size_t k = 1; bOk && k <= n; ++k) {
            const auto t = static_cast<unsigned char>(bytes[i + k]);
            if ((t & 0xC0) != 0x80) {
                bOk = false;
            } else {
                c = c << 6 | (t & 0x3F);
            }
        }
        if (!bOk || c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            f(UINT32_MAX);
            ++i;
            continue;
        }
        f(c);
        i += n + 1;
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
    eachUtf8(bytes, [&](uint32_t c) { appendWide(out, c == UINT32_MAX ? uint32_t('?') : c); });
    return out;
}

std::string kalvexallValidUtf8(const std::string& bytes) {
    std::string out;
    eachUtf8(bytes, [&](uint32_t c) { appendUtf8(out, c == UINT32_MAX ? uint32_t('?') : c); });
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
