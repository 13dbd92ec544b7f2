// kalvexall: the live view; see view.h.
#include "view.h"

#include <cwchar>

#include "platform.h"
#include "platform_report.h"

namespace {

std::wstring passWord(KALVEXALL_PASS pass) {
    switch (pass) {
    case KALVEXALL_ERASE:
        return L"erasing";
    case KALVEXALL_PROGRAM:
        return L"programming";
    case KALVEXALL_VERIFY:
        return L"verifying";
    case KALVEXALL_ERASED_CHECK:
        return L"checking erased";
    default:
        return L"starting";
    }
}

double secondsOf(const CARD_RUN& card, std::chrono::steady_clock::time_point now) {
    return std::chrono::duration<double>((card.bEnded ? card.end : now) - card.start).count();
}

} // namespace

std::wstring kalvexallCut(const std::wstring& text, unsigned width) {
    if (width == 0 || text.size() < width) {
        return text;
    }
    return text.substr(0, width - 1);
}

std::wstring kalvexallBreakdown(const unsigned counts[KALVEXALL_RESULT_COUNT]) {
    std::wstring out;
    for (int r = KALVEXALL_PASSED; r < KALVEXALL_RESULT_COUNT; ++r) {
        if (counts[r] != 0) {
            out += (out.empty() ? L"" : L", ") + std::to_wstring(counts[r]) + L" " +
                   kalvexallResultWords(KALVEXALL_RESULT(r));
        }
    }
    return out;
}

std::wstring kalvexallRunLine(const std::vector<std::unique_ptr<CARD_RUN>>& cards, double seconds) {
    unsigned counts[KALVEXALL_RESULT_COUNT] = {};
    unsigned ended = 0;
    unsigned writing = 0;
    bool bAudit = false;
    for (const auto& pCard : cards) {
        bAudit = bAudit || pCard->bAudit;
        if (pCard->bEnded) {
            ++ended;
            ++counts[kalvexallResult(*pCard)];
        } else {
            ++writing;
        }
    }
    wchar_t tail[64];
    swprintf(tail, 64, L"; %u %ls, %.0f s", writing, bAudit ? L"auditing" : L"writing", seconds);
    std::wstring breakdown = kalvexallBreakdown(counts);
    return std::to_wstring(cards.size()) + L" card(s): " + std::to_wstring(ended) + L" ended" +
           (breakdown.empty() ? L"" : L", " + breakdown) + tail;
}

size_t kalvexallDraw(const std::vector<std::unique_ptr<CARD_RUN>>& cards, size_t drawn,
                     double runSeconds) {
    const unsigned width = platformConsoleWidth();
    if (drawn != 0) {
        platformPrint(L"\x1b[%uA", unsigned(drawn));
    }
    const auto now = std::chrono::steady_clock::now();
    wchar_t text[160];
    for (const auto& pCard : cards) {
        const CARD_RUN& card = *pCard;
        const double seconds = secondsOf(card, now);
        std::wstring line;
        if (card.bEnded) {
            swprintf(text, 160, L"Card %u: ", card.serial);
            line = text + kalvexallVerdict(card);
            swprintf(text, 160, L", %.1f s", seconds);
            line += text;
        } else if (card.follow.pass == KALVEXALL_STARTING) {
            swprintf(text, 160, L"Card %u: starting, %.1f s", card.serial, seconds);
            line = text;
        } else if (card.follow.bProgress) {
            swprintf(text, 160, L"Card %u: %ls %u%%, %.1f s", card.serial,
                     passWord(card.follow.pass).c_str(), card.follow.percent(), seconds);
            line = text;
        } else {
            // No progress value yet in this pass (none at all from an audit's kalvexread).
            swprintf(text, 160, L"Card %u: %ls, %.1f s", card.serial,
                     passWord(card.follow.pass).c_str(), seconds);
            line = text;
        }
        platformPrint(L"\r\x1b[2K%ls\n", kalvexallCut(line, width).c_str());
    }
    platformPrint(L"\r\x1b[2K%ls\n",
                  kalvexallCut(kalvexallRunLine(cards, runSeconds), width).c_str());
    return cards.size() + 1;
}
