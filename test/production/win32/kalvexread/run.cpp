// kalvexread: the command line checked against its command, the card opened, the command run.
#include <cwchar>

#include "card.h"
#include "kalvex.h"
#include "kalvexread.h"
#include "platform.h"
#include "platform_hash.h"
#include "update_steps.h"

namespace {

enum COMMAND { COMMAND_LIST, COMMAND_ID, COMMAND_DUMP, COMMAND_VERIFY, COMMAND_CHECK, COMMAND_SUM };

struct COMMAND_NAME {
    const wchar_t* pName;
    COMMAND command;
    bool bFile;            // takes the file
    bool bCard;            // works on the card chosen by /index, /sn and +failsafe
    bool bWrite;           // takes /length and +overwrite
    const wchar_t* pTakes; // what it takes, for the line that refuses anything else
};

// One command a line.
// clang-format off
const COMMAND_NAME kCommands[] = {
    {L"list", COMMAND_LIST, false, false, false, L"no option"},
    {L"id", COMMAND_ID, false, true, false, L"/index N, /sn N and +failsafe"},
    {L"dump", COMMAND_DUMP, true, true, true,
     L"one .bin file, /index N, /sn N, +failsafe, /length N and +overwrite"},
    {L"verify", COMMAND_VERIFY, true, true, false,
     L"one .bin file, /index N, /sn N, +failsafe and +erased"},
    {L"check", COMMAND_CHECK, true, true, false,
     L"one .bin file, /index N, /sn N, +failsafe and /expect SHA256"},
    // Takes /length as dump does (below), but no +overwrite.
    {L"sum", COMMAND_SUM, false, true, false, L"/index N, /sn N, +failsafe and /length N"},
};
// clang-format on

// The option written as the operator writes it, and whether it was given.
struct GIVEN_OPTION {
    const wchar_t* pText;
    bool bGiven;
    bool bApplies; // to the command given
};

} // namespace

int kalvexreadRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption) {
    const wchar_t* pCommand = pArgs->pValue[0].pString;
    const COMMAND_NAME* pFound = nullptr;
    for (const COMMAND_NAME& c : kCommands) {
        if (wcscmp(c.pName, pCommand) == 0) {
            pFound = &c;
        }
    }
    if (pFound == nullptr) {
        platformPrint(L"*** Unknown command: %ls (list, id, dump, verify, check or sum)\n",
                      pCommand);
        return -1;
    }
    const wchar_t* pFileName = pArgs->nValue >= 2 ? pArgs->pValue[1].pString : nullptr;
    if (!pFound->bFile && pFileName != nullptr) {
        platformPrint(L"*** Command %ls takes no file: %ls; it takes %ls\n", pCommand, pFileName,
                      pFound->pTakes);
        return -1;
    }
    if (pArgs->nValue > 2) {
        platformPrint(L"*** Unexpected parameter: %ls; command %ls takes %ls\n",
                      pArgs->pValue[2].pString, pCommand, pFound->pTakes);
        return -1;
    }
    if (pFound->bFile && pFileName == nullptr) {
        platformPrint(L"*** Command %ls needs a .bin file\n", pCommand);
        return -1;
    }

    const SAMPLE_OPTION& index = pOption[KALVEXREAD_OPTION_INDEX];
    const SAMPLE_OPTION& sn = pOption[KALVEXREAD_OPTION_SN];
    const SAMPLE_OPTION& length = pOption[KALVEXREAD_OPTION_LENGTH];
    const int32_t bFailsafe = pOption[KALVEXREAD_OPTION_FAILSAFE].value.boolValue != 0 ? 1 : 0;
    const int32_t bOverwrite = pOption[KALVEXREAD_OPTION_OVERWRITE].value.boolValue != 0 ? 1 : 0;
    const int32_t bErased = pOption[KALVEXREAD_OPTION_ERASED].value.boolValue != 0 ? 1 : 0;
    const SAMPLE_OPTION& expect = pOption[KALVEXREAD_OPTION_EXPECT];
    // sum reads the length that dump reads, and writes no file.
    const bool bLength = pFound->bWrite || pFound->command == COMMAND_SUM;
    const GIVEN_OPTION given[] = {
        {L"/index", index.bSpecified != 0, pFound->bCard},
        {L"/sn", sn.bSpecified != 0, pFound->bCard},
        {L"+failsafe", bFailsafe != 0, pFound->bCard},
        {L"/length", length.bSpecified != 0, bLength},
        {L"+overwrite", bOverwrite != 0, pFound->bWrite},
        {L"+erased", bErased != 0, pFound->command == COMMAND_VERIFY},
        {L"/expect", expect.bSpecified != 0, pFound->command == COMMAND_CHECK},
    };
    for (const GIVEN_OPTION& option : given) {
        if (option.bGiven && !option.bApplies) {
            platformPrint(L"*** Option %ls does not apply to command %ls\n", option.pText,
                          pCommand);
            return -1;
        }
    }
    const uint32_t dumpLength = length.value.uintValue;
    if (dumpLength == 0 || dumpLength > REGION_BYTES) {
        platformPrint(L"*** Length 0x%x is outside 0x1 - 0x%x\n", dumpLength, REGION_BYTES);
        return -1;
    }
    uint8_t expected[PLATFORM_SHA256_BYTES] = {};
    if (expect.bSpecified != 0 &&
        !kalvexreadParseExpected(expect.value.pString, expect.value.pString, expected)) {
        return -1;
    }
    if (pFileName != nullptr && hasBinExtension(pFileName) == 0) {
        platformPrint(L"*** Specified file does not have .bin file extension\n");
        return -1;
    }
    // Refused before the card is touched; the rename at the end refuses a file that appears
    // during the dump all the same.
    if (pFound->command == COMMAND_DUMP && platformIsFolder(pFileName) != 0) {
        platformPrint(L"*** %ls is a folder: dump writes a file, name one in the folder\n",
                      pFileName);
        return -1;
    }
    if (pFound->command == COMMAND_DUMP && bOverwrite == 0 && platformFileExists(pFileName)) {
        platformPrint(L"*** File %ls already exists; +overwrite replaces it\n", pFileName);
        return -1;
    }

    // Progress values overwrite each other on a console only; a file or a pipe gets the lines
    // alone (`kalvexread sum | tail -1` is the digest's line).
    bShowProgress = platformOutputIsConsole();
    if (pFound->command == COMMAND_LIST) {
        return kalvexreadList();
    }
    TORVEN_STATUS st = openCardForReading(index.value.uintValue, index.bSpecified,
                                          sn.value.uintValue, sn.bSpecified);
    if (st != 0) {
        platformPrint(L"*** Failed to open card with index %u: %ls\n", index.value.uintValue,
                      TORVEN_GetStatusStringW(st, 1));
        return -2;
    }
    switch (pFound->command) {
    case COMMAND_ID:
        return kalvexreadIdentify(bFailsafe);
    case COMMAND_DUMP:
        return kalvexreadDump(pFileName, bFailsafe, dumpLength, bOverwrite);
    case COMMAND_VERIFY:
        return kalvexreadVerify(pFileName, bFailsafe, bErased);
    case COMMAND_CHECK:
        return kalvexreadCheck(pFileName, bFailsafe, expect.bSpecified != 0 ? expected : nullptr);
    case COMMAND_SUM:
        return kalvexreadSum(bFailsafe, length.bSpecified != 0 ? dumpLength : 0);
    default:
        return -1;
    }
}
