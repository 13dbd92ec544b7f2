// kalvex: writes a configuration image into the bridge FPGA's flash of a TORVEN card and
// reads it back to prove the write.
#include "kalvex.h"

#include "card.h"
#include "platform.h"
#include "sample_args.h"

int wmain(int argc, wchar_t* argv[]) {
    SAMPLE_OPTION options[KALVEX_OPTION_COUNT] = {};
    SAMPLE_ARGS args = {};
    kalvexDeclareCommandLine(&args, options);

    int status = sampleParseCommandLine(argc, argv, &args);
    if (status >= 0) {
        const wchar_t* pFileName = args.pValue[0].pString;
        uint32_t index = options[KALVEX_OPTION_INDEX].value.uintValue;
        int32_t bIndexSpecified = options[KALVEX_OPTION_INDEX].bSpecified;
        uint32_t serialNumber = options[KALVEX_OPTION_SN].value.uintValue;
        int32_t bSerialSpecified = options[KALVEX_OPTION_SN].bSpecified;
        int32_t bFailsafe = options[KALVEX_OPTION_FAILSAFE].value.boolValue != 0 ? 1 : 0;

        // The framework keeps values beyond the one parameter; here an option written after
        // the file name would be dropped silently and the run would go to another card or half.
        if (args.nValue > 1) {
            platformPrint(L"*** Unexpected parameter after the file name: %ls (options go before "
                          L"the file)\n",
                          args.pValue[1].pString);
            status = -1;
        } else if (hasBinExtension(pFileName) == 0) {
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

    // The image buffer is already released by updateFlash.
    return kalvexEndRun(&args, status);
}
