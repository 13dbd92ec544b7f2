// kalvexall: the runner; see runner.h.
#include "runner.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "logs.h"
#include "platform.h"
#include "platform_process.h"
#include "platform_report.h"
#include "view.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the live view is redrawn, after how long the plain view says it is alive, and how
// soon an interrupt ends the cards.
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr auto kAlive = std::chrono::seconds(10);
constexpr auto kInterruptPoll = std::chrono::milliseconds(100);

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::wstring cardPrefix(const CARD_RUN& card) {
    return L"Card " + std::to_wstring(card.serial) + L": ";
}

// The line of an interrupt, for a write or an audit (whose cards' programs are kalvexread).
const wchar_t* interruptLine(bool bAudit) {
    return bAudit ? L"*** Interrupted: the kalvexread of every card still being audited is ended"
                  : L"*** Interrupted: the kalvex of every card still writing is ended";
}

// The plain view: the events, one line each, and after kAlive without one a line that says
// the run is alive (`lastShown` is when it last printed).
void printEvents(const std::deque<std::wstring>& events, size_t running, double runSeconds,
                 bool bAudit, Clock::time_point* pLastShown) {
    for (const std::wstring& event : events) {
        platformPrint(L"%ls\n", event.c_str());
        *pLastShown = Clock::now();
    }
    if (running != 0 && Clock::now() - *pLastShown >= kAlive) {
        platformPrint(L"%u card(s) still being %ls after %.0f s\n", unsigned(running),
                      bAudit ? L"audited" : L"written", runSeconds);
        *pLastShown = Clock::now();
    }
    platformFlush();
}

} // namespace

KalvexallRunner::~KalvexallRunner() {
    for (auto& pCard : cards_) {
        if (pCard->reader.joinable()) {
            pCard->reader.join();
        }
    }
}

void KalvexallRunner::start(const std::wstring& kalvexPath, const std::vector<std::wstring>& tail) {
    for (auto& pCard : cards_) {
        CARD_RUN& card = *pCard;
        std::vector<std::wstring> args = {L"/index", std::to_wstring(card.index), L"/sn",
                                          std::to_wstring(card.serial)};
        args.insert(args.end(), tail.begin(), tail.end());
        card.wallStart = KalvexallWallClock::now();
        card.start = Clock::now();
        // The thread that follows the card's kalvex comes first: a kalvex that nothing reads
        // would block on its output, and one started and then killed for want of a thread
        // could be cut in the middle of its erase.
        bool bThread = false;
        try {
            card.reader = system_.startThread([this, &card] { awaitStart(card); });
            bThread = true;
        } catch (const std::system_error& e) {
            card.startError =
                L"no thread could be made to follow it: " + kalvexallWide(e.code().message());
        }
        {
            std::lock_guard<std::mutex> guard(lock_);
            // The last moment before the card is touched: an interrupt that came first (while
            // the run waited for the report, wrote the start records or made the logs, or
            // started the cards before this one) leaves it as it was.
            if (bThread && system_.interrupted()) {
                card.bInterruptedFirst = true;
            } else if (bThread) {
                card.bStarted = system_.startChild(kalvexPath, args, &card.child, &card.startError);
            }
            card.bStartDecided = true;
        }
        decided_.notify_all();
        if (!card.bStarted) {
            card.wallEnd = KalvexallWallClock::now();
            card.end = Clock::now();
            {
                std::lock_guard<std::mutex> guard(lock_);
                card.bReleased = true;
                events_.push_back(cardPrefix(card) + kalvexallVerdict(card));
            }
            finish(card);
        }
    }
}

void KalvexallRunner::awaitStart(CARD_RUN& card) {
    {
        std::unique_lock<std::mutex> wait(lock_);
        decided_.wait(wait, [&] { return card.bStartDecided; });
        if (!card.bStarted) {
            return;
        }
    }
    follow(card);
}

void KalvexallRunner::note(const std::wstring& line) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(line);
    }
    changed_.notify_all();
}

bool KalvexallRunner::watch(const std::function<void()>& recorded) {
    // An interrupt wakes the loop at once where the system lets it (Windows: the console's
    // handler and the session's window run on threads of their own); it is polled otherwise.
    platformWakeOnInterrupt([this] {
        std::lock_guard<std::mutex> guard(lock_);
        changed_.notify_all();
    });
    // A run whose view thread cannot be made shows nothing until its summary; its cards and
    // records are the same.
    std::thread view;
    try {
        view = std::thread([this] { show(); });
    } catch (...) {
    }
    bool bAnyStarted = false;
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;) {
            if (system_.interrupted() && !bInterrupted_) {
                bInterrupted_ = true;
                for (auto& pCard : cards_) {
                    if (!pCard->bReleased) {
                        pCard->bInterrupted = true;
                        platformKillChild(&pCard->child);
                    }
                    bAnyStarted = bAnyStarted || pCard->bStarted;
                }
                // Cards that the interrupt came before say so themselves.
                if (bAnyStarted) {
                    events_.push_back(interruptLine(audit()));
                    changed_.notify_all();
                }
            }
            if (endedCount_ == cards_.size()) {
                break;
            }
            changed_.wait_for(guard, kInterruptPoll);
        }
        bAllEnded_ = true;
    }
    platformWakeOnInterrupt(nullptr);
    changed_.notify_all();
    for (auto& pCard : cards_) {
        if (pCard->reader.joinable()) {
            pCard->reader.join();
        }
    }
    // Every card's record is on disk: what ends the run's records comes now, even while the
    // view still waits for the console (a console that is being closed may end the process
    // once it is done).
    if (recorded) {
        recorded();
    }
    if (view.joinable()) {
        view.join();
    }
    if (bConsole_ && bAnyStarted) {
        platformPrint(L"%ls\n", interruptLine(audit()));
    }
    return bInterrupted_;
}

