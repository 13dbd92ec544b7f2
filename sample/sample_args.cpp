// sample: the command-line parser, the usage screen, the option lookup and reset, the
// message printer and the release of everything the parser allocated.
#include "sample_args.h"
#include "sample_text.h"

#include <cstdarg>
#include <cstdlib>
#include <cwchar>

#include "platform.h"

namespace {

// The SDK root directory is read from this variable at every parse.
const wchar_t kSdkVariable[] = L"TORVEN_SDK";

// Option and value texts are shown with this character before them, whichever prefix was
// typed.
const wchar_t kPrefixChar = L'/';

// A message is formatted into this many wide characters, terminator included.
constexpr size_t kMessageChars = 1024;

// An option's prefix and name on the usage screen, terminator included.
constexpr size_t kOptionColumnChars = 17;

// The row of the option table on the usage screen: option, type, default, meaning.
const wchar_t kRowFormat[] = L"%12ls  %7ls  %12ls  %ls\n";

// A heap copy of `pText` cleaned as a path; null when no storage can be had.
wchar_t* copyPath(const wchar_t* pText) {
    wchar_t* pCopy = sampleCopyText(pText);
    sampleNormalizePath(pCopy);
    return pCopy;
}

void release(wchar_t** ppText) {
    free(*ppText);
    *ppText = nullptr;
}

bool isTextType(SAMPLE_TYPE type) {
    return type == SAMPLE_TYPE_STRING || type == SAMPLE_TYPE_PATH;
}

// The type's name, or an empty text for a code outside the table, which utilities do not use.
const wchar_t* typeName(SAMPLE_TYPE type) {
    return (type >= 0 && type <= SAMPLE_TYPE_PATH) ? sampleTypeName[type] : L"";
}

const wchar_t* orEmpty(const wchar_t* pText) {
    return pText != nullptr ? pText : L"";
}

bool isPrefix(wchar_t c) {
    return c == L'-' || c == L'/' || c == L'+';
}

// One built-in option that takes a path: its name, the record field it fills and the message
// for a missing value.
struct BUILTIN_OPTION {
    const wchar_t* pName;
    wchar_t* SAMPLE_ARGS::*pField;
    const wchar_t* pMissingMessage;
};

const BUILTIN_OPTION kBuiltinOptions[3] = {
    {L"sdk", &SAMPLE_ARGS::pSdkPath,
     L"%lcsdk option requires parameter: path to TORVEN SDK root\n"},
    {L"bitdir", &SAMPLE_ARGS::pBitDir,
     L"%lcbitdir option requires parameter: path to bitstream directory\n"},
    {L"bitfile", &SAMPLE_ARGS::pBitFile,
     L"%lcbitfile option requires parameter: path to bitstream file (.bit)\n"},
};

// Reads TORVEN_SDK into pSdkPath, cleaned as a path. Returns false after printing the
// message when the temporary buffer cannot be had, and false without a message when the
// copy cannot be had.
bool readSdkVariable(SAMPLE_ARGS* pArgs) {
    uint32_t size = platformGetEnvironment(kSdkVariable, nullptr, 0);
    if (size == 0) {
        return true;
    }
    wchar_t* pBuffer = static_cast<wchar_t*>(malloc(size_t(size) * sizeof(wchar_t)));
    if (pBuffer == nullptr) {
        samplePrintError(L"sampleParseCommandLine(): failed to allocate string storage for "
                         L"getting %ls environment variable\n",
                         kSdkVariable);
        return false;
    }
    // Should the value change between the two lookups, the buffer keeps a terminated text.
    pBuffer[0] = L'\0';
    if (platformGetEnvironment(kSdkVariable, pBuffer, size) >= size) {
        pBuffer[0] = L'\0';
    }
    pBuffer[size - 1] = L'\0';
    pArgs->pSdkPath = copyPath(pBuffer);
    free(pBuffer);
    return pArgs->pSdkPath != nullptr;
}

// Stores the positional values from argv[first] on. False after a printed message when a
// declared parameter's value is rejected, and false without one when storage runs out.
bool storeValues(int argc, wchar_t* argv[], int first, SAMPLE_ARGS* pArgs) {
    int count = argc - first;
    if (count <= 0) {
        pArgs->nValue = 0;
        return true;
    }
    pArgs->pValue = static_cast<SAMPLE_VALUE*>(malloc(size_t(count) * sizeof(SAMPLE_VALUE)));
    if (pArgs->pValue == nullptr) {
        return false;
    }
    pArgs->nValue = count;
    for (int k = 0; k < count; ++k) {
        pArgs->pValue[k].pString = nullptr;
    }
    for (int k = 0; k < count; ++k) {
        const wchar_t* pText = argv[first + k];
        if (k < pArgs->nParam) {
            SAMPLE_TYPE type = pArgs->pParamType[k];
            if (sampleParseValue(pText, type, &pArgs->pValue[k]) != 0) {
                if (isTextType(type)) {
                    return false; // no storage for the copy
                }
                samplePrintError(L"Value of %ls parameter %d is invalid: %ls\n", typeName(type),
                                 k + 1, pText);
                return false;
            }
        } else {
            pArgs->pValue[k].pString = sampleCopyText(pText);
            if (pArgs->pValue[k].pString == nullptr) {
                return false;
            }
        }
    }
    return true;
}

// Makes pBitDir from pSdkPath: the SDK root, a backslash and "bit".
bool deriveBitDir(SAMPLE_ARGS* pArgs) {
    size_t length = wcslen(pArgs->pSdkPath);
    wchar_t* pBitDir = static_cast<wchar_t*>(malloc((length + 5) * sizeof(wchar_t)));
    if (pBitDir == nullptr) {
        samplePrintError(L"*** parse_command_line(): failed to allocate 'pBitPath'\n");
        return false;
    }
    wmemcpy(pBitDir, pArgs->pSdkPath, length);
    wmemcpy(pBitDir + length, L"\\bit", 5);
    pArgs->pBitDir = pBitDir;
    return true;
}

} // namespace

