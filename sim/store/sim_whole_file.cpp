// sim: whole files of the simulator directory, read at once and written through a temporary
// file renamed into place; and a whole file named by the user.
#include "sim_whole_file.h"

#include <fstream>
#include <sstream>

#include "sim_os_file.h"
#include "sim_temporary.h"

namespace fs = std::filesystem;

namespace torvensim {

SimProblem readSimulatorFile(const fs::path& file, std::string& contents, std::string& error) {
    OsFile in;
    const SimProblem problem = openFile(file, Access::Read, in, error);
    if (problem != SimProblem::None) {
        return problem;
    }
    return readAll(in, file, contents, error);
}

bool readWholeFile(const fs::path& file, std::string& contents) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    contents = text.str();
    return !in.bad();
}

SimProblem writeFileAtomically(const fs::path& file, const std::string& contents,
                               std::string& error) {
    const SimProblem there = inspect(file);
    if (there == SimProblem::SymbolicLink || there == SimProblem::NotRegular ||
        there == SimProblem::Linked) {
        error = describe(file, there, "");
        return there;
    }
    TemporaryFile temporary;
    SimProblem problem = temporary.create(file, error);
    if (problem != SimProblem::None) {
        return problem;
    }
    problem = writeAll(temporary.out(), file, contents.data(), contents.size(), error);
    if (problem == SimProblem::None && !temporary.out().close()) {
        problem = SimProblem::FileError;
        error = describe(file, problem, "cannot write");
    }
    bool exists = false;
    if (problem == SimProblem::None) {
        problem = temporary.moveInto(file, true, exists, error);
    }
    return problem; // a temporary file not put into place is removed with `temporary`
}

} // namespace torvensim
