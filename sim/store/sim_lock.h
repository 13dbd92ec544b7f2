// sim: card<N>.lock, locked while a process uses card N.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim_problem.h"

namespace torvensim {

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
