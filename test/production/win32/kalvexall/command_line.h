// kalvexall: the program's command line as the framework's option table and argument record,
// the options given twice, and the list of serial numbers that /cards gives.
#pragma once

#include <cstdint>
#include <vector>

#include "sample_args.h"

// The program's options, in the order of its option table.
constexpr int KALVEXALL_OPTION_CARDS = 0;
constexpr int KALVEXALL_OPTION_FAILSAFE = 1;
constexpr int KALVEXALL_OPTION_REPORT = 2;
constexpr int KALVEXALL_OPTION_LOGS = 3;
constexpr int KALVEXALL_OPTION_TAG = 4;
constexpr int KALVEXALL_OPTION_EXPECT = 5;
constexpr int KALVEXALL_OPTION_MODELS = 6;
constexpr int KALVEXALL_OPTION_AUDIT = 7;
constexpr int KALVEXALL_OPTION_COUNT = 8;

// Fills an all-zero argument record and the option table with the program's command line:
// "cards", "failsafe", "report", "logs", "tag", "expect", "models" and "audit", one required
// image file, no SDK options.
void kalvexallDeclareCommandLine(SAMPLE_ARGS* pArgs, SAMPLE_OPTION pOption[KALVEXALL_OPTION_COUNT]);

// The first option with a value that the command line gives more than once ("cards"), as the
// framework reads the options (up to the first value or a lone prefix); nullptr when none is.
// The framework would keep only the last of them.
const wchar_t* kalvexallRepeatedOption(int argc, const wchar_t* const argv[]);

// Reads "S,S,..." (decimal serial numbers of 32 bits, commas between, no blanks): true with
// the serials in order, false for any other text (an empty one, an empty entry, a sign, a
// value too large).
bool kalvexallParseSerials(const wchar_t* pText, std::vector<uint32_t>* pSerials);

// Reads "0x101,0x103" (model codes in hexadecimal, each with 0x or 0X, of 32 bits, commas
// between, no blanks): true with the codes in order, false for any other text (an empty one,
// an empty entry, a code without 0x, a value too large).
bool kalvexallParseModels(const wchar_t* pText, std::vector<uint32_t>* pModels);

// /tag as one line of text for the records, the logs and the summary: true when it may be
// used; false after printing the refusal for a control character (C0, DEL or C1: a line end
// would let the tag forge "kalvexall:" lines in every log and split the summary, an escape
// would drive the console) and, on Windows, for a '%' (cmd.exe would expand it when the line
// that writes the cards again is pasted, and no quoting keeps it from that).
bool kalvexallCheckTag(const wchar_t* pTag);

// The names of the image and of the given /report and /logs (nullptr: not given) as lines of
// text: a control character in one would split the summary and the logs' lines, as in /tag.
// True when they may be used; false after printing the refusal of the first that may not.
bool kalvexallCheckNames(const wchar_t* pImage, const wchar_t* pReport, const wchar_t* pLogs);
