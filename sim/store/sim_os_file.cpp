// sim: the files of the simulator directory as the OS opens them.
#include "sim_os_file.h"

#include <cstdio>
#include <cstring>
#include <system_error>

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sim_text.h"

namespace fs = std::filesystem;

namespace torvensim {

namespace {

// Puts one set of file functions over two systems: the Windows half and the POSIX half define the
// same names, and the build picks one. A failing OS call has its error code saved at once,
// problemOf sorts that code into a SimProblem, and describe writes the message. openFile checks
// the opened handle itself and closes it again on a refusal, so the caller's OsFile holds a file
// only when the result is None. writeAll and readAll then work on that handle, while moveIntoPlace
// and removeQuietly work on names.
const char* causeText(SimProblem problem) {
    switch (problem) {
    case SimProblem::Missing:
        return "does not exist";
    case SimProblem::AccessDenied:
        return "access denied";
    case SimProblem::NotRegular:
        return "not a regular file";
    case SimProblem::SymbolicLink:
        return "a symbolic link, not followed";
    case SimProblem::NoSpace:
        return "no space left on the device";
    case SimProblem::Replaced:
        return "removed or replaced while in use";
    case SimProblem::Truncated:
        return "truncated while in use";
    case SimProblem::Linked:
        return "has other links, not used";
    // None, InvalidConfig, WrongSize and FileError end here; null tells describe to use the
    // caller's text instead.
    default:
        return nullptr;
    }
}

} // namespace

std::string describe(const fs::path& file, SimProblem problem, const std::string& osText) {
    const char* cause = causeText(problem);
    return pathUtf8(file) + ": " + (cause != nullptr ? std::string(cause) : osText);
}

#if defined(_WIN32)
SimProblem problemOf(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    // A missing folder on the way counts as a missing file too.
    case ERROR_PATH_NOT_FOUND:
        return SimProblem::Missing;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return SimProblem::AccessDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return SimProblem::NoSpace;
    case ERROR_CANT_RESOLVE_FILENAME:
        return SimProblem::SymbolicLink;
    default:
        return SimProblem::FileError;
    }
}

std::string osText(DWORD code) {
    return "Windows error " + std::to_string(static_cast<unsigned long>(code));
}

unsigned long processId() {
    return static_cast<unsigned long>(GetCurrentProcessId());
}

