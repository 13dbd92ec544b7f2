// kalvexall: the live view; see view.h.
#include "view.h"

#include <cwchar>

#include "platform.h"

namespace {

// Turns the state of the cards into lines of text and draws them over the frame before.
// kalvexallViewCard takes what is shown of one card, kalvexallFrame makes the lines that fit the
// console, with the run's line last, and kalvexallDraw writes them. Nothing is kept here between
// calls: the row count that kalvexallDraw returns must come back as `drawn` next time, or the
// cursor goes up by the wrong number of rows.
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

std::wstring cardLine(const KALVEXALL_VIEW_CARD& card) {
    wchar_t text[160];
    if (card.bEnded) {
        // Only the time goes through the fixed buffer; the verdict, which can carry a whole error
        // line of kalvex, is joined as a string of any length.
        swprintf(text, 160, L", %.1f s", card.seconds);
        return L"Card " + std::to_wstring(card.serial) + L": " + card.verdict + text;
    }
    if (card.pass == KALVEXALL_STARTING) {
        swprintf(text, 160, L"Card %u: starting, %.1f s", card.serial, card.seconds);
    } else if (card.bProgress) {
        swprintf(text, 160, L"Card %u: %ls %u%%, %.1f s", card.serial, passWord(card.pass).c_str(),
                 card.percent, card.seconds);
    } else {
        // No progress value yet in this pass (none at all from an audit's kalvexread).
        swprintf(text, 160, L"Card %u: %ls, %.1f s", card.serial, passWord(card.pass).c_str(),
                 card.seconds);
    }
    return text;
}

// The order in which the cards claim the rows of a console too short for all of them: those
// still running, then those that did not pass, then those that passed.
int showOrder(const KALVEXALL_VIEW_CARD& card) {
    if (!card.bEnded) {
        return 0;
    }
    // A card with flash errors ranks 1 even if kalvex printed PASSED, since its result is then not
    // the done one.
    return card.result == kalvexallDoneResult(card.bAudit) ? 2 : 1;
}

// "... and 5 more: 3 PASSED, 2 writing" for the cards left out of the frame.
std::wstring restLine(const std::vector<KALVEXALL_VIEW_CARD>& cards,
                      const std::vector<bool>& shown) {
    unsigned counts[KALVEXALL_RESULT_COUNT] = {};
    unsigned rest = 0;
    unsigned writing = 0;
    for (size_t i = 0; i < cards.size(); ++i) {
        if (shown[i]) {
            continue;
        }
        ++rest;
        if (cards[i].bEnded) {
            ++counts[cards[i].result];
        } else {
            ++writing;
        }
    }
    std::wstring parts = kalvexallBreakdown(counts);
    if (writing != 0) {
        parts += (parts.empty() ? L"" : L", ") + std::to_wstring(writing) +
                 (!cards.empty() && cards.front().bAudit ? L" auditing" : L" writing");
    }
    return L"... and " + std::to_wstring(rest) + L" more: " + parts;
}

} // namespace

// Reads fields that the card's reader thread changes, so it belongs under the runner's lock.
// Result and verdict are taken only after the end: before it, a card whose kalvex is not up yet
// would count as not started.
KALVEXALL_VIEW_CARD kalvexallViewCard(const CARD_RUN& card,
                                      std::chrono::steady_clock::time_point now) {
    KALVEXALL_VIEW_CARD view;
    view.serial = card.serial;
    view.bEnded = card.bEnded;
    if (card.bEnded) {
        view.result = kalvexallResult(card);
        view.verdict = kalvexallVerdict(card);
    }
    view.bAudit = card.bAudit;
    view.pass = card.follow.pass;
    view.bProgress = card.follow.bProgress;
    view.percent = card.follow.percent();
    // An ended card's time stands still at its end; a running one's grows with `now`.
    view.seconds =
        std::chrono::duration<double>((card.bEnded ? card.end : now) - card.start).count();
    return view;
}