bool KalvexallRunner::audit() const {
    return !cards_.empty() && cards_.front()->bAudit;
}

void KalvexallRunner::show() {
    const Clock::time_point begun = Clock::now();
    Clock::time_point lastShown = begun;
    size_t drawn = 0;
    for (;;) {
        // What is shown is copied under the lock; the console is written without it.
        std::vector<KALVEXALL_VIEW_CARD> snapshot;
        std::deque<std::wstring> events;
        size_t endedSeen = 0;
        bool bLast = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            bLast = bAllEnded_;
            endedSeen = endedCount_;
            events.swap(events_);
            if (bConsole_) {
                const Clock::time_point now = Clock::now();
                snapshot.reserve(cards_.size());
                for (const auto& pCard : cards_) {
                    snapshot.push_back(kalvexallViewCard(*pCard, now));
                }
            }
        }
        const double seconds = secondsBetween(begun, Clock::now());
        if (bConsole_) {
            drawn = kalvexallDraw(kalvexallFrame(snapshot, seconds, platformConsoleRows()), drawn,
                                  platformConsoleWidth());
        } else {
            printEvents(events, cards_.size() - endedSeen, seconds, audit(), &lastShown);
        }
        if (bLast) {
            return;
        }
        // Until the next redraw, or at once when a card ended (or, for the plain view, when an
        // event came).
        std::unique_lock<std::mutex> wait(lock_);
        changed_.wait_for(wait, kRedraw, [&] {
            return bAllEnded_ || endedCount_ != endedSeen || (!bConsole_ && !events_.empty());
        });
    }
}

void KalvexallRunner::follow(CARD_RUN& card) {
    // Nothing here may end the process (an exception in a thread would): a failure to follow
    // the output leaves the card to its end, its log and its record all the same.
    try {
        readOutput(card);
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(cardPrefix(card) + L"*** Failed to follow the output of its " +
                          (card.bAudit ? L"kalvexread" : L"kalvex"));
    }
    // The rest of its output is read and dropped, so that its kalvex never blocks on the pipe.
    char rest[4096];
    while (platformReadChild(&card.child, rest, sizeof rest) > 0) {
    }
    endOf(card);
}

void KalvexallRunner::readOutput(CARD_RUN& card) {
    char buffer[4096];
    for (;;) {
        const long n = platformReadChild(&card.child, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        // Into the log at once: a runner killed now leaves every byte read so far on disk.
        kalvexallLogOutput(&card, buffer, size_t(n));
        bool bEvents = false;
        {
            std::lock_guard<std::mutex> guard(lock_);
            card.follow.feed(buffer, size_t(n));
            for (const std::string& event : card.follow.events) {
                events_.push_back(cardPrefix(card) + kalvexallWide(event));
            }
            bEvents = !card.follow.events.empty();
            card.follow.events.clear();
        }
        if (bEvents) {
            changed_.notify_all();
        }
    }
}

void KalvexallRunner::endOf(CARD_RUN& card) {
    const PlatformChildEnd end = platformWaitChild(&card.child);
    // The card's end is when its kalvex ended, before anything else can hold it up.
    const KalvexallWallClock::time_point wallEnd = KalvexallWallClock::now();
    const Clock::time_point steadyEnd = Clock::now();
    {
        std::lock_guard<std::mutex> guard(lock_);
        platformReleaseChild(&card.child);
        card.childEnd = end;
        // Decided here, once: its record, log, view line and summary line all say the same,
        // whatever comes after.
        kalvexallSettleEnd(&card, system_.interrupted());
        card.wallEnd = wallEnd;
        card.end = steadyEnd;
        card.bReleased = true;
        // The verdict, unless the line that kalvex printed already said it (kalvexread's MATCH
        // is no event: the verdict says it).
        const std::wstring verdict = kalvexallVerdict(card);
        if (verdict != L"PASSED" && verdict != kalvexallWide(card.follow.firstError)) {
            events_.push_back(cardPrefix(card) + verdict);
        }
    }
    finish(card);
}

void KalvexallRunner::finish(CARD_RUN& card) {
    try {
        ended_(card);
    } catch (...) {
        // Its record is missing: the report keeps its start record, which says so.
    }
    {
        std::lock_guard<std::mutex> guard(lock_);
        card.bEnded = true;
        ++endedCount_;
    }
    changed_.notify_all();
}
