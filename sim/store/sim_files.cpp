// sim: the simulator directory's files: location, configuration, locks, flash mappings, all
// opened without following links and checked to be regular files.
#include "sim_files.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_fault_chain.h"
#endif

namespace fs = std::filesystem;

namespace torvensim {

namespace {

#if defined(_WIN32)
using Native = HANDLE;
const Native kInvalidNative = INVALID_HANDLE_VALUE;
#else
using Native = int;
constexpr Native kInvalidNative = -1;
#endif

// An open file of the simulator directory, closed with the object.
class OsFile {
  public:
    OsFile() = default;
    // Copying is deleted because two objects holding one handle would both close it. Functions
    // that open a file fill an OsFile passed by the caller instead of returning one.
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    ~OsFile() { close(); }

    Native get() const { return handle_; }
    void reset(Native handle) {
        close();
        handle_ = handle;
    }
    // Hands ownership to the caller: the destructor then finds kInvalidNative and closes nothing.
    // CardLock::acquire and FlashFile::open keep their handle this way once all their checks have
    // passed; until then an early return closes it.
    Native release() {
        const Native handle = handle_;
        handle_ = kInvalidNative;
        return handle;
    }
    // False when the OS reports an error for the last writes.
    bool close() {
        // Closing an empty object counts as success, so the failure paths of writeFileAtomically
        // and createErased can call close() again after an earlier close.
        if (handle_ == kInvalidNative) {
            return true;
        }
#if defined(_WIN32)
        const bool closed = CloseHandle(handle_) != 0;
#else
        const bool closed = ::close(handle_) == 0;
#endif
        // The handle is forgotten even when closing failed. On Linux the descriptor is gone by
        // then, and a second close could hit a file that another thread has just been given under
        // the same number.
        handle_ = kInvalidNative;
        return closed;
    }

  private:
    Native handle_ = kInvalidNative;
};

// Read and ReadWrite need an existing file, CreateNew fails when the name is taken, and
// OpenOrCreate and Append create the file when it is missing.
enum class Access { Read, ReadWrite, CreateNew, OpenOrCreate, Append };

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
    default:
        // Null sends describe() to the text of the OS. FileError and WrongSize end here, so a
        // caller that describes a FileError has to pass a text; the callers that pass an empty one
        // use problems named above.
        return nullptr;
    }
}

// "<file>: <cause>", the OS's own text for causes without a text of their own.
std::string describe(const fs::path& file, SimProblem problem, const std::string& osText) {
    const char* cause = causeText(problem);
    return pathUtf8(file) + ": " + (cause != nullptr ? std::string(cause) : osText);
}

#if defined(_WIN32)
// Codes without a case become FileError, whose message then carries the number from osText().
// Callers branch on the result, so moving a code to another case changes what they do: Missing,
// for instance, makes FlashFile::open create the file.
SimProblem problemOf(DWORD code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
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
    // The cast comes before the shift because a 32-bit value cannot be shifted by 32. High part 1
    // and low part 2 give 0x100000002.
    identity[1] = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The file at `file` itself (a link is not followed); false when there is none.
bool identityAt(const fs::path& file, uint64_t identity[2]) {
    // Access 0 is enough to query the file without reading or writing it.
    // FILE_FLAG_BACKUP_SEMANTICS is what lets the call open a directory as well, so a directory
    // put at the name yields its own identity rather than an error.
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
        // An error without a case of its own is passed off as Missing. The openers do not stop at
        // Missing, so they go on to the real open, which reports the actual error with its code.
        const SimProblem problem = problemOf(GetLastError());
        return problem == SimProblem::FileError ? SimProblem::Missing : problem;
    }
    // Tested before the directory attribute because a link to a directory carries both, and is to
    // be reported as a link.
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
    // Finds a link that shows no reparse attribute: the system then names the opened file
    // differently from the path that was asked for.
    const bool followed = !openedByItsOwnName(handle, file.c_str());
    CloseHandle(handle);
    if (followed) {
        return SimProblem::SymbolicLink;
    }
    return linked ? SimProblem::Linked : SimProblem::None;
}

SimProblem openFile(const fs::path& file, Access access, OsFile& out, std::string& error,
                    bool* existed = nullptr) {
    // Looking first keeps a link, a directory or a file with several names from being opened at
    // all. The answer also picks the way of creating below. The name can change hands after this
    // look, so the same tests are made again on the open handle.
    const SimProblem there = inspect(file);
    if (there == SimProblem::SymbolicLink || there == SimProblem::NotRegular ||
        there == SimProblem::Linked) {
        error = describe(file, there, "");
        return there;
    }
    // These two defaults serve ReadWrite as they stand; CreateNew and OpenOrCreate change only the
    // disposition.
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
        // With FILE_APPEND_DATA and no FILE_WRITE_DATA the system puts each write at the end the
        // file has at that moment, so processes logging at once do not write over each other's
        // lines.
        desired = FILE_APPEND_DATA | SYNCHRONIZE;
        disposition = OPEN_ALWAYS;
        break;
    }
    // Under wine, OPEN_ALWAYS at a Unix symbolic link to nothing creates the link's target
    // (wine follows the link, and shows no reparse point): a name that looks free is made only
    // by CREATE_NEW, which a link of any kind refuses, and opened as it is when another made it
    // meanwhile. A name that is there but that opens nothing is such a link.
    const bool createFirst = disposition == OPEN_ALWAYS && there == SimProblem::Missing;
    // Everything is shared, so other processes can open, rename or delete the file meanwhile.
    // Exclusion between simulators comes from CardLock, and a file replaced in use is found by
    // FlashFile::checkStillThere, not prevented here.
    const auto open = [&](DWORD how) {
        return CreateFileW(file.c_str(), desired,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    };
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
        const DWORD code = GetLastError();
        // `existed` is written only when the open fails, so the caller has to set it to false
        // beforehand, as createTemporary does.
        if (existed != nullptr) {
            *existed = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
        }
        const SimProblem problem = problemOf(code);
        error = describe(file, problem, "cannot open: " + osText(code));
        return problem;
    }
    // From here `out` owns the handle. Each rejection below closes it, so a caller that gets a
    // problem never gets an open file with it.
    out.reset(handle);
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
    // These tests look at the open handle rather than at the name, so a change of the name after
    // inspect() cannot alter what they see. GetFileType also turns away devices and pipes, which
    // have no attribute to show it.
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

