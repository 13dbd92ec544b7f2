// sim: whole files: one of the simulator directory read at once or written so that readers
// never see half of it, and one that the user names.
#pragma once

#include <filesystem>
#include <string>

#include "sim_problem.h"

namespace torvensim {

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

} // namespace torvensim