bool identityOf(HANDLE handle, uint64_t identity[2]) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return false;
    }
    identity[0] = info.dwVolumeSerialNumber;
    // The cast comes before the shift because nFileIndexHigh has only 32 bits. High 1 and low 2
    // give 4294967298.
    identity[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The file at `file` itself (a link is not followed); false when there is none.
bool identityAt(const fs::path& file, uint64_t identity[2]) {
    // Desired access 0 asks for metadata only, and sharing everything keeps this look from getting
    // in the way of other handles. FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened
    // as well.
    HANDLE handle = CreateFileW(
        file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = identityOf(handle, identity);
    CloseHandle(handle);
    return known;
}

// What is at `file`, without following a link: None for a regular file.
SimProblem inspect(const fs::path& file) {
    const DWORD attributes = GetFileAttributesW(file.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const SimProblem problem = problemOf(GetLastError());
        // A code that problemOf does not sort is answered as Missing. openFile goes on after
        // Missing, so its own CreateFileW meets the error and reports the code.
        return problem == SimProblem::FileError ? SimProblem::Missing : problem;
    }
    // Tested before the directory bit, since a link to a directory carries both.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return SimProblem::SymbolicLink;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return SimProblem::NotRegular;
    }
    HANDLE handle = CreateFileW(
        file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return SimProblem::None; // gone meanwhile: what opens it next sees
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const bool linked = GetFileInformationByHandle(handle, &info) && info.nNumberOfLinks > 1;
    const bool followed = !openedByItsOwnName(handle, file.c_str());
    CloseHandle(handle);
    // A followed link outranks the link count, because the count read above is then that of the
    // target.
    if (followed) {
        return SimProblem::SymbolicLink;
    }
    return linked ? SimProblem::Linked : SimProblem::None;
}

SimProblem openFile(const fs::path& file, Access access, OsFile& out, std::string& error,
                    bool* existed) {
    // Missing and AccessDenied are let through: the first may lead to creation below, and the
    // second is reported by the open itself, with its own code.
    const SimProblem there = inspect(file);
    if (there == SimProblem::SymbolicLink || there == SimProblem::NotRegular ||
        there == SimProblem::Linked) {
        error = describe(file, there, "");
        return there;
    }
    DWORD desired = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    switch (access) {
    case Access::Read:
        desired = GENERIC_READ;
        break;
    case Access::ReadWrite:
        break;
    case Access::CreateNew:
        disposition = CREATE_NEW;
        break;
    case Access::OpenOrCreate:
        disposition = OPEN_ALWAYS;
        break;
    case Access::Append:
        // FILE_APPEND_DATA without FILE_WRITE_DATA makes the system put writes at the current end
        // of the file, wherever the file pointer is.
        desired = FILE_APPEND_DATA | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        break;
    }
    // Under wine, OPEN_ALWAYS at a Unix symbolic link to nothing creates the link's target
    // (wine follows the link, and shows no reparse point): a name that looks free is made only
    // by CREATE_NEW, which a link of any kind refuses, and opened as it is when another made it
    // meanwhile. A name that is there but that opens nothing is such a link.
    const bool createFirst = disposition == OPEN_ALWAYS && there == SimProblem::Missing;
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, which is what lets
    // the attribute check further down see it. Full sharing lets others rename or delete the file
    // while it is open.
    const auto open = [&](DWORD how) {
        return CreateFileW(file.c_str(), desired,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
    // OpenOrCreate on a free name becomes CREATE_NEW; on a name already in use it stays
    // OPEN_ALWAYS.
    HANDLE handle = open(createFirst ? CREATE_NEW : disposition);
    if (handle == INVALID_HANDLE_VALUE && createFirst &&
        (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS)) {
        handle = open(OPEN_EXISTING);
        if (handle == INVALID_HANDLE_VALUE &&
            (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
            error = describe(file, SimProblem::SymbolicLink, "");
            return SimProblem::SymbolicLink;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        // This is the error of the last attempt: when CREATE_NEW met a file and the second open
        // was denied, the result is AccessDenied and `existed` is false.
        const DWORD code = GetLastError();
        // Written only when the open fails, so the caller has to set it beforehand, as
        // TemporaryFile::create does.
        if (existed != nullptr) {
            *existed = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        }
        const SimProblem problem = problemOf(code);
        error = describe(file, problem, "cannot open: " + osText(code));
        return problem;
    }
    // From here `out` owns the handle and `handle` is a plain copy, so each refusal below must go
    // through out.close().
    out.reset(handle);
    // The name may have changed hands since inspect looked at it, so the checks are repeated on
    // the file that was really opened.
    if (!openedByItsOwnName(handle, file.c_str())) {
        out.close();
        error = describe(file, SimProblem::SymbolicLink, "");
        return SimProblem::SymbolicLink;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        const DWORD code = GetLastError();
        out.close();
        error = describe(file, SimProblem::FileError, "cannot inspect: " + osText(code));
        return SimProblem::FileError;
    }
    SimProblem problem = SimProblem::None;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        problem = SimProblem::SymbolicLink;
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
               GetFileType(handle) != FILE_TYPE_DISK) {
        problem = SimProblem::NotRegular;
    } else if (info.nNumberOfLinks > 1) {
        problem = SimProblem::Linked;
    }
    if (problem != SimProblem::None) {
        out.close();
        error = describe(file, problem, "");
    }
    return problem;
}

// Goes on after a partial write until all bytes are out; a length of 0 returns None without an OS
// call.
SimProblem writeAll(OsFile& file, const fs::path& name, const char* bytes, size_t length,
                    std::string& error) {
    while (length > 0) {
        // WriteFile takes a 32-bit count, and a length of exactly 4 GiB would be cut to 0. With
        // the cap of 1 GiB, 2.5 GiB goes out as 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(length > 0x40000000 ? 0x40000000 : length);
        DWORD written = 0;
        // A success that wrote nothing also ends the loop, which would otherwise never finish.
        if (!WriteFile(file.get(), bytes, chunk, &written, nullptr) || written == 0) {
            const DWORD code = GetLastError();
            const SimProblem problem = problemOf(code);
            error = describe(name, problem, "cannot write: " + osText(code));
            // Missing can mean to a caller that there is simply no file yet, so a failed write
            // must not come back as that.
            return problem == SimProblem::Missing ? SimProblem::FileError : problem;
        }
        bytes += written;
        length -= written;
    }
    return SimProblem::None;
}

// Reads from the handle's current position, not from the start of the file. After a failure
// `contents` keeps what was read until then.
SimProblem readAll(OsFile& file, const fs::path& name, std::string& contents, std::string& error) {
    contents.clear();
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            const DWORD code = GetLastError();
            error = describe(name, SimProblem::FileError, "cannot read: " + osText(code));
            return SimProblem::FileError;
        }
        if (got == 0) {
            return SimProblem::None;
        }
        contents.append(buffer, got);
    }
}

// Puts `from` at `to`: replacing what is there, or (with `replace` clear) only when nothing
// is there, `exists` then telling that something was.
SimProblem moveIntoPlace(const fs::path& from, const fs::path& to, bool replace, bool& exists,
                         std::string& error) {
    exists = false;
    if (!MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        const DWORD code = GetLastError();
        // Here the result is None although nothing was moved: the caller must look at `exists` as
        // well, and `from` is still in its place. With `replace` set the same codes are ordinary
        // failures.
        if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
            exists = true;
            return SimProblem::None;
        }
        const SimProblem problem = problemOf(code);
        // Missing would make the message say that `to` does not exist. As FileError it keeps the
        // rename text, which names both files and the code.
        error = describe(to, problem == SimProblem::Missing ? SimProblem::FileError : problem,
                         "cannot rename " + pathUtf8(from) + " into place: " + osText(code));
        return problem == SimProblem::Missing ? SimProblem::FileError : problem;
    }
    return SimProblem::None;
}
#else
SimProblem problemOf(int code) {
    switch (code) {
    case ENOENT:
        return SimProblem::Missing;
    case EACCES:
    case EPERM:
    case EROFS:
        return SimProblem::AccessDenied;
    // What open gives for a symbolic link at the name under O_NOFOLLOW.
    case ELOOP:
        return SimProblem::SymbolicLink;
    // EISDIR comes from opening a directory for writing, ENXIO from opening a FIFO without a
    // reader for writing only, under O_NONBLOCK.
    case EISDIR:
    case ENXIO:
    case ENODEV:
        return SimProblem::NotRegular;
    case ENOSPC:
    case EDQUOT:
        return SimProblem::NoSpace;
    default:
        return SimProblem::FileError;
    }
}

std::string osText(int code) {
    // strerror may reuse its storage at the next call; the returned string is a copy.
    return std::strerror(code);
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}

bool identityOf(int handle, uint64_t identity[2]) {
    struct stat info {};
    if (fstat(handle, &info) != 0) {
        return false;
    }
    // An inode number is unique only within its device, so both values are needed to tell two
    // files apart.
    identity[0] = static_cast<uint64_t>(info.st_dev);
    identity[1] = static_cast<uint64_t>(info.st_ino);
    return true;
}

bool identityAt(const fs::path& file, uint64_t identity[2]) {
    struct stat info {};
    // lstat, not stat: for a link this gives the link's own inode, which cannot match the identity
    // of an open regular file.
    if (lstat(file.c_str(), &info) != 0) {
        return false;
    }
    identity[0] = static_cast<uint64_t>(info.st_dev);
    identity[1] = static_cast<uint64_t>(info.st_ino);
    return true;
}

SimProblem inspect(const fs::path& file) {
    struct stat info {};
    if (lstat(file.c_str(), &info) != 0) {
        const SimProblem problem = problemOf(errno);
        // ENOTDIR, for example, when a parent in the path is a plain file, has no case in
        // problemOf: nothing can be at such a name, so the answer is Missing.
        return problem == SimProblem::FileError ? SimProblem::Missing : problem;
    }
    if (S_ISLNK(info.st_mode)) {
        return SimProblem::SymbolicLink;
    }
    if (!S_ISREG(info.st_mode)) {
        return SimProblem::NotRegular;
    }
    return info.st_nlink > 1 ? SimProblem::Linked : SimProblem::None;
}

// There is no look at the name beforehand: O_NOFOLLOW refuses a link in the open itself, and the
// other checks use the descriptor, so a change of the name in between cannot mislead them.
SimProblem openFile(const fs::path& file, Access access, OsFile& out, std::string& error,
                    bool* existed) {
    // O_NONBLOCK: opening a FIFO planted at the name must not wait for a writer.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    switch (access) {
    case Access::Read:
        flags |= O_RDONLY;
        break;
    case Access::ReadWrite:
        flags |= O_RDWR;
        break;
    case Access::CreateNew:
        // O_EXCL makes the check and the creation one step; EEXIST comes back even for a link that
        // leads nowhere.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    case Access::OpenOrCreate:
        flags |= O_RDWR | O_CREAT;
        break;
    case Access::Append:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        break;
    }
    const int fd = ::open(file.c_str(), flags, 0644);
    if (fd < 0) {
        const int code = errno;
        if (existed != nullptr) {
            *existed = code == EEXIST;
        }
        const SimProblem problem = problemOf(code);
        error = describe(file, problem, "cannot open: " + osText(code));
        return problem;
    }
    out.reset(fd);
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        const int code = errno;
        out.close();
        error = describe(file, SimProblem::FileError, "cannot inspect: " + osText(code));
        return SimProblem::FileError;
    }
    // Opening a directory or a FIFO for reading succeeds, so the type has to be checked here.
    if (!S_ISREG(info.st_mode)) {
        out.close();
        error = describe(file, SimProblem::NotRegular, "");
        return SimProblem::NotRegular;
    }
    // A second name may be a link planted to a file elsewhere, which would be written through.
    if (info.st_nlink > 1) {
        out.close();
        error = describe(file, SimProblem::Linked, "");
        return SimProblem::Linked;
    }
    // The file is known to be regular now, so O_NONBLOCK has done its work. The flags are read
    // first and one bit is cleared, which keeps O_APPEND.
    const int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int code = errno;
        out.close();
        error = describe(file, SimProblem::FileError, "cannot open: " + osText(code));
        return SimProblem::FileError;
    }
    return SimProblem::None;
}

