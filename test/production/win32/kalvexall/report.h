// kalvexall: the report, one JSON line per record: a start record for each chosen card when
// the run starts, and each card's final record as soon as its kalvex ended. Lines are
// appended whole, under the file's lock, each handed to the disk before the next.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_run.h"

class KalvexallReport {
  public:
    // Opens the report for appending: false with the system's text.
    bool open(const std::wstring& name, std::wstring* pError);
    // Appends the card's record (its start record with bStart): false when it is not on disk;
    // the first failure's text is kept. Safe from any thread.
    bool append(const KALVEXALL_RUN& run, const CARD_RUN& card, bool bStart);
    // Appends the card's final record without handing it to the disk on its own: close() then
    // hands every such record to the disk with one flush. After an interrupt, when Windows may
    // end the process within seconds (a report on a slow share costs a flush per record).
    bool appendUnflushed(const KALVEXALL_RUN& run, const CARD_RUN& card);
    // Appends the start records of `started` and the final records of `ended` with one write:
    // all of them are on disk, or none.
    bool appendFirst(const KALVEXALL_RUN& run,
                     const std::vector<std::unique_ptr<CARD_RUN>>& started,
                     const std::vector<std::unique_ptr<CARD_RUN>>& ended);
    // Hands the records appended unflushed to the disk (each counts as failed when that
    // fails), and closes the report.
    void close();

    // Called while an append waits for the report's lock that another process holds: with
    // true after one second of waiting, then with false after each further look at the lock,
    // until it comes. Empty: the wait says nothing. Safe from any thread.
    void setWaiting(std::function<void(bool bFirst)> waiting);

    // Records that did not reach the report, and the system's text of the first.
    unsigned failed() const { return failed_; }
    const std::wstring& firstError() const { return firstError_; }

  private:
    bool appendLines(const std::string& lines, bool bFlush = true);

    std::mutex lock_;
    std::function<void(bool bFirst)> waiting_;
    intptr_t file_ = -1;
    unsigned failed_ = 0;
    unsigned unflushed_ = 0; // appended unflushed since the last flush
    std::wstring firstError_;
};

// The record of a card: its start record (bStart) or its final one.
nlohmann::ordered_json kalvexallRecord(const KALVEXALL_RUN& run, const CARD_RUN& card, bool bStart);
