// kalvexread: the utility's command line as the framework's option table and argument record.
#include "kalvexread.h"

#include <cwchar>

#include "kalvex.h"

void kalvexreadDeclareCommandLine(SAMPLE_ARGS* pArgs,
                                  SAMPLE_OPTION pOption[KALVEXREAD_OPTION_COUNT]) {
    static const SAMPLE_TYPE kParamType[2] = {SAMPLE_TYPE_STRING, SAMPLE_TYPE_STRING};
    static const wchar_t* const kParamName[2] = {L"<command>", L"<.BIN file>"};
    static const wchar_t* const kParamMeaning[2] = {
        L"list, id, dump, verify, check or sum",
        L"file that dump writes, verify compares or check loads (.BIN)"};

    pSampleProgramName = L"kalvexread";
    pSampleProgramVersion = L"" KALVEX_PROJECT_VERSION;
    // kalvex's options, in kalvex's order and words.
    kalvexDeclareCardOptions(pOption, L"read failsafe image");
    kalvexDeclareOption(
        &pOption[KALVEXREAD_OPTION_LENGTH], L"length", SAMPLE_TYPE_UINT,
        L"bytes that dump and sum read (dump: the whole half, sum: up to its last byte not 0xFF)",
        0x800000);
    kalvexDeclareOption(&pOption[KALVEXREAD_OPTION_OVERWRITE], L"overwrite", SAMPLE_TYPE_BOOLEAN,
                        L"let dump replace an existing file", 0);
    kalvexDeclareOption(&pOption[KALVEXREAD_OPTION_ERASED], L"erased", SAMPLE_TYPE_BOOLEAN,
                        L"let verify also prove the rest of the half erased (0xFF)", 0);
    kalvexDeclareOption(&pOption[KALVEXREAD_OPTION_EXPECT], L"expect", SAMPLE_TYPE_STRING,
                        L"SHA-256 that check requires of the file (64 hex digits)", 0);
    kalvexDeclareArgs(pArgs, pOption, KALVEXREAD_OPTION_COUNT, 2, 1, kParamType, kParamName,
                      kParamMeaning);
}

namespace {

bool isOptionPrefix(wchar_t c) {
    return c == L'-' || c == L'/' || c == L'+';
}

// The option that `pArg` names (its prefix taken off): 1 for one that stands alone (a
// boolean, or the usage screen's), 2 for one that takes the next word as its value, 0 for a
// word that names none of the table's options.
int optionWords(const wchar_t* pArg, const SAMPLE_OPTION* pOption, int32_t nOption) {
    if (!isOptionPrefix(pArg[0]) || pArg[1] == L'\0') {
        return 0;
    }
    const wchar_t* pName = pArg + 1;
    if (wcscmp(pName, L"h") == 0 || wcscmp(pName, L"help") == 0 || wcscmp(pName, L"?") == 0) {
        return 1;
    }
    for (int32_t i = 0; i < nOption; ++i) {
        if (wcscmp(pOption[i].pName, pName) == 0) {
            return pOption[i].type == SAMPLE_TYPE_BOOLEAN ? 1 : 2;
        }
    }
    return 0;
}

} // namespace

int kalvexreadOrderArguments(int argc, wchar_t* argv[], const SAMPLE_ARGS* pArgs,
                             wchar_t* ppOrdered[]) {
    static wchar_t endOfOptions[] = L"-";
    if (argc < 1) {
        ppOrdered[0] = nullptr;
        return 0;
    }
    // Two passes over the words: the options with their values, in the order typed, then the
    // command's words, after a lone prefix so that none of them is read as an option.
    int n = 0;
    ppOrdered[n++] = argv[0];
    for (int pass = 0; pass < 2; ++pass) {
        const int before = n;
        if (pass == 1) {
            ppOrdered[n++] = endOfOptions;
        }
        bool bWord = false; // a word of the command came before
        int i = 1;
        for (; i < argc; ++i) {
            const wchar_t* pArg = argv[i];
            if (isOptionPrefix(pArg[0]) && pArg[1] == L'\0') {
                break; // a lone prefix: the words after it are the command's, as typed
            }
            const int words = optionWords(pArg, pArgs->pOption, pArgs->nOption);
            // An unknown option before the command is the framework's to refuse; after it, a
            // word that starts with a prefix is a value (a path, on Linux).
            if (words == 0 && (bWord || !isOptionPrefix(pArg[0]))) {
                bWord = true;
                if (pass == 1) {
                    ppOrdered[n++] = argv[i];
                }
                continue;
            }
            if (pass == 0) {
                ppOrdered[n++] = argv[i];
            }
            if (words == 2) {
                if (i + 1 >= argc) {
                    // Its value is missing: the framework says so, and nothing else matters.
                    ppOrdered[n] = nullptr;
                    return n;
                }
                ++i;
                if (pass == 0) {
                    ppOrdered[n++] = argv[i];
                }
            }
        }
        if (pass == 1) {
            for (++i; i < argc; ++i) {
                ppOrdered[n++] = argv[i];
            }
            if (n == before + 1) {
                --n; // no word of the command: the framework says what is missing
            }
        }
    }
    ppOrdered[n] = nullptr;
    return n;
}
