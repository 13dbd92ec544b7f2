// sim: card<N>.flash and card<N>.chip, the card's flash contents and its chip state, each
// mapped shared into memory from the first open of a use to its last close.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "sim_problem.h"

namespace torvensim {

// A flash file mapped shared into memory, so that every store is the file's contents.
class FlashFile {
  public:
    FlashFile() = default;
    FlashFile(const FlashFile&) = delete;
    FlashFile& operator=(const FlashFile&) = delete;
    ~FlashFile() { close(); }

    // Maps `file`, which must be a regular file of exactly `size` bytes. A missing file is
    // created erased (0xFF) when `create` is set, else Missing is returned; `whileCreating`
    // (when given) is called once the first MiB of a new file is written, a point for a
    // power cut. A file of another size is never changed (WrongSize).
    SimProblem open(const std::filesystem::path& file, uint64_t size, bool create,
                    std::string& error, const std::function<void()>& whileCreating = {});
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

// Maps the chip state file `file` (sizeof(ChipState) bytes) into `mapping`, creating it when
// missing. A file of another size (left by another build) is replaced, with `note` saying so;
// a new or replaced file holds zeros, which the chip takes as power-up.
SimProblem openChipStateFile(FlashFile& mapping, const std::filesystem::path& file,
                             std::string& note, std::string& error);

} // namespace torvensim