const wchar_t* pSampleProgramName = L"kalvex";
const wchar_t* pSampleProgramVersion = nullptr;

int sampleParseCommandLine(int argc, wchar_t* argv[], SAMPLE_ARGS* pArgs) {
    if (pArgs == nullptr) {
        samplePrintError(
            L"sampleParseCommandLine(): argument 'pArgs' is NULL (must not be NULL)\n");
        return -1;
    }
    pArgs->pProgramName = nullptr;
    pArgs->pSdkPath = nullptr;
    pArgs->pBitDir = nullptr;
    pArgs->pBitFile = nullptr;
    pArgs->pValue = nullptr;
    pArgs->nValue = 0;
    if (argv == nullptr) {
        argc = 0;
    }

    // Storage failures other than the two reported ones end the parse with -1 and no
    // message of their own.
    pArgs->pProgramName = sampleCopyText(pSampleProgramName);
    if (pArgs->pProgramName == nullptr) {
        return -1;
    }
    if (pArgs->pOption != nullptr) {
        for (int32_t i = 0; i < pArgs->nOption; ++i) {
            sampleResetOptions(&pArgs->pOption[i]);
        }
    }
    // The variable is read even when the built-in options are switched off.
    if (!readSdkVariable(pArgs)) {
        return -1;
    }

    int index = 1;
    int first = argc; // where the positional values start
    while (index < argc) {
        const wchar_t* pArg = argv[index];
        wchar_t prefix = pArg[0];
        if (!isPrefix(prefix)) {
            first = index;
            break;
        }
        const wchar_t* pName = pArg + 1;
        if (*pName == L'\0') {
            first = index + 1; // a lone prefix ends the options and is dropped
            break;
        }
        if (wcscmp(pName, L"h") == 0 || wcscmp(pName, L"help") == 0 || wcscmp(pName, L"?") == 0) {
            sampleShowUsage(pArgs);
            return -1;
        }

        const BUILTIN_OPTION* pBuiltin = nullptr;
        if (pArgs->bNoSdkOptions == 0) {
            for (const BUILTIN_OPTION& builtin : kBuiltinOptions) {
                if (wcscmp(pName, builtin.pName) == 0) {
                    pBuiltin = &builtin;
                    break;
                }
            }
        }
        if (pBuiltin != nullptr) {
            if (index + 1 >= argc) {
                samplePrintError(pBuiltin->pMissingMessage, kPrefixChar);
                return -1;
            }
            wchar_t** ppField = &(pArgs->*(pBuiltin->pField));
            release(ppField);
            *ppField = copyPath(argv[index + 1]);
            if (*ppField == nullptr) {
                return -1;
            }
            index += 2;
            continue;
        }

        SAMPLE_OPTION* pOption = sampleFindOption(pArgs->pOption, pArgs->nOption, pName);
        if (pOption == nullptr) {
            samplePrintError(L"Unknown option: %ls\n", pArg);
            return -1;
        }
        if (pOption->type == SAMPLE_TYPE_BOOLEAN) {
            if (prefix == L'/') {
                samplePrintError(L"Boolean option %ls should be specified as -%ls or +%ls\n",
                                 pOption->pName, pOption->pName, pOption->pName);
                return -1;
            }
            pOption->value.boolValue = prefix == L'+' ? 1 : 0;
            index += 1;
            continue;
        }
        if (index + 1 >= argc) {
            samplePrintError(L"%ls option requires parameter: %ls\n", pArg,
                             orEmpty(pOption->pMeaning));
            return -1;
        }
        const wchar_t* pText = argv[index + 1];
        if (sampleParseValue(pText, pOption->type, &pOption->value) != 0) {
            if (isTextType(pOption->type)) {
                return -1; // no storage for the copy
            }
            samplePrintError(L"Value of %ls option %ls is invalid: %ls\n", typeName(pOption->type),
                             pOption->pName, pText);
            return -1;
        }
        pOption->bSpecified = 1;
        index += 2;
    }

    if (!storeValues(argc, argv, first, pArgs)) {
        return -1;
    }
    if (pArgs->nValue < pArgs->nRequiredParam) {
        platformPrint(L"Too few parameters supplied. Use %ls %lc? to get help.\n",
                      pArgs->pProgramName, kPrefixChar);
        return -1;
    }
    if (pArgs->pBitDir == nullptr && pArgs->pSdkPath != nullptr && !deriveBitDir(pArgs)) {
        return -1;
    }
    return 0;
}

