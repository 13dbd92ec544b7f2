// sim_lock_holder: a second process for the simulated library's tests.
//   sim_lock_holder <card> [<address> <word>]
//   sim_lock_holder <card> --cycles <address>=<word>|<address>? ...
// Opens the card with TORVEN_Open; with an address and a word (hex), unlocks the block and
// programs the word there through the window; with --cycles, makes those write and read
// cycles (hex), nothing else. Then prints "open <status>" and waits for the end of its stdin,
// closes the card and prints "closed <status>".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_bus.h"

int main(int argc, char** argv) {
    const uint32_t index = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 0)) : 0;
    TORVEN_HANDLE hCard = nullptr;
    const TORVEN_STATUS status = TORVEN_Open(index, &hCard);
    if (status == 0 && argc > 2 && std::strcmp(argv[2], "--cycles") == 0) {
        void* pWindow = nullptr;
        if (TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow) == 0) {
            for (int i = 3; i < argc; ++i) {
                char* end = nullptr;
                const auto address = static_cast<uint32_t>(std::strtoul(argv[i], &end, 16));
                if (*end == '=') {
                    simtest::writeCycle(pWindow, address,
                                        static_cast<uint16_t>(std::strtoul(end + 1, nullptr, 16)));
                } else {
                    simtest::readCycle(pWindow, address);
                }
            }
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
    while (std::getchar() != EOF) {
    }
    if (status == 0) {
        std::printf("closed %u\n", TORVEN_Close(hCard));
    }
    return 0;
}
