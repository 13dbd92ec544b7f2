// kalvexall: the runner: one kalvex (in an audit one kalvexread) per chosen card, all started
// together, each one's output read as it comes (into its log and its follower), the view kept
// up, an interrupt turned into a power cut of every kalvex still running, and each card's end
// handed on at once.
//
// Threads: one reader per card, which takes the lock only for a moment per chunk and never
// prints; the view's own thread, which copies what it shows under the lock and writes it
// without; and the caller's, which watches for interrupts and the end. A console or pipe that
// takes no output (a paused terminal, a selection in a Windows console, a reader that stopped
// reading) holds up only the view: the cards' output, logs, end times and records go on.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "card_run.h"
#include "platform_process.h"

// What the runner asks of the system: to start a card's kalvex and the thread that follows it,
// and whether an interrupt came. The system's own, or a unit test's stand-ins (a process or
// thread limit, an interrupt between two starts: moments that a test cannot make certain with
// the real ones).
struct KalvexallSystem {
    // As platformStartChild.
    std::function<bool(const std::wstring& program, const std::vector<std::wstring>& args,
                       PlatformChild* pChild, std::wstring* pError)>
        startChild = platformStartChild;
    // A new thread that runs `body`; throws std::system_error when none can be made, as
    // std::thread's constructor does.
    std::function<std::thread(std::function<void()> body)> startThread =
        [](std::function<void()> body) { return std::thread(std::move(body)); };
    // As platformInterrupted.
    std::function<bool()> interrupted = platformInterrupted;
};

class KalvexallRunner {
  public:
    // `ended` is called once for every card once its kalvex ended, or when it was never
    // started (from the card's own thread, or from the caller of start), before the card
    // counts as ended: its log end and its final record.
    KalvexallRunner(std::vector<std::unique_ptr<CARD_RUN>>& cards, bool bConsole,
                    std::function<void(CARD_RUN&)> ended, KalvexallSystem system = {})
        : cards_(cards), bConsole_(bConsole), ended_(std::move(ended)), system_(std::move(system)) {
    }
    ~KalvexallRunner();

    // Starts `program /index I /sn S <tail>` for every card (kalvex, or kalvexread in an audit),
    // each only once the thread that follows it is there and only while no interrupt has come.
    // A card whose thread or process cannot be made, or that an interrupt came before, is never
    // started: it ends at once, with its verdict, and the other cards go on.
    void start(const std::wstring& kalvexPath, const std::vector<std::wstring>& tail);

    // Shows the cards until every kalvex ended and was recorded; ends them all on an
    // interrupt. Once every record is on disk it calls `recorded` (when given), before the
    // view's last frame; returns once the view drew that frame (which waits while the console
    // takes no output). True when an interrupt came.
    bool watch(const std::function<void()>& recorded = {});

    // A line for the plain view, shown with the cards' events. Safe from any thread.
    void note(const std::wstring& line);

  private:
    // The cards are audited (kalvexread verify), not written.
    bool audit() const;
    void show();
    void awaitStart(CARD_RUN& card);
    void follow(CARD_RUN& card);
    void readOutput(CARD_RUN& card);
    void endOf(CARD_RUN& card);
    void finish(CARD_RUN& card);

    std::vector<std::unique_ptr<CARD_RUN>>& cards_;
    bool bConsole_;
    std::function<void(CARD_RUN&)> ended_;
    KalvexallSystem system_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::condition_variable decided_; // a card's start was decided
    size_t endedCount_ = 0;           // cards ended and recorded so far
    std::deque<std::wstring> events_;
    bool bInterrupted_ = false;
    bool bAllEnded_ = false; // every card ended and recorded: the view draws its last frame
};
