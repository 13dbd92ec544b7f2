// sim: card<N>.lock, locked while a process uses card N.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim_os_file.h"
#include "sim_problem.h"

namespace torvensim {

// An exclusive lock on one byte of an open file (open for writing), at `offset`, taken as
// CardLock takes its own on byte 0, without waiting: Locked, Held by another open file (of
// this process or another, Linux or under wine), or Failed with the OS's code in `code`. It
// goes with the last close of that open file or the death of the process. The byte may lie
// past the end of the file. On Windows the locked byte cannot be read or written through
// another handle.
enum class LockTry { Locked, Held, Failed };
LockTry tryLockByte(Native handle, uint64_t offset, OsError& code);

// Lets go of that lock at once (on Windows a close alone may let it go a little later).
void unlockByte(Native handle, uint64_t offset);

// An exclusive, non-blocking OS lock on a file (created when missing), held until release,
// destruction or the death of the process. After locking, the locked file is checked to still
// be the one at the path (a file removed or replaced meanwhile is let go and tried again).
// The lock is on the file's first byte: LockFileEx on Windows, which wine makes a POSIX
// record lock, and on Linux an open-file-description lock, which conflicts with that one; so
// a Linux process and a Windows program under wine on one folder exclude each other too.
class CardLock {
  public:
    enum class Result { Locked, InUse, Failed };

    CardLock() = default;
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;
    ~CardLock() { release(); }

    // Failed: `problem` and `error` say why.
    Result acquire(const std::filesystem::path& file, std::string& error, SimProblem& problem);
    void release();
    bool held() const { return handle_ != kNone; }

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone; // file descriptor (Linux) or HANDLE (Windows)
};

} // namespace torvensim
