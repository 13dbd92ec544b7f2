// kalvexall: one image into every card of a host at once. It chooses the cards as kalvexread
// list finds them, refuses what kalvex would refuse before any card is written, starts one
// kalvex per card (the one beside it), keeps each card's output in a log file, follows each
// card's passes for a live view, and keeps a record per card in a report (card_run.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sample_args.h"

// The program's options, in the order of its option table.
constexpr int KALVEXALL_OPTION_CARDS = 0;
constexpr int KALVEXALL_OPTION_FAILSAFE = 1;
constexpr int KALVEXALL_OPTION_REPORT = 2;
constexpr int KALVEXALL_OPTION_LOGS = 3;
constexpr int KALVEXALL_OPTION_TAG = 4;
constexpr int KALVEXALL_OPTION_COUNT = 5;

// Fills an all-zero argument record and the option table with the program's command line:
// "cards", "failsafe", "report", "logs" and "tag", one required image file, no SDK options.
void kalvexallDeclareCommandLine(SAMPLE_ARGS* pArgs, SAMPLE_OPTION pOption[KALVEXALL_OPTION_COUNT]);

// The first option with a value that the command line gives more than once ("cards"), as the
// framework reads the options (up to the first value or a lone prefix); nullptr when none is.
// The framework would keep only the last of them.
const wchar_t* kalvexallRepeatedOption(int argc, const wchar_t* const argv[]);

// Reads "S,S,..." (decimal serial numbers of 32 bits, commas between, no blanks): true with
// the serials in order, false for any other text (an empty one, an empty entry, a sign, a
// value too large).
bool kalvexallParseSerials(const wchar_t* pText, std::vector<uint32_t>* pSerials);

// The passes of one kalvex run as its output shows them.
enum KALVEXALL_PASS { KALVEXALL_STARTING, KALVEXALL_ERASE, KALVEXALL_PROGRAM, KALVEXALL_VERIFY };

// What kalvex's output said so far: fed with its bytes as they come, line by line (a line
// ends at "\n" or at the "\r" after a progress value).
class KalvexallFollower {
  public:
    // Feeds bytes; each pass begun ("erasing 0x800000 - 0xffffff"), "PASSED" and the first
    // line that begins "*** " is added to `events` (the plain view's lines).
    void feed(const char* pData, size_t length);

    std::vector<std::string> events;

    KALVEXALL_PASS pass = KALVEXALL_STARTING;
    uint32_t passStart = 0;     // the pass's first flash address
    uint32_t passEnd = 0;       // its last one
    uint64_t progress = 0;      // the last progress value (a flash address)
    bool bPassed = false;       // "PASSED" came
    bool bFailed = false;       // "*** FAILED with 0x... data error(s)" came
    uint64_t dataErrors = 0;    // its count
    std::string firstError;     // the first line that begins "*** "
    std::string buildDate;      // "18/12/2026 09:30:15" of the bridge build date line
    std::string buildRegisters; // "0x18122026_09301500"
    std::string flashType;      // "28F256P30B" of the flash type line

    // Percent of the current pass done, 0 to 100.
    unsigned percent() const;

  private:
    void line(const std::string& text);
    std::string pending_;
};

// Runs the whole program once the command line is parsed; returns the exit status: 0 when
// every chosen card PASSED, -2 when no chosen card could be opened, -1 otherwise.
int kalvexallRun(const SAMPLE_ARGS* pArgs, const SAMPLE_OPTION* pOption);
