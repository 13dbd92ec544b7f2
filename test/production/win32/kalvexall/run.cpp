// kalvexall: the run over every chosen card; see kalvexall.h.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>
#include <utf8cpp/utf8.h>

#include "bitstream.h"
#include "card.h"
#include "cards.h"
#include "kalvex.h"
#include "kalvexall.h"
#include "models.h"
#include "platform.h"
#include "platform_hash.h"
#include "platform_process.h"
#include "update_steps.h"

namespace {

using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

// How often the live view is redrawn, and after how long the plain view says it is alive.
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr auto kAlive = std::chrono::seconds(10);

// wchar_t holds UTF-16 units on Windows and whole code points elsewhere, hence the two conversions
// here and in wide().
std::string toUtf8(const std::wstring& text) {
    std::string out;
#if defined(_WIN32)
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(out));
#else
    utf8::utf32to8(text.begin(), text.end(), std::back_inserter(out));
#endif
    return out;
}

// The converter throws on malformed UTF-8, so text that came from a kalvex must go through
// validUtf8 first, as each caller here does.
std::wstring wide(const std::string& text) {
    std::wstring out;
#if defined(_WIN32)
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(out));
#else
    utf8::utf8to32(text.begin(), text.end(), std::back_inserter(out));
#endif
    return out;
}

// The bytes kalvex prints are ASCII apart from names it echoes; anything that is not UTF-8
// is kept as '?' so that the record stays valid JSON.
std::string validUtf8(const std::string& text) {
    std::string out;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(out), '?');
    return out;
}

std::tm utcTime(WallClock::time_point when) {
    const std::time_t seconds = WallClock::to_time_t(when);
    std::tm parts = {};
#if defined(_WIN32)
    // Microsoft's gmtime_s takes the result first, the reverse of gmtime_r. Both fill the caller's
    // record instead of a shared static one, so threads do not disturb each other.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    return parts;
}

// "2026-12-19T07:15:03.123Z"
std::string isoTime(WallClock::time_point when) {
    const std::tm parts = utcTime(when);
    // time_t carries whole seconds, so the milliseconds are taken from the same time point: a
    // count ending in 503123 gives 123.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() %
        1000;
    char text[96];
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             int(millis));
    return text;
}

