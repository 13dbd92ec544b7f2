// card: choosing one card by index, by serial number or by both, opening it, and checking
// its health once it is open.
#include "card.h"

#include "platform.h"

TORVEN_HANDLE hCard = nullptr;
uint32_t hCardIndex = 0;

namespace {

// The serial search probes card indices 0 to 255.
constexpr uint32_t MAX_CARD_INDEX = 255;

// The error masks of TORVEN_DEVICE_STATUS are 32 bits wide: no window or DMA engine of a
// higher index can be reported, whatever the card-info counts say, and a shift by 32 or
// more would be undefined.
constexpr uint32_t MASK_BITS = 32;

// DirectMasterErrors bits.
constexpr uint32_t DIRECT_MASTER_BUS_TIMEOUT = 1u << 0;
constexpr uint32_t DIRECT_MASTER_BAD_TRANSACTION = 1u << 1;

const wchar_t* statusText(TORVEN_STATUS status) {
    return TORVEN_GetStatusStringW(status, 1);
}

// The two optional health functions of the loaded driver library ("torven"); false when
// either is missing. Both are looked up before either is used.
bool findHealthFunctions(TORVEN_GET_DEVICE_STATUS_FN* pGetStatus,
                         TORVEN_CLEAR_DEVICE_ERRORS_FN* pClearErrors) {
    void* pModule = platformFindModule(L"torven");
    if (pModule == nullptr) {
        return false;
    }
    void* pGet = platformFindFunction(pModule, "TORVEN_GetDeviceStatus");
    void* pClear = platformFindFunction(pModule, "TORVEN_ClearDeviceErrors");
    if (pGet == nullptr || pClear == nullptr) {
        return false;
    }
    *pGetStatus = reinterpret_cast<TORVEN_GET_DEVICE_STATUS_FN>(pGet);
    *pClearErrors = reinterpret_cast<TORVEN_CLEAR_DEVICE_ERRORS_FN>(pClear);
    return true;
}

// Reports an error state of the open card and, with bClearErrors, tries to clear it. Uses the
// two optional driver functions, found at run time; without either of them nothing is
// checked. Never fails the open.
void checkDeviceHealth(TORVEN_HANDLE hLocal, const TORVEN_CARD_INFO& cardInfo, bool bClearErrors) {
    TORVEN_GET_DEVICE_STATUS_FN getDeviceStatus = nullptr;
    TORVEN_CLEAR_DEVICE_ERRORS_FN clearDeviceErrors = nullptr;
    if (!findHealthFunctions(&getDeviceStatus, &clearDeviceErrors)) {
        return;
    }

    TORVEN_DEVICE_STATUS deviceStatus = {};
    uint32_t bError = 0;
    TORVEN_STATUS st = getDeviceStatus(hLocal, 0, &deviceStatus, &bError);
    if (st != 0) {
        platformPrint(L"+++ Failed to check device, status=0x%x(%ls)\n", st, statusText(st));
        return;
    }
    if (bError == 0) {
        return;
    }

    platformPrint(L"+++ Device is in error state:\n");
    platformPrint(L"+++ Window errors = 0x%08x, DMA errors = 0x%08x, Direct Master errors = "
                  L"0x%08x\n",
                  deviceStatus.WindowErrors, deviceStatus.DmaErrors,
                  deviceStatus.DirectMasterErrors);
    platformPrint(L"+++ Model-specific errors = { low: 0x%08x, high: 0x%08x }\n",
                  static_cast<uint32_t>(deviceStatus.ModelSpecificErrors & 0xFFFFFFFFu),
                  static_cast<uint32_t>(deviceStatus.ModelSpecificErrors >> 32));
    platformPrint(L"+++ Decoded flags are:\n");
    for (uint32_t i = 0; i < cardInfo.NumWindow && i < MASK_BITS; ++i) {
        if ((deviceStatus.WindowErrors & (1u << i)) != 0) {
            platformPrint(L"+++   Window %u timeout detected\n", i);
        }
    }
    for (uint32_t i = 0; i < cardInfo.NumDmaEngine && i < MASK_BITS; ++i) {
        if ((deviceStatus.DmaErrors & (1u << i)) != 0) {
            platformPrint(L"+++   DMA engine %u I/O bus timeout detected\n", i);
        }
    }
    if ((deviceStatus.DirectMasterErrors & DIRECT_MASTER_BUS_TIMEOUT) != 0) {
        platformPrint(L"+++   Direct Master bus timeout detected\n");
    }
    if ((deviceStatus.DirectMasterErrors & DIRECT_MASTER_BAD_TRANSACTION) != 0) {
        platformPrint(L"+++   Direct Master bad transaction detected\n");
    }
    if (!bClearErrors) {
        return;
    }
    platformPrint(L"+++ Attempting to clear errors...\n");

    st = clearDeviceErrors(hLocal);
    if (st != 0) {
        platformPrint(L"+++ Failed to clear errors, status=0x%x(%ls)\n", st, statusText(st));
    }
}

TORVEN_STATUS selectCard(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                         int32_t bSerialSpecified, bool bClearErrors) {
    TORVEN_HANDLE hLocal = nullptr;
    TORVEN_CARD_INFO cardInfo = {};
    TORVEN_STATUS st;

    if (bSerialSpecified != 0 && bIndexSpecified != 0) {
        // The card at the index must carry the serial number.
        st = TORVEN_Open(index, &hLocal);
        if (st != 0) {
            return st;
        }
        st = TORVEN_GetCardInfo(hLocal, &cardInfo);
        if (st != 0 || cardInfo.SerialNumber != serialNumber) {
            TORVEN_Close(hLocal);
            return TORVEN_STATUS_NO_DEVICE;
        }
    } else if (bSerialSpecified != 0) {
        // Search the indices in increasing order; the first index that has no card ends it.
        bool bFound = false;
        for (uint32_t i = 0; i <= MAX_CARD_INDEX && !bFound; ++i) {
            TORVEN_STATUS infoStatus = 0;
            st = cardProbe(i, &cardInfo, &infoStatus);
            if (st == TORVEN_STATUS_NO_DEVICE) {
                return TORVEN_STATUS_NO_DEVICE;
            }
            if (st == 0 && infoStatus == 0 && cardInfo.SerialNumber == serialNumber) {
                st = TORVEN_Open(i, &hLocal);
                if (st != 0) {
                    return st;
                }
                index = i;
                bFound = true;
            }
        }
        if (!bFound) {
            return TORVEN_STATUS_NO_DEVICE;
        }
    } else {
        st = TORVEN_OpenEx(index, 0, 0, &hLocal);
        if (st != 0) {
            return st;
        }
        st = TORVEN_GetCardInfo(hLocal, &cardInfo);
        if (st != 0) {
            TORVEN_Close(hLocal);
            return st;
        }
    }

    checkDeviceHealth(hLocal, cardInfo, bClearErrors);
    hCard = hLocal;
    hCardIndex = index;
    return 0;
}

} // namespace

