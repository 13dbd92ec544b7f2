// sim: the files of the simulator directory as the OS opens them: never through a symbolic
// link (on Windows a reparse point), only a regular file with one name; whole reads and
// writes, and a file renamed into place (the temporary files are sim_temporary.h's).
// A refusal names the file and its cause, "<file>: <cause>", with one of the causes of
// SimProblem. Shared by the store's files and the register window's own file check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "sim_problem.h"

namespace torvensim {

#if defined(_WIN32)
using Native = HANDLE;
inline const Native kInvalidNative = INVALID_HANDLE_VALUE;
using OsError = DWORD;
#else
using Native = int;
constexpr Native kInvalidNative = -1;
using OsError = int;
#endif

// An open file of the simulator directory, closed with the object.
class OsFile {
  public:
    OsFile() = default;
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    ~OsFile() { close(); }

    Native get() const { return handle_; }
    void reset(Native handle) {
        close();
        handle_ = handle;
    }
    Native release() {
        const Native handle = handle_;
        handle_ = kInvalidNative;
        return handle;
    }
    // False when the OS reports an error for the last writes.
    bool close() {
        if (handle_ == kInvalidNative) {
            return true;
        }
#if defined(_WIN32)
        const bool closed = CloseHandle(handle_) != 0;
#else
        const bool closed = ::close(handle_) == 0;
#endif
        handle_ = kInvalidNative;
        return closed;
    }

  private:
    Native handle_ = kInvalidNative;
};

enum class Access { Read, ReadWrite, CreateNew, OpenOrCreate, Append };

// "<file>: <cause>", the OS's own text for causes without a text of their own.
std::string describe(const std::filesystem::path& file, SimProblem problem,
                     const std::string& osText);

// The problem that an OS error code stands for, and the OS's text for it.
SimProblem problemOf(OsError code);
std::string osText(OsError code);

unsigned long processId();

// The device and inode (Linux), volume and file index (Windows) of an open file; of the file
// at `file` itself (a link is not followed). False when there is none.
bool identityOf(Native handle, uint64_t identity[2]);
bool identityAt(const std::filesystem::path& file, uint64_t identity[2]);

// What is at `file`, without following a link: None for a regular file.
SimProblem inspect(const std::filesystem::path& file);

// Opens `file` for `access`, refusing a link, anything but a regular file and a file of other
// names; `existed` (with CreateNew) tells that something was there already.
SimProblem openFile(const std::filesystem::path& file, Access access, OsFile& out,
                    std::string& error, bool* existed = nullptr);

SimProblem writeAll(OsFile& file, const std::filesystem::path& name, const char* bytes,
                    size_t length, std::string& error);
SimProblem readAll(OsFile& file, const std::filesystem::path& name, std::string& contents,
                   std::string& error);

// Puts `from` at `to`: replacing what is there, or (with `replace` clear) only when nothing
// is there, `exists` then telling that something was.
SimProblem moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                         bool replace, bool& exists, std::string& error);

void removeQuietly(const std::filesystem::path& file);

#if defined(_WIN32)
// Whether the open file `handle` is the file named `file` itself and not one that a link at
// that name led to: under wine a Unix symbolic link is followed and shows no reparse point,
// but the name that the system gives the handle is then the target's. True when that name is
// the one of `file`'s folder (as the system names the folder) followed by `file`'s own name,
// ignoring case. Allocates nothing, so a fault handler may call it.
bool openedByItsOwnName(void* handle, const wchar_t* file);
#endif

} // namespace torvensim
