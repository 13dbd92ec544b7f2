// Placeholder until card selection lands: no card can be opened.
#include "card.h"

TORVEN_HANDLE hCard = nullptr;

TORVEN_STATUS openCard(uint32_t, int32_t, uint32_t, int32_t) { return TORVEN_STATUS_NO_DEVICE; }
