// kalvexall: the end of a run: one line per card, the count line that breaks the verdicts
// down, and the command that writes the cards that did not pass once more.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "card_run.h"

// The options of the run as given, for the command that repeats it.
struct KALVEXALL_GIVEN {
    bool bFailsafe = false;
    const wchar_t* pReport = nullptr;
    const wchar_t* pLogs = nullptr;
    const wchar_t* pTag = nullptr;
    const wchar_t* pExpect = nullptr;
    const wchar_t* pModels = nullptr;
    bool bAudit = false; // the command that repeats an audit writes: it has no +audit
    const wchar_t* pImage = nullptr;
};

// One argument as a shell or the console takes it back: quoted when it holds a blank or a
// quote or is empty.
std::wstring kalvexallQuote(const std::wstring& arg);

// "kalvexall /cards 4101,4103 +failsafe release.bin" for the given serials: the write of those
// cards with the options of the run (/expect and /models kept), never an audit.
std::wstring kalvexallRepeatCommand(const KALVEXALL_GIVEN& given,
                                    const std::vector<uint32_t>& serials);

// Prints the summary; returns the run's exit status: 0 when every card to write PASSED (to
// audit HOLDS the image), -2 when none of them could be opened, -1 otherwise.
int kalvexallSummary(const KALVEXALL_RUN& run, const KALVEXALL_GIVEN& given,
                     const std::vector<std::unique_ptr<CARD_RUN>>& chosen,
                     const std::vector<std::unique_ptr<CARD_RUN>>& others);