SimProblem writeAll(OsFile& file, const fs::path& name, const char* bytes, size_t length,
                    std::string& error) {
    while (length > 0) {
        const ssize_t written = ::write(file.get(), bytes, length);
        // A signal came before any byte was written, so the same write is tried again.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A return of 0 sets no errno, so ENOSPC is put in its place; a stale errno would name
            // a wrong cause.
            const int code = written < 0 ? errno : ENOSPC;
            const SimProblem problem = problemOf(code);
            error = describe(name, problem, "cannot write: " + osText(code));
            return problem == SimProblem::Missing ? SimProblem::FileError : problem;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return SimProblem::None;
}

SimProblem readAll(OsFile& file, const fs::path& name, std::string& contents, std::string& error) {
    contents.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error = describe(name, SimProblem::FileError, "cannot read: " + osText(errno));
            return SimProblem::FileError;
        }
        if (got == 0) {
            return SimProblem::None;
        }
        contents.append(buffer, static_cast<size_t>(got));
    }
}

SimProblem moveIntoPlace(const fs::path& from, const fs::path& to, bool replace, bool& exists,
                         std::string& error) {
    exists = false;
    if (!replace) {
        // A hard link fails when anything (a link included) is already at `to`.
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return SimProblem::None;
        }
        if (errno == EEXIST) {
            exists = true;
            return SimProblem::None;
        }
        // A file system without hard links: the rename below, after a last look.
        if (inspect(to) != SimProblem::Missing) {
            exists = true;
            return SimProblem::None;
        }
    }
    // rename swaps the name in one step, so a reader sees the old file or the new one. A link at
    // `to` is itself replaced, not its target.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        SimProblem problem = problemOf(code);
        // ENOENT here is about `from` or a folder, not a harmless absence of `to`.
        if (problem == SimProblem::Missing) {
            problem = SimProblem::FileError;
        }
        error = describe(to, problem,
                         "cannot rename " + pathUtf8(from) + " into place: " + osText(code));
        return problem;
    }
    return SimProblem::None;
}
#endif

