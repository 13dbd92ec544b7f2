// Windows side of the OS shims.
#include "platform.h"

#include <cwchar>
#include <windows.h>

#include "platform_common.inc"

namespace {

// Writes wide text to standard output: as UTF-16 to a console, else as UTF-8 through the C
// runtime's stdout, which stays in text mode ("\n" is written as "\r\n").
void writeOutput(const wchar_t* pText, size_t length) {
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (hOut != INVALID_HANDLE_VALUE && hOut != nullptr && GetConsoleMode(hOut, &mode)) {
        fflush(stdout);
        size_t done = 0;
        while (done < length) {
            DWORD chunk = DWORD(length - done > 16384 ? 16384 : length - done);
            DWORD written = 0;
            if (!WriteConsoleW(hOut, pText + done, chunk, &written, nullptr) || written == 0) {
                return;
            }
            done += written;
        }
        return;
    }
    char stack[4096];
    char* pOut = stack;
    int needed = WideCharToMultiByte(CP_UTF8, 0, pText, int(length), nullptr, 0, nullptr, nullptr);
    if (needed <= 0) {
        return;
    }
    if (size_t(needed) > sizeof stack) {
        pOut = static_cast<char*>(malloc(size_t(needed)));
        if (pOut == nullptr) {
            return;
        }
    }
    WideCharToMultiByte(CP_UTF8, 0, pText, int(length), pOut, needed, nullptr, nullptr);
    fwrite(pOut, 1, size_t(needed), stdout);
    if (pOut != stack) {
        free(pOut);
    }
}

} // namespace

uint32_t platformGetEnvironment(const wchar_t* pName, wchar_t* pBuffer, uint32_t size) {
    return GetEnvironmentVariableW(pName, pBuffer, size);
}

FILE* platformOpenFile(const wchar_t* pFileName, const char* pMode) {
    wchar_t mode[8];
    size_t i = 0;
    for (; pMode[i] != '\0' && i + 1 < sizeof mode / sizeof mode[0]; ++i) {
        mode[i] = wchar_t(pMode[i]);
    }
    mode[i] = L'\0';
    return _wfopen(pFileName, mode);
}

int platformSeek(FILE* pFile, int64_t offset, int origin) {
    return _fseeki64(pFile, offset, origin) == 0 ? 0 : -1;
}

int64_t platformTell(FILE* pFile) {
    return _ftelli64(pFile);
}

void* platformFindModule(const wchar_t* pModuleName) {
    return reinterpret_cast<void*>(GetModuleHandleW(pModuleName));
}

void* platformFindFunction(void* pModule, const char* pFunctionName) {
    if (pModule == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(pModule), pFunctionName));
}

void platformWideFromUtf16(const char16_t* pText, size_t count, wchar_t* pOut, size_t outCount) {
    size_t o = 0;
    for (size_t i = 0; i < count && pText[i] != 0 && o + 1 < outCount; ++i) {
        pOut[o++] = wchar_t(pText[i]);
    }
    pOut[o] = L'\0';
}