// "20261219T071503Z", for the names of the log files.
std::wstring fileTime(WallClock::time_point when) {
    const std::tm parts = utcTime(when);
    wchar_t text[40];
    // No colons, because Windows does not allow them in file names.
    swprintf(text, 40, L"%04d%02d%02dT%02d%02d%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Takes steady-clock points, so a change of the system time during a run does not alter the
// durations.
double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// One chosen card and its kalvex.
struct CARD_RUN {
    uint32_t index = 0;
    // The number handed to kalvex as /sn; it also names the card in messages and in its log file.
    uint32_t serial = 0;
    uint32_t model = 0;
    std::wstring logName;
    // Opened before the first kalvex starts, written by the reader thread, then synced and closed
    // by kalvexallRun once that thread is joined.
    FILE* pLog = nullptr;
    // Once set, nothing more is written to the log, and the summary marks it as incomplete.
    bool bLogFailed = false;
    PlatformChild child;
    bool bStarted = false;
    std::wstring startError;
    KalvexallFollower follow; // under the run's lock
    // The wall-clock pair goes into the record as dates, the steady pair gives the elapsed
    // seconds.
    WallClock::time_point wallStart;
    WallClock::time_point wallEnd;
    Clock::time_point start;
    Clock::time_point end;
    bool bEnded = false;    // under the run's lock: its kalvex ended (or never started)
    bool bReleased = false; // under the run's lock: the system forgot it; no more kills
    // Set when the runner kills this kalvex on an interrupt; a card released before that keeps its
    // own verdict.
    bool bInterrupted = false;
    // Holds a result only once a started kalvex has ended.
    PlatformChildEnd childEnd;
    // Must be joined before the record is destroyed, as destroying a joinable std::thread
    // terminates the program.
    std::thread reader;
};

std::wstring passWord(KALVEXALL_PASS pass) {
    switch (pass) {
    case KALVEXALL_ERASE:
        return L"erasing";
    case KALVEXALL_PROGRAM:
        return L"programming";
    case KALVEXALL_VERIFY:
        return L"verifying";
    default:
        return L"starting";
    }
}

// The card's verdict once its kalvex ended, in the summary's words.
std::wstring verdictOf(const CARD_RUN& card) {
    // The order of the tests decides the verdict. A card that never started has neither output nor
    // an exit to look at, so it comes first.
    if (!card.bStarted) {
        return L"kalvex could not be started: " + card.startError;
    }
    // Comes before the exit status and the output, so a card killed on an interrupt reads the same
    // whatever its kalvex had printed by then.
    if (card.bInterrupted) {
        return L"interrupted";
    }
    const KalvexallFollower& f = card.follow;
    if (!card.childEnd.bExited) {
        // A Ctrl-C on the console or terminal reaches the kalvex processes too, and may end
        // one before the runner ends it.
        if (platformInterrupted()) {
            return L"interrupted";
        }
        return L"ended by " + card.childEnd.cause;
    }
    // Both are needed: kalvexEndRun turns the status into -1 when closing the card fails, which
    // can happen after PASSED was printed.
    if (card.childEnd.code == 0 && f.bPassed) {
        return L"PASSED";
    }
    // Looked at before firstError, because the FAILED line also begins with "*** " and could be
    // that first line. The count is shown in hex as kalvex shows it: 31 errors read 0x1f.
    if (f.bFailed) {
        wchar_t text[64];
        swprintf(text, 64, L"FAILED with 0x%llx data error(s)",
                 static_cast<unsigned long long>(f.dataErrors));
        return text;
    }
    // kalvex's open of a card that another process holds ends with -2 and the driver's text.
    if (card.childEnd.code == -2 && f.firstError.find("in use") != std::string::npos) {
        return L"in use";
    }
    if (!f.firstError.empty()) {
        return wide(validUtf8(f.firstError));
    }
    // Reached when kalvex exited by itself but printed neither an error line nor a PASSED that its
    // exit status confirms.
    return L"ended with exit status " + std::to_wstring(card.childEnd.code) + L" and no verdict";
}

// Runs one kalvex per card. The calling thread uses start and then watch, while each started card
// has a reader thread in follow, which feeds the card's output to its follower and queues events
// for watch to print. watch must follow start, because it joins the readers. The cards are
// borrowed and must outlive the runner.
class Runner {
  public:
    Runner(std::vector<std::unique_ptr<CARD_RUN>>& cards, bool bConsole)
        : cards_(cards), bConsole_(bConsole) {}

    // Starts every card without waiting for the one before. With the failsafe half, card 1000
    // gets: /sn 1000 +failsafe - image.bin.
    void start(const std::wstring& kalvexPath, const std::vector<std::wstring>& tailArgs) {
        for (auto& pCard : cards_) {
            CARD_RUN& card = *pCard;
            std::vector<std::wstring> args = {L"/sn", std::to_wstring(card.serial)};
            args.insert(args.end(), tailArgs.begin(), tailArgs.end());
            card.wallStart = WallClock::now();
            card.start = Clock::now();
            card.bStarted = platformStartChild(kalvexPath, args, &card.child, &card.startError);
            // Such a card gets no reader thread, so its end is filled in here. bEnded lets watch
            // finish, and bReleased keeps an interrupt from killing a child that does not exist.
            // Other cards still go ahead.
            if (!card.bStarted) {
                card.wallEnd = WallClock::now();
                card.end = Clock::now();
                card.bEnded = true;
                card.bReleased = true;
                events_.push_back(L"Card " + std::to_wstring(card.serial) + L": " +
                                  verdictOf(card));
                continue;
            }
            // The captured reference names the CARD_RUN itself, which its unique_ptr keeps at one
            // address, so it stays valid after this loop iteration.
            card.reader = std::thread([this, &card] { follow(card); });
        }
    }

    // Shows the cards until every kalvex ended; ends them all on an interrupt.
    void watch() {
        const Clock::time_point begun = Clock::now();
        Clock::time_point lastShown = begun;
        size_t drawn = 0;
        for (;;) {
            bool bAllEnded = true;
            size_t endedSeen = 0;
            {
                std::lock_guard<std::mutex> guard(lock_);
                // Read under the same hold of the lock as the states shown below. A card that ends
                // after this round makes ended_ differ, so the wait at the bottom returns at once
                // instead of missing it.
                endedSeen = ended_;
                // Acts once. The loop then keeps going, because each killed kalvex still ends
                // through follow, which collects its last output and its exit.
                if (platformInterrupted() && !bInterrupted_) {
                    bInterrupted_ = true;
                    for (auto& pCard : cards_) {
                        // follow releases a child and sets bReleased under this same lock, so a
                        // kill cannot reach a process that the system has already forgotten.
                        if (!pCard->bReleased) {
                            pCard->bInterrupted = true;
                            platformKillChild(&pCard->child);
                        }
                    }
                    events_.push_back(L"*** Interrupted: the kalvex of every card still "
                                      L"writing is ended");
                }
                // Looks at bEnded rather than ended_, because a card that failed to start is not
                // counted in ended_.
                for (auto& pCard : cards_) {
                    bAllEnded = bAllEnded && pCard->bEnded;
                }
                if (bConsole_) {
                    drawn = draw(drawn);
                } else {
                    for (const std::wstring& event : events_) {
                        platformPrint(L"%ls\n", event.c_str());
                        lastShown = Clock::now();
                    }
                    // Measured from the last line printed, so this appears only after ten seconds
                    // of silence, and not in the round that finds every card ended.
                    if (Clock::now() - lastShown >= kAlive && !bAllEnded) {
                        unsigned running = 0;
                        for (auto& pCard : cards_) {
                            running += pCard->bEnded ? 0 : 1;
                        }
                        platformPrint(L"%u card(s) still being written after %.0f s\n", running,
                                      secondsBetween(begun, Clock::now()));
                        lastShown = Clock::now();
                    }
                }
                // Emptied in both views: the live view shows the state of each card instead of
                // events, and the queue would otherwise grow through the whole run.
                events_.clear();
                platformFlush();
            }
            if (bAllEnded) {
                break;
            }
            // Until the next redraw, or at once when a card's kalvex ends.
            std::unique_lock<std::mutex> wait(lock_);
            // The lock is given up while waiting, so the readers can go on. The predicate also
            // covers spurious wake-ups and an end that came before the wait began.
            changed_.wait_for(wait, kRedraw, [&] { return ended_ != endedSeen; });
        }
        // After this no other thread touches the cards, so kalvexallRun can read them without the
        // lock. Cards that never started have no thread to join.
        for (auto& pCard : cards_) {
            if (pCard->reader.joinable()) {
                pCard->reader.join();
            }
        }
        // The live view drops its events, so the message is printed here, below the final drawing
        // where no redraw overwrites it.
        if (bConsole_ && bInterrupted_) {
            platformPrint(L"*** Interrupted: the kalvex of every card still writing is ended\n");
        }
    }

  private:
    // One card's kalvex: its output into the log and the follower, then its end.
    void follow(CARD_RUN& card) {
        char buffer[4096];
        for (;;) {
            const long n = platformReadChild(&card.child, buffer, sizeof buffer);
            // Both the end of the output and a failed read end the loop; the verdict then rests on
            // what was read so far and on the exit.
            if (n <= 0) {
                break;
            }
            int error = 0;
            // Written before the lock is taken, so a slow disk holds up this card alone. After a
            // failed write the reading goes on, because the verdict depends on the output.
            if (!card.bLogFailed && platformWriteFile(card.pLog, buffer, size_t(n), &error) != 0) {
                card.bLogFailed = true;
            }
            // watch reads the follower's pass and progress under this lock, and events_ is shared
            // by all the readers.
            std::lock_guard<std::mutex> guard(lock_);
            card.follow.feed(buffer, size_t(n));
            for (const std::string& event : card.follow.events) {
                events_.push_back(L"Card " + std::to_wstring(card.serial) + L": " +
                                  wide(validUtf8(event)));
            }
            // Already copied to the shared queue; left in place they would be queued again with
            // the next read.
            card.follow.events.clear();
        }
        // Waits without the lock, since holding it here would stop the view and every other card
        // until this process ended.
        PlatformChildEnd end = platformWaitChild(&card.child);
        // Held to the end of the function. watch therefore sees bEnded together with the exit, the
        // end time and any last event, and its final round prints that event. The exit must be
        // stored before verdictOf is called below.
        std::lock_guard<std::mutex> guard(lock_);
        platformReleaseChild(&card.child);
        card.childEnd = end;
        card.wallEnd = WallClock::now();
        card.end = Clock::now();
        card.bReleased = true;
        card.bEnded = true;
        ++ended_;
        changed_.notify_all();
        // The verdict, unless the line that kalvex printed already said it.
        const std::wstring verdict = verdictOf(card);
        // PASSED needs no line here, as the follower queued it when it was printed, and the same
        // holds for a verdict that equals the first error line.
        if (verdict != L"PASSED" && verdict != wide(validUtf8(card.follow.firstError))) {
            events_.push_back(L"Card " + std::to_wstring(card.serial) + L": " + verdict);
        }
    }

    // The live view: one line per card, redrawn in place. Returns the lines drawn.
    size_t draw(size_t drawn) {
        if (drawn != 0) {
            // Moves the cursor up to the first card's line. On the first call nothing is drawn
            // yet, so the cursor stays.
            platformPrint(L"\x1b[%uA", unsigned(drawn));
        }
        const Clock::time_point now = Clock::now();
        for (auto& pCard : cards_) {
            const CARD_RUN& card = *pCard;
            // An ended card's time stands still while the others go on counting.
            const double seconds = secondsBetween(card.start, card.bEnded ? card.end : now);
            if (!card.bEnded && card.follow.pass == KALVEXALL_STARTING) {
                // The sequence after the carriage return clears the whole line, so a shorter text
                // leaves no remains of a longer one.
                platformPrint(L"\r\x1b[2KCard %u: starting, %.1f s\n", card.serial, seconds);
            } else if (card.bEnded) {
                platformPrint(L"\r\x1b[2KCard %u: %ls, %.1f s\n", card.serial,
                              verdictOf(card).c_str(), seconds);
            } else {
                platformPrint(L"\r\x1b[2KCard %u: %ls %u%%, %.1f s\n", card.serial,
                              passWord(card.follow.pass).c_str(), card.follow.percent(), seconds);
            }
        }
        // One line per card, which is how far the next call moves up.
        return cards_.size();
    }

    std::vector<std::unique_ptr<CARD_RUN>>& cards_;
    bool bConsole_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t ended_ = 0; // kalvex processes ended so far
    // Filled by start, by the readers and on an interrupt; watch prints and empties it.
    std::deque<std::wstring> events_;
    bool bInterrupted_ = false;
};

// The card's log file, made new: <logs>/<serial>-<UTC time>.log, with "-2", "-3", ... when a
// run within the same second left one of that name.
FILE* createLog(const std::wstring& folder, uint32_t serial, WallClock::time_point when,
                std::wstring* pName, int* pError) {
    // For card 1000 this gives names such as 1000-20261219T071503Z.log, then
    // 1000-20261219T071503Z-2.log, up to -99.
    const std::wstring base =
        folder + platformPathSeparator() + std::to_wstring(serial) + L"-" + fileTime(when);
    for (int n = 1; n < 100; ++n) {
        *pName = base + (n == 1 ? L"" : L"-" + std::to_wstring(n)) + L".log";
        FILE* pFile = platformCreateFile(pName->c_str(), pError);
        // Only a name already taken leads to the next one; any other failure would repeat, so it
        // ends the search. *pName keeps the last name tried for the caller's message.
        if (pFile != nullptr || *pError != PLATFORM_FILE_EXISTS) {
            return pFile;
        }
    }
    return nullptr;
}

const wchar_t* fileErrorText(int error) {
    switch (error) {
    // createLog reports this only when all 99 names were taken.
    case PLATFORM_FILE_EXISTS:
        return L"a file of that name exists";
    case PLATFORM_FILE_NO_FOLDER:
        return L"its folder does not exist";
    case PLATFORM_FILE_DENIED:
        return L"access denied";
    case PLATFORM_FILE_NO_SPACE:
        return L"no space left on the disk";
    default:
        return L"it cannot be created";
    }
}

} // namespace

// Makes its checks, loads the image and opens the report and every log before the first kalvex
// starts, so a refusal up to that point leaves the flash of all cards as it was. After that each
// chosen card gets a summary line and an attempt at a record, whatever its verdict.
int kalvexallRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption) {
    const wchar_t* pFileName = pArgs->pValue[0].pString;
    // The framework keeps values beyond the one parameter: an option written after the file
    // name would be dropped, and every card would get another half or set of cards than asked.
    if (pArgs->nValue > 1) {
        platformPrint(L"*** Unexpected parameter after the file name: %ls (options go before the "
                      L"file)\n",
                      pArgs->pValue[1].pString);
        return -1;
    }
    const int32_t bFailsafe = pOption[KALVEXALL_OPTION_FAILSAFE].value.boolValue != 0 ? 1 : 0;
    const wchar_t* pReport = pOption[KALVEXALL_OPTION_REPORT].value.pString;
    const wchar_t* pLogs = pOption[KALVEXALL_OPTION_LOGS].value.pString;
    const std::wstring reportName = pReport != nullptr ? pReport : L"kalvex-report.jsonl";
    const std::wstring logFolder = pLogs != nullptr ? pLogs : L"kalvex-logs";

    // The cards of /cards.
    std::vector<uint32_t> listed;
    const bool bListed = pOption[KALVEXALL_OPTION_CARDS].bSpecified != 0;
    if (bListed && !kalvexallParseSerials(pOption[KALVEXALL_OPTION_CARDS].value.pString, &listed)) {
        platformPrint(L"*** /cards must be serial numbers separated by commas, as 1000,1001: "
                      L"%ls\n",
                      pOption[KALVEXALL_OPTION_CARDS].value.pString);
        return -1;
    }
    // Compares each serial with those before it; a second entry would start two kalvex on one
    // card.
    for (size_t i = 0; i < listed.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (listed[i] == listed[j]) {
                platformPrint(L"*** Serial number %u is listed twice in /cards\n", listed[i]);
                return -1;
            }
        }
    }

    // The image, as kalvex would take it.
    if (hasBinExtension(pFileName) == 0) {
        platformPrint(L"*** Specified file does not have .bin file extension\n");
        return -1;
    }
    // The cards of the host, found as kalvexread list finds them.
    static KALVEX_CARD_PROBE probes[KALVEX_CARD_INDICES];
    uint32_t answered = 0;
    const uint32_t count = kalvexFindCards(probes, &answered);
    // No index answered at all, which is reported as a failure to list and not as a host without
    // cards. The first probe's status stands for the rest.
    if (count == KALVEX_CARD_INDICES && answered == 0) {
        platformPrint(L"*** Failed to list the cards: %ls\n",
                      TORVEN_GetStatusStringW(probes[0].openStatus, 1));
        return -1;
    }
    // Gives the first index that has the serial and counts all that do: found on indices 2 and 5,
    // it returns 2 with a count of 2. Without a match the index is one past the table, so callers
    // look at the count before using it.
    auto found = [&](uint32_t serial, uint32_t* pCount) {
        uint32_t first = KALVEX_CARD_INDICES;
        *pCount = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const KALVEX_CARD_PROBE& probe = probes[i];
            if (probe.openStatus == 0 && probe.infoStatus == 0 &&
                probe.info.SerialNumber == serial) {
                first = *pCount == 0 ? i : first;
                ++*pCount;
            }
        }
        return first;
    };
    // Held by pointer, so that a growing list does not move the records that the reader threads
    // refer to.
    std::vector<std::unique_ptr<CARD_RUN>> cards;
    std::vector<std::wstring> notes;
    auto choose = [&](uint32_t i) {
        auto pCard = std::make_unique<CARD_RUN>();
        pCard->index = i;
        pCard->serial = probes[i].info.SerialNumber;
        pCard->model = probes[i].info.Model;
        cards.push_back(std::move(pCard));
    };
    if (bListed) {
        for (uint32_t serial : listed) {
            uint32_t n = 0;
            const uint32_t i = found(serial, &n);
            // Must come before probes[i] is read, because i is outside the table when nothing
            // matched.
            if (n == 0) {
                platformPrint(L"*** Card with serial number %u is not on this host\n", serial);
                return -1;
            }
            if (kalvexFindBoard(probes[i].info.Model) == nullptr) {
                platformPrint(L"*** Card with serial number %u is a model 0x%x, which kalvex "
                              L"does not support\n",
                              serial, probes[i].info.Model);
                return -1;
            }
            choose(i);
        }
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            const KALVEX_CARD_PROBE& probe = probes[i];
            wchar_t text[160];
            // Without /cards an unreadable or unsupported card is passed over with a note, while a
            // card named in /cards that cannot be written stops the whole run. The notes wait
            // until the checks are done.
            if (probe.openStatus != 0 || probe.infoStatus != 0) {
                swprintf(text, 160, L"Card %u: not chosen: %ls", i,
                         TORVEN_GetStatusStringW(
                             probe.openStatus != 0 ? probe.openStatus : probe.infoStatus, 1));
                notes.push_back(text);
            } else if (kalvexFindBoard(probe.info.Model) == nullptr) {
                swprintf(text, 160,
                         L"Card %u: serial %u, model 0x%x (not supported by kalvex): not chosen", i,
                         probe.info.SerialNumber, probe.info.Model);
                notes.push_back(text);
            } else {
                choose(i);
            }
        }
    }
    // kalvex chooses a card by its serial number: two cards of one serial cannot be told apart.
    for (const auto& pCard : cards) {
        uint32_t n = 0;
        // Counts over every card that answered, not just the chosen ones, so a card left out of
        // /cards or of an unsupported model also causes the refusal when it shares a serial.
        found(pCard->serial, &n);
        if (n > 1) {
            platformPrint(L"*** Serial number %u is on %u cards of this host: kalvex /sn "
                          L"cannot tell them apart\n",
                          pCard->serial, n);
            return -1;
        }
    }
    // Can be true only without /cards, since each serial listed there was either chosen or ended
    // the run.
    if (cards.empty()) {
        platformPrint(L"*** No card to write: the host has no card of a model that kalvex "
                      L"supports\n");
        return -1;
    }

    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    // The image is loaded as kalvex loads it (the loader asks the card for its information):
    // through a probe of the first chosen card, which takes no lock and changes nothing.
    TORVEN_STATUS st = TORVEN_OpenEx(cards.front()->index, 1, 0, &hCard);
    if (st == 0) {
        // Loaded without bit reversal even for the model that needs it, so one size and one digest
        // hold for all cards of a mixed set.
        st = loadBitstream(pFileName, &pImage, &imageSize, 0);
        TORVEN_Close(hCard);
        // kalvexEndRun closes a card that is still open, so the handle must not stay set after
        // this close.
        hCard = nullptr;
    } else {
        hCard = nullptr;
    }
    if (st != 0) {
        platformPrint(L"*** Failed to load bitstream %ls: %ls\n", pFileName,
                      TORVEN_GetStatusStringW(st, 1));
        return -1;
    }
    uint8_t digest[32];
    // Taken before the buffer is released. The result is looked at after the size checks, so a
    // wrong size is reported first.
    const bool bHashed = platformSha256(pImage, imageSize, digest);
    free(pImage);
    if (imageSize > REGION_BYTES) {
        platformPrint(
            L"*** Bitstream %ls is too large: 0x%x bytes, the Flash half holds 0x800000\n",
            pFileName, imageSize);
        return -1;
    }
    if (imageSize == 0) {
        platformPrint(L"*** Bitstream %ls is empty: kalvex would erase the Flash half and "
                      L"write nothing\n",
                      pFileName);
        return -1;
    }
    if (!bHashed) {
        platformPrint(L"*** Failed to compute the SHA-256 of %ls\n", pFileName);
        return -1;
    }
    // 64 hex digits for the 32 bytes, and the terminator.
    wchar_t sha256[65];
    platformSha256Text(digest, sha256);

    // The kalvex beside this program, the log folder and the report, before any card is
    // written.
    const std::wstring folder = platformProgramFolder();
    if (folder.empty()) {
        platformPrint(L"*** Failed to find the folder of kalvexall: %ls\n",
                      platformLastErrorText().c_str());
        return -1;
    }
