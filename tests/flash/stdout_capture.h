// Captures what the code under test writes to standard output: fd 1 is pointed at a file
// in the working folder for the duration, then restored and the file read back. "\r\n"
// (the Windows C runtime's text mode) is read back as "\n"; a lone "\r" is kept. Nothing may
// print a test failure while a capture runs.
#pragma once

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#define KALVEX_GETPID _getpid
#define KALVEX_DUP _dup
#define KALVEX_DUP2 _dup2
#define KALVEX_CLOSE _close
#define KALVEX_FILENO _fileno
#else
#include <unistd.h>
#define KALVEX_GETPID getpid
#define KALVEX_DUP dup
#define KALVEX_DUP2 dup2
#define KALVEX_CLOSE close
#define KALVEX_FILENO fileno
#endif

class StdoutCapture {
  public:
    // The file name carries the process id: the test programs of this folder run at the same
    // time in one working folder.
    StdoutCapture()
        : StdoutCapture("flash_stdout_capture_" + std::to_string(KALVEX_GETPID()) + ".txt") {}
    explicit StdoutCapture(std::string path) : path_(std::move(path)) {
        fflush(stdout);
        saved_ = KALVEX_DUP(KALVEX_FILENO(stdout));
        FILE* pFile = fopen(path_.c_str(), "wb");
        if (pFile != nullptr) {
            KALVEX_DUP2(KALVEX_FILENO(pFile), KALVEX_FILENO(stdout));
            fclose(pFile);
        }
    }
    ~StdoutCapture() { restore(); }

    // Ends the capture and gives the text written since it began.
    std::string text() {
        restore();
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream raw;
        raw << in.rdbuf();
        in.close();
        std::remove(path_.c_str());
        std::string s = raw.str();
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                continue;
            }
            out.push_back(s[i]);
        }
        return out;
    }

  private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stdout);
            KALVEX_DUP2(saved_, KALVEX_FILENO(stdout));
            KALVEX_CLOSE(saved_);
            saved_ = -1;
        }
    }

    std::string path_;
    int saved_ = -1;
};