void removeQuietly(const fs::path& file) {
    // With an error_code, remove reports OS failures there instead of throwing, which matters
    // because the destructor of TemporaryFile comes through here.
    std::error_code ignored;
    fs::remove(file, ignored);
}

#if defined(_WIN32)
namespace {

// Sizes stack arrays: openedByItsOwnName holds three of 8 KiB, and nameOfHandle a little over 8
// KiB more while it runs. Raising it costs stack in a fault handler too.
constexpr DWORD kNameUnits = 4096;

// The name the system gives the open `handle`, from the root of its volume, in `name` (room
// for kNameUnits units); its length in units, or -1 when it has none or a longer one.
int nameOfHandle(HANDLE handle, wchar_t* name) {
    // The raw bytes are read as a FILE_NAME_INFO, hence the alignment; the extra part is room for
    // the name at 2 bytes a unit.
    alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + kNameUnits * 2];
    auto* pInfo = reinterpret_cast<FILE_NAME_INFO*>(buffer);
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, pInfo, sizeof buffer) ||
        pInfo->FileNameLength / 2 >= kNameUnits) {
        return -1;
    }
    // FileNameLength counts bytes. The copy gets no terminator, so users of `name` must go by the
    // returned length.
    const int length = int(pInfo->FileNameLength / 2);
    for (int i = 0; i < length; ++i) {
        name[i] = pInfo->FileName[i];
    }
    return length;
}

