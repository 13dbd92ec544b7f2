// Linux side of the OS shims.
#include "platform.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <string>

#include "platform_common.inc"

namespace {

// Encodes wide text for the locale of LC_CTYPE; a character that it cannot encode is '?'.
void writeOutput(const wchar_t* pText, size_t length) {
    char out[4096];
    size_t used = 0;
    mbstate_t state{};
    for (size_t i = 0; i < length; ++i) {
        if (used + MB_LEN_MAX > sizeof out) {
            fwrite(out, 1, used, stdout);
            used = 0;
        }
        size_t n = wcrtomb(out + used, pText[i], &state);
        if (n == size_t(-1)) {
            state = mbstate_t{};
            out[used++] = '?';
        } else {
            used += n;
        }
    }
    fwrite(out, 1, used, stdout);
}

// Narrow form of a wide text in the locale's encoding; false when it cannot be encoded.
bool narrow(const wchar_t* pText, std::string& out) {
    mbstate_t state{};
    const wchar_t* p = pText;
    size_t n = wcsrtombs(nullptr, &p, 0, &state);
    if (n == size_t(-1)) {
        return false;
    }
    out.assign(n, '\0');
    p = pText;
    state = mbstate_t{};
    wcsrtombs(out.data(), &p, n, &state);
    return true;
}

} // namespace

uint32_t platformGetEnvironment(const wchar_t* pName, wchar_t* pBuffer, uint32_t size) {
    std::string name;
    if (!narrow(pName, name)) {
        return 0;
    }
    const char* pValue = getenv(name.c_str());
    if (pValue == nullptr) {
        return 0;
    }
    // A value that does not decode in the locale is taken byte by byte (Latin-1), so that it
    // is never lost or reported as absent.
    std::wstring wide;
    mbstate_t state{};
    const char* p = pValue;
    size_t n = mbsrtowcs(nullptr, &p, 0, &state);
    if (n == size_t(-1)) {
        for (const char* q = pValue; *q != '\0'; ++q) {
            wide.push_back(wchar_t(static_cast<unsigned char>(*q)));
        }
    } else {
        wide.assign(n, L'\0');
        p = pValue;
        state = mbstate_t{};
        mbsrtowcs(wide.data(), &p, n, &state);
    }
    if (wide.size() + 1 > UINT32_MAX) {
        return 0;
    }
    uint32_t needed = uint32_t(wide.size() + 1);
    if (pBuffer == nullptr || size < needed) {
        return needed;
    }
    wmemcpy(pBuffer, wide.c_str(), needed);
    return needed - 1;
}

FILE* platformOpenFile(const wchar_t* pFileName, const char* pMode) {
    std::string name;
    if (!narrow(pFileName, name)) {
        errno = EILSEQ;
        return nullptr;
    }
    return fopen(name.c_str(), pMode);
}

int platformSeek(FILE* pFile, int64_t offset, int origin) {
    return fseeko(pFile, off_t(offset), origin) == 0 ? 0 : -1;
}

int64_t platformTell(FILE* pFile) {
    return int64_t(ftello(pFile));
}

void* platformFindModule(const wchar_t* pModuleName) {
    std::string name;
    if (!narrow(pModuleName, name)) {
        return nullptr;
    }
    std::string file = "lib" + name + ".so";
    void* pModule = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (pModule != nullptr) {
        // RTLD_NOLOAD still counts a reference; give it back at once, as GetModuleHandleW
        // takes none. The module stays loaded, since the program that asks links it.
        dlclose(pModule);
    }
    return pModule;
}

void* platformFindFunction(void* pModule, const char* pFunctionName) {
    if (pModule == nullptr) {
        return nullptr;
    }
    return dlsym(pModule, pFunctionName);
}

void platformWideFromUtf16(const char16_t* pText, size_t count, wchar_t* pOut, size_t outCount) {
    size_t o = 0;
    for (size_t i = 0; i < count && pText[i] != 0 && o + 1 < outCount; ++i) {
        char32_t c = pText[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count && pText[i + 1] >= 0xDC00 &&
            pText[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(pText[i + 1]) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        pOut[o++] = wchar_t(c);
    }
    pOut[o] = L'\0';
}
