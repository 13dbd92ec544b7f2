#include "kalvex.h"

#include <cstddef>

namespace {

// Only the letters A to Z are folded, so that the test gives the same answer on every system
// and in every locale (a Turkish locale would fold 'I' to a dotless i, a UTF-8 one U+0130 to
// 'i').
wchar_t asciiLower(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
}

} // namespace

int hasBinExtension(const wchar_t* pName) {
    static const wchar_t kExtension[] = L".bin";
    size_t n = 0;
    while (pName[n] != L'\0') {
        ++n;
    }
    if (n < 4) {
        return 0;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (asciiLower(pName[n - 4 + i]) != asciiLower(kExtension[i])) {
            return 0;
        }
    }
    return 1;
}
