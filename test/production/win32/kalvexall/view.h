// kalvexall: what the operator sees while the cards are written: on a console one line per
// card redrawn in place, each cut to the console's width, and one line at the bottom for the
// whole run; otherwise one plain line per event.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card_run.h"

// The text cut to `width` columns less one (a line that fills the last column makes some
// consoles move one row down); as it is when the width is unknown (0).
std::wstring kalvexallCut(const std::wstring& text, unsigned width);

// "6 PASSED, 1 FAILED" for the counts of each result (zero counts left out).
std::wstring kalvexallBreakdown(const unsigned counts[KALVEXALL_RESULT_COUNT]);

// The bottom line: "12 card(s): 7 ended, 6 PASSED, 1 FAILED; 5 writing, 41 s" ("5 auditing"
// in an audit).
std::wstring kalvexallRunLine(const std::vector<std::unique_ptr<CARD_RUN>>& cards, double seconds);

// The live view: draws one line per card and the run line below them, over the lines drawn
// before. Returns the number of lines drawn.
size_t kalvexallDraw(const std::vector<std::unique_ptr<CARD_RUN>>& cards, size_t drawn,
                     double runSeconds);
