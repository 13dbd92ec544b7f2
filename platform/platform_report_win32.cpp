// platform_report on Windows: a lock of one byte far past any data (readers are never held
// up), writes at the end cut back with SetEndOfFile, FlushFileBuffers, logs shared for reading,
// the image copy's folder locked by a lock file open to this process alone and those of dead
// runs found with FindFirstFileW, GetComputerNameExW, GetWindowsDirectoryW, the screen buffer,
// BCryptGenRandom; see platform_report.h.
#include "platform_report.h"

#include "platform_hex.h"
#include "platform_spawn.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cwchar>

namespace {

std::wstring errorText(DWORD error) {
    return spawnErrorText(static_cast<long>(error));
}

// The byte whose lock every kalvexall of the host takes to append to a report.
constexpr DWORD kLockHigh = 0x7FFFFFFF;
constexpr DWORD kLockLow = 0xFFFFFFFF;

OVERLAPPED at(uint64_t offset) {
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Writes all bytes at `offset`; 0 or the error of the write that failed.
DWORD writeAllAt(HANDLE h, uint64_t offset, const char* pData, size_t length) {
    while (length > 0) {
        const DWORD want = length > 0x100000 ? 0x100000 : static_cast<DWORD>(length);
        OVERLAPPED o = at(offset);
        DWORD n = 0;
        if (!WriteFile(h, pData, want, &n, &o)) {
            return GetLastError();
        }
        if (n == 0) {
            return ERROR_DISK_FULL;
        }
        pData += n;
        length -= n;
        offset += n;
    }
    return 0;
}

// Takes the exclusive lock of the report's byte: at once when it is free, else by looking
// again at growing intervals (at most 50 ms apart), saying so through `waiting` from the first
// second on. 0 or the error of a lock that failed.
DWORD lockReport(HANDLE h, const std::function<void(bool bFirst)>& waiting) {
    const ULONGLONG begun = GetTickCount64();
    DWORD pause = 1;
    bool bSaid = false;
    for (;;) {
        OVERLAPPED lock = {};
        lock.Offset = kLockLow;
        lock.OffsetHigh = kLockHigh;
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &lock)) {
            return 0;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION) {
            return error;
        }
        Sleep(pause);
        pause = std::min<DWORD>(pause * 2, 50);
        if (waiting && GetTickCount64() - begun >= 1000) {
            waiting(!bSaid);
            bSaid = true;
        }
    }
}

// The names in a folder of a private image copy.
const wchar_t kImageName[] = L"image.bin";
const wchar_t kLockName[] = L"lock";
const wchar_t kFolderPrefix[] = L"kalvexall-";

// The lock of this process's own copy, held from before its image is written until it is
// removed.
HANDLE ownLock = INVALID_HANDLE_VALUE;

// Opens a copy's lock file for this process alone: while the handle is open no other process
// can open the file, so the open is the lock, and it ends with the process however it ends.
// INVALID_HANDLE_VALUE when the file cannot be opened (its run is alive, or it is gone).
HANDLE openCopyLock(const std::wstring& name, DWORD disposition) {
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Removes the folders of private copies in `temp` (ending in a separator) that runs left
// behind: a folder whose lock file no process holds open (its run was killed, or the host
// went down). The folder of a live run is locked; one without a lock file (an older kalvexall's, or
// one made this instant) is left alone, and so is anything but a copy's two files. The
// temporary folder is the user's own, and its folders only the user's runs may open.
void removeDeadCopies(const std::wstring& temp) {
    WIN32_FIND_DATAW found = {};
    HANDLE find = FindFirstFileW((temp + kFolderPrefix + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            continue;
        }
        const std::wstring folder = temp + found.cFileName;
        const std::wstring lockName = folder + L"\\" + kLockName;
        HANDLE lock = openCopyLock(lockName, OPEN_EXISTING);
        if (lock == INVALID_HANDLE_VALUE) {
            continue;
        }
        // The image first: a folder whose image stays (a kalvex of the dead run still reads
        // it) keeps its lock file, and is looked at again by the next run.
        const std::wstring image = folder + L"\\" + kImageName;
        SetFileAttributesW(image.c_str(), FILE_ATTRIBUTE_NORMAL);
        const bool bGone =
            DeleteFileW(image.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
        CloseHandle(lock);
        if (bGone) {
            DeleteFileW(lockName.c_str());
            RemoveDirectoryW(folder.c_str());
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

} // namespace

intptr_t platformReportOpen(const std::wstring& name, std::wstring* pError) {
    HANDLE h =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        *pError = errorText(GetLastError());
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}

bool platformReportAppend(intptr_t file, const std::string& line, std::wstring* pError,
                          const std::function<void(bool bFirst)>& waiting) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    const DWORD lockError = lockReport(h, waiting);
    if (lockError != 0) {
        *pError = errorText(lockError);
        return false;
    }
    DWORD error = 0;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(h, &size)) {
        error = GetLastError();
    }
    const uint64_t end = static_cast<uint64_t>(size.QuadPart);
    std::string bytes;
    if (error == 0 && end > 0) {
        char last = '\n';
        OVERLAPPED o = at(end - 1);
        DWORD n = 0;
        if (!ReadFile(h, &last, 1, &n, &o) || n != 1) {
            error = n != 1 && GetLastError() == 0 ? ERROR_READ_FAULT : GetLastError();
        } else if (last != '\n') {
            bytes = "\n";
        }
    }
    bytes += line;
    if (error == 0) {
        error = writeAllAt(h, end, bytes.data(), bytes.size());
        if (error != 0) {
            // The file ends where it ended before this line.
            LARGE_INTEGER back = {};
            back.QuadPart = static_cast<LONGLONG>(end);
            if (SetFilePointerEx(h, back, nullptr, FILE_BEGIN)) {
                SetEndOfFile(h);
            }
        } else if (!FlushFileBuffers(h)) {
            error = GetLastError();
        }
    }
    OVERLAPPED unlock = {};
    unlock.Offset = kLockLow;
    unlock.OffsetHigh = kLockHigh;
    UnlockFileEx(h, 0, 1, 0, &unlock);
    if (error != 0) {
        *pError = errorText(error);
        return false;
    }
    return true;
}

void platformReportClose(intptr_t file) {
    if (file != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(file));
    }
}

intptr_t platformLogCreate(const std::wstring& name, bool* pbExists, std::wstring* pError) {
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *pbExists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        *pError = errorText(error);
        return -1;
    }
    *pbExists = false;
    return reinterpret_cast<intptr_t>(h);
}

