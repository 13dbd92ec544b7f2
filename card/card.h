// card: choosing, opening and health-checking one card through the driver library.
#pragma once

#include "torven.h"

// The process-wide handle of the open card; 0 while no card is open.
extern TORVEN_HANDLE hCard;

// The index of the card in hCard, once openCard or openCardForReading has opened it.
extern uint32_t hCardIndex;

// Opens the card chosen by index, by serial number or by both, runs the health check, and
// on success stores the handle in hCard and returns 0. Any other result leaves hCard as it
// was and no handle of this call open.
TORVEN_STATUS openCard(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                       int32_t bSerialSpecified);

// openCard for a utility that changes nothing on the card: its health check reports an error
// state up to the decoded flags and never tries to clear it.
TORVEN_STATUS openCardForReading(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                                 int32_t bSerialSpecified);

// Probes card `index` as the serial-number search does: TORVEN_OpenEx with the probe flag,
// TORVEN_GetCardInfo, TORVEN_Close. Returns the status of the open (261: no card has that
// index); after an open that succeeded, *pInfoStatus holds the status of the card-information
// call and *pInfo its record.
TORVEN_STATUS cardProbe(uint32_t index, TORVEN_CARD_INFO* pInfo, TORVEN_STATUS* pInfoStatus);

// The health of an open card, through the two optional driver functions found at run time.
// When the library lacks either of them nothing is called: *pbChecked is 0 and the result 0.
// Otherwise *pbChecked is 1 and the result is that of TORVEN_GetDeviceStatus, which fills
// *pStatus and *pbError.
TORVEN_STATUS cardGetDeviceStatus(TORVEN_HANDLE hOpen, TORVEN_DEVICE_STATUS* pStatus,
                                  uint32_t* pbError, int32_t* pbChecked);
