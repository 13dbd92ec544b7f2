// card: choosing, opening and health-checking one card through the driver library.
#pragma once

#include "torven.h"

// The process-wide handle of the open card; 0 while no card is open.
extern TORVEN_HANDLE hCard;

// Opens the card chosen by index, by serial number or by both, runs the health check, and
// on success stores the handle in hCard and returns 0. Any other result leaves hCard as it
// was and no handle of this call open.
TORVEN_STATUS openCard(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                       int32_t bSerialSpecified);
