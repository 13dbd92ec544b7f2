// sim: the temporary files of the simulator directory. A whole file is written to a temporary
// file beside it, "<name>.<16 hex digits>.tmp", created exclusively under a random name (so
// that nobody can plant anything there beforehand) and renamed into place once whole. Its
// writer holds a lock on it, as on card<N>.lock (the first byte, through a handle of its own),
// from its creation until it is renamed or removed. A temporary file that nobody holds is
// therefore the leftover of a writer that died before it was done (killed, or a power cut):
// the OS drops a lock with its process, on Linux, on Windows and under wine, whose locks and
// the Linux ones exclude each other. The next use of a card, and torvensim, remove those.
#pragma once

#include <filesystem>
#include <string>

#include "sim_os_file.h"
#include "sim_problem.h"

namespace torvensim {

class TemporaryFile {
  public:
    TemporaryFile() = default;
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    // Removes a file that was not put into place, then lets go of its lock.
    ~TemporaryFile();

    // Creates the temporary file beside `file`, locked: out() is open for writing it.
    SimProblem create(const std::filesystem::path& file, std::string& error);
    OsFile& out() { return out_; }

    // Puts the written file (out() closed by the caller, who saw the close's result) at `to`,
    // as moveIntoPlace does, then lets go of the lock.
    SimProblem moveInto(const std::filesystem::path& to, bool replace, bool& exists,
                        std::string& error);

  private:
    void release();

    OsFile out_;
    OsFile lock_;
    std::filesystem::path path_;
    bool placed_ = false;
};

// True for the name of a temporary file of the simulator directory: cards.toml's or a card
// file's (card<N>.flash, .chip, .stats), then "." and 16 lower-case hex digits, then ".tmp".
bool isTemporaryName(const std::string& name);

// Removes from `dir` the temporary files that nobody holds, the leftovers of writers that
// died; a file being written is left alone, and so is one that cannot be opened, locked or
// removed, quietly (the next one tries again). Never follows a link.
void removeLeftoverTemporaries(const std::filesystem::path& dir);

} // namespace torvensim
