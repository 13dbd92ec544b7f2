// kalvexread: finding the cards of the host; see cards.h.
#include "cards.h"

#include "card.h"

// Clears and refills one record per index, the one that stops the search included; records past
// that index keep what they held.
uint32_t kalvexFindCards(KALVEX_CARD_PROBE pProbes[KALVEX_CARD_INDICES], uint32_t* pAnswered) {
    uint32_t count = 0;
    uint32_t answered = 0;
    for (; count < KALVEX_CARD_INDICES; ++count) {
        KALVEX_CARD_PROBE& probe = pProbes[count];
        probe = KALVEX_CARD_PROBE{};
        probe.openStatus = cardProbe(count, &probe.info, &probe.infoStatus);
        // Other open errors don't stop the loop: if index 1 of three fails, count is 3 and
        // answered 2.
        if (probe.openStatus == TORVEN_STATUS_NO_DEVICE) {
            break;
        }
        answered += probe.openStatus == 0 ? 1 : 0;
    }
    *pAnswered = answered;
    return count;
}
