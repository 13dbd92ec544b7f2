// A fixture for openCard against the simulated driver library: a fresh simulator folder
// with a cards.toml of the test's choice, and one call of openCard with its whole stdout and
// the library's trace of driver calls.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "card.h"
#include "test_support.h"
#include "torven_sim.h"

namespace cardtest {

// One [[card]] entry; `extra` holds further keys and sub-tables ([card.health], [card.fail]).
inline std::string card(uint32_t serial, const std::string& extra = "") {
    return "[[card]]\nserial = " + std::to_string(serial) + "\nwindows = 4\ndma_engines = 2\n" +
           extra;
}

struct Outcome {
    TORVEN_STATUS status;
    std::string output;             // whole stdout of the call, line ends as "\n"
    std::vector<std::string> trace; // the driver calls, one entry per line
};

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

class CardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::setEnv("TORVEN_SIM_DIR", dir_.path().c_str());
        torvenSimReset();
        hCard = nullptr;
    }

    void TearDown() override {
        if (hCard != nullptr) {
            TORVEN_Close(hCard);
            hCard = nullptr;
        }
        torvenSimReset();
        testsupport::setEnv("TORVEN_SIM_DIR", nullptr);
    }

    // Writes cards.toml; the library reads it at its next call.
    void configure(const std::string& toml) {
        dir_.writeFile("cards.toml", toml);
        torvenSimReset();
    }

    Outcome open(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                 int32_t bSerialSpecified) {
        torvenSimClearTrace();
        testsupport::StdoutCapture capture;
        TORVEN_STATUS status = openCard(index, bIndexSpecified, serialNumber, bSerialSpecified);
        std::string output = testsupport::normalizeOutput(capture.finish());
        return Outcome{status, output, lines(torvenSimTrace())};
    }

    // The serial number of the card that hCard holds, read through the library.
    uint32_t openSerial() {
        TORVEN_CARD_INFO info = {};
        EXPECT_EQ(TORVEN_GetCardInfo(hCard, &info), 0u);
        return info.SerialNumber;
    }

    testsupport::TempDir dir_;
};

} // namespace cardtest
