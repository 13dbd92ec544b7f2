// kalvexread dump: the chosen half, or its first bytes, into a file that appears only once it
// is whole: written to a new temporary file beside it, made durable, then renamed into place.
// An interruption removes the temporary file; a kill leaves at most that file.
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "bitstream.h"
#include "card.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "platform.h"
#include "update_steps.h"

namespace {

// Tries of a temporary name that is taken already.
constexpr int TEMPORARY_NAME_TRIES = 16;

const wchar_t* fileErrorText(int error) {
    switch (error) {
    case PLATFORM_FILE_EXISTS:
        return L"a file of that name exists";
    case PLATFORM_FILE_NO_FOLDER:
        return L"no such folder";
    case PLATFORM_FILE_DENIED:
        return L"access denied";
    case PLATFORM_FILE_NO_SPACE:
        return L"no space left";
    default:
        return L"I/O error";
    }
}

// The name of a temporary file beside `pFileName`, in the same folder and never longer than
// the final name there, so that it fits wherever the final name fits: "~<8 hex digits>.tmp"
// for a name of 13 characters or more, else "~" and as many hex digits as fill the name's
// length. Into pTemporary, of the name's length + 1 characters.
void temporaryName(const wchar_t* pFileName, wchar_t* pTemporary, size_t count) {
    const size_t folder = platformFolderLength(pFileName);
    const size_t length = wcslen(pFileName) - folder;
    wmemcpy(pTemporary, pFileName, folder);
    const unsigned number = platformUniqueNumber();
    if (length >= 13) {
        swprintf(pTemporary + folder, count - folder, L"~%08x.tmp", number);
    } else {
        // A .bin name has at least 4 characters: 3 hex digits at the least.
        const int digits = length > 4 ? int(length) - 1 : 3;
        const unsigned mask = digits < 8 ? (1u << (4 * digits)) - 1 : ~0u;
        swprintf(pTemporary + folder, count - folder, L"~%0*x", digits, number & mask);
    }
}

// A new temporary file beside `pFileName`, created exclusively; its name in pTemporary. Null
// with *pError set when none can be made.
FILE* createTemporary(const wchar_t* pFileName, wchar_t* pTemporary, size_t count, int* pError) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
        temporaryName(pFileName, pTemporary, count);
        FILE* pFile = platformCreateFile(pTemporary, pError);
        if (pFile != nullptr || *pError != PLATFORM_FILE_EXISTS) {
            return pFile;
        }
    }
    return nullptr;
}

} // namespace

int kalvexreadDump(const wchar_t* pFileName, int32_t bFailsafe, uint32_t length,
                   int32_t bOverwrite) {
    KALVEX_HALF half = {};
    if (kalvexOpenHalf(bFailsafe, &half) != 0) {
        return -1;
    }
    if (!kalvexreadChipReady(half, L"dump")) {
        return -1;
    }

    const size_t count = wcslen(pFileName) + 1;
    wchar_t* pTemporary = static_cast<wchar_t*>(malloc(count * sizeof(wchar_t)));
    uint8_t* pData = static_cast<uint8_t*>(malloc(length));
    if (pTemporary == nullptr || pData == nullptr) {
        free(pTemporary);
        free(pData);
        platformPrint(L"*** Failed to dump into %ls: %ls\n", pFileName,
                      TORVEN_GetStatusStringW(TORVEN_STATUS_NO_MEMORY, 1));
        return -1;
    }
    int error = PLATFORM_FILE_OK;
    FILE* pFile = createTemporary(pFileName, pTemporary, count, &error);
    if (pFile == nullptr) {
        platformPrint(L"*** Cannot create a file beside %ls: %ls\n", pFileName,
                      fileErrorText(error));
        free(pTemporary);
        free(pData);
        return -1;
    }

    // An interruption from here on takes the temporary file with it.
    platformRemoveOnInterrupt(pTemporary);

    const uint32_t last = half.regionStart + length - 1;
    platformPrint(L"Reading Flash 0x%x - 0x%x...\n", half.regionStart, last);
    TORVEN_FLASH_BLOCK_INFO block = {};
    bool bDone = kalvexImagePass(KALVEX_PASS_READ, &half, pData, length, &block, nullptr);
    if (bDone) {
        // The file holds what kalvex loads: the model whose bytes kalvex reverses gets them
        // reversed back, so that kalvex writes exactly what was read.
        if (half.bReverseBits != 0) {
            bitstreamReverseBits(pData, length);
        }
        bDone = platformWriteFile(pFile, pData, length, &error) == 0 &&
                platformSyncFile(pFile, &error) == 0;
        if (!bDone) {
            platformPrint(L"*** Cannot write %ls: %ls\n", pTemporary, fileErrorText(error));
        }
    }
    if (fclose(pFile) != 0 && bDone) {
        platformPrint(L"*** Cannot write %ls: %ls\n", pTemporary, fileErrorText(error));
        bDone = false;
    }
    if (bDone && platformRenameFile(pTemporary, pFileName, bOverwrite, &error) != 0) {
        if (error == PLATFORM_FILE_EXISTS) {
            platformPrint(L"*** File %ls already exists; +overwrite replaces it\n", pFileName);
        } else {
            platformPrint(L"*** Cannot save %ls: %ls\n", pFileName, fileErrorText(error));
        }
        bDone = false;
    }
    if (!bDone) {
        platformRemoveFile(pTemporary);
    }
    platformRemoveOnInterrupt(nullptr);
    free(pTemporary);
    free(pData);
    if (!bDone) {
        return -1;
    }
    platformPrint(L"Saved 0x%x bytes to %ls\n", length, pFileName);
    return 0;
}