SimProblem writeAll(OsFile& file, const fs::path& name, const char* bytes, size_t length,
                    std::string& error) {
    while (length > 0) {
        // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5 GiB. A short write just advances by what was written, and
        // one that wrote nothing ends the loop as an error instead of repeating forever.
        const DWORD chunk = static_cast<DWORD>(length > 0x40000000 ? 0x40000000 : length);
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes, chunk, &written, nullptr) || written == 0) {
            const DWORD code = GetLastError();
            const SimProblem problem = problemOf(code);
            error = describe(name, problem, "cannot write: " + osText(code));
            // Missing is kept for "there is no file at that name", which callers answer by
            // creating one. A failed write must not look like that, so it becomes FileError.
            return problem == SimProblem::Missing ? SimProblem::FileError : problem;
        }
        bytes += written;
        length -= written;
    }
    return SimProblem::None;
}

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
        // A successful read of zero bytes is the end of the file. An empty file thus returns None
        // with empty contents; after a failed read, `contents` holds what came before it.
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
    // Without MOVEFILE_REPLACE_EXISTING the move itself fails when the target exists, so no
    // separate look is needed and two processes creating the same file cannot both succeed.
    if (!MoveFileExW(from.c_str(), to.c_str(), replace ? MOVEFILE_REPLACE_EXISTING : 0)) {
        const DWORD code = GetLastError();
        // Being beaten to the name is no error: None is returned with `exists` set, and the caller
        // removes its temporary file and uses the one that is there.
        if (!replace && (code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS)) {
            exists = true;
            return SimProblem::None;
        }
        const SimProblem problem = problemOf(code);
        error = describe(to, problem == SimProblem::Missing ? SimProblem::FileError : problem,
                         "cannot rename " + pathUtf8(from) + " into place: " + osText(code));
        return problem == SimProblem::Missing ? SimProblem::FileError : problem;
    }
    return SimProblem::None;
}
#else
// ELOOP is what open() gives for a link under O_NOFOLLOW. ENXIO comes from opening a socket, or a
// FIFO without a reader for writing only, and EISDIR from opening a directory for writing, so all
// of these end as causes with a text of their own.
SimProblem problemOf(int code) {
    switch (code) {
    case ENOENT:
        return SimProblem::Missing;
    case EACCES:
    case EPERM:
    case EROFS:
        return SimProblem::AccessDenied;
    case ELOOP:
        return SimProblem::SymbolicLink;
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
    return std::strerror(code);
}

unsigned long processId() {
    return static_cast<unsigned long>(getpid());
}

bool identityOf(int fd, uint64_t identity[2]) {
    struct stat info {};
    if (fstat(fd, &info) != 0) {
        return false;
    }
    identity[0] = static_cast<uint64_t>(info.st_dev);
    identity[1] = static_cast<uint64_t>(info.st_ino);
    return true;
}

bool identityAt(const fs::path& file, uint64_t identity[2]) {
    struct stat info {};
    // lstat describes a link itself, so a link put in place of a file has an identity of its own
    // and compares as different even when it leads back to that file.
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
        // As on Windows, an error without a case of its own counts as Missing, and the open or
        // rename that follows reports it.
        const SimProblem problem = problemOf(errno);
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

// No look at the name comes first: O_NOFOLLOW makes the open itself refuse a link, and the other
// tests use the descriptor, so nothing can be swapped between test and use. O_NOFOLLOW covers the
// last part of the path only; links among the folders above are followed.
SimProblem openFile(const fs::path& file, Access access, OsFile& out, std::string& error,
                    bool* existed = nullptr) {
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
        // O_EXCL refuses a name that is taken by anything, a link to nothing included, with
        // EEXIST. That is the code that sets `existed`.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    case Access::OpenOrCreate:
        flags |= O_RDWR | O_CREAT;
        break;
    case Access::Append:
        flags |= O_WRONLY | O_APPEND | O_CREAT;
        break;
    }
    // The mode counts only when the file is created, and the umask is taken off it. With a umask
    // of 077, 0644 becomes 0600.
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
    // Now that the file is known to be regular, the waiting mode is put back. F_SETFL replaces the
    // whole set of status flags, so they are read first; otherwise O_APPEND of the log would be
    // lost.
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
        // write() may take fewer bytes than asked for, or be interrupted by a signal before taking
        // any. The first case advances and goes round again, the second repeats the same call.
        const ssize_t written = ::write(file.get(), bytes, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that returns 0 sets no errno, so ENOSPC stands in for it. Reading errno
            // there would report some older, unrelated error.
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
    // rename() would silently replace an existing target, so the case that must not replace starts
    // with link(), which tests and creates in one step.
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
    // rename() swaps the name in one step: whoever opens `to` meanwhile gets the whole old file or
    // the whole new one. Both names have to be on the same file system, which is why temporaries
    // are made beside their target.
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        const int code = errno;
        SimProblem problem = problemOf(code);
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

// 64 random bits for the name of a temporary file, so that no other user can plant anything
// at it beforehand.
std::string randomSuffix() {
    // Seeded once per process, at the first call. The process id and the clock are mixed in so
    // that two processes differ even on a platform where random_device repeats its values.
    static std::mt19937_64 engine = [] {
        std::random_device device;
        std::seed_seq seed{
            device(),
            device(),
            device(),
            device(),
            static_cast<unsigned>(processId()),
            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
        return std::mt19937_64(seed);
    }();
    // Sixteen hex digits and the terminator need 17 of the 24 bytes. Zeros fill up small values:
    // 0xab gives "00000000000000ab".
    char text[24];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(engine()));
    return text;
}

// A new temporary file beside `file`, created exclusively.
SimProblem createTemporary(const fs::path& file, OsFile& out, fs::path& temporary,
                           std::string& error) {
    SimProblem problem = SimProblem::FileError;
    // Only a name that is already taken leads to another try with a new suffix; other failures
    // would come back each time and are returned at once. "a.txt" gives names such as
    // "a.txt.00000000000000ab.tmp". On success the file is the caller's to rename or remove.
    for (int attempt = 0; attempt < 8; ++attempt) {
        temporary = file;
        temporary += "." + randomSuffix() + ".tmp";
        bool existed = false;
        problem = openFile(temporary, Access::CreateNew, out, error, &existed);
        if (!existed) {
            return problem == SimProblem::Missing ? SimProblem::FileError : problem;
        }
    }
    return problem;
}

// Used while cleaning up, where an earlier error is the one to report, or where there is none. The
// error_code form keeps fs::remove from throwing on failure.
void removeQuietly(const fs::path& file) {
    std::error_code ignored;
    fs::remove(file, ignored);
}

#if !defined(_WIN32)
bool environmentValue(const char* name, std::string& value) {
    const char* text = std::getenv(name);
    // A variable set to nothing counts as unset, so simulatorDirectory goes on to the next one. It
    // also lets the caller look at value[0] after a true result.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    value = text;
    return true;
}
#else
bool environment(const wchar_t* name, std::wstring& value) {
    // The first call returns the size with the terminator, the second the length without it: a
    // value of 4 units gives 5, then 4. A second result that is not smaller than `needed` means
    // the value grew in between, and the buffer does not hold it.
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) {
        return false;
    }
    std::vector<wchar_t> buffer(needed);
    const DWORD length = GetEnvironmentVariableW(name, buffer.data(), needed);
    if (length == 0 || length >= needed) {
        return false;
    }
    value.assign(buffer.data(), length);
    return !value.empty();
}
#endif

} // namespace

#if defined(_WIN32)
namespace {

// Counted in UTF-16 units of 2 bytes, so each name buffer takes 8 KiB of stack. openedByItsOwnName
// holds three of them and nameOfHandle adds one more while it runs.
constexpr DWORD kNameUnits = 4096;

// The name the system gives the open `handle`, from the root of its volume, in `name` (room
// for kNameUnits units); its length in units, or -1 when it has none or a longer one.
int nameOfHandle(HANDLE handle, wchar_t* name) {
    alignas(FILE_NAME_INFO) unsigned char buffer[sizeof(FILE_NAME_INFO) + kNameUnits * 2];
    auto* pInfo = reinterpret_cast<FILE_NAME_INFO*>(buffer);
    if (!GetFileInformationByHandleEx(handle, FileNameInfo, pInfo, sizeof buffer) ||
        pInfo->FileNameLength / 2 >= kNameUnits) {
        return -1;
    }
    // FileNameLength is in bytes, so 24 bytes are 12 units. The name is copied without a
    // terminator, which is why lengths are passed along with the names everywhere below.
    const int length = int(pInfo->FileNameLength / 2);
    for (int i = 0; i < length; ++i) {
        name[i] = pInfo->FileName[i];
    }
    return length;
}

bool sameText(const wchar_t* a, int aLength, const wchar_t* b, int bLength) {
    // TRUE ignores case, as Windows does in file names: a file stored as "CARD0" and opened as
    // "card0" still counts as opened by its own name.
    return CompareStringOrdinal(a, aLength, b, bLength, TRUE) == CSTR_EQUAL;
}

} // namespace

// Compares the name the system gives the open file with the system's name of its folder plus the
// last part of the path. A link at the last part makes them differ. Whatever cannot be determined
// gives false, which the callers report as a symbolic link.
bool openedByItsOwnName(void* handle, const wchar_t* file) {
    // The folder part of `file` and its own name.
    int end = 0;
    int nameStart = 0;
    while (file[end] != L'\0') {
        if (file[end] == L'\\' || file[end] == L'/') {
            nameStart = end + 1;
        }
        ++end;
    }
    // A path that ends in a separator has no name of its own to compare. The length limit also
    // leaves room in `folder` for the terminator.
    if (end >= int(kNameUnits) || nameStart == end) {
        return false;
    }
    wchar_t folder[kNameUnits];
    // The separator stays on the folder part: "C:\" is the root of the drive, while "C:" would be
    // the drive's current folder.
    int folderLength = nameStart;
    for (int i = 0; i < folderLength; ++i) {
        folder[i] = file[i];
    }
    // A bare file name lies in the current folder, and an empty path could not be opened.
    if (folderLength == 0) {
        folder[folderLength++] = L'.';
    }
    folder[folderLength] = L'\0';
    // Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links among the folders are followed, as
    // they were when the file was opened. The simulator directory may therefore be reached through
    // a link; only the file's own name may not be one.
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
    if (folderNameLength < 0 || fileNameLength < 0) {
        return false;
    }
    // "<folder>\<name>", the root folder being "\" alone.
    const int prefix = folderNameLength > 0 && folderName[folderNameLength - 1] == L'\\'
                           ? folderNameLength
                           : folderNameLength + 1;
    // For C:\sim\card0.x the folder is named "\sim" (4 units), so prefix is 5. With the 7 units of
    // "card0.x" the file's name must have 12, as "\sim\card0.x" does. The total is compared first,
    // which keeps the comparisons after it inside the file's name.
    const int ownLength = end - nameStart;
    return fileNameLength == prefix + ownLength &&
           sameText(fileName, folderNameLength, folderName, folderNameLength) &&
           (prefix == folderNameLength || fileName[folderNameLength] == L'\\') &&
           sameText(fileName + prefix, ownLength, file + nameStart, ownLength);
}
#endif

// Only chooses the path, the first variable that is set winning; prepareDirectory creates the
// folder. TORVEN_SIM_DIR is taken as it is, while the others get a subfolder. The error text
// brings its own newline, unlike those of the file functions.
bool simulatorDirectory(fs::path& dir, std::string& error) {
#if defined(_WIN32)
    std::wstring value;
    if (environment(L"TORVEN_SIM_DIR", value)) {
        dir = fs::path(value);
        return true;
    }
    if (environment(L"LOCALAPPDATA", value)) {
        dir = fs::path(value) / L"torven-sim";
        return true;
    }
    error = "torven-sim: neither TORVEN_SIM_DIR nor LOCALAPPDATA is set\n";
    return false;
#else
    std::string value;
    if (environmentValue("TORVEN_SIM_DIR", value)) {
        dir = fs::path(value);
        return true;
    }
    // A relative XDG_STATE_HOME is passed over in favour of HOME, since it would mean another
    // folder for each working directory.
    if (environmentValue("XDG_STATE_HOME", value) && value[0] == '/') {
        dir = fs::path(value) / "torven-sim";
        return true;
    }
    if (environmentValue("HOME", value)) {
        dir = fs::path(value) / ".local" / "state" / "torven-sim";
        return true;
    }
    error = "torven-sim: neither TORVEN_SIM_DIR, XDG_STATE_HOME nor HOME is set\n";
    return false;
#endif
}

// The extension comes without its dot: index 3 and "abc" give "card3.abc" in `dir`.
fs::path cardFile(const fs::path& dir, uint32_t index, const char* extension) {
    return dir / ("card" + std::to_string(index) + "." + extension);
}

#if defined(_WIN32)
namespace {

// Creates `dir` private to the user: a protected access list that grants the user alone every
// right, inherited by what the folder holds. wine makes such a folder with nothing for others
// (0750 less the umask; without the list it would be 0777 less the umask, 0755).
bool makePrivateDirectory(const fs::path& dir) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return CreateDirectoryW(dir.c_str(), nullptr) != 0;
    }
    DWORD size = 0;
    // This call is expected to fail and only delivers the size. Should it deliver none, the buffer
    // still has one byte, the second call fails for its size of 0 and `known` is false.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size == 0 ? 1 : size);
    const bool known = GetTokenInformation(token, TokenUser, user.data(), size, &size) != 0;
    CloseHandle(token);
    if (!known) {
        return CreateDirectoryW(dir.c_str(), nullptr) != 0;
    }
    // The SID lies inside `user`, and the descriptor below points to it and to `aclBytes` instead
    // of copying them. Both vectors have to live until CreateDirectoryW has returned.
    PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    // ACCESS_ALLOWED_ACE already contains the first 4 bytes of the SID, so the sum is 4 more than
    // needed. A SID of 28 bytes gives 8 + 12 + 28 = 48.
    const DWORD aclSize =
        static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    std::vector<unsigned char> aclBytes(aclSize);
    ACL* pAcl = reinterpret_cast<ACL*>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor{};
    // The order matters, and || stops at the first failure: the list is initialized before the
    // entry is added, and the descriptor before it gets owner, group and list. SE_DACL_PROTECTED
    // keeps the entries of the parent folder from being added to the list.
    if (!InitializeAcl(pAcl, aclSize, ACL_REVISION) ||
        !AddAccessAllowedAceEx(pAcl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               GENERIC_ALL, sid) ||
        !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor, sid, FALSE) ||
        !SetSecurityDescriptorGroup(&descriptor, sid, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor, TRUE, pAcl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return CreateDirectoryW(dir.c_str(), nullptr) != 0;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    return CreateDirectoryW(dir.c_str(), &attributes) != 0;
}

} // namespace
#endif

