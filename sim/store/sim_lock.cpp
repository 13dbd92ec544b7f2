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
#if defined(_WIN32)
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

} // namespace torvensim
