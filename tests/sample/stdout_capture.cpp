/*
 * Points descriptor 1 at a temporary file while a callback runs, then restores it and returns what
 * the file collected. Because the descriptor itself is swapped, output that bypasses stdio is
 * caught too, as is anything other threads print meanwhile.
 */
#include "stdout_capture.h"

#include <cstdio>
#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#define KALVEX_DUP _dup
#define KALVEX_DUP2 _dup2
#define KALVEX_CLOSE _close
#define KALVEX_FILENO _fileno
#else
#include <unistd.h>
#define KALVEX_DUP dup
#define KALVEX_DUP2 dup2
#define KALVEX_CLOSE close
#define KALVEX_FILENO fileno
#endif

namespace {

std::string normaliseLineEnds(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a "\r" directly before "\n" is dropped: "a\r\nb\rc" becomes "a\nb\rc", and "\r\r\n"
        // keeps its first "\r".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

#ifdef _WIN32
// The Windows output path asks the OS handle whether it is a console, so the OS's idea of
// standard output follows the C runtime's descriptor 1.
void syncStdHandle() {
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(1)));
}
#else
void syncStdHandle() {}
#endif

} // namespace

std::string captureStdout(const std::function<void()>& body) {
    FILE* pFile = std::tmpfile();
    if (pFile == nullptr) {
        throw std::runtime_error("no temporary file for capturing stdout");
    }
    // Text buffered earlier must reach the real output now, or it would land in the capture.
    std::fflush(stdout);
    int saved = KALVEX_DUP(1);
    KALVEX_DUP2(KALVEX_FILENO(pFile), 1);
    syncStdHandle();
    body();
    // Flush before restoring, or the body's buffered tail would go to the real output.
    std::fflush(stdout);
    KALVEX_DUP2(saved, 1);
    KALVEX_CLOSE(saved);
    syncStdHandle();

    std::string text;
    // Both descriptors share one file offset, left at the end by the writes.
    std::rewind(pFile);
    char chunk[4096];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pFile)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(pFile);
    return normaliseLineEnds(text);
}