SimProblem prepareDirectory(const fs::path& dir, std::string& error) {
    std::error_code failure;
    // is_directory follows links, so a link to a folder is accepted here. A folder that exists is
    // used with the permissions it has.
    if (fs::is_directory(dir, failure)) {
        return SimProblem::None;
    }
    // "/a/b/" has an empty file name, and its parent_path is "/a/b". Without this step the parent
    // taken below would be "/a/b" itself, and create_directories would make the last folder with
    // ordinary permissions instead of private ones.
    const fs::path target = dir.has_filename() ? dir : dir.parent_path();
    if (target.has_parent_path()) {
        // Folders above the last one get ordinary permissions. A failure is not looked at, because
        // creating the last folder then fails too and supplies the reason.
        fs::create_directories(target.parent_path(), failure);
    }
#if defined(_WIN32)
    const bool made = makePrivateDirectory(target);
    const std::string why = made ? "" : osText(GetLastError());
#else
    const bool made = ::mkdir(target.c_str(), 0700) == 0;
    const std::string why = made ? "" : osText(errno);
#endif
    // The second look accepts a folder that another process created between the first look and
    // this attempt.
    if (made || fs::is_directory(target, failure)) {
        return SimProblem::None;
    }
    error = "cannot create the simulator directory " + pathUtf8(dir) + ": " + why;
    return SimProblem::FileError;
}

