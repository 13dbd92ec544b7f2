// Captures what the code under test writes to standard output, for whole-line comparison.
#pragma once

#include <functional>
#include <string>

#include "test_support.h"

// Runs `body` with standard output redirected and returns the bytes written, with every
// "\r\n" turned into "\n" (the Windows C runtime writes "\n" as "\r\n"; a lone "\r" is kept).
inline std::string captureStdout(const std::function<void()>& body) {
    testsupport::StdoutCapture capture;
    body();
    return testsupport::normalizeOutput(capture.finish());
}
