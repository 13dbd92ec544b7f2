// sim: sim.log, appended to.
#include "sim_log.h"

#include <cstdio>

#include "sim_os_file.h"

namespace fs = std::filesystem;

namespace torvensim {

void appendLog(const fs::path& dir, const std::string& lines) {
    const fs::path file = dir / "sim.log";
    OsFile out;
    std::string error;
    SimProblem problem = openFile(file, Access::Append, out, error);
    if (problem == SimProblem::None) {
        problem = writeAll(out, file, lines.data(), lines.size(), error);
    }
    if (problem != SimProblem::None) {
        std::fputs(("torven-sim: " + error + "\n").c_str(), stderr);
    }
}

} // namespace torvensim
