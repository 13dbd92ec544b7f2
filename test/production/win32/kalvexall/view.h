// kalvexall: what the operator sees while the cards are written: on a console one line per
// card redrawn in place, each cut to the console's width, and one line at the bottom for the
// whole run, in a frame that never has more lines than the console has rows; otherwise one
// plain line per event. The view draws from a snapshot of the cards, copied under the
// runner's lock and drawn without it, so a console that takes no output holds up nothing but
// the view.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "card_run.h"

// One card as the view shows it, copied from its CARD_RUN.
struct KALVEXALL_VIEW_CARD {
    uint32_t serial = 0;
    bool bEnded = false;
    KALVEXALL_RESULT result = KALVEXALL_STARTED; // once ended
    std::wstring verdict;                        // once ended
    bool bAudit = false; // its kalvexread audits it: "auditing", no kalvex writes it
    KALVEXALL_PASS pass = KALVEXALL_STARTING;
    bool bProgress = false; // a progress value came in its pass: its percent means something
    unsigned percent = 0;
    double seconds = 0; // from its start to its end, or to `now` while it runs
};

// The card as the view shows it at `now` (under the runner's lock).
KALVEXALL_VIEW_CARD kalvexallViewCard(const CARD_RUN& card,
                                      std::chrono::steady_clock::time_point now);

// The text cut to `width` columns less one (a line that fills the last column makes some
// consoles move one row down); as it is when the width is unknown (0).
std::wstring kalvexallCut(const std::wstring& text, unsigned width);

// "6 PASSED, 1 FAILED" for the counts of each result (zero counts left out).
std::wstring kalvexallBreakdown(const unsigned counts[KALVEXALL_RESULT_COUNT]);

// The bottom line: "12 card(s): 7 ended, 6 PASSED, 1 FAILED; 5 writing, 41 s" ("5 auditing"
// in an audit).
std::wstring kalvexallRunLine(const std::vector<KALVEXALL_VIEW_CARD>& cards, double seconds);

// The lines of one frame on a console of `rows` rows (0 when unknown: no bound). The frame
// keeps the row below it free for the cursor, so it has at most rows - 1 lines (one on a
// console of one row): every card and the run line when they fit; otherwise as many cards as
// fit (those still running first, then those that did not pass, then those that passed, shown
// in the cards' order), the line "... and 5 more: 3 PASSED, 2 writing" for the others, and the
// run line; the run line alone when that leaves no row for a card.
std::vector<std::wstring> kalvexallFrame(const std::vector<KALVEXALL_VIEW_CARD>& cards,
                                         double runSeconds, unsigned rows);

// Draws the frame over the `drawn` lines of the frame before (each line cut to `width`, the
// rows that a shorter frame leaves below it cleared) in one write. Returns the number of
// lines drawn.
size_t kalvexallDraw(const std::vector<std::wstring>& frame, size_t drawn, unsigned width);
