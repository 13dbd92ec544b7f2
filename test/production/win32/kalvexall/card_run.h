// kalvexall: what the rooms share: the facts of the run, each card of the host that gets a
// record, and what its record says.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "follow.h"
#include "platform_process.h"
#include "text.h"

// The facts of one run, the same in every record and log header.
struct KALVEXALL_RUN {
    std::string id;         // new for each run: 128 random bits as hex
    std::string host;       // the DNS host name
    std::string tag;        // the text of /tag
    bool bTag = false;      // /tag was given
    std::wstring image;     // the image's name as given (printable)
    std::wstring imagePath; // its absolute name (printable)
    uint32_t size = 0;      // the bytes read and hashed at the start, which every card gets
    std::wstring sha256;    // their SHA-256
    bool bFailsafe = false; // the failsafe half
    uint32_t regionStart = 0;
    uint32_t regionEnd = 0;
};

// A card's result, as the record's "result" and the count line name it.
enum KALVEXALL_RESULT {
    KALVEXALL_STARTED,
    KALVEXALL_PASSED,
    KALVEXALL_FAILED,
    KALVEXALL_IN_USE,
    KALVEXALL_NOT_OPENED,
    KALVEXALL_INTERRUPTED,
    KALVEXALL_ENDED_ABNORMALLY,
    KALVEXALL_NOT_STARTED,
    KALVEXALL_SKIPPED,
    KALVEXALL_RESULT_COUNT
};

// "passed", "in_use", ...
const char* kalvexallResultName(KALVEXALL_RESULT result);
// "PASSED", "in use", ... as the count line says it.
const wchar_t* kalvexallResultWords(KALVEXALL_RESULT result);

// One card of the host with a record: a chosen card and its kalvex, or a card that the run
// leaves alone (`fixed` is then its result).
struct CARD_RUN {
    uint32_t index = 0;
    uint32_t serial = 0;
    uint32_t model = 0;
    bool bSerialKnown = true;                   // its probe gave its card information
    KALVEXALL_RESULT fixed = KALVEXALL_STARTED; // KALVEXALL_NOT_OPENED or KALVEXALL_SKIPPED
    std::wstring fixedText;                     // their verdict: the driver's text, or the model's

    std::wstring logName; // as the summary shows it (under the folder as given)
    std::wstring logPath; // absolute
    intptr_t log = -1;
    bool bLogFailed = false;
    std::wstring logError;

    PlatformChild child;
    bool bStarted = false;
    std::wstring startError;
    KalvexallFollower follow; // under the runner's lock
    KalvexallWallClock::time_point wallStart;
    KalvexallWallClock::time_point wallEnd;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    bool bEnded = false;    // under the runner's lock: its kalvex ended and its record is written
    bool bReleased = false; // under the runner's lock: the system forgot it; no more kills
    bool bInterrupted = false;
    PlatformChildEnd childEnd;
    std::thread reader;
};

// The card's verdict once its kalvex ended, in the summary's words.
std::wstring kalvexallVerdict(const CARD_RUN& card);
// Its result once its kalvex ended.
KALVEXALL_RESULT kalvexallResult(const CARD_RUN& card);
// Where a card that did not pass stopped: "before_erase", "erase", "program", "verify"; null
// (nullptr) for a card that passed or that no kalvex touched.
const char* kalvexallStage(const CARD_RUN& card);
