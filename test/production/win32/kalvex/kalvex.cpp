// kalvex: writes a configuration image into the bridge FPGA's flash of a TORVEN card and
// reads it back to prove the write.
#include "kalvex.h"

#include "card.h"
#include "platform.h"
#include "sample_args.h"

int wmain(int argc, wchar_t* argv[]) {
    static const SAMPLE_TYPE kParamType[1] = {SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[1] = {L"<.BIN file>"};
    static const wchar_t* const kParamMeaning[1] = {L"specify binary bitstream file (.BIN)"};

    SAMPLE_OPTION options[3] = {};
    options[0].pName = L"index";
    options[0].type = SAMPLE_TYPE_UINT;
    options[0].pMeaning = L"index of card to use";
    options[0].defaultValue.uintValue = 0;
    options[1].pName = L"sn";
    options[1].type = SAMPLE_TYPE_UINT;
    options[1].pMeaning = L"serial number of card to use";
    options[1].defaultValue.uintValue = 0;
    options[2].pName = L"failsafe";
    options[2].type = SAMPLE_TYPE_BOOLEAN;
    options[2].pMeaning = L"program failsafe image";
    options[2].defaultValue.boolValue = 0;

    SAMPLE_ARGS args = {};
    args.nOption = 3;
    args.pOption = options;
    args.nParam = 1;
    args.nRequiredParam = 1;
    args.pParamType = kParamType;
    args.ppParamName = kParamName;
    args.ppParamMeaning = kParamMeaning;
    args.bNoSdkOptions = 1;

    int status = sampleParseCommandLine(argc, argv, &args);
    if (status >= 0) {
        const wchar_t* pFileName = args.pValue[0].pString;
        uint32_t index = options[0].value.uintValue;
        int32_t bIndexSpecified = options[0].bSpecified;
        uint32_t serialNumber = options[1].value.uintValue;
        int32_t bSerialSpecified = options[1].bSpecified;
        int32_t bFailsafe = options[2].value.boolValue != 0 ? 1 : 0;

        if (hasBinExtension(pFileName) == 0) {
            platformPrint(L"*** Specified file does not have .bin file extension\n");
            status = -1;
        } else {
            TORVEN_STATUS st = openCard(index, bIndexSpecified, serialNumber, bSerialSpecified);
            if (st != 0) {
                platformPrint(L"*** Failed to open card with index %u: %ls\n", index,
                              TORVEN_GetStatusStringW(st, 1));
                status = -2;
            } else {
                status = updateFlash(pFileName, bFailsafe);
            }
        }
    }

    // The image buffer is already released by updateFlash; the card is closed before the
    // argument record is freed, whatever the outcome.
    if (hCard != nullptr) {
        TORVEN_Close(hCard);
        hCard = nullptr;
    }
    sampleFreeArgs(&args);
    platformFlush();
    return status;
}