void sampleShowUsage(const SAMPLE_ARGS* pArgs) {
    if (pArgs == nullptr) {
        return;
    }
    if (pSampleProgramVersion != nullptr) {
        platformPrint(L"%ls %ls\n", pSampleProgramName, pSampleProgramVersion);
    }
    platformPrint(L"Usage: %ls [option ...]", pSampleProgramName);
    for (int32_t k = 0; k < pArgs->nParam; ++k) {
        bool required = k < pArgs->nRequiredParam;
        platformPrint(L" %ls%ls%ls", required ? L"" : L"[", orEmpty(pArgs->ppParamName[k]),
                      required ? L"" : L"]");
    }
    if (pArgs->nParam > 0) {
        platformPrint(L"\n");
    }
    platformPrint(L"\n");
    for (int32_t k = 0; k < pArgs->nParam; ++k) {
        platformPrint(L"%10ls = %ls\n", orEmpty(pArgs->ppParamName[k]),
                      orEmpty(pArgs->ppParamMeaning[k]));
    }
    platformPrint(L"\n");

    platformPrint(L"%12ls  %7ls  %12ls  %ls\n\n", L"Option", L"Type", L"Default", L"Meaning");
    platformPrint(kRowFormat, L"/h /? /help", L"", L"", L"Show this help");
    if (pArgs->bNoSdkOptions == 0) {
        platformPrint(kRowFormat, L"/sdk", L"string", L"", L"Specify base directory of TORVEN SDK");
        platformPrint(kRowFormat, L"/bitdir", L"string", L"", L"Specify bitstream directory");
        platformPrint(kRowFormat, L"/bitfile", L"string", L"", L"Specify bitstream file (.bit)");
    }
    if (pArgs->pOption == nullptr) {
        return;
    }
    for (int32_t i = 0; i < pArgs->nOption; ++i) {
        const SAMPLE_OPTION& option = pArgs->pOption[i];
        // Prefix and name; a name beyond the column's 16 characters is cut there.
        wchar_t column[kOptionColumnChars];
        // The prefix always fits; copied whole, as GCC's -O3 bounds analysis misreads a loop
        // over the two literals.
        wcscpy(column, option.type == SAMPLE_TYPE_BOOLEAN ? L"-/+" : L"/");
        size_t n = wcslen(column);
        for (const wchar_t* p = orEmpty(option.pName); *p != L'\0' && n + 1 < kOptionColumnChars;
             ++p) {
            column[n++] = *p;
        }
        column[n] = L'\0';
        // Printed at once: the default's text lives in the shared result buffer.
        platformPrint(kRowFormat, column, typeName(option.type),
                      sampleFormatValue(&option.defaultValue, option.type),
                      orEmpty(option.pMeaning));
    }
}

