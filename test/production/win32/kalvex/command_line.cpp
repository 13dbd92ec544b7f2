// kalvex: the utility's command line as the framework's option table and argument record, and
// the end of a run.
#include "kalvex.h"

#include "card.h"
#include "platform.h"

// Each entry is placed by its KALVEX_OPTION_ constant, so the array needs room for
// KALVEX_OPTION_COUNT entries. Each default goes into the member that matches the entry's type:
// uintValue for a UINT, boolValue for a BOOLEAN.
void kalvexDeclareCardOptions(SAMPLE_OPTION pOption[KALVEX_OPTION_COUNT],
                              const wchar_t* pFailsafeMeaning) {
    pOption[KALVEX_OPTION_INDEX].pName = L"index";
    pOption[KALVEX_OPTION_INDEX].type = SAMPLE_TYPE_UINT;
    pOption[KALVEX_OPTION_INDEX].pMeaning = L"index of card to use";
    pOption[KALVEX_OPTION_INDEX].defaultValue.uintValue = 0;
    pOption[KALVEX_OPTION_SN].pName = L"sn";
    pOption[KALVEX_OPTION_SN].type = SAMPLE_TYPE_UINT;
    pOption[KALVEX_OPTION_SN].pMeaning = L"serial number of card to use";
    pOption[KALVEX_OPTION_SN].defaultValue.uintValue = 0;
    pOption[KALVEX_OPTION_FAILSAFE].pName = L"failsafe";
    pOption[KALVEX_OPTION_FAILSAFE].type = SAMPLE_TYPE_BOOLEAN;
    pOption[KALVEX_OPTION_FAILSAFE].pMeaning = pFailsafeMeaning;
    pOption[KALVEX_OPTION_FAILSAFE].defaultValue.boolValue = 0;
}

// The record keeps a pointer to the caller's `pOption`, so that array must live as long as the
// record is used. The parameter tables are static for the same reason: they outlive this call.
void kalvexDeclareCommandLine(SAMPLE_ARGS* pArgs, SAMPLE_OPTION pOption[KALVEX_OPTION_COUNT]) {
    static const SAMPLE_TYPE kParamType[1] = {SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[1] = {L"<.BIN file>"};
    static const wchar_t* const kParamMeaning[1] = {L"specify binary bitstream file (.BIN)"};

    kalvexDeclareCardOptions(pOption, L"program failsafe image");

    pArgs->nOption = KALVEX_OPTION_COUNT;
    pArgs->pOption = pOption;
    // Must match the length of the three parameter arrays above.
    pArgs->nParam = 1;
    pArgs->nRequiredParam = 1;
    pArgs->pParamType = kParamType;
    pArgs->ppParamName = kParamName;
    pArgs->ppParamMeaning = kParamMeaning;
    pArgs->bNoSdkOptions = 1;
}

// Gives back `status` unless closing the card fails, which turns even a 0 into -1.
int kalvexEndRun(SAMPLE_ARGS* pArgs, int status) {
    // The card is closed before the argument record is freed.
    int result = status;
    // Null when no card is open, for example when the run ended before opening one.
    if (hCard != nullptr) {
        const TORVEN_STATUS st = TORVEN_Close(hCard);
        // Cleared whatever the close returned, so a second call does not close the same handle
        // again.
        hCard = nullptr;
        if (st != 0) {
            platformPrint(L"*** Failed to close the card: %ls\n", TORVEN_GetStatusStringW(st, 1));
            result = -1;
        }
    }
    sampleFreeArgs(pArgs);
    platformFlush();
    return result;
}
