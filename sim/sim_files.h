// sim: the files of the simulator directory, shared by the library and torvensim.
//
//   cards.toml     the configuration (sim_config.h); a new directory gets one default card
//   card<N>.flash  card N's flash contents, byte a = flash byte a (high byte of a word first)
//   card<N>.chip   card N's flash chip state (ChipState), mapped like the flash
//   card<N>.lock   locked (OS file lock) while a process uses card N
//   card<N>.stats  the counters of the last finished use of card N ("key: value" lines)
//   sim.log        configuration errors and protocol violations, appended
//
// The directory is TORVEN_SIM_DIR when set and not empty, else $XDG_STATE_HOME/torven-sim
// (XDG_STATE_HOME when set to an absolute path, else ~/.local/state) on Linux and
// %LOCALAPPDATA%\torven-sim on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "flash_chip.h"
#include "sim_config.h"

namespace torvensim {

// The simulator directory from the environment; false with `error` set when none can be found.
bool simulatorDirectory(std::filesystem::path& dir, std::string& error);

// card<N>.<extension> in `dir`.
std::filesystem::path cardFile(const std::filesystem::path& dir, uint32_t index,
                               const char* extension);

// Creates `dir` and a default cards.toml in it when they are missing, then reads and checks
// the file. On failure `error` holds message lines, each ending with '\n'.
bool loadSimulator(const std::filesystem::path& dir, SimConfig& config, std::string& error);

// Appends `lines` (each ending with '\n') to sim.log in `dir`; errors are ignored.
void appendLog(const std::filesystem::path& dir, const std::string& lines);

// Writes a whole file through a temporary file and a rename, so readers never see half of it.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& contents,
                         std::string& error);
bool readWholeFile(const std::filesystem::path& file, std::string& contents);

// The card<N>.stats text of one use.
std::string statsText(const Counters& counters);

// An exclusive, non-blocking OS lock on a file (created when missing), held until release,
// destruction or the death of the process.
class CardLock {
  public:
    enum class Result { Locked, InUse, Failed };

    CardLock() = default;
    CardLock(const CardLock&) = delete;
    CardLock& operator=(const CardLock&) = delete;
    ~CardLock() { release(); }

    Result acquire(const std::filesystem::path& file, std::string& error);
    void release();
    bool held() const { return handle_ != kNone; }

  private:
    static constexpr intptr_t kNone = -1;
    intptr_t handle_ = kNone; // file descriptor (Linux) or HANDLE (Windows)
};

// A flash file mapped shared into memory, so that every store is the file's contents.
class FlashFile {
  public:
    enum class Result { Mapped, Missing, WrongSize, Failed };

    FlashFile() = default;
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;
    ~FlashFile() { close(); }

    // Maps `file`, which must hold exactly `size` bytes. A missing file is created erased
    // (0xFF) when `create` is set, else Missing is returned. A file of another size is never
    // changed (WrongSize).
    Result open(const std::filesystem::path& file, uint64_t size, bool create, std::string& error);
    void close();

    uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

  private:
    uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
};

// Maps the chip state file `file` (sizeof(ChipState) bytes) into `mapping`, creating it when
// missing. A file of another size (left by another build) is replaced, with `note` saying so;
// a new or replaced file holds zeros, which the chip takes as power-up.
FlashFile::Result openChipStateFile(FlashFile& mapping, const std::filesystem::path& file,
                                    std::string& note, std::string& error);

} // namespace torvensim
