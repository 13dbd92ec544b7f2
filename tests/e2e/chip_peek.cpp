// chip_peek: what the next program finds on a simulated card's flash bus. Opens card <index>
// through the driver library, maps its window and makes one read cycle at each flash byte
// address given (hex), with no command before it, printing each word as four hex digits on a
// line of its own. In read-array mode the words are the flash's; a chip left in another mode
// answers with its status, its identifier codes or its query table instead.
#include <cstdio>
#include <cstdlib>

#include "sim_bus.h"

int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: chip_peek <index> <address>...\n");
        return 2;
    }
    const uint32_t index = uint32_t(std::strtoul(argv[1], nullptr, 0));
    TORVEN_HANDLE hCard = nullptr;
    TORVEN_STATUS status = TORVEN_Open(index, &hCard);
    void* pWindow = nullptr;
    if (status == 0) {
        status = TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow);
    }
    if (status != 0) {
        std::printf("failed %u\n", status);
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        const uint32_t address = uint32_t(std::strtoul(argv[i], nullptr, 16));
        std::printf("%04x\n", unsigned(simtest::readCycle(pWindow, address)));
    }
    TORVEN_Close(hCard);
    return 0;
}
