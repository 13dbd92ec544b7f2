// The floor's view: one line of a report file read as kalvexall's record, or named as a line
// that is not one (cut short, not JSON, another program's, of a newer field set). The reader
// is a scanner of these flat objects, exact on JSON's grammar, its escapes and UTF-8, that
// keeps nothing but the fields' places and their decoded text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The record's fields, in the order kalvexall writes them.
enum FLOOR_FIELD : uint8_t {
    FLOOR_RUN,
    FLOOR_RESULT,
    FLOOR_STAGE,
    FLOOR_START,
    FLOOR_END,
    FLOOR_HOST,
    FLOOR_KALVEXALL_VERSION,
    FLOOR_KALVEX_VERSION,
    FLOOR_INDEX,
    FLOOR_SERIAL,
    FLOOR_MODEL,
    FLOOR_MODEL_NAME,
    FLOOR_BRIDGE_BUILD_DATE,
    FLOOR_BRIDGE_BUILD_REGISTERS,
    FLOOR_FLASH_TYPE,
    FLOOR_HALF,
    FLOOR_HALF_RANGE,
    FLOOR_IMAGE,
    FLOOR_IMAGE_PATH,
    FLOOR_SIZE,
    FLOOR_SHA256,
    FLOOR_VERDICT,
    FLOOR_EXIT_STATUS,
    FLOOR_DATA_ERRORS,
    FLOOR_SECONDS,
    FLOOR_LOG,
    FLOOR_TAG,
    // Fields that later kalvexall versions add; a record without them is of the first set.
    FLOOR_JOB,
    FLOOR_EXPECTED_SHA256,
    FLOOR_FLASH_ERRORS,
    FLOOR_LOG_COMPLETE,
    FLOOR_FIRST_DIFFERENCE,
    FLOOR_FIELD_COUNT
};

// The fields every record has.
constexpr int FLOOR_REQUIRED_FIELDS = FLOOR_JOB;

// "run", "result", ...
const char* floorFieldName(FLOOR_FIELD field);

// A record's result.
enum FLOOR_RESULT_CODE : uint8_t {
    FLOOR_STARTED,
    FLOOR_PASSED,
    FLOOR_FAILED,
    FLOOR_IN_USE,
    FLOOR_NOT_OPENED,
    FLOOR_INTERRUPTED,
    FLOOR_ENDED_ABNORMALLY,
    FLOOR_NOT_STARTED,
    FLOOR_SKIPPED,
    FLOOR_FLASH_ERRORS_RESULT,
    FLOOR_HOLDS,
    FLOOR_DIFFERS,
    FLOOR_RESULT_COUNT
};

// "started", "passed", ... as records name them.
const char* floorResultName(FLOOR_RESULT_CODE result);

enum FLOOR_JOB_CODE : uint8_t { FLOOR_WRITE, FLOOR_AUDIT };

// What a field holds. A string's text is decoded (escapes resolved); a number's, an array's
// or an object's is its JSON text as written.
enum FLOOR_KIND : uint8_t {
    FLOOR_ABSENT,
    FLOOR_NULL,
    FLOOR_STRING,
    FLOOR_NUMBER,
    FLOOR_TRUE,
    FLOOR_FALSE,
    FLOOR_ARRAY,
    FLOOR_OBJECT
};

struct FLOOR_VALUE {
    FLOOR_KIND kind = FLOOR_ABSENT;
    std::string_view text;
};

// One record. Its texts point into the line that was read and into `scratch` (the decoded
// strings that had escapes), so it is valid while both are.
struct FLOOR_RECORD {
    FLOOR_VALUE field[FLOOR_FIELD_COUNT];
    std::string scratch;

    FLOOR_RESULT_CODE result = FLOOR_STARTED;
    FLOOR_JOB_CODE job = FLOOR_WRITE;
    int64_t startMs = 0; // milliseconds since 1970, UTC
    int64_t endMs = -1;  // -1: no end (a start record)
    uint32_t index = 0;
    uint32_t serial = 0;
    bool bSerial = false; // the serial is known
    uint64_t size = 0;
    int64_t millis = -1; // `seconds` in milliseconds, -1 when null

    // The text of a field that is a string, empty otherwise.
    std::string_view text(FLOOR_FIELD f) const {
        return field[f].kind == FLOOR_STRING ? field[f].text : std::string_view();
    }
    bool isString(FLOOR_FIELD f) const { return field[f].kind == FLOOR_STRING; }
};

// Why a line is not a record.
enum FLOOR_PROBLEM_KIND : uint8_t {
    FLOOR_LINE_IS_RECORD,
    FLOOR_LINE_EMPTY,
    FLOOR_LINE_CUT, // JSON that ends too early: a torn write
    FLOOR_LINE_NOT_JSON,
    FLOOR_LINE_FOREIGN, // JSON, but not kalvexall's record
    FLOOR_LINE_NEWER,   // a record with a field or a value that this kalvexall does not know
    FLOOR_LINE_LONG,    // longer than FLOOR_LONGEST_LINE
};

// The longest line read as a record; a longer one is named, never kept whole.
constexpr size_t FLOOR_LONGEST_LINE = size_t(1) << 20;

struct FLOOR_PROBLEM {
    FLOOR_PROBLEM_KIND kind = FLOOR_LINE_IS_RECORD;
    std::string detail; // what was wrong, for the named line
};

// Reads one line (without its "\n"; a "\r" before it is blank space, as JSON has it) into
// the record. False with the problem when the line is not a record.
bool floorReadRecord(const char* pLine, size_t length, FLOOR_RECORD* pRecord,
                     FLOOR_PROBLEM* pProblem);

// The problem as the report names it: "cut short (a torn write)", ...
std::string floorProblemText(const FLOOR_PROBLEM& problem);

// A 64-bit hash of bytes (FNV-1a), for run ids and card keys.
uint64_t floorHash(std::string_view bytes);
