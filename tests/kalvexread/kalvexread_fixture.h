// kalvexread's commands in this process against the simulated library: a fresh simulator
// folder per test, wmain's steps with a command line, what they print and the library's trace
// of their driver calls, and bus cycles of the test's own that leave the chip as a killed
// writer may have left it.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "card.h"
#include "kalvex.h"
#include "kalvexread.h"
#include "sim_fixture.h"

namespace kalvexreadtest {

using Trace = std::vector<std::string>;

inline Trace lines(const std::string& text) {
    Trace out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

struct Outcome {
    int status;
    std::string output;
    Trace trace;
};

class Kalvexread : public simtest::SimTest {
  protected:
    // wmain's steps with `words` after the program name, in this process.
    Outcome run(std::vector<std::wstring> words) {
        words.insert(words.begin(), L"kalvexread");
        std::vector<wchar_t*> argv;
        for (std::wstring& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        SAMPLE_OPTION options[KALVEXREAD_OPTION_COUNT] = {};
        SAMPLE_ARGS args = {};
        torvenSimClearTrace();
        testsupport::StdoutCapture capture;
        kalvexreadDeclareCommandLine(&args, options);
        int status = sampleParseCommandLine(int(words.size()), argv.data(), &args);
        if (status >= 0) {
            status = kalvexreadRun(&args, options);
        }
        status = kalvexEndRun(&args, status);
        const std::string output = testsupport::normalizeOutput(capture.finish());
        return {status, output, lines(torvenSimTrace())};
    }

    // Bus cycles of the test's own on card 0 after a reset of its chip, as a killed writer may
    // have left them.
    void cycles(const std::vector<std::pair<uint32_t, uint16_t>>& writes) {
        TORVEN_HANDLE hOpen = open();
        void* pWindow = window(hOpen);
        simtest::controllerReset(pWindow);
        for (const auto& [address, data] : writes) {
            simtest::writeCycle(pWindow, address, data);
        }
        TORVEN_Close(hOpen);
    }

    // A file of the simulator folder, as an argument.
    std::wstring argument(const std::string& name) const {
        const std::string path = file(name);
        return std::wstring(path.begin(), path.end());
    }
};

} // namespace kalvexreadtest
