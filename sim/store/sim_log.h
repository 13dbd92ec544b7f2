// sim: sim.log in the simulator directory: configuration errors, refused files and the first
// protocol violations of the bridge, appended.
#pragma once

#include <filesystem>
#include <string>

namespace torvensim {

// Appends `lines` (each ending with '\n') to sim.log in `dir`. A sim.log that is refused
// gets nothing; the refusal goes to stderr.
void appendLog(const std::filesystem::path& dir, const std::string& lines);

} // namespace torvensim
