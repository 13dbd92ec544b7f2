// sample: the declarative option table, the argument record, the command-line parser, the
// usage screen and the release of what the parser allocated.
#pragma once

#include "sample_types.h"

typedef struct SAMPLE_OPTION {
    const wchar_t* pName;    // name without prefix character, compared exactly
    SAMPLE_TYPE type;        // value type
    const wchar_t* pMeaning; // one-line help text
    SAMPLE_VALUE defaultValue;
    int32_t bSpecified; // set by the parser: the option was given with a valid value
    SAMPLE_VALUE value; // set by the parser: the default, replaced by the command line
} SAMPLE_OPTION;

typedef struct SAMPLE_ARGS {
    // Filled by the utility.
    int32_t nOption;
    const SAMPLE_TYPE* pParamType;
    const wchar_t* const* ppParamName;
    const wchar_t* const* ppParamMeaning;
    int32_t nParam;
    int32_t nRequiredParam;
    int32_t bNoSdkOptions;
    SAMPLE_OPTION* pOption;
    // Filled by the parser, owned by the record until sampleFreeArgs.
    int32_t nValue;
    SAMPLE_VALUE* pValue;
    wchar_t* pProgramName;
    wchar_t* pSdkPath;
    wchar_t* pBitDir;
    wchar_t* pBitFile;
} SAMPLE_ARGS;

// The utility's name, as the usage screen and the messages show it whatever name the program
// was started under: "kalvex", unless the utility names itself before the parse.
extern const wchar_t* pSampleProgramName;
// The utility's version, shown by the usage screen on a line of its own before the usage line
// ("kalvexread 1.0.0"); null (the default) shows none.
extern const wchar_t* pSampleProgramVersion;

int sampleParseCommandLine(int argc, wchar_t* argv[], SAMPLE_ARGS* pArgs);
void sampleShowUsage(const SAMPLE_ARGS* pArgs);
void sampleFreeArgs(SAMPLE_ARGS* pArgs);
SAMPLE_OPTION* sampleFindOption(SAMPLE_OPTION* pOption, int32_t nOption, const wchar_t* pName);
void sampleResetOptions(SAMPLE_OPTION* pOption);
void samplePrintError(const wchar_t* format, ...);
