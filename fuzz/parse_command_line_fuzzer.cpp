// fuzz: sampleParseCommandLine with kalvex's own option table, fed arbitrary argument vectors,
// then sampleFreeArgs.
//
// Input: byte 0 selects the form; the rest is decoded (bit 0 of byte 0: 16-bit units, else
// UTF-8) and split at zero characters into the arguments after the program name.
//   bit 1 clear: kalvex's record (bNoSdkOptions 1), TORVEN_SDK not set.
//   bit 1 set:   the same table with the built-in options switched on (bNoSdkOptions 0), and
//                TORVEN_SDK set to the first piece; the other pieces are the arguments.
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kalvex.h"
#include "sample_args.h"

namespace {

// The wide text as UTF-8, surrogates encoded like any other code point (the variable then
// does not decode and the library takes it byte by byte).
std::string utf8(const std::wstring& text) {
    std::string out;
    for (wchar_t w : text) {
        const auto c = static_cast<uint32_t>(w);
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool utf16 = (data[0] & 1) != 0;
    const bool sdkOptions = (data[0] & 2) != 0;
    std::vector<std::wstring> pieces = fuzz::splitAtZero(fuzz::decode(data + 1, size - 1, utf16));

    size_t firstArgument = 0;
    if (sdkOptions) {
        setenv("TORVEN_SDK", utf8(pieces[0]).c_str(), 1);
        firstArgument = 1;
    } else {
        unsetenv("TORVEN_SDK");
    }

    // argv as wmain receives it: the program's path, the arguments, a null after the last.
    std::wstring programPath = L"kalvex";
    std::vector<wchar_t*> argv;
    argv.push_back(programPath.data());
    for (size_t i = firstArgument; i < pieces.size(); ++i) {
        argv.push_back(pieces[i].data());
    }
    const int argc = int(argv.size());
    argv.push_back(nullptr);

    // The utility's own command line; the variant with the framework's SDK options on
    // exercises the environment and built-in path options as well.
    SAMPLE_OPTION options[KALVEX_OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    kalvexDeclareCommandLine(&args, options);
    args.bNoSdkOptions = sdkOptions ? 0 : 1;

    const int status = sampleParseCommandLine(argc, argv.data(), &args);
    if (status != 0 && status != -1) {
        fuzz::fail("the parser returned neither 0 nor -1");
    }
    if (status == 0) {
        // What kalvex reads after a successful parse must be there.
        if (args.nValue < 1 || args.pValue == nullptr || args.pValue[0].pString == nullptr) {
            fuzz::fail("accepted command line without the image name");
        }
        if (args.pProgramName == nullptr || wcscmp(args.pProgramName, L"kalvex") != 0) {
            fuzz::fail("program name is not kalvex");
        }
        if (options[KALVEX_OPTION_FAILSAFE].value.boolValue != 0 &&
            options[KALVEX_OPTION_FAILSAFE].value.boolValue != 1) {
            fuzz::fail("boolean option holds neither 0 nor 1");
        }
        if (options[KALVEX_OPTION_FAILSAFE].bSpecified != 0) {
            fuzz::fail("boolean option marked as specified");
        }
        if (!sdkOptions &&
            (args.pSdkPath != nullptr || args.pBitDir != nullptr || args.pBitFile != nullptr)) {
            fuzz::fail("SDK paths filled without TORVEN_SDK and without the built-in options");
        }
        if (sdkOptions && args.pBitDir == nullptr) {
            fuzz::fail("TORVEN_SDK set, yet no bitstream directory");
        }
        // The value cells beyond the declared parameter hold copies of their texts.
        for (int32_t k = 0; k < args.nValue; ++k) {
            if (args.pValue[k].pString == nullptr) {
                fuzz::fail("positional value without its text");
            }
        }
    }

    sampleFreeArgs(&args);
    if (args.pValue != nullptr || args.pProgramName != nullptr || args.pSdkPath != nullptr ||
        args.pBitDir != nullptr || args.pBitFile != nullptr) {
        fuzz::fail("sampleFreeArgs left a pointer set");
    }
    sampleFreeArgs(&args); // a second release does no harm
    return 0;
}
