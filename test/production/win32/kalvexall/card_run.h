// kalvexall: what the rooms share: the facts of the run, each card of the host that gets a
// record, and what its record says. A run writes the cards (kalvex), or audits them with
// +audit (kalvexread verify, which writes nothing).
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
    bool bAudit = false;        // +audit: each card's half is verified, nothing is written
    std::string expectedSha256; // the digest of /expect in lower case; empty without it
};

// A card's result, as the record's "result" and the count line name it.
enum KALVEXALL_RESULT {
    KALVEXALL_STARTED,
    KALVEXALL_PASSED,
    KALVEXALL_FAILED,
    KALVEXALL_FLASH_ERRORS, // kalvex printed a flash error line in its passes: no pass
    KALVEXALL_HOLDS,        // audit: the half holds the image, and the rest of it is erased
    KALVEXALL_DIFFERS,      // audit: it does not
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
// The result of a card that needs nothing more: PASSED, or HOLDS in an audit.
KALVEXALL_RESULT kalvexallDoneResult(bool bAudit);

// One card of the host with a record: a chosen card and its kalvex, or a card that the run
// leaves alone (`fixed` is then its result).
struct CARD_RUN {
    uint32_t index = 0;
    uint32_t serial = 0;
    uint32_t model = 0;
    bool bSerialKnown = true;                   // its probe gave its card information
    KALVEXALL_RESULT fixed = KALVEXALL_STARTED; // KALVEXALL_NOT_OPENED or KALVEXALL_SKIPPED
    std::wstring fixedText;                     // their verdict: the driver's text, or the model's
    bool bAudit = false; // its program is kalvexread verify, which writes nothing, not kalvex

    std::wstring logName; // as the summary shows it (under the folder as given)
    std::wstring logPath; // absolute
    intptr_t log = -1;
    bool bLogFailed = false;   // a write to the log failed: it is incomplete
    bool bLogLineOpen = false; // the log's last byte does not end a line
    std::wstring logError;

    PlatformChild child;
    bool bStartDecided = false; // under the runner's lock: its kalvex was started, or never is
    bool bStarted = false;
    bool bInterruptedFirst = false; // never started: an interrupt came before its start
    std::wstring startError;        // never started: why, with the system's text
    KalvexallFollower follow;       // under the runner's lock
    KalvexallWallClock::time_point wallStart;
    KalvexallWallClock::time_point wallEnd;
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::time_point end;
    bool bEnded = false;    // under the runner's lock: its kalvex ended and its record is written
    bool bReleased = false; // under the runner's lock: the system forgot it; no more kills
    bool bInterrupted = false; // under the runner's lock: the interrupt came while it ran
    PlatformChildEnd childEnd;
    // Settled once as its kalvex ended (kalvexallSettleEnd): the interrupt ended it. What the
    // record, the log, the view and the summary say of the card all follow from this.
    bool bEndedByInterrupt = false;
    std::thread reader;
};

// Settles, once, whether the interrupt ended the card's kalvex: as its kalvex ended, before its
// record is written. `bRunInterrupted`: the run had been interrupted by then. The runner's end
// of a kalvex (SIGKILL; on Windows TerminateProcess with exit status 1, a status kalvex never
// ends with) is the interrupt's; so is any end but an exit while the run was interrupted (a
// Ctrl-C reaches the kalvex processes too), and on Linux an end by a signal that interrupts the
// run (SIGINT, SIGTERM, SIGHUP) even before the runner saw its own: a terminal's Ctrl-C reaches
// the kalvex processes and the runner at once, in either order. A kalvex that exited by itself
// keeps what it said, and one that ended otherwise before the interrupt stays as it ended.
void kalvexallSettleEnd(CARD_RUN* pCard, bool bRunInterrupted);

// The card's verdict once its kalvex ended, in the words of the summary, the view and the
// log: kalvex's own verdict, and for a card with flash errors what they were ("PASSED by kalvex,
// but 1 flash error(s): Block erase failed at 0x00820000, status 0xa0").
std::wstring kalvexallVerdict(const CARD_RUN& card);
// The record's verdict: kalvex's own ("PASSED", "FAILED with 0x10 data error(s)", its first
// "*** " line), or how the run saw its end ("interrupted", "ended by signal 9 (Killed)").
std::wstring kalvexallRecordVerdict(const CARD_RUN& card);
// Its result once its kalvex ended.
KALVEXALL_RESULT kalvexallResult(const CARD_RUN& card);
// The exit status of its kalvex, as the record and the log give it: false when there is none
// (it did not start, it did not exit, the runner ended it).
bool kalvexallExitStatus(const CARD_RUN& card, int* pCode);
// Where a card that did not pass stopped: "before_erase", "erase", "program", "verify"; null
// (nullptr) for a card that passed or that no kalvex touched. In an audit "before_verify" or
// "verify" ("verify" too for a half that differs); null for one that holds the image.
const char* kalvexallStage(const CARD_RUN& card);
