// kalvex: the utility's command line as the framework's option table and argument record, and
// the end of a run.
#include "kalvex.h"

#include "card.h"
#include "platform.h"

void kalvexDeclareOption(SAMPLE_OPTION* pOption, const wchar_t* pName, SAMPLE_TYPE type,
                         const wchar_t* pMeaning, uint32_t defaultValue) {
    pOption->pName = pName;
    pOption->type = type;
    pOption->pMeaning = pMeaning;
    if (type == SAMPLE_TYPE_BOOLEAN) {
        pOption->defaultValue.boolValue = static_cast<int32_t>(defaultValue);
    } else if (type == SAMPLE_TYPE_STRING) {
        pOption->defaultValue.pString = nullptr;
    } else {
        pOption->defaultValue.uintValue = defaultValue;
    }
}

void kalvexDeclareArgs(SAMPLE_ARGS* pArgs, SAMPLE_OPTION* pOption, int32_t nOption, int32_t nParam,
                       int32_t nRequiredParam, const SAMPLE_TYPE* pParamType,
                       const wchar_t* const* ppParamName, const wchar_t* const* ppParamMeaning) {
    pArgs->nOption = nOption;
    pArgs->pOption = pOption;
    pArgs->nParam = nParam;
    pArgs->nRequiredParam = nRequiredParam;
    pArgs->pParamType = pParamType;
    pArgs->ppParamName = ppParamName;
    pArgs->ppParamMeaning = ppParamMeaning;
    pArgs->bNoSdkOptions = 1;
}

void kalvexDeclareCardOptions(SAMPLE_OPTION pOption[KALVEX_OPTION_COUNT],
                              const wchar_t* pFailsafeMeaning) {
    kalvexDeclareOption(&pOption[KALVEX_OPTION_INDEX], L"index", SAMPLE_TYPE_UINT,
                        L"index of card to use", 0);
    kalvexDeclareOption(&pOption[KALVEX_OPTION_SN], L"sn", SAMPLE_TYPE_UINT,
                        L"serial number of card to use", 0);
    kalvexDeclareOption(&pOption[KALVEX_OPTION_FAILSAFE], L"failsafe", SAMPLE_TYPE_BOOLEAN,
                        pFailsafeMeaning, 0);
}

void kalvexDeclareCommandLine(SAMPLE_ARGS* pArgs, SAMPLE_OPTION pOption[KALVEX_OPTION_COUNT]) {
    static const SAMPLE_TYPE kParamType[1] = {SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[1] = {L"<.BIN file>"};
    static const wchar_t* const kParamMeaning[1] = {L"specify binary bitstream file (.BIN)"};

    kalvexDeclareCardOptions(pOption, L"program failsafe image");
    kalvexDeclareArgs(pArgs, pOption, KALVEX_OPTION_COUNT, 1, 1, kParamType, kParamName,
                      kParamMeaning);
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
