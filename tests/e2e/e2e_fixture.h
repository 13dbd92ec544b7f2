// A fixture for runs of the built kalvex as a process: a fresh simulator folder holding the
// test's cards.toml, a working folder of its own for image files (passed by relative name,
// since an argument that begins with '/' is an option), and the run with TORVEN_SIM_DIR and
// LC_ALL=C.UTF-8 set. Output comes back with Windows line ends made "\n".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace e2e {

// One supported card with every value that kalvex prints fixed, and a fast chip.
extern const char* const kOneCard;

// The lines that kalvex prints for kOneCard once it has mapped the card's window.
extern const char* const kOneCardLines;

// The whole usage screen.
extern const char* const kUsage;

class KalvexTest : public ::testing::Test {
  protected:
    KalvexTest();

    // The simulator folder and the working folder of the runs.
    std::string simDir() const { return sim_.path(); }
    std::string workDir() const { return work_.path(); }
    std::string simFile(const std::string& name) const { return sim_.file(name); }

    void writeConfig(const std::string& toml) const { sim_.writeFile("cards.toml", toml); }
    // An image file in the working folder; pass `name` to kalvex as it stands.
    void writeImage(const std::string& name, const std::string& bytes) const {
        work_.writeFile(name, bytes);
    }

    // Runs kalvex with `args` in the working folder; `env` comes on top of TORVEN_SIM_DIR and
    // LC_ALL.
    testsupport::RunResult run(const std::vector<std::string>& args,
                               const std::vector<std::pair<std::string, std::string>>& env = {});

    // The path of a program built next to the test (kalvex, torvensim, card_holder).
    static std::string program(const std::string& name) {
        return testsupport::siblingProgram(name);
    }

  private:
    testsupport::TempDir sim_;
    testsupport::TempDir work_;
};

} // namespace e2e