// A missing file comes back as Missing, apart from the other problems, so that a caller can treat
// it as a case of its own.
SimProblem readSimulatorFile(const fs::path& file, std::string& contents, std::string& error) {
    OsFile in;
    const SimProblem problem = openFile(file, Access::Read, in, error);
    if (problem != SimProblem::None) {
        return problem;
    }
    return readAll(in, file, contents, error);
}

// Unlike readSimulatorFile this follows links, takes whatever the stream can open, and gives no
// reason for a failure.
bool readWholeFile(const fs::path& file, std::string& contents) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    contents = text.str();
    // `in` is tested and not `text`: copying an empty file inserts no characters, which sets the
    // fail bit of `text` although nothing went wrong. An empty file thus gives true and empty
    // contents.
    return !in.bad();
}

// Writes a temporary file beside the target and renames it over the target once it is complete. On
// a failure before the rename, the old contents are still in place.
SimProblem writeFileAtomically(const fs::path& file, const std::string& contents,
                               std::string& error) {
    // The rename would replace a link or one name of a linked file without complaint, so those are
    // refused beforehand. Missing passes, and the file is then created.
    const SimProblem there = inspect(file);
    if (there == SimProblem::SymbolicLink || there == SimProblem::NotRegular ||
        there == SimProblem::Linked) {
        error = describe(file, there, "");
        return there;
    }
    OsFile out;
    fs::path temporary;
    SimProblem problem = createTemporary(file, out, temporary, error);
    if (problem != SimProblem::None) {
        return problem;
    }
    problem = writeAll(out, file, contents.data(), contents.size(), error);
    // Some write errors are reported only when the file is closed, so the close comes before the
    // rename and its result counts. Renaming first could put incomplete contents in place of good
    // ones.
    if (problem == SimProblem::None && !out.close()) {
        problem = SimProblem::FileError;
        error = describe(file, problem, "cannot write");
    }
    bool exists = false;
    if (problem == SimProblem::None) {
        problem = moveIntoPlace(temporary, file, true, exists, error);
    }
    if (problem != SimProblem::None) {
        out.close();
        removeQuietly(temporary);
    }
    return problem;
}

