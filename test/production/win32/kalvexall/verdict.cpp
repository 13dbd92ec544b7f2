// kalvexall: a card's verdict, result and stage from how its kalvex ended and what it
// printed; see card_run.h.
#include <csignal>
#include <cwchar>
#include <vector>

#include "card_run.h"

const char* kalvexallResultName(KALVEXALL_RESULT result) {
    static const char* const kNames[KALVEXALL_RESULT_COUNT] = {
        "started", "passed",     "failed",      "flash_errors",     "holds",       "differs",
        "in_use",  "not_opened", "interrupted", "ended_abnormally", "not_started", "skipped"};
    return kNames[result];
}

const wchar_t* kalvexallResultWords(KALVEXALL_RESULT result) {
    static const wchar_t* const kWords[KALVEXALL_RESULT_COUNT] = {
        L"started",     L"PASSED",           L"FAILED",      L"with flash errors",
        L"HOLDS",       L"DIFFERS",          L"in use",      L"not opened",
        L"interrupted", L"ended abnormally", L"not started", L"skipped"};
    return kWords[result];
}

KALVEXALL_RESULT kalvexallDoneResult(bool bAudit) {
    return bAudit ? KALVEXALL_HOLDS : KALVEXALL_PASSED;
}

namespace {

// kalvex's open of a card that another process holds ends with -2 and the driver's text.
bool inUse(const CARD_RUN& card) {
    return card.childEnd.code == -2 && card.follow.firstError.find("in use") != std::string::npos;
}

// The exit status that TerminateProcess gives a kalvex the runner ends; kalvex itself ends
// with 0, -1 or -2. On Linux the runner's SIGKILL leaves no exit status at all.
#if defined(_WIN32)
constexpr bool kRunnerEndHasStatus = true;
constexpr int kRunnerEndStatus = 1;
#else
constexpr bool kRunnerEndHasStatus = false;
constexpr int kRunnerEndStatus = 0;
#endif

// An audit's kalvexread verify ended with its verdict: the half holds the image (MATCH, exit
// status 0), or it differs (its count lines, -1).
bool holds(const CARD_RUN& card) {
    return card.bAudit && card.childEnd.code == 0 && card.follow.bMatch;
}

bool differs(const CARD_RUN& card) {
    return card.bAudit && card.childEnd.code == -1 && !card.follow.bMatch &&
           (card.follow.bDiffers || card.follow.bNotErased);
}

// "DIFFERS at 0x80012b: 0x3 byte(s) of the image differ, 0x20 byte(s) past it are not erased",
// each part only when it has a byte.
std::wstring differsVerdict(const KalvexallFollower& f) {
    std::wstring text = L"DIFFERS at " + kalvexallWide(f.firstDifference) + L":";
    wchar_t part[96];
    if (f.bDiffers) {
        swprintf(part, 96, L" 0x%llx byte(s) of the image differ",
                 static_cast<unsigned long long>(f.differences));
        text += part;
    }
    if (f.bNotErased) {
        swprintf(part, 96, L"%ls 0x%llx byte(s) past %ls are not erased", f.bDiffers ? L"," : L"",
                 static_cast<unsigned long long>(f.notErased), f.bDiffers ? L"it" : L"the image");
        text += part;
    }
    return text;
}

// The verdict of kalvex (in an audit of kalvexread verify) as the record keeps it, for a card
// whose program ran to an end of its own.
std::wstring kalvexVerdict(const CARD_RUN& card) {
    const KalvexallFollower& f = card.follow;
    if (holds(card)) {
        return L"HOLDS the image";
    }
    if (differs(card)) {
        return differsVerdict(f);
    }
    if (!card.bAudit && card.childEnd.code == 0 && f.bPassed) {
        return L"PASSED";
    }
    if (f.bFailed) {
        wchar_t text[64];
        swprintf(text, 64, L"FAILED with 0x%llx data error(s)",
                 static_cast<unsigned long long>(f.dataErrors));
        return text;
    }
    if (inUse(card)) {
        return L"in use";
    }
    if (!f.firstError.empty()) {
        return kalvexallWide(f.firstError);
    }
    return L"ended with exit status " + std::to_wstring(card.childEnd.code) + L" and no verdict";
}

} // namespace

namespace {

// An end by a signal that interrupts the run: the same signal is on its way to the runner (a
// terminal sends it to the whole process group), which may take it only after the kalvex's end.
// On Windows each kalvex is on no console: no console event reaches it.
bool endedByInterruptSignal(const PlatformChildEnd& end) {
#if defined(_WIN32)
    (void)end;
    return false;
#else
    return !end.bExited && (end.code == SIGINT || end.code == SIGTERM || end.code == SIGHUP);
#endif
}

} // namespace

