// trap_probe: a process with the trapped register window installed, for faults that end it.
//   trap_probe foreign <address>   writes to <address> (outside every window)
//   trap_probe unknown             a locked OR on FLASH_CTRL, which the trap does not emulate
// It first opens card 0 and maps its window (so the trap is in place) and prints "mapped".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "torven.h"

int main(int argc, char** argv) {
    TORVEN_HANDLE hCard = nullptr;
    void* pWindow = nullptr;
    if (argc < 2 || TORVEN_Open(0, &hCard) != 0 ||
        TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow) != 0) {
        return 2;
    }
    std::printf("mapped\n");
    std::fflush(stdout);
    if (std::strcmp(argv[1], "foreign") == 0 && argc > 2) {
        // The address comes from the command line, so the compiler cannot see the fault.
        auto* p = reinterpret_cast<volatile uint32_t*>(std::strtoull(argv[2], nullptr, 0));
        *p = 1;
    } else if (std::strcmp(argv[1], "unknown") == 0) {
        auto* p = static_cast<uint8_t*>(pWindow) + 0x40;
        __asm__ volatile("lock orl $1, (%0)" : : "r"(p) : "memory");
    }
    std::printf("survived\n");
    TORVEN_Close(hCard);
    return 0;
}
