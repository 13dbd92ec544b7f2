// sim: cards.toml in the simulator directory: written with one default card when missing, then
// read and checked.
#include "sim_config.h"

#include <sstream>

#include "sim_files.h"

namespace fs = std::filesystem;

namespace torvensim {

SimProblem readConfigText(const fs::path& dir, std::string& text, std::string& error) {
    std::string why;
    SimProblem problem = prepareDirectory(dir, why);
    if (problem != SimProblem::None) {
        error = "torven-sim: " + why + "\n";
        return problem;
    }
    const fs::path file = dir / "cards.toml";
    problem = readSimulatorFile(file, text, why);
    if (problem == SimProblem::Missing) {
        text = cardsTomlText({CardConfig{}});
        problem = writeFileAtomically(file, text, why);
    }
    if (problem != SimProblem::None) {
        error = "torven-sim: " + why + "\n";
    }
    return problem;
}

SimProblem parseSimulatorConfig(const fs::path& dir, const std::string& text, SimConfig& config,
                                std::string& error) {
    if (!parseConfig(text, pathUtf8(dir / "cards.toml"), config, error)) {
        // Each line names the file, the line and the key; say who refused it.
        std::string lines;
        std::istringstream in(error);
        for (std::string line; std::getline(in, line);) {
            lines += "torven-sim: invalid configuration: " + line + "\n";
        }
        error = lines;
        return SimProblem::InvalidConfig;
    }
    return SimProblem::None;
}

SimProblem loadSimulator(const fs::path& dir, SimConfig& config, std::string& error) {
    std::string text;
    const SimProblem problem = readConfigText(dir, text, error);
    return problem != SimProblem::None ? problem : parseSimulatorConfig(dir, text, config, error);
}

} // namespace torvensim