void sampleFreeArgs(SAMPLE_ARGS* pArgs) {
    if (pArgs == nullptr) {
        return;
    }
    if (pArgs->pOption != nullptr) {
        for (int32_t i = 0; i < pArgs->nOption; ++i) {
            if (isTextType(pArgs->pOption[i].type)) {
                release(&pArgs->pOption[i].value.pString);
            }
        }
    }
    if (pArgs->pValue != nullptr) {
        for (int32_t k = 0; k < pArgs->nValue; ++k) {
            if (k >= pArgs->nParam || isTextType(pArgs->pParamType[k])) {
                release(&pArgs->pValue[k].pString);
            }
        }
        free(pArgs->pValue);
        pArgs->pValue = nullptr;
    }
    release(&pArgs->pProgramName);
    release(&pArgs->pSdkPath);
    release(&pArgs->pBitDir);
    release(&pArgs->pBitFile);
}

SAMPLE_OPTION* sampleFindOption(SAMPLE_OPTION* pOption, int32_t nOption, const wchar_t* pName) {
    if (pOption == nullptr || pName == nullptr) {
        return nullptr;
    }
    for (int32_t i = 0; i < nOption; ++i) {
        if (pOption[i].pName != nullptr && wcscmp(pOption[i].pName, pName) == 0) {
            return &pOption[i];
        }
    }
    return nullptr;
}

void sampleResetOptions(SAMPLE_OPTION* pOption) {
    if (pOption == nullptr) {
        return;
    }
    pOption->bSpecified = 0;
    const SAMPLE_VALUE& from = pOption->defaultValue;
    SAMPLE_VALUE& to = pOption->value;
    switch (pOption->type) {
    case SAMPLE_TYPE_FLOAT:
        to.floatValue = from.floatValue;
        break;
    case SAMPLE_TYPE_INT:
        to.intValue = from.intValue;
        break;
    case SAMPLE_TYPE_UINT:
    case SAMPLE_TYPE_HEX:
        to.uintValue = from.uintValue;
        break;
    case SAMPLE_TYPE_BOOLEAN:
        to.boolValue = from.boolValue;
        break;
    case SAMPLE_TYPE_DOUBLE:
        to.doubleValue = from.doubleValue;
        break;
    case SAMPLE_TYPE_INT64:
        to.int64Value = from.int64Value;
        break;
    case SAMPLE_TYPE_UINT64:
    case SAMPLE_TYPE_HEX64:
        to.uint64Value = from.uint64Value;
        break;
    case SAMPLE_TYPE_STRING:
    case SAMPLE_TYPE_PATH:
        // The previous text is not released: before a parse the table's cells own nothing.
        // Without storage for the copy the option starts with no text.
        to.pString = from.pString != nullptr ? sampleCopyText(from.pString) : nullptr;
        break;
    default:
        break;
    }
}

void samplePrintError(const wchar_t* format, ...) {
    if (format == nullptr) {
        return;
    }
    // The message is cut to its first 1023 characters. A wide print into a buffer that is too
    // small fails without leaving a usable text, so a message that does not fit is rendered
    // again into heap storage that doubles until it fits (up to a bound), then cut.
    wchar_t message[kMessageChars];
    message[0] = L'\0';
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vswprintf(message, kMessageChars, format, copy);
    va_end(copy);
    if (n < 0 || size_t(n) >= kMessageChars) {
        message[0] = L'\0';
        constexpr size_t kMaxChars = size_t(1) << 24;
        for (size_t capacity = kMessageChars * 2; capacity <= kMaxChars; capacity *= 2) {
            wchar_t* pWide = static_cast<wchar_t*>(malloc(capacity * sizeof(wchar_t)));
            if (pWide == nullptr) {
                break;
            }
            va_copy(copy, args);
            n = vswprintf(pWide, capacity, format, copy);
            va_end(copy);
            bool fits = n >= 0 && size_t(n) < capacity;
            if (fits) {
                wmemcpy(message, pWide, kMessageChars - 1);
                message[kMessageChars - 1] = L'\0';
            }
            free(pWide);
            if (fits) {
                break;
            }
        }
    }
    va_end(args);
    platformPrint(L"%ls", message);
}