// Keeps the last column free: at width 80 a text of 79 stays and one of 80 loses its last
// character. A line that wrapped would take two rows, and kalvexallDraw counts one per line. Width
// 0 means no limit.
std::wstring kalvexallCut(const std::wstring& text, unsigned width) {
    if (width == 0 || text.size() < width) {
        return text;
    }
    return text.substr(0, width - 1);
}

std::wstring kalvexallBreakdown(const unsigned counts[KALVEXALL_RESULT_COUNT]) {
    std::wstring out;
    // Starts after KALVEXALL_STARTED, which is no verdict. With all other counts 0 the text is
    // empty, which the callers check before they add a comma.
    for (int r = KALVEXALL_PASSED; r < KALVEXALL_RESULT_COUNT; ++r) {
        if (counts[r] != 0) {
            out += (out.empty() ? L"" : L", ") + std::to_wstring(counts[r]) + L" " +
                   kalvexallResultWords(KALVEXALL_RESULT(r));
        }
    }
    return out;
}

// For 8 cards with 4 passed, 1 failed and 3 running after 42 s: "8 card(s): 5 ended, 4 PASSED, 1
// FAILED; 3 writing, 42 s".
std::wstring kalvexallRunLine(const std::vector<KALVEXALL_VIEW_CARD>& cards, double seconds) {
    unsigned counts[KALVEXALL_RESULT_COUNT] = {};
    unsigned ended = 0;
    unsigned writing = 0;
    bool bAudit = false;
    for (const KALVEXALL_VIEW_CARD& card : cards) {
        bAudit = bAudit || card.bAudit;
        if (card.bEnded) {
            ++ended;
            ++counts[card.result];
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

std::vector<std::wstring> kalvexallFrame(const std::vector<KALVEXALL_VIEW_CARD>& cards,
                                         double runSeconds, unsigned rows) {
    std::vector<std::wstring> frame;
    // One row less than the console has, as the newline after the last line needs a row for the
    // cursor; 0 rows means no limit. With 24 rows, room is 23: up to 22 cards and the run's line.
    const size_t room = rows == 0 ? cards.size() + 1 : rows > 1 ? rows - 1 : 1;
    if (cards.size() + 1 <= room) {
        for (const KALVEXALL_VIEW_CARD& card : cards) {
            frame.push_back(cardLine(card));
        }
    } else if (room >= 3) {
        // Rows for room - 2 cards, claimed in the order of showOrder, then the line of the rest.
        std::vector<bool> shown(cards.size(), false);
        // With 10 rows and 12 cards, room is 9: 7 cards, "... and 5 more" and the run's line. With
        // room for 1 or 2 lines only the run's line is shown.
        size_t left = room - 2;
        for (int order = 0; order <= 2 && left != 0; ++order) {
            for (size_t i = 0; i < cards.size() && left != 0; ++i) {
                if (showOrder(cards[i]) == order) {
                    shown[i] = true;
                    --left;
                }
            }
        }
        // A second pass, so that the chosen cards stand in their usual order, not in the order
        // they claimed rows.
        for (size_t i = 0; i < cards.size(); ++i) {
            if (shown[i]) {
                frame.push_back(cardLine(cards[i]));
            }
        }
        frame.push_back(restLine(cards, shown));
    }
    frame.push_back(kalvexallRunLine(cards, runSeconds));
    return frame;
}

size_t kalvexallDraw(const std::vector<std::wstring>& frame, size_t drawn, unsigned width) {
    std::wstring text;
    // No move for the first frame: terminals take a count of 0 as 1 and would go up into earlier
    // output.
    if (drawn != 0) {
        text += L"\x1b[" + std::to_wstring(drawn) + L"A";
    }
    for (const std::wstring& line : frame) {
        // Each row is erased before it is written, so that a shorter line leaves no tail of the
        // old one.
        text += L"\r\x1b[2K" + kalvexallCut(line, width) + L"\n";
    }
    // A frame shorter than the one before (the console was made shorter) clears the rows
    // below it.
    if (frame.size() < drawn) {
        text += L"\x1b[J";
    }
    // Passed as an argument, not as the format, because the lines contain '%'.
    platformPrint(L"%ls", text.c_str());
    platformFlush();
    return frame.size();
}
