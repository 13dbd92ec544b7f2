// A fixture for the simulated library's tests: a fresh simulator folder per test (through
// TORVEN_SIM_DIR), the library reset before and after, and small helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_bus.h"
#include "test_support.h"
#include "torven_sim.h"

namespace simtest {

// One card with an 8 MiB flash (small files), plus `extra` keys and tables.
inline std::string smallCard(const std::string& extra = "") {
    return "[[card]]\n" + extra + "[card.flash]\nsize = 0x800000\n";
}

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::setEnv("TORVEN_SIM_DIR", dir_.path().c_str());
        torvenSimReset();
    }

    void TearDown() override {
        torvenSimReset();
        testsupport::setEnv("TORVEN_SIM_DIR", nullptr);
    }

    // Writes cards.toml; the library reads it at its next open.
    void configure(const std::string& toml) {
        dir_.writeFile("cards.toml", toml);
        torvenSimReset();
    }

    TORVEN_HANDLE open(uint32_t index = 0) {
        TORVEN_HANDLE hCard = nullptr;
        EXPECT_EQ(TORVEN_Open(index, &hCard), 0u);
        return hCard;
    }

    void* window(TORVEN_HANDLE hCard) {
        void* pWindow = nullptr;
        EXPECT_EQ(TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow), 0u);
        return pWindow;
    }

    std::string file(const std::string& name) const { return dir_.file(name); }
    std::string read(const std::string& name) const {
        return testsupport::normalizeOutput(testsupport::readFile(dir_.file(name)));
    }

    // torvensim with `args`, in this test's simulator folder (inherited TORVEN_SIM_DIR).
    testsupport::RunResult torvensim(const std::vector<std::string>& args) {
        testsupport::RunResult result =
            testsupport::runProcess(testsupport::siblingProgram("torvensim"), args);
        result.out = testsupport::normalizeOutput(result.out);
        result.err = testsupport::normalizeOutput(result.err);
        return result;
    }

    testsupport::TempDir dir_;
};

} // namespace simtest