// A log that cannot be written does not stop the simulation: the reason goes to stderr and the
// caller is told nothing. `lines` is written as it is, so it has to bring its own newlines.
void appendLog(const fs::path& dir, const std::string& lines) {
    const fs::path file = dir / "sim.log";
    OsFile out;
    std::string error;
    SimProblem problem = openFile(file, Access::Append, out, error);
    if (problem == SimProblem::None) {
        problem = writeAll(out, file, lines.data(), lines.size(), error);
    }
    if (problem != SimProblem::None) {
        std::fputs(("torven-sim: " + error + "\n").c_str(), stderr);
    }
}

// One "key: value" line per counter, in the order of this table; 3 erases give "erases: 3".
// Counters at zero are written too.
std::string statsText(const Counters& counters) {
    std::string text;
    const std::pair<const char*, uint64_t> items[] = {
        {"register_writes", counters.registerWrites},
        {"register_reads", counters.registerReads},
        {"status_reads", counters.statusReads},
        {"erases", counters.erases},
        {"buffered_programs", counters.bufferedPrograms},
        {"words_programmed", counters.wordsProgrammed},
        {"protocol_violations", counters.protocolViolations},
        {"chip_sequence_errors", counters.chipSequenceErrors},
        {"commands_while_busy", counters.commandsWhileBusy},
        {"overprogrammed_bits", counters.overprogrammedBits},
        {"lock_commands", counters.lockCommands},
        {"simulated_ns", counters.simulatedNs},
        {"chip_busy_ns", counters.chipBusyNs},
    };
    for (const auto& [key, value] : items) {
        text += std::string(key) + ": " + std::to_string(value) + "\n";
    }
    return text;
}

// Opens or creates the lock file, locks its first byte without waiting, then checks that the path
// still leads to the file that was locked. A lock this object already holds is let go first. InUse
// comes with problem None and no error text, since another holder is a normal outcome.
CardLock::Result CardLock::acquire(const fs::path& file, std::string& error, SimProblem& problem) {
    release();
    problem = SimProblem::None;
    // A file removed or replaced between the open and the lock is locked by nobody else:
    // the lock is let go and the file at the path tried again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        OsFile lockFile;
        problem = openFile(file, Access::OpenOrCreate, lockFile, error);
        if (problem != SimProblem::None) {
            // The open creates a missing file, so Missing here means that the folder is not there.
            // It is passed on as FileError, as the lock file being absent is not the trouble.
            if (problem == SimProblem::Missing) {
                problem = SimProblem::FileError;
            }
            return Result::Failed;
        }
#if defined(_WIN32)
        // The zeroed structure gives offset 0, and the lock covers 1 byte. The byte need not
        // exist, so a newly created empty file can be locked.
        OVERLAPPED where{};
        if (!LockFileEx(lockFile.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                        0, &where)) {
            const DWORD code = GetLastError();
            if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
                return Result::InUse;
            }
            problem = SimProblem::FileError;
            error = describe(file, problem, "cannot lock: " + osText(code));
            return Result::Failed;
        }
#else
        // An open-file-description lock on the first byte: it conflicts with the POSIX
        // record lock that wine makes of the LockFileEx above, so a process under wine and a
        // Linux one exclude each other; flock would not. Like flock, it belongs to this open
        // file only, goes with its last close and conflicts within the process too.
        struct flock region {};
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        region.l_start = 0;
        region.l_len = 1;
        // F_OFD_SETLK returns at once when another holder is in the way, with EAGAIN or EACCES.
        // Returning then closes `lockFile`, which held no lock yet.
        if (fcntl(lockFile.get(), F_OFD_SETLK, &region) != 0) {
            const int code = errno;
            if (code == EAGAIN || code == EACCES) {
                return Result::InUse;
            }
            problem = SimProblem::FileError;
            error = describe(file, problem, "cannot lock: " + osText(code));
            return Result::Failed;
        }
#endif
        // Example: this process opens file 10, another deletes it and creates file 11 at the same
        // path. The lock on 10 excludes nobody who opens the path now, so 10 and 11 compare as
        // different, the end of the loop body closes 10 together with its lock, and the next
        // attempt opens 11.
        uint64_t locked[2] = {};
        uint64_t atPath[2] = {};
        if (identityOf(lockFile.get(), locked) && identityAt(file, atPath) &&
            locked[0] == atPath[0] && locked[1] == atPath[1]) {
#if defined(_WIN32)
            handle_ = reinterpret_cast<intptr_t>(lockFile.release());
#else
            handle_ = lockFile.release();
#endif
            return Result::Locked;
        }
    }
    problem = SimProblem::Replaced;
    error = pathUtf8(file) + ": removed or replaced while being locked";
    return Result::Failed;
}

