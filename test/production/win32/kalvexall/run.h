// kalvexall: one image into every card of a host at once. It chooses the cards as kalvexread
// list finds them, refuses what kalvex would refuse before any card is written, starts one
// kalvex per card (the one beside it), keeps each card's output in a log file, follows each
// card's passes for a live view, and keeps a record per card in a report (card_run.h).
#pragma once

#include "sample_args.h"

// Runs the whole program once the command line is parsed; `pStartedAs` is argv[0], for the
// command that writes the cards that did not pass again. Returns the exit status: 0 when
// every chosen card PASSED, -2 when no chosen card could be opened, -1 otherwise.
int kalvexallRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption, const wchar_t* pStartedAs);
