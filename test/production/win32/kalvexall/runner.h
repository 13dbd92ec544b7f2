// kalvexall: the runner: one kalvex per chosen card, all started together, each one's output
// read as it comes (into its log and its follower), the view kept up, an interrupt turned into
// a power cut of every kalvex still running, and each card's end handed on at once.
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
#include <vector>

#include "card_run.h"

class KalvexallRunner {
  public:
    // `ended` is called from the card's own thread once its kalvex ended (or failed to start),
    // before the card counts as ended: its log end and its final record.
    KalvexallRunner(std::vector<std::unique_ptr<CARD_RUN>>& cards, bool bConsole,
                    std::function<void(CARD_RUN&)> ended)
        : cards_(cards), bConsole_(bConsole), ended_(std::move(ended)) {}
    ~KalvexallRunner();

    // Starts kalvex `/index I /sn S <tail>` for every card.
    void start(const std::wstring& kalvexPath, const std::vector<std::wstring>& tail);

    // Shows the cards until every kalvex ended and was recorded; ends them all on an
    // interrupt. Returns once the view drew its last frame (which waits while the console
    // takes no output; every record is on disk before). True when an interrupt came.
    bool watch();

  private:
    void show();
    void follow(CARD_RUN& card);
    void readOutput(CARD_RUN& card);
    void endOf(CARD_RUN& card);
    void finish(CARD_RUN& card);

    std::vector<std::unique_ptr<CARD_RUN>>& cards_;
    bool bConsole_;
    std::function<void(CARD_RUN&)> ended_;
    std::mutex lock_;
    std::condition_variable changed_;
    size_t endedCount_ = 0; // cards ended and recorded so far
    std::deque<std::wstring> events_;
    bool bInterrupted_ = false;
    bool bAllEnded_ = false; // every card ended and recorded: the view draws its last frame
};