// The byte is unlocked while the handle is still open, so the lock ends here even if a forked
// child shares the descriptor. The lock file stays on disk for the next acquire(). With nothing
// locked the call does nothing.
void CardLock::release() {
    if (handle_ == kNone) {
        return;
    }
#if defined(_WIN32)
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED where{};
    UnlockFileEx(handle, 0, 1, 0, &where);
    CloseHandle(handle);
#else
    struct flock region {};
    region.l_type = F_UNLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    fcntl(static_cast<int>(handle_), F_OFD_SETLK, &region);
    ::close(static_cast<int>(handle_));
#endif
    handle_ = kNone;
}

namespace {

// A new flash file of `size` erased bytes at `file`, unless one appeared there meanwhile.
// The bytes go to a temporary file first, so that a process killed while creating it never
// leaves a flash file of the right size that is not erased.
SimProblem createErased(const fs::path& file, uint64_t size, std::string& error) {
    OsFile out;
    fs::path temporary;
    SimProblem problem = createTemporary(file, out, temporary, error);
    if (problem != SimProblem::None) {
        return problem;
    }
    // A byte of 0xFF has all its bits set, the erased state of flash. One block of 1 MiB is
    // written repeatedly, so the memory needed does not grow with the flash.
    const std::vector<char> erased(0x100000, static_cast<char>(0xFF));
    for (uint64_t done = 0; problem == SimProblem::None && done < size;) {
        // The last piece is cut to what is left: a size of 0x180000 gives pieces of 0x100000 and
        // 0x80000. The comparison is made in 64 bits, before the cast to size_t.
        const size_t chunk =
            static_cast<size_t>(size - done < erased.size() ? size - done : erased.size());
        problem = writeAll(out, file, erased.data(), chunk, error);
        done += chunk;
    }
    if (problem == SimProblem::None && !out.close()) {
        problem = SimProblem::FileError;
        error = describe(file, problem, "cannot write");
    }
    bool exists = false;
    if (problem == SimProblem::None) {
        problem = moveIntoPlace(temporary, file, false, exists, error);
    }
    // With `exists` set, the file of another process stays and this temporary is dropped, while
    // None is still returned. FlashFile::open then opens the file that is there and checks its
    // size like that of an older one.
    if (problem != SimProblem::None || exists) {
        out.close();
        removeQuietly(temporary);
    }
    return problem;
}

// The card files mapped in this process. A mapped file that someone shortens makes every access
// past its new end a fault: SIGBUS on Linux; under wine, whose Windows programs cannot shorten
// a mapped file but a Linux process can, an access violation. The handler gives the whole
// mapping memory of the process's own instead, so that the access and the rest of the use go
// on, and marks it lost, which the owner reports as the file truncated while in use. Slots
// are claimed and freed by FlashFile (whose callers serialize open and close); the handler
// only reads them.
struct GuardedMapping {
    std::atomic<uintptr_t> start{0}; // 0: free
    std::atomic<uintptr_t> length{0};
    std::atomic<bool> lost{false};
};
constexpr int kGuardedMappings = 1024; // two files of each of 256 cards, twice over
// A fixed array of atomics, because the fault handler can interrupt a thread anywhere and so must
// not take a lock or allocate memory.
GuardedMapping guarded[kGuardedMappings];

// The mapping that holds `address`, or null.
GuardedMapping* guardedAt(uintptr_t address) {
    for (GuardedMapping& mapping : guarded) {
        // The acquire pairs with the release in guardMapping: whoever sees a start also sees the
        // length stored before it.
        const uintptr_t start = mapping.start.load(std::memory_order_acquire);
        // One unsigned comparison covers both ends. With start 0x1000 and length 0x100, address
        // 0x10ff gives 0xff and is inside, while 0xfff wraps round to a huge value and is outside.
        if (address != 0 && start != 0 &&
            address - start < mapping.length.load(std::memory_order_relaxed)) {
            return &mapping;
        }
    }
    return nullptr;
}

#if defined(_WIN32)
// Memory of the process's own in place of the view; false when the address cannot be had.
bool replaceView(uintptr_t start, uintptr_t length) {
    // The view has to go first, because VirtualAlloc can only reserve a range that is free. The
    // new memory reads as zeros over the whole length, not just past the new end of the file.
    void* pStart = reinterpret_cast<void*>(start);
    return UnmapViewOfFile(pStart) &&
           VirtualAlloc(pStart, length, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) == pStart;
}

LONG CALLBACK onLostView(EXCEPTION_POINTERS* pException) {
    const EXCEPTION_RECORD* pRecord = pException->ExceptionRecord;
    // The first parameter tells the kind of access, 0 for a read and 1 for a write, and the second
    // is the address. Attempts to execute have a higher value and are left to other handlers.
    if ((pRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION &&
         pRecord->ExceptionCode != EXCEPTION_IN_PAGE_ERROR) ||
        pRecord->NumberParameters < 2 || pRecord->ExceptionInformation[0] > 1) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    GuardedMapping* pMapping = guardedAt(uintptr_t(pRecord->ExceptionInformation[1]));
    if (pMapping == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // The fault can strike between a failing call and its GetLastError, so the interrupted code
    // must find its value unchanged.
    const DWORD lastError = GetLastError();
    // Another thread that faulted here too comes back until the first one's view is replaced.
    const bool going = pMapping->lost.exchange(true) ||
                       replaceView(pMapping->start.load(std::memory_order_relaxed),
                                   pMapping->length.load(std::memory_order_relaxed));
    SetLastError(lastError);
    // Continuing runs the faulting instruction again, now on the replaced memory. If the memory
    // could not be had, the search goes on to other handlers as though this one did not exist.
    return going ? EXCEPTION_CONTINUE_EXECUTION : EXCEPTION_CONTINUE_SEARCH;
}

bool guardInstalled() {
    // A static local, so the handler is registered once, at the first mapping, and its result is
    // kept. The argument 0 puts it at the end of the list of vectored handlers.
    static const bool installed = AddVectoredExceptionHandler(0, onLostView) != nullptr;
    return installed;
}
#else
// Declared ahead because busChain needs its address while its body uses busChain.
void onBus(int signal, siginfo_t* pInfo, void* pContext);

FaultChain busChain(SIGBUS, onBus);

void onBus(int signal, siginfo_t* pInfo, void* pContext) {
    const int savedErrno = errno;
    // BUS_ADRERR is the code for an access past the end of a mapped file; other bus errors, such
    // as misalignment, are passed on. For a guarded address, mmap with MAP_FIXED then puts zeroed
    // private memory over the old mapping in a single call.
    GuardedMapping* pMapping = pInfo != nullptr && pInfo->si_code == BUS_ADRERR
                                   ? guardedAt(reinterpret_cast<uintptr_t>(pInfo->si_addr))
                                   : nullptr;
    // Another thread that faulted here too comes back until the first one's mmap is done.
    if (pMapping != nullptr &&
        (pMapping->lost.exchange(true) ||
         mmap(reinterpret_cast<void*>(pMapping->start.load(std::memory_order_relaxed)),
              pMapping->length.load(std::memory_order_relaxed), PROT_READ | PROT_WRITE,
              MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)) {
        errno = savedErrno;
        return;
    }
    // Not a card file's, or no memory to go on with: the fault is what it is.
    busChain.passOn(signal, pInfo, pContext);
    errno = savedErrno;
}

bool guardInstalled() {
    return busChain.keepInstalled() != FaultChain::Kept::Failed;
}
#endif

// A slot for the mapping of `length` bytes at `start`, or -1 when none is free.
int guardMapping(void* pStart, uint64_t length) {
    // The handler has to be in place before a slot is filled, so that no mapping comes into use
    // without it. FlashFile::open gives up the mapping when this returns -1.
    if (!guardInstalled()) {
        return -1;
    }
    for (int i = 0; i < kGuardedMappings; ++i) {
        GuardedMapping& mapping = guarded[i];
        if (mapping.start.load(std::memory_order_relaxed) == 0) {
            // `start` is stored last, with release, because a nonzero start is what makes the slot
            // count as used. A handler running on another thread then never pairs the new start
            // with the length or the lost mark of an earlier mapping.
            mapping.lost.store(false, std::memory_order_relaxed);
            mapping.length.store(uintptr_t(length), std::memory_order_relaxed);
            mapping.start.store(reinterpret_cast<uintptr_t>(pStart), std::memory_order_release);
            return i;
        }
    }
    return -1;
}

} // namespace

// Opens the file, creating it when allowed, then checks size and identity, maps it and claims a
// guard slot. The members are set only after all of that worked: after a failure the object stays
// closed, and the local OsFile closes the handle.
SimProblem FlashFile::open(const fs::path& file, uint64_t size, bool create, std::string& error) {
    close();
    OsFile flash;
    SimProblem problem = openFile(file, Access::ReadWrite, flash, error);
    if (problem == SimProblem::Missing) {
        // The error text from openFile stays set, so a caller that goes on from Missing has to
        // clear it, as openChipStateFile does.
        if (!create) {
            return SimProblem::Missing;
        }
        problem = createErased(file, size, error);
        if (problem == SimProblem::None) {
            problem = openFile(file, Access::ReadWrite, flash, error);
        }
        // createErased turns Missing into FileError, so Missing at this point comes from the
        // second open: the file was there a moment ago and someone removed it.
        if (problem == SimProblem::Missing) {
            problem = SimProblem::Replaced;
            error = describe(file, problem, "");
        }
    }
    if (problem != SimProblem::None) {
        return problem;
    }
    uint64_t actual = 0;
#if defined(_WIN32)
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(flash.get(), &length)) {
        error = describe(file, SimProblem::FileError, "cannot size: " + osText(GetLastError()));
        return SimProblem::FileError;
    }
    actual = static_cast<uint64_t>(length.QuadPart);
#else
    struct stat info {};
    if (fstat(flash.get(), &info) != 0) {
        error = describe(file, SimProblem::FileError, "cannot size: " + osText(errno));
        return SimProblem::FileError;
    }
    actual = static_cast<uint64_t>(info.st_size);
#endif
    // The size has to match exactly. In a shorter file, accesses past its end would fault, and a
    // longer one belongs to a differently configured flash.
    if (actual != size) {
        error = pathUtf8(file) + ": wrong size: holds " + std::to_string(actual) +
                " bytes, the flash is configured with " + std::to_string(size);
        return SimProblem::WrongSize;
    }
    uint64_t identity[2] = {};
    if (!identityOf(flash.get(), identity)) {
        error = describe(file, SimProblem::FileError, "cannot inspect");
        return SimProblem::FileError;
    }
#if defined(_WIN32)
    HANDLE mapping = CreateFileMappingW(flash.get(), nullptr, PAGE_READWRITE, 0, 0, nullptr);
    if (mapping == nullptr) {
        error = describe(file, SimProblem::FileError, "cannot map: " + osText(GetLastError()));
        return SimProblem::FileError;
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, static_cast<SIZE_T>(size));
    // Saved before CloseHandle, which may overwrite the last error. The mapping handle can be
    // closed at once because a view keeps the mapping alive by itself.
    const DWORD code = GetLastError();
    CloseHandle(mapping);
    if (view == nullptr) {
        error = describe(file, SimProblem::FileError, "cannot map: " + osText(code));
        return SimProblem::FileError;
    }
#else
    // MAP_SHARED carries what is stored through data_ into the file, so the contents outlast the
    // process. Closing the descriptor would not end the mapping; it is kept for the later checks.
    void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                      flash.get(), 0);
    if (view == MAP_FAILED) {
        error = describe(file, SimProblem::FileError, "cannot map: " + osText(errno));
        return SimProblem::FileError;
    }
#endif
    guard_ = guardMapping(view, size);
    if (guard_ < 0) {
#if defined(_WIN32)
        UnmapViewOfFile(view);
#else
        munmap(view, static_cast<size_t>(size));
#endif
        error =
            describe(file, SimProblem::FileError, "cannot guard the mapping against truncation");
        return SimProblem::FileError;
    }
    data_ = static_cast<uint8_t*>(view);
    size_ = size;
    file_ = file;
#if defined(_WIN32)
    // The handle stays open so that checkWhole can ask for the size, and so that the system cannot
    // give the identity of a deleted file to a new one while it is being compared.
    handle_ = reinterpret_cast<intptr_t>(flash.release());
#else
    handle_ = flash.release();
#endif
    identity_[0] = identity[0];
    identity_[1] = identity[1];
    return SimProblem::None;
}

