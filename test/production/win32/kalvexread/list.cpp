// kalvexread list: every card of the host, found with the probe of the serial-number search,
// then opened for its details and closed again.
#include <cwchar>

#include "bridge_access.h"
#include "bridge_regs.h"
#include "card.h"
#include "cards.h"
#include "flash_ops.h"
#include "kalvexread.h"
#include "models.h"
#include "platform.h"
#include "update_steps.h"

namespace {

const wchar_t* statusText(TORVEN_STATUS status) {
    return TORVEN_GetStatusStringW(status, 1);
}

// The driver's text for a card that another process holds.
const wchar_t* const IN_USE_TEXT = L"Device is in use by another process";

// The rest of a found card's line: its details from a use of the card, the chip's state and
// the card's health in one word each. A card that answers the probe but cannot be opened for
// use shows why: `in-use` when another process holds it, else the driver's status text.
void printDetails(uint32_t index, const TORVEN_CARD_INFO& info) {
    TORVEN_HANDLE hOpen = nullptr;
    const TORVEN_STATUS openStatus = TORVEN_OpenEx(index, 0, 0, &hOpen);
    if (openStatus != 0) {
        const wchar_t* pText = statusText(openStatus);
        platformPrint(L", %ls\n", wcscmp(pText, IN_USE_TEXT) == 0 ? L"in-use" : pText);
        return;
    }
    bool bMapped = false;
    // The register window of a model that kalvex refuses may lie elsewhere: it is not read.
    if (kalvexFindBoard(info.Model) != nullptr) {
        void* pMapped = nullptr;
        TORVEN_STATUS st =
            TORVEN_MapWindow(hOpen, BRIDGE_WINDOW_INDEX, 0, BRIDGE_WINDOW_LENGTH, &pMapped);
        if (st != 0) {
            platformPrint(L", bridge build date unknown (%ls)", statusText(st));
        } else {
            pWindow = static_cast<volatile uint8_t*>(pMapped);
            bridgeSelectAccess();
            bMapped = true;
            const uint32_t buildTime = bridgeRead32(BRIDGE_BUILD_TIME);
            const uint32_t buildDate = bridgeRead32(BRIDGE_BUILD_DATE);
            wchar_t dateText[64];
            kalvexFormatBuildDate(buildDate, buildTime, dateText);
            platformPrint(L", bridge build date %ls (0x%8.8x_%8.8x)", dateText, buildDate,
                          buildTime);
        }
    }
    TORVEN_FLASH_INFO flashInfo = {};
    TORVEN_STATUS st = TORVEN_GetFlashInfoW(hOpen, 0, &flashInfo);
    if (st != 0) {
        platformPrint(L", Flash unknown (%ls)", statusText(st));
    } else {
        wchar_t typeName[33];
        kalvexFlashTypeName(flashInfo, typeName);
        const unsigned long long sizeKiB = static_cast<unsigned long long>(flashInfo.Size >> 10);
        platformPrint(L", Flash %ls %llu(0x%llx) kiB", typeName, sizeKiB, sizeKiB);
    }
    // The chip's answer to its CFI query, taken as every command takes it: a command that a cut
    // write left is ended first (and the chip shown mid-command), a chip that answers its
    // identifier code and refuses the query has its status bits as they were.
    if (bMapped) {
        KALVEXREAD_CHIP found = {};
        kalvexreadFindChip(&found);
        uint16_t query[3] = {};
        flashReadQuery(0, KALVEXREAD_QUERY_FIRST, 3, query);
        kalvexreadRestoreStatus(found, query[0]);
        const bool bEnded =
            found.state == KALVEXREAD_CHIP_SET_UP || found.state == KALVEXREAD_CHIP_LOADING;
        // Found in the middle of a command (ended now), busy, or in a command it cannot end.
        const wchar_t* pChip = L"mid-command";
        if (!bEnded && kalvexreadQueryAnswered(query)) {
            pChip = L"ok";
        } else if (found.state == KALVEXREAD_CHIP_IDLE) {
            pChip = L"no-query";
        }
        platformPrint(L", chip %ls", pChip);
    }
    TORVEN_DEVICE_STATUS deviceStatus = {};
    uint32_t bError = 0;
    int32_t bChecked = 0;
    st = cardGetDeviceStatus(hOpen, &deviceStatus, &bError, &bChecked);
    const wchar_t* pHealth = L"ok";
    if (bChecked == 0 || st != 0) {
        pHealth = L"unknown";
    } else if (bError != 0) {
        pHealth = L"error";
    }
    platformPrint(L", %ls\n", pHealth);
    TORVEN_Close(hOpen);
}

} // namespace

int kalvexreadList() {
    // Every index is probed first, up to the first that has no card: only then can a library
    // that fails every probe be told from cards that cannot be opened.
    static KALVEX_CARD_PROBE probes[KALVEX_CARD_INDICES];
    uint32_t answered = 0;
    const uint32_t count = kalvexFindCards(probes, &answered);
    if (count == KALVEX_CARD_INDICES && answered == 0) {
        platformPrint(L"*** Failed to list the cards: %ls\n", statusText(probes[0].openStatus));
        return -1;
    }

    for (uint32_t i = 0; i < count; ++i) {
        const KALVEX_CARD_PROBE& probe = probes[i];
        platformPrint(L"Card %u: ", i);
        if (probe.openStatus != 0 || probe.infoStatus != 0) {
            platformPrint(L"%ls\n",
                          statusText(probe.openStatus != 0 ? probe.openStatus : probe.infoStatus));
            continue;
        }
        const KALVEX_BOARD* pBoard = kalvexFindBoard(probe.info.Model);
        platformPrint(L"serial %u, model 0x%x (%ls)", probe.info.SerialNumber, probe.info.Model,
                      pBoard != nullptr ? pBoard->pName : L"not supported by kalvex");
        printDetails(i, probe.info);
    }
    if (count == 0) {
        platformPrint(L"No card found\n");
    } else {
        platformPrint(L"%u card(s) found\n", count);
    }
    // Every index answered: the walk stopped at its bound, not at the host's last card.
    if (count == KALVEX_CARD_INDICES) {
        platformPrint(
            L"*** Stopped after card index %u: a card at a higher index, if any, is not listed\n",
            KALVEX_CARD_INDICES - 1);
    }
    return 0;
}
