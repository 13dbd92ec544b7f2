// kalvexall: a card's verdict, result and stage from how its kalvex ended and what it
// printed; see card_run.h.
#include <cwchar>

#include "card_run.h"

const char* kalvexallResultName(KALVEXALL_RESULT result) {
    static const char* const kNames[KALVEXALL_RESULT_COUNT] = {
        "started",     "passed",           "failed",      "in_use", "not_opened",
        "interrupted", "ended_abnormally", "not_started", "skipped"};
    return kNames[result];
}

const wchar_t* kalvexallResultWords(KALVEXALL_RESULT result) {
    static const wchar_t* const kWords[KALVEXALL_RESULT_COUNT] = {
        L"started",     L"PASSED",           L"FAILED",      L"in use", L"not opened",
        L"interrupted", L"ended abnormally", L"not started", L"skipped"};
    return kWords[result];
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

} // namespace

std::wstring kalvexallVerdict(const CARD_RUN& card) {
    if (card.fixed != KALVEXALL_STARTED) {
        return card.fixedText;
    }
    if (!card.bStarted) {
        return card.bInterruptedFirst ? L"not started: interrupted before its kalvex was started"
                                      : L"kalvex could not be started: " + card.startError;
    }
    if (interrupted(card)) {
        return L"interrupted";
    }
    const KalvexallFollower& f = card.follow;
    if (!card.childEnd.bExited) {
        return L"ended by " + card.childEnd.cause;
    }
    if (card.childEnd.code == 0 && f.bPassed) {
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
    if (card.childEnd.code == 0 && card.follow.bPassed) {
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
    if (result == KALVEXALL_PASSED || result == KALVEXALL_SKIPPED ||
        card.fixed == KALVEXALL_NOT_OPENED) {
        return nullptr;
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
