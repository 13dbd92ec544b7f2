// Captures what the code under test writes to standard output, for whole-line comparison.
#pragma once

#include <functional>
#include <string>

// Runs `body` with standard output redirected to a temporary file and returns the bytes
// written, with every "\r\n" turned into "\n" (the Windows C runtime writes "\n" as "\r\n";
// a lone "\r" is kept).
std::string captureStdout(const std::function<void()>& body);
