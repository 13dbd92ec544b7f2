// sim: the lock that gives one process a card.
#include "sim_lock.h"

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

#include "sim_os_file.h"
#include "sim_text.h"

namespace fs = std::filesystem;

namespace torvensim {

namespace {

#if defined(_WIN32)
OVERLAPPED at(uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}
#else
struct flock byteAt(short type, uint64_t offset) {
    struct flock region {};
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(offset);
    region.l_len = 1;
    return region;
}
#endif

} // namespace

LockTry tryLockByte(Native handle, uint64_t offset, OsError& code) {
#if defined(_WIN32)
    OVERLAPPED where = at(offset);
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
        code = GetLastError();
        return code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING ? LockTry::Held
                                                                        : LockTry::Failed;
    }
#else
    // An open-file-description lock: it conflicts with the POSIX record lock that wine makes
    // of the LockFileEx above, so a process under wine and a Linux one exclude each other;
    // flock would not. Like flock, it belongs to this open file only, goes with its last
    // close and conflicts within the process too.
    struct flock region = byteAt(F_WRLCK, offset);
    if (fcntl(handle, F_OFD_SETLK, &region) != 0) {
        code = errno;
        return code == EAGAIN || code == EACCES ? LockTry::Held : LockTry::Failed;
    }
#endif
    return LockTry::Locked;
}

CardLock::Result CardLock::acquire(const fs::path& file, std::string& error, SimProblem& problem) {
    release();
    problem = SimProblem::None;
    // A file removed or replaced between the open and the lock is locked by nobody else:
    // the lock is let go and the file at the path tried again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        OsFile lockFile;
        problem = openFile(file, Access::OpenOrCreate, lockFile, error);
        if (problem != SimProblem::None) {
            if (problem == SimProblem::Missing) {
                problem = SimProblem::FileError;
            }
            return Result::Failed;
        }
        OsError code = 0;
        switch (tryLockByte(lockFile.get(), 0, code)) {
        case LockTry::Locked:
            break;
        case LockTry::Held:
            return Result::InUse;
        case LockTry::Failed:
            problem = SimProblem::FileError;
            error = describe(file, problem, "cannot lock: " + osText(code));
            return Result::Failed;
        }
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

void unlockByte(Native handle, uint64_t offset) {
#if defined(_WIN32)
    OVERLAPPED where = at(offset);
    UnlockFileEx(handle, 0, 1, 0, &where);
#else
    struct flock region = byteAt(F_UNLCK, offset);
    fcntl(handle, F_OFD_SETLK, &region);
#endif
}

void CardLock::release() {
    if (handle_ == kNone) {
        return;
    }
#if defined(_WIN32)
    HANDLE handle = reinterpret_cast<HANDLE>(handle_);
    unlockByte(handle, 0);
    CloseHandle(handle);
#else
    unlockByte(static_cast<int>(handle_), 0);
    ::close(static_cast<int>(handle_));
#endif
    handle_ = kNone;
}

} // namespace torvensim
