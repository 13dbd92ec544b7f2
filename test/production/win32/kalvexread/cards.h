// kalvexread: finding the cards of the host, as list shows them and as kalvexall chooses from.
#pragma once

#include <cstdint>

#include "torven.h"

// The card indices that list and kalvexall probe: a host of up to 1,024 cards is walked
// whole (kalvex's own serial search ends at index 255; kalvexall names each card by its
// index as well).
constexpr uint32_t KALVEX_CARD_INDICES = 1024;

// What the probe of one card index gave.
typedef struct KALVEX_CARD_PROBE {
    TORVEN_STATUS openStatus; // the probe's open: 0, or why the card answered nothing
    TORVEN_STATUS infoStatus; // after an open that succeeded: the card-information call's
    TORVEN_CARD_INFO info;    // the card's record when both succeeded
} KALVEX_CARD_PROBE;

// Probes every index from 0 up to the first that has no card, and returns how many indices
// were probed before it (all KALVEX_CARD_INDICES when none said "no card"). *pAnswered is the
// number of those whose probe opened. Only when every index was probed and none answered is
// the library failing every probe rather than the cards failing to open.
uint32_t kalvexFindCards(KALVEX_CARD_PROBE pProbes[KALVEX_CARD_INDICES], uint32_t* pAnswered);