SimProblem FlashFile::checkWhole(std::string& error) const {
    if (data_ == nullptr) {
        return SimProblem::None;
    }
    // Starting from size_ means that a failed size query does not count as a truncation.
    uint64_t actual = size_;
#if defined(_WIN32)
    LARGE_INTEGER length{};
    if (GetFileSizeEx(reinterpret_cast<HANDLE>(handle_), &length)) {
        actual = static_cast<uint64_t>(length.QuadPart);
    }
#else
    struct stat info {};
    if (fstat(static_cast<int>(handle_), &info) == 0) {
        actual = static_cast<uint64_t>(info.st_size);
    }
#endif
    // Two signs, since either can come alone. The size shows a truncation that no access has met
    // yet, and `lost` remembers one that was met even if the file has since been extended again. A
    // file that has grown is reported in the same way.
    if (guarded[guard_].lost.load(std::memory_order_acquire) || actual != size_) {
        error = describe(file_, SimProblem::Truncated, "");
        return SimProblem::Truncated;
    }
    return SimProblem::None;
}

SimProblem FlashFile::checkStillThere(std::string& error) const {
    if (data_ == nullptr) {
        return SimProblem::None;
    }
    // Truncation is looked for first, so a file that was both shortened and replaced is reported
    // as truncated.
    const SimProblem whole = checkWhole(error);
    if (whole != SimProblem::None) {
        return whole;
    }
    bool gone = false;
#if defined(_WIN32)
    // A file removed while open stays at its name until its last handle is closed.
    FILE_STANDARD_INFO standard{};
    gone = GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(handle_), FileStandardInfo,
                                        &standard, sizeof standard) &&
           standard.DeletePending;
