// sample: value types of the command-line framework, their text forms, and the in-place text
// clean-ups applied to paths. All text is wide, terminated by a zero character.
#pragma once

#include <cstdint>

typedef int32_t SAMPLE_TYPE;

enum {
    SAMPLE_TYPE_FLOAT = 0,
    SAMPLE_TYPE_DOUBLE = 1,
    SAMPLE_TYPE_INT = 2,
    SAMPLE_TYPE_UINT = 3,
    SAMPLE_TYPE_HEX = 4,
    SAMPLE_TYPE_INT64 = 5,
    SAMPLE_TYPE_UINT64 = 6,
    SAMPLE_TYPE_HEX64 = 7,
    SAMPLE_TYPE_STRING = 8,
    SAMPLE_TYPE_BOOLEAN = 9,
    SAMPLE_TYPE_PATH = 10,
};

// One 8-byte value cell; the type code stored beside it selects the member in use.
typedef union SAMPLE_VALUE {
    float floatValue;
    double doubleValue;
    int32_t intValue;
    uint32_t uintValue;
    int64_t int64Value;
    uint64_t uint64Value;
    wchar_t* pString;
    int32_t boolValue;
} SAMPLE_VALUE;

static_assert(sizeof(SAMPLE_VALUE) == 8, "the value cell is 8 bytes");
static_assert(alignof(SAMPLE_VALUE) == alignof(double), "the value cell is aligned for a double");

// The names of the eleven types, indexed by the code.
extern const wchar_t* const sampleTypeName[11];

// Converts `pText` by `type` into *pValue. 0 when accepted, -1 when the text is not a valid
// value of the type (the cell is then unchanged). Prints nothing.
int sampleParseValue(const wchar_t* pText, SAMPLE_TYPE type, SAMPLE_VALUE* pValue);

// Renders the value as text into one shared buffer of 128 wide characters and returns it.
const wchar_t* sampleFormatValue(const SAMPLE_VALUE* pValue, SAMPLE_TYPE type);

void sampleTrimLeft(wchar_t* pText);
void sampleTrimRight(wchar_t* pText);
void sampleNormalizePath(wchar_t* pText);
