// kalvexall: the runner; see runner.h.
#include "runner.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "logs.h"
#include "platform.h"
#include "view.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the live view is redrawn, and after how long the plain view says it is alive.
constexpr auto kRedraw = std::chrono::milliseconds(200);
constexpr auto kAlive = std::chrono::seconds(10);

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

std::wstring cardPrefix(const CARD_RUN& card) {
    return L"Card " + std::to_wstring(card.serial) + L": ";
}

const wchar_t kInterruptLine[] =
    L"*** Interrupted: the kalvex of every card still writing is ended";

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
    std::lock_guard<std::mutex> guard(lock_);
    events_.push_back(line);
}

bool KalvexallRunner::watch() {
    const Clock::time_point begun = Clock::now();
    Clock::time_point lastShown = begun;
    size_t drawn = 0;
    bool bAnyStarted = false;
    for (;;) {
        bool bAllEnded = true;
        size_t endedSeen = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            endedSeen = endedCount_;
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
                    events_.push_back(kInterruptLine);
                }
            }
            for (auto& pCard : cards_) {
                bAllEnded = bAllEnded && pCard->bEnded;
            }
            if (bConsole_) {
                drawn = kalvexallDraw(cards_, drawn, secondsBetween(begun, Clock::now()));
            } else {
                for (const std::wstring& event : events_) {
                    platformPrint(L"%ls\n", event.c_str());
                    lastShown = Clock::now();
                }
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
            events_.clear();
            platformFlush();
        }
        if (bAllEnded) {
            break;
        }
        // Until the next redraw, or at once when a card ended.
        std::unique_lock<std::mutex> wait(lock_);
        changed_.wait_for(wait, kRedraw, [&] { return endedCount_ != endedSeen; });
    }
    for (auto& pCard : cards_) {
        if (pCard->reader.joinable()) {
            pCard->reader.join();
        }
    }
    if (bConsole_ && bAnyStarted) {
        platformPrint(L"%ls\n", kInterruptLine);
    }
    return bInterrupted_;
}

void KalvexallRunner::follow(CARD_RUN& card) {
    // Nothing here may end the process (an exception in a thread would): a failure to follow
    // the output leaves the card to its end, its log and its record all the same.
    try {
        readOutput(card);
    } catch (...) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back(cardPrefix(card) + L"*** Failed to follow the output of its kalvex");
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
        std::lock_guard<std::mutex> guard(lock_);
        card.follow.feed(buffer, size_t(n));
        for (const std::string& event : card.follow.events) {
            events_.push_back(cardPrefix(card) + kalvexallWide(event));
        }
        card.follow.events.clear();
    }
}

void KalvexallRunner::endOf(CARD_RUN& card) {
    const PlatformChildEnd end = platformWaitChild(&card.child);
    {
        std::lock_guard<std::mutex> guard(lock_);
        platformReleaseChild(&card.child);
        card.childEnd = end;
        // Decided here, once: its record, log, view line and summary line all say the same,
        // whatever comes after.
        kalvexallSettleEnd(&card, system_.interrupted());
        card.wallEnd = KalvexallWallClock::now();
        card.end = Clock::now();
        card.bReleased = true;
        // The verdict, unless the line that kalvex printed already said it.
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
    std::lock_guard<std::mutex> guard(lock_);
    card.bEnded = true;
    ++endedCount_;
    changed_.notify_all();
}