#endif
    uint64_t atPath[2] = {};
    // Example: a tool writes a new file and renames it over this one. The mapping still works but
    // belongs to the old file, so further changes would vanish at close; the identity at the path
    // no longer matches, and that shows it. A path that cannot be queried counts as replaced too.
    if (gone || !identityAt(file_, atPath) || atPath[0] != identity_[0] ||
        atPath[1] != identity_[1]) {
        error = describe(file_, SimProblem::Replaced, "");
        return SimProblem::Replaced;
    }
    return SimProblem::None;
}

void FlashFile::close() {
    if (data_ == nullptr) {
        return;
    }
    // Read before the slot is given up, since the next mapping to claim it clears the mark. The
    // slot is freed before the memory is unmapped, so that a fault at an address reused for
    // something else is not taken for this file's.
    const bool lost = guarded[guard_].lost.load(std::memory_order_acquire);
    guarded[guard_].start.store(0, std::memory_order_release);
    guard_ = -1;
#if defined(_WIN32)
    // After a loss, data_ is memory from VirtualAlloc and no longer a view, so it has to be given
    // back with the matching call. MEM_RELEASE requires a size of 0 and frees the whole range.
    if (lost) {
        VirtualFree(data_, 0, MEM_RELEASE);
    } else {
        UnmapViewOfFile(data_);
    }
    CloseHandle(reinterpret_cast<HANDLE>(handle_));
#else
    (void)lost; // anonymous memory or the file's, munmap takes either
    munmap(data_, static_cast<size_t>(size_));
    ::close(static_cast<int>(handle_));
#endif
    // A null data_ marks the object as closed for close() and both checks. It is cleared last,
    // because unmapping still needs the address and, on Linux, the size.
    data_ = nullptr;
    size_ = 0;
    handle_ = -1;
    file_.clear();
}

// Maps the state file and makes a new one when it is missing or has the wrong size. Other
// problems, a link or denied access for example, are returned as they are and the file is left
// alone. `note` is set only when an existing file is discarded, so that the caller can tell the
// user.
SimProblem openChipStateFile(FlashFile& mapping, const fs::path& file, std::string& note,
                             std::string& error) {
    // `create` is false because FlashFile would fill a new file with 0xFF, whereas a chip state
    // has to start as zeros.
    SimProblem problem = mapping.open(file, sizeof(ChipState), false, error);
    if (problem != SimProblem::Missing && problem != SimProblem::WrongSize) {
        return problem;
    }
    if (problem == SimProblem::WrongSize) {
        note = pathUtf8(file) + " is not a chip state of this simulator: the chip starts at "
                                "power-up";
    }
    // A new or replaced file holds zeros, which the chip takes as power-up.
    error.clear();
    problem = writeFileAtomically(file, std::string(sizeof(ChipState), '\0'), error);
    if (problem != SimProblem::None) {
        return problem;
    }
    // Writing only puts the file in place, so it is opened again to be mapped. Whatever this
    // second attempt returns is final; there is no further retry if the file disappears in
    // between.
    return mapping.open(file, sizeof(ChipState), false, error);
}

} // namespace torvensim
