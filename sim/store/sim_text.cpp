// sim: UTF-8 and UTF-16 conversions on utfcpp.
#include "sim_text.h"

#include <cwchar>
#include <iterator>
#include <string_view>

#include <utf8cpp/utf8.h>

namespace torvensim {

namespace {

// Text on its way to UTF-8 is repaired with this character, because the utfcpp converters throw on
// an unpaired surrogate or an out-of-range code point; text coming from UTF-8 is refused instead.
constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// `text` with every unpaired surrogate replaced, so that utfcpp accepts it.
std::u16string pairedSurrogates(const std::u16string& text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high unit counts as paired only with a low one right after it: D83D DE00 is kept, D83D
        // 0041 becomes FFFD 0041, and a high unit at the end is replaced.
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            out += unit;
            // Steps past the low half, which the next round would otherwise take as unpaired.
            out += text[++i];
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            out += static_cast<char16_t>(kReplacement);
        } else {
            out += unit;
        }
    }
    return out;
}

} // namespace

std::string utf8FromUtf16(const std::u16string& text) {
    const std::u16string clean = pairedSurrogates(text);
    std::string out;
    utf8::utf16to8(clean.begin(), clean.end(), std::back_inserter(out));
    return out;
}

std::string utf8FromWide(const wchar_t* text) {
    const size_t length = std::wcslen(text);
    if constexpr (sizeof(wchar_t) == 2) {
        return utf8FromUtf16(std::u16string(text, text + length));
    } else {
        std::u32string points;
        points.reserve(length);
        for (size_t i = 0; i < length; ++i) {
            const auto point = static_cast<char32_t>(static_cast<uint32_t>(text[i]));
            // With 32-bit units a surrogate is invalid even in a pair, so each half becomes its
            // own U+FFFD.
            points += point > 0x10FFFF || isHighSurrogate(point) || isLowSurrogate(point)
                          ? kReplacement
                          : point;
        }
        std::string out;
        utf8::utf32to8(points.begin(), points.end(), std::back_inserter(out));
        return out;
    }
}

bool utf16FromUtf8(const std::string& utf8, std::u16string& text) {
    // Checked before `text` is cleared, so a refusal leaves the caller's string unchanged.
    if (invalidUtf8At(utf8) != std::string::npos) {
        return false;
    }
    text.clear();
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(text));
    return true;
}

size_t invalidUtf8At(const std::string& text) {
    const auto bad = utf8::find_invalid(text.begin(), text.end());
    // An empty text also gives npos, as nothing in it is malformed.
    return bad == text.end() ? std::string::npos : static_cast<size_t>(bad - text.begin());
}

std::string pathUtf8(const std::filesystem::path& path) {
#if defined(_WIN32)
    return utf8FromUtf16(path.u16string());
#else
    // The path's bytes are returned unchecked here, so a name that is not well-formed UTF-8 stays
    // so.
    return path.string();
#endif
}

} // namespace torvensim
