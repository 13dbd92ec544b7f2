#include "kalvex.h"

#include <cstddef>
#include <cwctype>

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
        if (towlower(wint_t(pName[n - 4 + i])) != towlower(wint_t(kExtension[i]))) {
            return 0;
        }
    }
    return 1;
}