#if defined(_WIN32)
    const std::wstring kalvexPath = folder + L"\\kalvex.exe";
#else
    const std::wstring kalvexPath = folder + L"/kalvex";
#endif
    std::wstring error;
    // Opened before any card is written, so that a report that cannot be opened stops the run
    // while nothing has changed. Each return from here on must close it.
    const intptr_t report = platformOpenAppend(reportName, &error);
    if (report == -1) {
        platformPrint(L"*** Failed to open the report %ls for appending: %ls\n", reportName.c_str(),
                      error.c_str());
        return -1;
    }
    if (!platformMakeFolder(logFolder, &error)) {
        platformPrint(L"*** Failed to make the log folder %ls: %ls\n", logFolder.c_str(),
                      error.c_str());
        platformCloseAppend(report);
        return -1;
    }
    // One time for all cards, so the logs of one run carry the same stamp and sort together by
    // serial.
    const WallClock::time_point runStart = WallClock::now();
    for (auto& pCard : cards) {
        int fileError = 0;
        pCard->pLog = createLog(logFolder, pCard->serial, runStart, &pCard->logName, &fileError);
        if (pCard->pLog == nullptr) {
            platformPrint(L"*** Failed to create the log file %ls: %ls\n", pCard->logName.c_str(),
                          fileErrorText(fileError));
            // Takes back the logs made so far, so that a run that wrote no card leaves no empty
            // ones. The card that failed has no file and is passed over.
            for (auto& pOther : cards) {
                if (pOther->pLog != nullptr) {
                    fclose(pOther->pLog);
                    platformRemoveFile(pOther->logName.c_str());
                }
            }
            platformCloseAppend(report);
            return -1;
        }
    }

    for (const std::wstring& note : notes) {
        platformPrint(L"%ls\n", note.c_str());
    }
    // Used here for the messages and the records; each kalvex works out the half itself from
    // +failsafe.
    const uint32_t regionStart = bFailsafe != 0 ? FAILSAFE_REGION_START : DEFAULT_REGION_START;
    const uint32_t regionEnd = bFailsafe != 0 ? FAILSAFE_REGION_END : DEFAULT_REGION_END;
    platformPrint(L"Writing %ls (0x%x bytes, SHA-256 %ls) into Flash 0x%x - 0x%x of %u "
                  L"card(s)\n",
                  pFileName, imageSize, sha256, regionStart, regionEnd, unsigned(cards.size()));
    platformFlush();

    // From here an interrupt ends the children as a power cut, and every card gets its record.
    platformCatchInterrupt();
    // A console gets the view redrawn in place; redirected output gets plain lines without control
    // sequences.
    const bool bConsole = platformConsoleOutput();
    std::vector<std::wstring> tail;
    if (bFailsafe != 0) {
        tail.push_back(L"+failsafe");
    }
    // A lone '-' ends kalvex's options, so that a name that begins with '/' or '-' stays a name.
    tail.push_back(L"-");
    tail.push_back(pFileName);
    Runner runner(cards, bConsole);
    runner.start(kalvexPath, tail);
    // Returns once every kalvex has ended and every reader is joined, which the unlocked reads
    // below depend on.
    runner.watch();

    // The summary and the records.
    const std::string host = toUtf8(platformHostName());
    const std::string imagePath = toUtf8(platformFullPath(pFileName));
    unsigned passed = 0;
    unsigned notOpened = 0;
    bool bReportFailed = false;
    for (auto& pCard : cards) {
        CARD_RUN& card = *pCard;
        if (card.pLog != nullptr) {
            int fileError = 0;
            // Syncing brings out write errors that were still held back in buffers, so the log is
            // marked incomplete before its summary line is printed.
            if (platformSyncFile(card.pLog, &fileError) != 0) {
                card.bLogFailed = true;
            }
            fclose(card.pLog);
            card.pLog = nullptr;
        }
        const std::wstring verdict = verdictOf(card);
        const double seconds = secondsBetween(card.start, card.end);
        passed += verdict == L"PASSED" ? 1 : 0;
        // kalvex ends with -2 when it cannot open its card. A card whose kalvex never started or
        // was killed does not count here.
        notOpened += card.bStarted && card.childEnd.bExited && card.childEnd.code == -2 ? 1 : 0;
        const KALVEX_BOARD* pBoard = kalvexFindBoard(card.model);
        platformPrint(L"Card %u (model 0x%x, Flash 0x%x - 0x%x): %ls, %.1f s, log %ls%ls\n",
                      card.serial, card.model, regionStart, regionEnd, verdict.c_str(), seconds,
                      card.logName.c_str(), card.bLogFailed ? L" (incomplete)" : L"");

        // The ordered type keeps the keys as they are added, so each line of the report has the
        // same layout.
        nlohmann::ordered_json record;
        record["start"] = isoTime(card.wallStart);
        record["end"] = isoTime(card.wallEnd);
        record["host"] = host;
        record["kalvexall_version"] = KALVEX_PROJECT_VERSION;
        record["kalvex_version"] = KALVEX_PROJECT_VERSION;
        record["serial"] = card.serial;
        char model[16];
        snprintf(model, sizeof model, "0x%x", card.model);
        record["model"] = model;
        record["model_name"] = toUtf8(pBoard != nullptr ? pBoard->pName : L"");
        const KalvexallFollower& f = card.follow;
        // A value that kalvex never printed is recorded as null, which keeps it apart from an
        // empty text; the same goes for the registers and the flash type.
        record["bridge_build_date"] =
            f.buildDate.empty() ? nlohmann::json() : nlohmann::json(validUtf8(f.buildDate));
        record["bridge_build_registers"] = f.buildRegisters.empty()
                                               ? nlohmann::json()
                                               : nlohmann::json(validUtf8(f.buildRegisters));
        record["flash_type"] =
            f.flashType.empty() ? nlohmann::json() : nlohmann::json(validUtf8(f.flashType));
        record["half"] = bFailsafe != 0 ? "failsafe" : "default";
        char range[40];
        snprintf(range, sizeof range, "0x%x - 0x%x", regionStart, regionEnd);
        record["half_range"] = range;
        record["image"] = toUtf8(pFileName);
        record["image_path"] = imagePath;
        record["size"] = imageSize;
        record["sha256"] = toUtf8(sha256);
        record["verdict"] = toUtf8(verdict);
        // Null when there is no exit status to give: the kalvex never started or was ended from
        // outside.
        record["exit_status"] = card.bStarted && card.childEnd.bExited
                                    ? nlohmann::json(card.childEnd.code)
                                    : nlohmann::json();
        // Three cases: the count after a failed verify, 0 after PASSED, and null when the run
        // stopped before either, so that an unverified card does not read as one without errors.
        record["data_errors"] = f.bFailed   ? nlohmann::json(f.dataErrors)
                                : f.bPassed ? nlohmann::json(0)
                                            : nlohmann::json();
        // Rounds to whole milliseconds: 12.34567 becomes 12346 and then 12.346.
        record["seconds"] = double(std::llround(seconds * 1000)) / 1000;
        record["log"] = toUtf8(card.logName);
        // dump() without an indent stays on one line and escapes line breaks within texts, so each
        // card takes exactly one line. A failed append does not keep the remaining cards from
        // being recorded.
        if (!platformAppend(report, record.dump() + "\n")) {
            bReportFailed = true;
        }
    }
    platformCloseAppend(report);
    platformPrint(L"%u of %u card(s) PASSED\n", passed, unsigned(cards.size()));
    // Comes before the verdicts are weighed, so a run with a missing record gives -1 even when
    // every card passed.
    if (bReportFailed) {
        platformPrint(L"*** Failed to write every record to the report %ls: %ls\n",
                      reportName.c_str(), platformLastErrorText().c_str());
        return -1;
    }
    if (passed == cards.size()) {
        return 0;
    }
    // -2 needs every card to have failed at opening; with one card in use and another with data
    // errors the result is -1.
    return notOpened == cards.size() ? -2 : -1;
}
