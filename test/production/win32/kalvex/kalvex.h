// kalvex: the utility's entry point and the flash update sequence.
#pragma once

#include <cstdint>

#include "sample_args.h"

// The utility's options, in the order of its option table.
constexpr int KALVEX_OPTION_INDEX = 0;
constexpr int KALVEX_OPTION_SN = 1;
constexpr int KALVEX_OPTION_FAILSAFE = 2;
constexpr int KALVEX_OPTION_COUNT = 3;

// Fills one entry of an option table: its name (without a prefix), type, one-line meaning and
// default value (a BOOLEAN's 0 or 1, a UINT's number; a STRING option has no default string).
void kalvexDeclareOption(SAMPLE_OPTION* pOption, const wchar_t* pName, SAMPLE_TYPE type,
                         const wchar_t* pMeaning, uint32_t defaultValue);

// Fills an all-zero argument record with the option table of `nOption` entries and the
// `nParam` parameters (their types, and their names and meanings as the usage screen shows
// them), the first `nRequiredParam` of them required, and the framework's built-in SDK
// options switched off.
void kalvexDeclareArgs(SAMPLE_ARGS* pArgs, SAMPLE_OPTION* pOption, int32_t nOption, int32_t nParam,
                       int32_t nRequiredParam, const SAMPLE_TYPE* pParamType,
                       const wchar_t* const* ppParamName, const wchar_t* const* ppParamMeaning);

// Fills the option table's first three entries with the options that choose the card and the
// half: "index", "sn" and "failsafe" (whose meaning the utility words).
void kalvexDeclareCardOptions(SAMPLE_OPTION pOption[KALVEX_OPTION_COUNT],
                              const wchar_t* pFailsafeMeaning);

// Fills an all-zero argument record and the option table with the utility's command line:
// the options "index", "sn" and "failsafe", one required string parameter (the image file),
// and the framework's built-in SDK options switched off.
void kalvexDeclareCommandLine(SAMPLE_ARGS* pArgs, SAMPLE_OPTION pOption[KALVEX_OPTION_COUNT]);

// The end of every run, whatever its outcome: the card closed if it is open (hCard back to 0),
// then the argument record released and standard output flushed. Returns the run's `status`,
// or -1 after the line that says the close failed: what the run did may not have reached the
// card, whatever its verdict said.
int kalvexEndRun(SAMPLE_ARGS* pArgs, int status);

// 1 when the name ends in ".bin", letter case ignored; else 0.
int hasBinExtension(const wchar_t* pName);

// Checks the card model, maps the register window, reports the bridge build date and the
// flash type, loads the image and erases, programs and verifies the chosen half of the flash.
// 0 when the verify pass found no difference, -1 otherwise. Requires hCard to be open.
int updateFlash(const wchar_t* pFileName, int32_t bFailsafe);
