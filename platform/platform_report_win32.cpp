// platform_report on Windows: a lock of one byte far past any data (readers are never held
// up), writes at the end cut back with SetEndOfFile, FlushFileBuffers, logs shared for reading,
// a private image copy that only this user (and SYSTEM, the administrators) may open, its
// folder locked by a lock file open to this process alone and those of dead runs found with
// FindFirstFileW, GetComputerNameExW, GetSystemWindowsDirectoryW and names compared in one
// normalised form, the screen buffer, BCryptGenRandom from the system's bcrypt.dll; see
// platform_report.h.
#include "platform_report.h"

#include "platform_hex.h"
#include "platform_process.h"
#include "platform_spawn.h"

#include <windows.h>

#include <sddl.h>

#include "platform_bcrypt.h"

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

// A security descriptor that lets in this process's user, SYSTEM and the administrators (who
// own what an elevated program makes) and no one else, and takes nothing from the folder
// above: as Linux's mode 0700. `inherit` is "OICI" for a folder whose files get the same.
// Null with the error; LocalFree it.
PSECURITY_DESCRIPTOR privateDescriptor(const wchar_t* inherit, DWORD* pError) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        *pError = GetLastError();
        return nullptr;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    wchar_t* pSid = nullptr;
    const bool bUser =
        size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &pSid);
    *pError = bUser ? 0 : GetLastError();
    CloseHandle(token);
    if (!bUser) {
        return nullptr;
    }
    std::wstring sddl = L"D:P";
    for (const wchar_t* pWho : {static_cast<const wchar_t*>(pSid), L"SY", L"BA"}) {
        sddl += std::wstring(L"(A;") + inherit + L";FA;;;" + pWho + L")";
    }
    LocalFree(pSid);
    PSECURITY_DESCRIPTOR pDescriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &pDescriptor, nullptr)) {
        *pError = GetLastError();
        return nullptr;
    }
    return pDescriptor;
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
// removed. Taken by one exchange: the copy may be removed by the runner and, at the bound of a
// console close, by the handler's thread at once, and the handle is closed once.
void* volatile ownLock = INVALID_HANDLE_VALUE;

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
                          const std::function<void(bool bFirst)>& waiting, bool bFlush) {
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
        } else if (bFlush && !FlushFileBuffers(h)) {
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

bool platformReportFlush(intptr_t file, std::wstring* pError) {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(file))) {
        *pError = errorText(GetLastError());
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
    // Only this user may open the folder and the copy: the read-only attribute alone keeps
    // no other user of the host from replacing the image between its hash and the cards. The
    // lock file takes the folder's access list.
    DWORD error = 0;
    PSECURITY_DESCRIPTOR pFolderDescriptor = privateDescriptor(L"OICI", &error);
    PSECURITY_DESCRIPTOR pFileDescriptor =
        pFolderDescriptor != nullptr ? privateDescriptor(L"", &error) : nullptr;
    SECURITY_ATTRIBUTES folderAttributes = {sizeof folderAttributes, pFolderDescriptor, FALSE};
    SECURITY_ATTRIBUTES fileAttributes = {sizeof fileAttributes, pFileDescriptor, FALSE};
    if (pFileDescriptor == nullptr || !CreateDirectoryW(folder.c_str(), &folderAttributes)) {
        *pError = errorText(pFileDescriptor == nullptr ? error : GetLastError());
        LocalFree(pFolderDescriptor);
        LocalFree(pFileDescriptor);
        return false;
    }
    const std::wstring lockName = folder + L"\\" + kLockName;
    const std::wstring name = folder + L"\\" + kImageName;
    // The lock first: from the moment the image is there, its folder shows a live run.
    HANDLE lock = openCopyLock(lockName, CREATE_NEW);
    error = lock == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (error == 0) {
        h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &fileAttributes, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
        error = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    LocalFree(pFolderDescriptor);
    LocalFree(pFileDescriptor);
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
    InterlockedExchangePointer(&ownLock, lock);
    *pName = name;
    return true;
}

void platformRemovePrivateImage(const std::wstring& name) {
    SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(name.c_str());
    const size_t slash = name.rfind(L'\\');
    if (slash != std::wstring::npos) {
        const std::wstring folder = name.substr(0, slash);
        HANDLE lock = InterlockedExchangePointer(&ownLock, INVALID_HANDLE_VALUE);
        if (lock != INVALID_HANDLE_VALUE) {
            CloseHandle(lock);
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
    // GetWindowsDirectoryW gives a user's private folder on a terminal server.
    wchar_t folder[MAX_PATH + 1] = {};
    const UINT n = GetSystemWindowsDirectoryW(folder, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) {
        return L"";
    }
    std::wstring out(folder, n);
    while (!out.empty() && (out.back() == L'\\' || out.back() == L'/')) {
        out.pop_back();
    }
    return out;
}

namespace {

bool startsWith(const std::wstring& text, const wchar_t* pStart) {
    return text.compare(0, wcslen(pStart), pStart) == 0;
}

// "\\?\C:\x" as "C:\x", "\\?\UNC\host\share" as "\\host\share".
std::wstring withoutPrefix(const std::wstring& name) {
    if (startsWith(name, L"\\\\?\\UNC\\") || startsWith(name, L"\\\\.\\UNC\\")) {
        return L"\\\\" + name.substr(8);
    }
    if (startsWith(name, L"\\\\?\\") || startsWith(name, L"\\\\.\\")) {
        return name.substr(4);
    }
    return name;
}

// The name as the system knows the part of it that exists: its links, junctions and short
// names resolved, its case as on the disk; empty when no part of it can be opened.
std::wstring finalName(const std::wstring& name) {
    std::wstring head = name;
    std::wstring rest;
    for (;;) {
        HANDLE h =
            CreateFileW(head.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            std::wstring resolved(32768, L'\0');
            const DWORD n =
                GetFinalPathNameByHandleW(h, resolved.data(), static_cast<DWORD>(resolved.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            CloseHandle(h);
            if (n == 0 || n >= resolved.size()) {
                return L"";
            }
            resolved.resize(n);
            return withoutPrefix(resolved) + rest;
        }
        const size_t slash = head.find_last_of(L'\\');
        if (slash == std::wstring::npos || slash + 1 >= head.size() || slash < 2) {
            return L"";
        }
        rest = head.substr(slash) + rest;
        head.resize(slash);
        if (!head.empty() && head.back() == L':') {
            head += L'\\'; // a drive's root is opened as "C:\"
        }
    }
}

// One form of a name: without "\\?\", absolute with "." and ".." resolved, '\\' only, no
// separator at its end, and where a part of it exists, as the system knows it.
std::wstring normalised(const std::wstring& name) {
    std::wstring out = name;
    for (wchar_t& c : out) {
        c = c == L'/' ? L'\\' : c;
    }
    out = platformFullPath(withoutPrefix(out));
    const std::wstring resolved = finalName(out);
    if (!resolved.empty()) {
        out = resolved;
    }
    while (out.size() > 3 && out.back() == L'\\') {
        out.pop_back();
    }
    return out;
}

bool sameText(const wchar_t* a, size_t aLength, const wchar_t* b, size_t bLength) {
    return CompareStringOrdinal(a, static_cast<int>(aLength), b, static_cast<int>(bLength), TRUE) ==
           CSTR_EQUAL;
}

} // namespace

bool platformInWindowsFolder(const std::wstring& name) {
    const std::wstring windows = platformWindowsFolder();
    if (windows.empty() || name.empty()) {
        return false;
    }
    const std::wstring folder = normalised(windows);
    const std::wstring target = normalised(name);
    if (target.size() < folder.size() ||
        !sameText(target.c_str(), folder.size(), folder.c_str(), folder.size())) {
        return false;
    }
    return target.size() == folder.size() || target[folder.size()] == L'\\' ||
           folder.back() == L'\\';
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
    const PLATFORM_BCRYPT* pBcrypt = platformBcrypt();
    if (pBcrypt == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (pBcrypt->pGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                            static_cast<ULONG>(count), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        return false;
    }
    pHex->assign(2 * count, '0');
    platformHexDigits(reinterpret_cast<const uint8_t*>(bytes.data()), count, pHex->data());
    return true;
}
