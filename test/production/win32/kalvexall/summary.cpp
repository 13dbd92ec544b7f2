// kalvexall: the end of a run; see summary.h.
#include "summary.h"

#include "platform.h"
#include "view.h"

std::wstring kalvexallQuote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"'") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    for (wchar_t c : arg) {
        if (c == L'"') {
            out += L'\\';
        }
        out += c;
    }
    return out + L"\"";
}

std::wstring kalvexallRepeatCommand(const KALVEXALL_GIVEN& given,
                                    const std::vector<uint32_t>& serials) {
    std::wstring line = L"kalvexall /cards ";
    for (size_t i = 0; i < serials.size(); ++i) {
        line += (i == 0 ? L"" : L",") + std::to_wstring(serials[i]);
    }
    if (given.bFailsafe) {
        line += L" +failsafe";
    }
    const std::pair<const wchar_t*, const wchar_t*> texts[] = {{L"/report", given.pReport},
                                                               {L"/logs", given.pLogs},
                                                               {L"/tag", given.pTag},
                                                               {L"/expect", given.pExpect},
                                                               {L"/models", given.pModels}};
    for (const auto& [pName, pValue] : texts) {
        if (pValue != nullptr) {
            line += std::wstring(L" ") + pName + L" " + kalvexallQuote(kalvexallPrintable(pValue));
        }
    }
    // A name that looks like an option follows a lone '-'.
    const std::wstring image = kalvexallPrintable(given.pImage);
    const bool bLikeOption =
        !image.empty() && (image[0] == L'/' || image[0] == L'-' || image[0] == L'+');
    return line + (bLikeOption ? L" - " : L" ") + kalvexallQuote(image);
}

int kalvexallSummary(const KALVEXALL_RUN& run, const KALVEXALL_GIVEN& given,
                     const std::vector<std::unique_ptr<CARD_RUN>>& chosen,
                     const std::vector<std::unique_ptr<CARD_RUN>>& others) {
    const KALVEXALL_RESULT done = kalvexallDoneResult(run.bAudit);
    unsigned counts[KALVEXALL_RESULT_COUNT] = {};
    std::vector<uint32_t> again;
    for (const auto& pCard : chosen) {
        const CARD_RUN& card = *pCard;
        const KALVEXALL_RESULT result = kalvexallResult(card);
        ++counts[result];
        if (result != done) {
            again.push_back(card.serial);
        }
        const double seconds = std::chrono::duration<double>(card.end - card.start).count();
        platformPrint(L"Card %u (model 0x%x, Flash 0x%x - 0x%x): %ls, %.1f s, log %ls%ls\n",
                      card.serial, card.model, run.regionStart, run.regionEnd,
                      kalvexallPrintable(kalvexallVerdict(card)).c_str(), seconds,
                      kalvexallPrintable(card.logName).c_str(),
                      card.bLogFailed ? (L" (incomplete: " + card.logError + L")").c_str() : L"");
    }
    unsigned notOpened = counts[KALVEXALL_IN_USE] + counts[KALVEXALL_NOT_OPENED];
    for (const auto& pCard : others) {
        ++counts[pCard->fixed];
        if (pCard->fixed == KALVEXALL_NOT_OPENED) {
            platformPrint(L"Card index %u: not opened: %ls\n", pCard->index,
                          pCard->fixedText.c_str());
        }
    }
    platformPrint(L"%ls of %u card(s)\n", kalvexallBreakdown(counts).c_str(),
                  unsigned(chosen.size() + others.size()));
    if (!again.empty()) {
        platformPrint(run.bAudit ? L"To write the cards that do not hold the image: %ls\n"
                                 : L"To write the cards that did not pass again: %ls\n",
                      kalvexallRepeatCommand(given, again).c_str());
    }
    if (counts[done] == chosen.size() && counts[KALVEXALL_NOT_OPENED] == 0) {
        return 0;
    }
    return notOpened == chosen.size() ? -2 : -1;
}