void kalvexallSettleEnd(CARD_RUN* pCard, bool bRunInterrupted) {
    const PlatformChildEnd& end = pCard->childEnd;
    const bool bRunnersEnd =
        pCard->bInterrupted &&
        (!end.bExited || (kRunnerEndHasStatus && end.code == kRunnerEndStatus));
    pCard->bEndedByInterrupt =
        bRunnersEnd || (!end.bExited && bRunInterrupted) || endedByInterruptSignal(end);
}

std::wstring kalvexallRecordVerdict(const CARD_RUN& card) {
    if (card.fixed != KALVEXALL_STARTED) {
        return card.fixedText;
    }
    if (!card.bStarted) {
        const std::wstring program = card.bAudit ? L"kalvexread" : L"kalvex";
        return card.bInterruptedFirst
                   ? L"not started: interrupted before its " + program + L" was started"
                   : program + L" could not be started: " + card.startError;
    }
    if (card.bEndedByInterrupt) {
        return L"interrupted";
    }
    if (!card.childEnd.bExited) {
        return L"ended by " + card.childEnd.cause;
    }
    return kalvexVerdict(card);
}

std::wstring kalvexallVerdict(const CARD_RUN& card) {
    std::wstring verdict = kalvexallRecordVerdict(card);
    if (kalvexallResult(card) != KALVEXALL_FLASH_ERRORS) {
        return verdict;
    }
    const std::vector<KALVEXALL_FLASH_ERROR>& errors = card.follow.flashErrors;
    const std::wstring count = std::to_wstring(errors.size()) + L" flash error(s)";
    return (verdict == L"PASSED" ? L"PASSED by kalvex, but " : verdict + L", and ") + count +
           (errors.size() == 1 ? L": " : L", the first: ") + kalvexallWide(errors.front().line);
}

KALVEXALL_RESULT kalvexallResult(const CARD_RUN& card) {
    if (card.fixed != KALVEXALL_STARTED) {
        return card.fixed;
    }
    if (!card.bStarted) {
        return KALVEXALL_NOT_STARTED;
    }
    if (card.bEndedByInterrupt) {
        return KALVEXALL_INTERRUPTED;
    }
    if (!card.childEnd.bExited) {
        return KALVEXALL_ENDED_ABNORMALLY;
    }
    // Whatever kalvex's verdict: a PASSED covers the image only, and an erase that failed past
    // its end left old bytes in the half. (kalvexread, which audits, never erases or writes.)
    if (!card.bAudit && !card.follow.flashErrors.empty()) {
        return KALVEXALL_FLASH_ERRORS;
    }
    if (holds(card)) {
        return KALVEXALL_HOLDS;
    }
    if (differs(card)) {
        return KALVEXALL_DIFFERS;
    }
    if (!card.bAudit && card.childEnd.code == 0 && card.follow.bPassed) {
        return KALVEXALL_PASSED;
    }
    if (inUse(card)) {
        return KALVEXALL_IN_USE;
    }
    // kalvex ends with -2 when it could not open its card.
    if (card.childEnd.code == -2 && !card.follow.bFailed) {
        return KALVEXALL_NOT_OPENED;
    }
    return KALVEXALL_FAILED;
}

bool kalvexallExitStatus(const CARD_RUN& card, int* pCode) {
    if (card.fixed != KALVEXALL_STARTED || !card.bStarted || !card.childEnd.bExited ||
        card.bEndedByInterrupt) {
        return false;
    }
    *pCode = card.childEnd.code;
    return true;
}

const char* kalvexallStage(const CARD_RUN& card) {
    const KALVEXALL_RESULT result = kalvexallResult(card);
    if (result == KALVEXALL_PASSED || result == KALVEXALL_HOLDS || result == KALVEXALL_SKIPPED ||
        card.fixed == KALVEXALL_NOT_OPENED) {
        return nullptr;
    }
    if (card.bAudit) {
        return card.follow.pass == KALVEXALL_STARTING && result != KALVEXALL_DIFFERS
                   ? "before_verify"
                   : "verify";
    }
    switch (card.follow.pass) {
    case KALVEXALL_ERASE:
        return "erase";
    case KALVEXALL_PROGRAM:
        return "program";
    case KALVEXALL_VERIFY:
        return "verify";
    default:
        return "before_erase";
    }
}
