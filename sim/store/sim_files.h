// sim: the files of the simulator directory, shared by the library and torvensim.
//
//   cards.toml     the configuration (sim_config.h); a new directory gets one default card
//   card<N>.flash  card N's flash contents, byte a = flash byte a (high byte of a word first)
//   card<N>.chip   card N's flash chip state (ChipState), mapped like the flash
//   card<N>.lock   locked (OS file lock) while a process uses card N
//   card<N>.stats  the counters of the last finished use of card N ("key: value" lines)
//   sim.log        configuration errors, refused files and protocol violations, appended
//
// The directory is TORVEN_SIM_DIR when set and not empty, else $XDG_STATE_HOME/torven-sim
// (XDG_STATE_HOME when set to an absolute path, else ~/.local/state) on Linux and
// %LOCALAPPDATA%\torven-sim on Windows. A missing directory is created private to its user
// (mode 0700 on Linux).
//
// Every file of the directory is opened without following a symbolic link (on Windows: a
// reparse point) and must be a regular file with one name (no hard link to it, which could
// make its writes land in a file elsewhere); whole-file writes go to a temporary file created
// exclusively under a random name, then renamed into place. A refusal names the file and its
// cause in the message, "<file>: <cause>", with one of the causes of SimProblem.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "flash_chip.h"
#include "sim_problem.h"
#include "sim_text.h"

namespace torvensim {

// The simulator directory from the environment; false with `error` set when none can be found.
bool simulatorDirectory(std::filesystem::path& dir, std::string& error);

// card<N>.<extension> in `dir`.
std::filesystem::path cardFile(const std::filesystem::path& dir, uint32_t index,
                               const char* extension);

// Creates `dir` (private to the user) when it is missing.
SimProblem prepareDirectory(const std::filesystem::path& dir, std::string& error);

// Appends `lines` (each ending with '\n') to sim.log in `dir`. A sim.log that is refused
// gets nothing; the refusal goes to stderr.
void appendLog(const std::filesystem::path& dir, const std::string& lines);

// Writes a whole file of the simulator directory through an exclusively created temporary
// file and a rename, so readers never see half of it. A symbolic link or anything but a
// regular file at `file` is refused and left as it is.
SimProblem writeFileAtomically(const std::filesystem::path& file, const std::string& contents,
                               std::string& error);

// Reads a whole file of the simulator directory (Missing when it does not exist).
SimProblem readSimulatorFile(const std::filesystem::path& file, std::string& contents,
                             std::string& error);

// Reads a whole file named by the user (torvensim load), following links as any tool does.
bool readWholeFile(const std::filesystem::path& file, std::string& contents);

// The card<N>.stats text of one use.
std::string statsText(const Counters& counters);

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

// A flash file mapped shared into memory, so that every store is the file's contents.
class FlashFile {
  public:
    FlashFile() = default;
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;
    ~FlashFile() { close(); }

    // Maps `file`, which must be a regular file of exactly `size` bytes. A missing file is
    // created erased (0xFF) when `create` is set, else Missing is returned. A file of another
    // size is never changed (WrongSize).
    SimProblem open(const std::filesystem::path& file, uint64_t size, bool create,
                    std::string& error);
    void close();

    // None while the mapped file still has its size; Truncated (with `error`) when someone
    // made it shorter or longer since open. An access of the mapping that ran into a
    // truncation (SIGBUS on Linux; under wine, where a Linux process can shorten the file, an
    // access violation) is caught: the mapping is memory of the process's own from then on,
    // so that the process goes on, and the file counts as truncated even if it grew back.
    SimProblem checkWhole(std::string& error) const;

    // None while the path still names the mapped file and it is whole; Truncated or Replaced
    // (with `error`) when it was truncated, removed (on Windows: marked for deletion) or
    // another file put in its place since open.
    SimProblem checkStillThere(std::string& error) const;

    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }
    bool mapped() const { return data_ != nullptr; }

  private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    std::filesystem::path file_;
    intptr_t handle_ = -1;      // the open file (fd or HANDLE), kept for the checks
    int guard_ = -1;            // its slot for the fault handler of truncated files
    uint64_t identity_[2] = {}; // device and inode (Linux), volume and file index (Windows)
};

#if defined(_WIN32)
// Whether the open file `handle` is the file named `file` itself and not one that a link at
// that name led to: under wine a Unix symbolic link is followed and shows no reparse point,
// but the name that the system gives the handle is then the target's. True when that name is
// the one of `file`'s folder (as the system names the folder) followed by `file`'s own name,
// ignoring case. Allocates nothing, so a fault handler may call it.
bool openedByItsOwnName(void* handle, const wchar_t* file);
#endif

// Maps the chip state file `file` (sizeof(ChipState) bytes) into `mapping`, creating it when
// missing. A file of another size (left by another build) is replaced, with `note` saying so;
// a new or replaced file holds zeros, which the chip takes as power-up.
SimProblem openChipStateFile(FlashFile& mapping, const std::filesystem::path& file,
                             std::string& note, std::string& error);

} // namespace torvensim
