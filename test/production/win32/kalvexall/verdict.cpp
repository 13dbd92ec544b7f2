// kalvexall: a card's verdict, result and stage from how its kalvex ended and what it
// printed; see card_run.h.
#include <cwchar>

#include "card_run.h"

const char* kalvexallResultName(KALVEXALL_RESULT result) {
    static const char* const kNames[KALVEXALL_RESULT_COUNT] = {
        "started",    "passed",      "failed",           "holds",       "differs", "in_use",
        "not_opened", "interrupted", "ended_abnormally", "not_started", "skipped"};
    return kNames[result];
}

const wchar_t* kalvexallResultWords(KALVEXALL_RESULT result) {
    static const wchar_t* const kWords[KALVEXALL_RESULT_COUNT] = {
        L"started",    L"PASSED",      L"FAILED",           L"HOLDS",       L"DIFFERS", L"in use",
        L"not opened", L"interrupted", L"ended abnormally", L"not started", L"skipped"};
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

bool interrupted(const CARD_RUN& card) {
    // A Ctrl-C on the console or terminal reaches the kalvex processes too, and may end one
    // before the runner ends it.
    return card.bInterrupted || (!card.childEnd.bExited && platformInterrupted());
}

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

} // namespace

std::wstring kalvexallVerdict(const CARD_RUN& card) {
    if (card.fixed != KALVEXALL_STARTED) {
        return card.fixedText;
    }
    if (!card.bStarted) {
        return std::wstring(card.bAudit ? L"kalvexread" : L"kalvex") + L" could not be started: " +
               card.startError;
    }
    if (interrupted(card)) {
        return L"interrupted";
    }
    const KalvexallFollower& f = card.follow;
    if (!card.childEnd.bExited) {
        return L"ended by " + card.childEnd.cause;
    }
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

KALVEXALL_RESULT kalvexallResult(const CARD_RUN& card) {
    if (card.fixed != KALVEXALL_STARTED) {
        return card.fixed;
    }
    if (!card.bStarted) {
        return KALVEXALL_NOT_STARTED;
    }
    if (interrupted(card)) {
        return KALVEXALL_INTERRUPTED;
    }
    if (!card.childEnd.bExited) {
        return KALVEXALL_ENDED_ABNORMALLY;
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
