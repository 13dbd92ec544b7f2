// sim_lock_holder: a second process for the simulated library's tests.
//   sim_lock_holder <card> [<address> <word>]
//   sim_lock_holder <card> --cycles <address>=<word>|<address>? ...
//   sim_lock_holder <card> --later <address>=<word>|<address>? ...
// Opens the card with TORVEN_Open; with an address and a word (hex), unlocks the block and
// programs the word there through the window; with --cycles, makes those write and read
// cycles (hex), nothing else. Then prints "open <status>" and waits for the end of its stdin,
// closes the card and prints "closed <status>". With --later the cycles are made after the
// first line on stdin, and each read prints "read <word>" (4 hex digits).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_bus.h"

namespace {

// The write (<address>=<word>) and read (<address>?) cycles of argv[3] on; each read printed
// when `print` is set.
void cycles(void* pWindow, int argc, char** argv, bool print) {
    for (int i = 3; i < argc; ++i) {
        char* end = nullptr;
        const auto address = static_cast<uint32_t>(std::strtoul(argv[i], &end, 16));
        if (*end == '=') {
            simtest::writeCycle(pWindow, address,
                                static_cast<uint16_t>(std::strtoul(end + 1, nullptr, 16)));
        } else {
            const uint16_t word = simtest::readCycle(pWindow, address);
            if (print) {
                std::printf("read %04x\n", word);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t index = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 0;
    TORVEN_HANDLE hCard = nullptr;
    const TORVEN_STATUS status = TORVEN_Open(index, &hCard);
    const bool later = status == 0 && argc > 2 && std::strcmp(argv[2], "--later") == 0;
    void* pWindow = nullptr;
    if (later && TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow) != 0) {
        pWindow = nullptr;
    }
    if (status == 0 && argc > 2 && std::strcmp(argv[2], "--cycles") == 0) {
        if (TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow) == 0) {
            cycles(pWindow, argc, argv, false);
        }
    } else if (status == 0 && argc > 3) {
        void* pWindow = nullptr;
        if (TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow) == 0) {
            simtest::programWord(pWindow, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16)),
                                 static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 16)));
        }
    }
    std::printf("open %u\n", status);
    std::fflush(stdout);
    if (later) {
        for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
        }
        if (pWindow != nullptr) {
            cycles(pWindow, argc, argv, true);
        }
        std::fflush(stdout);
    }
    while (std::getchar() != EOF) {
    }
    if (status == 0) {
        std::printf("closed %u\n", TORVEN_Close(hCard));
    }
    return 0;
}