TORVEN_STATUS openCard(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                       int32_t bSerialSpecified) {
    return selectCard(index, bIndexSpecified, serialNumber, bSerialSpecified, true);
}

TORVEN_STATUS openCardForReading(uint32_t index, int32_t bIndexSpecified, uint32_t serialNumber,
                                 int32_t bSerialSpecified) {
    return selectCard(index, bIndexSpecified, serialNumber, bSerialSpecified, false);
}

TORVEN_STATUS cardProbe(uint32_t index, TORVEN_CARD_INFO* pInfo, TORVEN_STATUS* pInfoStatus) {
    TORVEN_HANDLE hProbe = nullptr;
    TORVEN_STATUS st = TORVEN_OpenEx(index, 1, 0, &hProbe);
    if (st != 0) {
        return st;
    }
    *pInfoStatus = TORVEN_GetCardInfo(hProbe, pInfo);
    TORVEN_Close(hProbe);
    return 0;
}

TORVEN_STATUS cardGetDeviceStatus(TORVEN_HANDLE hOpen, TORVEN_DEVICE_STATUS* pStatus,
                                  uint32_t* pbError, int32_t* pbChecked) {
    TORVEN_GET_DEVICE_STATUS_FN getDeviceStatus = nullptr;
    TORVEN_CLEAR_DEVICE_ERRORS_FN clearDeviceErrors = nullptr;
    *pbChecked = 0;
    if (!findHealthFunctions(&getDeviceStatus, &clearDeviceErrors)) {
        return 0;
    }
    *pbChecked = 1;
    return getDeviceStatus(hOpen, 0, pStatus, pbError);
}
