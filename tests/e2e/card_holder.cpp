// card_holder: keeps one simulated card open from another process, for the tests that need
// the card in use. Opens card <index> (default 0) through the driver library, prints "open"
// (or "failed <status>") on a line of its own, then waits until its stdin closes or it is
// killed, and closes the card.
#include <cstdio>
#include <cstdlib>

#include "torven.h"

int main(int argc, char* argv[]) {
    uint32_t index = argc > 1 ? uint32_t(strtoul(argv[1], nullptr, 0)) : 0;
    TORVEN_HANDLE hCard = nullptr;
    TORVEN_STATUS status = TORVEN_Open(index, &hCard);
    if (status != 0) {
        printf("failed %u\n", status);
        fflush(stdout);
        return 1;
    }
    printf("open\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    TORVEN_Close(hCard);
    return 0;
}
