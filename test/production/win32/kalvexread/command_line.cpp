// kalvexread: the utility's command line as the framework's option table and argument record.
#include "kalvexread.h"

#include "kalvex.h"

// Fills the caller's option table, then points the argument record at it and at three static
// parameter arrays. Nothing is parsed here, and the table must live as long as the record is used.
void kalvexreadDeclareCommandLine(SAMPLE_ARGS* pArgs,
                                  SAMPLE_OPTION pOption[KALVEXREAD_OPTION_COUNT]) {
    // Static because pArgs keeps pointers to these arrays after the return; entry i of each
    // describes the same parameter.
    static const SAMPLE_TYPE kParamType[2] = {SAMPLE_TYPE_STRING, SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[2] = {L"<command>", L"<.BIN file>"};
    static const wchar_t* const kParamMeaning[2] = {
        L"list, id, dump, verify, check or sum",
        L"file that dump writes, verify compares or check loads (.BIN)"};

    pSampleProgramName = L"kalvexread";
    // kalvex's options, in kalvex's order and words.
    kalvexDeclareCardOptions(pOption, L"read failsafe image");
    pOption[KALVEXREAD_OPTION_LENGTH].pName = L"length";
    pOption[KALVEXREAD_OPTION_LENGTH].type = SAMPLE_TYPE_UINT;
    pOption[KALVEXREAD_OPTION_LENGTH].pMeaning =
        L"bytes that dump and sum read (dump: the whole half, sum: up to its last byte not 0xFF)";
    // 0x800000 is 8388608 bytes, 8 MiB.
    pOption[KALVEXREAD_OPTION_LENGTH].defaultValue.uintValue = 0x800000;
    pOption[KALVEXREAD_OPTION_OVERWRITE].pName = L"overwrite";
    pOption[KALVEXREAD_OPTION_OVERWRITE].type = SAMPLE_TYPE_BOOLEAN;
    pOption[KALVEXREAD_OPTION_OVERWRITE].pMeaning = L"let dump replace an existing file";
    pOption[KALVEXREAD_OPTION_OVERWRITE].defaultValue.boolValue = 0;

    pArgs->nOption = KALVEXREAD_OPTION_COUNT;
    pArgs->pOption = pOption;
    pArgs->nParam = 2;
    // The file name stays optional because list, id and sum use none, so a missing one is not
    // ruled out here for dump, verify or check.
    pArgs->nRequiredParam = 1;
    pArgs->pParamType = kParamType;
    pArgs->ppParamName = kParamName;
    pArgs->ppParamMeaning = kParamMeaning;
    pArgs->bNoSdkOptions = 1;
}
