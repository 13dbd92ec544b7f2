// fuzz: hasBinExtension on arbitrary names.
//
// Input: bit 0 of byte 0 selects the decoding of the rest (16-bit units, else UTF-8), which is
// the name up to its first zero character. The name is held in storage exactly as long as it
// is, so that a read before its start or past its terminator is caught.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kalvex.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::wstring decoded = fuzz::decode(data + 1, size - 1, (data[0] & 1) != 0);
    decoded = decoded.substr(0, decoded.find(L'\0'));
    std::vector<wchar_t> name(decoded.begin(), decoded.end());
    name.push_back(L'\0');

    const int result = hasBinExtension(name.data());

    // The answer the name deserves: its last four characters, with only A to Z taken to lower
    // case, are ".bin".
    int expected = 0;
    const size_t n = decoded.size();
    if (n >= 4) {
        expected = 1;
        const wchar_t* const kTail = L".bin";
        for (size_t i = 0; i < 4; ++i) {
            const wchar_t c = decoded[n - 4 + i];
            const wchar_t lower = c >= L'A' && c <= L'Z' ? wchar_t(c + (L'a' - L'A')) : c;
            if (lower != kTail[i]) {
                expected = 0;
            }
        }
    }
    if (result != expected) {
        fuzz::fail("hasBinExtension disagrees with the name's last four characters");
    }
    return 0;
}