bool sameText(const wchar_t* a, int aLength, const wchar_t* b, int bLength) {
    // TRUE ignores case. The comparison is ordinal, so it does not depend on the user's language.
    return CompareStringOrdinal(a, aLength, b, bLength, TRUE) == CSTR_EQUAL;
}

} // namespace

bool openedByItsOwnName(void* handle, const wchar_t* file) {
    // The folder part of `file` and its own name.
    int end = 0;
    // For "d\sim\card0.flash" the last separator is at 5, so nameStart becomes 6 and end 17: an
    // own name of 11 units.
    int nameStart = 0;
    while (file[end] != L'\0') {
        if (file[end] == L'\\' || file[end] == L'/') {
            nameStart = end + 1;
        }
        ++end;
    }
    // A path that ends in a separator has no own name, and a longer path would not fit `folder`.
    if (end >= int(kNameUnits) || nameStart == end) {
        return false;
    }
    wchar_t folder[kNameUnits];
    int folderLength = nameStart;
    for (int i = 0; i < folderLength; ++i) {
        folder[i] = file[i];
    }
    if (folderLength == 0) {
        // A bare file name lies in the current directory.
        folder[folderLength++] = L'.';
    }
    folder[folderLength] = L'\0';
    // Without FILE_FLAG_OPEN_REPARSE_POINT links in the folder part are followed, so a linked
    // folder is compared by its real name and does not count against the file.
    HANDLE folderHandle =
        CreateFileW(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folderHandle == INVALID_HANDLE_VALUE) {
        return false;
    }
    wchar_t folderName[kNameUnits];
    const int folderNameLength = nameOfHandle(folderHandle, folderName);
    CloseHandle(folderHandle);
    wchar_t fileName[kNameUnits];
    const int fileNameLength = nameOfHandle(static_cast<HANDLE>(handle), fileName);
    // Without both names nothing is proved, and the callers here take false for a link.
    if (folderNameLength < 0 || fileNameLength < 0) {
        return false;
    }
    // "<folder>\<name>", the root folder being "\" alone.
    const int prefix = folderNameLength > 0 && folderName[folderNameLength - 1] == L'\\'
                           ? folderNameLength
                           : folderNameLength + 1;
    // Folder "\d\sim" has 6 units, so prefix is 7 and the file's name must have 7 + 11 = 18. For
    // the root folder "\" prefix stays 1.
    const int ownLength = end - nameStart;
    // The length test must come first: it keeps the comparisons after it inside the part of
    // fileName that was filled in.
    return fileNameLength == prefix + ownLength &&
           sameText(fileName, folderNameLength, folderName, folderNameLength) &&
           (prefix == folderNameLength || fileName[folderNameLength] == L'\\') &&
           sameText(fileName + prefix, ownLength, file + nameStart, ownLength);
}
#endif

} // namespace torvensim
