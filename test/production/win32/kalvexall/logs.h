// kalvexall: each card's log file: a few lines of kalvexall that make it stand alone (the
// run, the card, the image, the half, the host, the version, the start, the tag, the expected
// digest, that it is an audit), then kalvex's (or kalvexread's) output byte for byte as each
// chunk arrives, then a line of the verdict, the exit status and the end.
#pragma once

#include <string>

#include "card_run.h"

// Makes the card's log new: <folder>/<serial>-<UTC time>.log ("-2", "-3", ... after the time
// when a run in the same second left one of that name; "index<I>" for a card without a known
// serial). `absoluteFolder` is the folder's full name, for the record. False with the reason.
bool kalvexallCreateLog(const std::wstring& folder, const std::wstring& absoluteFolder,
                        KalvexallWallClock::time_point when, CARD_RUN* pCard, std::wstring* pError);

// The lines before kalvex's output.
void kalvexallLogHeader(const KALVEXALL_RUN& run, CARD_RUN* pCard);

// A chunk of kalvex's output, written through at once.
void kalvexallLogOutput(CARD_RUN* pCard, const char* pData, size_t length);

// The line after kalvex's output, then the log handed to the disk and closed.
void kalvexallLogEnd(CARD_RUN* pCard);

// Closes and removes a log that no card wrote into.
void kalvexallRemoveLog(CARD_RUN* pCard);
