// The floor's view: its files (CSV, page) appear only whole: written to a new temporary file
// beside the name, made durable, then renamed into place. An interruption removes the
// temporary file; a kill leaves at most that file, never half a page under the name.
#include <string>

#include "floor.h"
#include "platform.h"

namespace {

std::wstring reason(int error) {
    switch (error) {
    case PLATFORM_FILE_NO_FOLDER:
        return L"its folder does not exist";
    case PLATFORM_FILE_DENIED:
        return L"access is denied";
    case PLATFORM_FILE_NO_SPACE:
        return L"no space is left on the disk";
    case PLATFORM_FILE_EXISTS:
        return L"something of that name is in the way";
    default:
        return L"the system could not write it";
    }
}

} // namespace

bool floorWriteWhole(const std::wstring& name, const std::string& bytes, std::wstring* pError) {
    if (platformIsFolder(name.c_str()) != 0) {
        *pError = L"Cannot write " + name + L": it is a folder";
        return false;
    }
    std::wstring temporary;
    FILE* pFile = nullptr;
    int error = PLATFORM_FILE_OK;
    for (int attempt = 0; attempt < 16 && pFile == nullptr; ++attempt) {
        wchar_t suffix[24];
        swprintf(suffix, 24, L".~%08x.tmp", platformUniqueNumber());
        temporary = name + suffix;
        pFile = platformCreateFile(temporary.c_str(), &error);
        if (pFile == nullptr && error != PLATFORM_FILE_EXISTS) {
            break;
        }
    }
    if (pFile == nullptr) {
        *pError = L"Cannot write " + name + L": " + reason(error);
        return false;
    }
    platformRemoveOnInterrupt(temporary.c_str());
    bool bDone = platformWriteFile(pFile, bytes.data(), bytes.size(), &error) == 0 &&
                 platformSyncFile(pFile, &error) == 0;
    if (fclose(pFile) != 0 && bDone) {
        error = PLATFORM_FILE_FAILED;
        bDone = false;
    }
    if (bDone) {
        bDone = platformRenameFile(temporary.c_str(), name.c_str(), 1, &error) == 0;
    }
    platformRemoveOnInterrupt(nullptr);
    if (!bDone) {
        platformRemoveFile(temporary.c_str());
        *pError = L"Cannot write " + name + L": " + reason(error);
    }
    return bDone;
}
