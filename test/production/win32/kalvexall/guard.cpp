// kalvexall: the release guard; see guard.h.
#include "guard.h"

#include "command_line.h"
#include "kalvexread.h"
#include "models.h"
#include "platform.h"
#include "text.h"

// Reads the two optional release limits from the parsed options into the guard, and later answers
// whether an image's digest is the pinned one. The reader stops at the first refusal and may by
// then have filled part of the guard, so the guard may be used only after it returned true.
// bExpect and bModels tell a given option from an absent one, and without bExpect every digest is
// accepted.
bool kalvexallReadGuard(const SAMPLE_OPTION* pOption, KALVEXALL_GUARD* pGuard) {
    const SAMPLE_OPTION& expect = pOption[KALVEXALL_OPTION_EXPECT];
    if (expect.bSpecified != 0) {
        if (!kalvexreadParseExpected(expect.value.pString,
                                     kalvexallPrintable(expect.value.pString).c_str(),
                                     pGuard->expected)) {
            return false;
        }
        wchar_t text[PLATFORM_SHA256_HEX_CHARS + 1];
        platformSha256Text(pGuard->expected, text);
        pGuard->bExpect = true;
        pGuard->expectedText = kalvexallUtf8(text);
    }

    const SAMPLE_OPTION& models = pOption[KALVEXALL_OPTION_MODELS];
    if (models.bSpecified == 0) {
        return true;
    }
    std::vector<uint32_t>& codes = pGuard->models;
    if (!kalvexallParseModels(models.value.pString, &codes)) {
        platformPrint(L"*** /models must be model codes in hexadecimal separated by commas, as "
                      L"0x101,0x103: %ls\n",
                      kalvexallPrintable(models.value.pString).c_str());
        return false;
    }
    for (size_t i = 0; i < codes.size(); ++i) {
        if (kalvexFindBoard(codes[i]) == nullptr) {
            platformPrint(L"*** Model 0x%x in /models is not a model that kalvex supports\n",
                          codes[i]);
            return false;
        }
        // Each code is compared with those before it: 0x101,0x103,0x101, if both are supported, is
        // refused at i = 2, j = 0.
        for (size_t j = 0; j < i; ++j) {
            if (codes[i] == codes[j]) {
                platformPrint(L"*** Model 0x%x is listed twice in /models\n", codes[i]);
                return false;
            }
        }
    }
    pGuard->bModels = true;
    return true;
}

bool kalvexallImageIsExpected(const KALVEXALL_GUARD& guard, const std::wstring& shownName,
                              const uint8_t* pDigest, bool bAudit) {
    // Without /expect the right side is not evaluated, so pDigest is not read.
    return !guard.bExpect ||
           kalvexreadDigestIsExpected(shownName.c_str(), pDigest, guard.expected,
                                      bAudit ? L"no card was audited" : L"no card was written");
}