bool platformLogWrite(intptr_t file, const void* pData, size_t length, std::wstring* pError) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    const char* p = static_cast<const char*>(pData);
    while (length > 0) {
        const DWORD want = length > 0x100000 ? 0x100000 : static_cast<DWORD>(length);
        DWORD n = 0;
        if (!WriteFile(h, p, want, &n, nullptr) || n == 0) {
            *pError = errorText(n == 0 && GetLastError() == 0 ? ERROR_DISK_FULL : GetLastError());
            return false;
        }
        p += n;
        length -= n;
    }
    return true;
}

bool platformLogClose(intptr_t file, std::wstring* pError) {
    HANDLE h = reinterpret_cast<HANDLE>(file);
    bool bOk = true;
    if (!FlushFileBuffers(h)) {
        *pError = errorText(GetLastError());
        bOk = false;
    }
    CloseHandle(h);
    return bOk;
}

bool platformLogRemove(const std::wstring& name) {
    return DeleteFileW(name.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool platformPrivateImage(const void* pData, size_t length, std::wstring* pName,
                          std::wstring* pError) {
    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) {
        *pError = errorText(GetLastError());
        return false;
    }
    std::string hex;
    if (!platformRandomHex(8, &hex)) {
        *pError = errorText(GetLastError());
        return false;
    }
    std::wstring folder = temp;
    if (!folder.empty() && folder.back() != L'\\') {
        folder += L'\\';
    }
    removeDeadCopies(folder);
    folder += kFolderPrefix + std::wstring(hex.begin(), hex.end());
    if (!CreateDirectoryW(folder.c_str(), nullptr)) {
        *pError = errorText(GetLastError());
        return false;
    }
    const std::wstring lockName = folder + L"\\" + kLockName;
    const std::wstring name = folder + L"\\" + kImageName;
    // The lock first: from the moment the image is there, its folder shows a live run.
    HANDLE lock = openCopyLock(lockName, CREATE_NEW);
    DWORD error = lock == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (error == 0) {
        h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    if (error == 0) {
        error = writeAllAt(h, 0, static_cast<const char*>(pData), length);
        CloseHandle(h);
    }
    if (error == 0 && !SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY)) {
        error = GetLastError();
    }
    if (error != 0) {
        SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(name.c_str());
        if (lock != INVALID_HANDLE_VALUE) {
            CloseHandle(lock);
        }
        DeleteFileW(lockName.c_str());
        RemoveDirectoryW(folder.c_str());
        *pError = errorText(error);
        return false;
    }
    ownLock = lock;
    *pName = name;
    return true;
}

void platformRemovePrivateImage(const std::wstring& name) {
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(name.c_str());
    const size_t slash = name.rfind(L'\\');
    if (slash != std::wstring::npos) {
        const std::wstring folder = name.substr(0, slash);
        if (ownLock != INVALID_HANDLE_VALUE) {
            CloseHandle(ownLock);
            ownLock = INVALID_HANDLE_VALUE;
        }
        DeleteFileW((folder + L"\\" + kLockName).c_str());
        RemoveDirectoryW(folder.c_str());
    }
}

std::wstring platformDnsHostName() {
    DWORD n = 0;
    GetComputerNameExW(ComputerNameDnsHostname, nullptr, &n);
    if (n == 0) {
        return L"";
    }
    std::wstring name(n, L'\0');
    if (!GetComputerNameExW(ComputerNameDnsHostname, name.data(), &n)) {
        return L"";
    }
    name.resize(n);
    return name;
}

std::wstring platformWindowsFolder() {
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT n = GetWindowsDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return L"";
    }
    std::wstring out(folder, n);
    while (!out.empty() && (out.back() == L'\\' || out.back() == L'/')) {
        out.pop_back();
    }
    return out;
}

unsigned platformConsoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    return info.dwSize.X > 0 ? static_cast<unsigned>(info.dwSize.X) : 0;
}

unsigned platformConsoleRows() {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    // The cursor moves of the view stay inside the window, whatever the buffer keeps above it.
    const int rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return rows > 0 ? static_cast<unsigned>(rows) : 0;
}

bool platformRandomHex(size_t count, std::string* pHex) {
    std::string bytes(count, '\0');
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return false;
    }
    pHex->assign(2 * count, '0');
    platformHexDigits(reinterpret_cast<const uint8_t*>(bytes.data()), count, pHex->data());
    return true;
}
