// sim: the simulator directory: TORVEN_SIM_DIR when set and not empty, else
// $XDG_STATE_HOME/torven-sim (XDG_STATE_HOME when set to an absolute path, else ~/.local/state)
// on Linux and %LOCALAPPDATA%\torven-sim on Windows; a missing one is created private to its
// user (mode 0700 on Linux). The card files in it are card<N>.<extension>.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "sim_problem.h"

namespace torvensim {

// The simulator directory from the environment; false with `error` set when none can be found.
bool simulatorDirectory(std::filesystem::path& dir, std::string& error);

// card<N>.<extension> in `dir`.
std::filesystem::path cardFile(const std::filesystem::path& dir, uint32_t index,
                               const char* extension);

// Creates `dir` (private to the user) when it is missing.
SimProblem prepareDirectory(const std::filesystem::path& dir, std::string& error);

} // namespace torvensim
