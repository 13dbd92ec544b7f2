// The floor's view (`kalvexall report`): the reader of report lines against the records
// kalvexall writes and against nlohmann-json's idea of JSON, every cut of a record, the
// lines that are not records; times; the tally of report files (yields, retries, runners
// lost, duplicates, the order of time across files, the filters, lines named by file and
// line, the same report whatever the threads); the commands that write cards again; the CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "floor.h"
#include "floor_record.h"
#include "floor_time.h"
#include "report.h"
#include "test_support.h"

namespace {

// Feeds made-up report lines through the reader, the tally, the text report, the command lines and
// the CSV, and compares the output word for word. A Rec holds the fields of one record; line()
// turns it into compact JSON, which the reader tests then damage as text, while the tally tests
// write many such lines to files in a temporary folder. The tests of whole files share rack(), a
// fixed story of thirteen records, and kRackReport, the report it must give, so a change to one
// needs the matching change to the other. Several tests index into the report's lines, so an added
// or removed line near its top shifts them too.
const std::string kSha = "2960d9ba076baa52ddf769f12dc188ab6ec1d265d67f2c34fe7caa5a44227443";
// Has to keep the form of a SHA-256 in lower-case hexadecimal, 64 characters, or the reader would
// refuse the records that carry it as foreign.
const std::string kOtherSha = std::string(64, 'b');

// A record as kalvexall writes it, with the fields that the cases set.
struct Rec {
    // The defaults make a valid start record by themselves, so a case sets just the fields it is
    // about. The run id is 32 characters long, like the ids that the other tests build.
    std::string run = std::string(32, '1');
    std::string result = "started";
    std::string start = "2026-12-19T08:00:00.000Z";
    std::string end; // empty: null
    std::string host = "rack-1";
    uint32_t index = 0;
    // Without a value the serial is written as null. The default 4100 is what
    // LinesThatAreNotRecords searches for in the text when it damages this field.
    std::optional<uint32_t> serial = 4100;
    std::string sha = kSha;
    std::string image = "release.bin";
    std::string half = "default";
    std::optional<double> seconds;
    std::string stage;
    std::string job; // empty: the first field set, without job and the fields after it
    std::optional<std::string> tag;
    std::string log;
    std::string verdict;
    std::string firstDifference;
    std::string expected;
};

// An empty text becomes JSON null, so a Rec has no way to write an empty string into the fields
// that pass through here.
nlohmann::json textOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
}

// Builds the record in the field order that the CSV heading is also checked against. ordered_json
// keeps the order of insertion, and dump() without arguments writes no blanks. Both matter to
// replaced(): its patterns, such as "tag":null, are found only in compact text. dump() also throws
// on text that is not UTF-8, so bad bytes have to be put in after this call.
std::string line(const Rec& r) {
    nlohmann::ordered_json j;
    j["run"] = r.run;
    j["result"] = r.result;
    j["stage"] = textOrNull(r.stage);
    j["start"] = r.start;
    j["end"] = textOrNull(r.end);
    j["host"] = r.host;
    j["kalvexall_version"] = "1.0.0";
    j["kalvex_version"] = "1.0.0";
    j["index"] = r.index;
    j["serial"] = r.serial ? nlohmann::json(*r.serial) : nlohmann::json();
    j["model"] = "0x101";
    j["model_name"] = "Alder-4 PCIe x4";
    j["bridge_build_date"] = nullptr;
    j["bridge_build_registers"] = nullptr;
    j["flash_type"] = nullptr;
    j["half"] = r.half;
    // The range follows from the half: "default" gives the upper 8 MiB, any other name the lower.
    j["half_range"] = r.half == "default" ? "0x800000 - 0xffffff" : "0x0 - 0x7fffff";
    j["image"] = r.image;
    j["image_path"] = "/tmp/rack/" + r.image;
    j["size"] = 65536;
    j["sha256"] = r.sha;
    // An unset verdict repeats the result, so a passed record then holds "passed" twice.
    // replaced() changes the first, which is the result.
    j["verdict"] = r.verdict.empty() ? r.result : r.verdict;
    j["exit_status"] = nullptr;
    j["data_errors"] = nullptr;
    j["seconds"] = r.seconds ? nlohmann::json(*r.seconds) : nlohmann::json();
    j["log"] = textOrNull(r.log);
    j["tag"] = r.tag ? nlohmann::json(*r.tag) : nlohmann::json();
    // A record without these five fields must still read as a record; most cases here leave them
    // out. With a job set, all five are written together, the unset ones as null or as an empty
    // array.
    if (!r.job.empty()) {
        j["job"] = r.job;
        j["expected_sha256"] = textOrNull(r.expected);
        j["flash_errors"] = nlohmann::json::array();
        j["log_complete"] = nullptr;
        j["first_difference"] = textOrNull(r.firstDifference);
    }
    return j.dump();
}

// Gives the reader's verdict on one line. The bool that floorReadRecord returns is dropped, since
// the kind in the problem also covers success, as FLOOR_LINE_IS_RECORD. A caller that wants the
// message as well passes pProblem. The length goes along with the pointer, so a NUL byte inside
// the text reaches the reader.
FLOOR_PROBLEM_KIND kindOf(const std::string& text, FLOOR_PROBLEM* pProblem = nullptr) {
    FLOOR_RECORD r;
    FLOOR_PROBLEM problem;
    floorReadRecord(text.data(), text.size(), &r, &problem);
    if (pProblem != nullptr) {
        *pProblem = problem;
    }
    return problem.kind;
}

// A start record and the final record of a failed card, as report.cpp makes them.
TEST(FloorReader, ReadsTheRecordsKalvexallWrites) {
    // Takes records from kalvexallRecord itself instead of line(), so that the writer and the
    // reader are held to one format. The host and the tag carry what needs care in JSON: a letter
    // past ASCII, quotes and a line end.
    KALVEXALL_RUN run;
    run.id = "5b0c6f1e93a24d7c8e1f0a2b3c4d5e6f";
    run.host = "st\xc3\xa4tion-1";
    run.tag = "WO \"17\"\nline";
    run.bTag = true;
    run.image = L"release.bin";
    run.imagePath = L"/tmp/rack/release.bin";
    run.size = 65536;
    run.sha256 = std::wstring(kSha.begin(), kSha.end());
    run.regionStart = 0x800000;
    run.regionEnd = 0xffffff;
    CARD_RUN card;
    card.index = 3;
    card.serial = 4103;
    card.model = 0x101;
    // This is 2026-12-19T08:12:41.622Z: 20806 days of 86400000 ms, and 29561622 ms into the day.
    card.wallStart = KalvexallWallClock::time_point(std::chrono::milliseconds(1797667961622));
    card.wallEnd = card.wallStart + std::chrono::milliseconds(56);
    card.bStarted = true;
    card.childEnd.bExited = true;
    card.childEnd.code = -1;
    card.follow.bFailed = true;
    card.follow.dataErrors = 3;
    // The card carries wall-clock times and a second pair, start and end. Both pairs are set 56 ms
    // apart, so the end time and the duration read back below agree: 1797667961622 + 56 =
    // 1797667961678.
    card.end = card.start + std::chrono::milliseconds(56);
    // The same finished card gives both records. The start record must not show the end, the
    // duration or the stage, although the card already holds what they come from.
    for (const bool bStart : {true, false}) {
        const nlohmann::ordered_json record = kalvexallRecord(run, card, bStart);
        // As the report has it (UTF-8 as it is) and with every character past ASCII escaped.
        for (const bool bAscii : {false, true}) {
            const std::string text =
                record.dump(-1, ' ', bAscii, nlohmann::ordered_json::error_handler_t::replace);
            FLOOR_RECORD r;
            FLOOR_PROBLEM problem;
            ASSERT_TRUE(floorReadRecord(text.data(), text.size(), &r, &problem))
                << floorProblemText(problem) << "\n"
                << text;
            EXPECT_EQ(r.result, bStart ? FLOOR_STARTED : FLOOR_FAILED);
            EXPECT_EQ(r.job, FLOOR_WRITE);
            EXPECT_EQ(r.text(FLOOR_HOST), "st\xc3\xa4tion-1");
            EXPECT_EQ(r.text(FLOOR_TAG), "WO \"17\"\nline");
            EXPECT_EQ(r.text(FLOOR_RUN), run.id);
            EXPECT_EQ(r.text(FLOOR_SHA256), kSha);
            EXPECT_EQ(r.startMs, 1797667961622);
            // A null time or duration reads as -1. Zero would not do as the mark, since it is a
            // valid time, the start of 1970.
            EXPECT_EQ(r.endMs, bStart ? -1 : 1797667961678);
            EXPECT_EQ(r.millis, bStart ? -1 : 56);
            EXPECT_EQ(r.index, 3u);
            EXPECT_TRUE(r.bSerial);
            EXPECT_EQ(r.serial, 4103u);
            EXPECT_EQ(r.size, 65536u);
            EXPECT_EQ(r.text(FLOOR_STAGE), bStart ? "" : "before_erase");
            EXPECT_EQ(r.text(FLOOR_JOB), "write"); // the job of every record of a write
        }
    }
}

// Every cut of a record, at every byte (inside escapes, surrogate pairs, UTF-8 sequences,
// numbers and words too), is named as cut short; nothing is an empty line but nothing.
TEST(FloorReader, EveryCutOfARecordIsCutShort) {
    Rec rec;
    rec.result = "passed";
    rec.end = "2026-12-19T08:00:01.250Z";
    rec.seconds = 1.25;
    rec.job = "write";
    rec.tag = "caf\xc3\xa9 \xf0\x9f\x98\x80";
    std::string text = line(rec);
    // An escaped character and an escaped surrogate pair as well.
    const size_t at = text.find("caf");
    text.replace(at, 3, "c\\u0061f\\ud83d\\ude00\\\"");
    // The whole line has to be a record first; otherwise the cuts would prove nothing about where
    // a valid record ends.
    ASSERT_EQ(kindOf(text), FLOOR_LINE_IS_RECORD) << text;
    EXPECT_EQ(kindOf(""), FLOOR_LINE_EMPTY);
    // Starts at one byte, since no bytes at all is an empty line, and stops before the full
    // length. The longest cut lacks just the closing brace.
    for (size_t n = 1; n < text.size(); ++n) {
        EXPECT_EQ(kindOf(text.substr(0, n)), FLOOR_LINE_CUT) << n << ": " << text.substr(0, n);
    }
}

// One line of text with the kind and the exact message it must give. The name is there to tell the
// cases apart in a failure.
struct LineCase {
    const char* name;
    std::string text;
    FLOOR_PROBLEM_KIND kind;
    std::string said; // floorProblemText
};

// Changes the first match only. A pattern that is not there fails the test and gives the text back
// unchanged, because replace() with npos would throw. Without that check a case whose pattern no
// longer matches line() would go on testing an undamaged record.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(FloorReader, LinesThatAreNotRecords) {
    Rec rec;
    rec.result = "passed";
    rec.seconds = 0.056;
    // The base of the cases is a valid record of the first field set, with the tag null and no
    // job. The damage is done to its text, as most of it is something a JSON library would not
    // write.
    const std::string good = line(rec);
    // Columns count bytes from 1 and find() counts from 0, so the byte after "rack" is at find +
    // 5. The column names the byte that breaks the rule: \xc0 can never start a character and is
    // named itself (+5), while \xe0 is a valid start and the \x80 after it is named (+6). A lone
    // high surrogate is noticed after its six characters, at +11. In the deep case the first
    // bracket lies 15 bytes on and the record's own object is level 1, so the 64th bracket is
    // level 65, one too many.
    const LineCase cases[] = {
        {"a record", good, FLOOR_LINE_IS_RECORD, "a record"},
        {"blank space around it", " \t" + good + " \r", FLOOR_LINE_IS_RECORD, "a record"},
        {"blank", "  \r", FLOOR_LINE_EMPTY, "an empty line"},
        {"torn", good.substr(0, 100), FLOOR_LINE_CUT, "cut short (a torn write)"},
        {"two records on a line", good + good, FLOOR_LINE_NOT_JSON,
         "not JSON (text after the JSON value at column " + std::to_string(good.size() + 1) + ")"},
        {"a control character", replaced(good, "rack-1", "rack\x01"), FLOOR_LINE_NOT_JSON,
         "not JSON (a control character in a string at column " +
             std::to_string(good.find("rack-1") + 5) + ")"},
        {"the last control character", replaced(good, "rack-1", "rack\x1f"), FLOOR_LINE_NOT_JSON,
         "not JSON (a control character in a string at column " +
             std::to_string(good.find("rack-1") + 5) + ")"},
        {"a NUL byte", replaced(good, "rack-1", std::string("rack\0", 5)), FLOOR_LINE_NOT_JSON,
         "not JSON (a control character in a string at column " +
             std::to_string(good.find("rack-1") + 5) + ")"},
        {"an overlong form of three bytes", replaced(good, "rack-1", "rack\xe0\x80\xaf"),
         FLOOR_LINE_NOT_JSON,
         "not JSON (a byte that is not UTF-8 at column " + std::to_string(good.find("rack-1") + 6) +
             ")"},
        {"an overlong form of four bytes", replaced(good, "rack-1", "rack\xf0\x80\x80\xaf"),
         FLOOR_LINE_NOT_JSON,
         "not JSON (a byte that is not UTF-8 at column " + std::to_string(good.find("rack-1") + 6) +
             ")"},
        {"a continuation byte alone", replaced(good, "rack-1", "rack\x80"), FLOOR_LINE_NOT_JSON,
         "not JSON (a byte that is not UTF-8 at column " + std::to_string(good.find("rack-1") + 5) +
             ")"},
        {"UTF-8 of every length",
         replaced(good, "rack-1", "r\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"),
         FLOOR_LINE_IS_RECORD, "a record"},
        {"an overlong UTF-8 form", replaced(good, "rack-1", "rack\xc0\xaf"), FLOOR_LINE_NOT_JSON,
         "not JSON (a byte that is not UTF-8 at column " + std::to_string(good.find("rack-1") + 5) +
             ")"},
        {"a surrogate in UTF-8", replaced(good, "rack-1", "rack\xed\xa0\x80"), FLOOR_LINE_NOT_JSON,
         "not JSON (a byte that is not UTF-8 at column " + std::to_string(good.find("rack-1") + 6) +
             ")"},
        {"past U+10FFFF", replaced(good, "rack-1", "rack\xf4\x90\x80\x80"), FLOOR_LINE_NOT_JSON,
         "not JSON (a byte that is not UTF-8 at column " + std::to_string(good.find("rack-1") + 6) +
             ")"},
        {"a lone high surrogate", replaced(good, "rack-1", "rack\\ud83dx"), FLOOR_LINE_NOT_JSON,
         "not JSON (a lone high surrogate at column " + std::to_string(good.find("rack-1") + 11) +
             ")"},
        {"a lone low surrogate", replaced(good, "rack-1", "rack\\ude00"), FLOOR_LINE_NOT_JSON,
         "not JSON (a lone low surrogate at column " + std::to_string(good.find("rack-1") + 11) +
             ")"},
        {"an unknown escape", replaced(good, "rack-1", "rack\\x"), FLOOR_LINE_NOT_JSON,
         "not JSON (an unknown escape at column " + std::to_string(good.find("rack-1") + 6) + ")"},
        {"a leading zero", replaced(good, "\"index\":0", "\"index\":01"), FLOOR_LINE_NOT_JSON,
         "not JSON (a missing comma at column " + std::to_string(good.find("\"index\":0") + 10) +
             ")"},
        {"a bare point", replaced(good, "0.056", "0."), FLOOR_LINE_NOT_JSON,
         "not JSON (a number without digits after its point at column " +
             std::to_string(good.find("0.056") + 3) + ")"},
        {"a single quote", replaced(good, "\"rack-1\"", "'rack-1'"), FLOOR_LINE_NOT_JSON,
         "not JSON (no JSON value at column " + std::to_string(good.find("\"rack-1\"") + 1) + ")"},
        {"an array", "[" + good + "]", FLOOR_LINE_FOREIGN, "not kalvexall's (not a JSON object)"},
        {"another program's object", "{\"level\":\"info\",\"msg\":\"hello\"}", FLOOR_LINE_FOREIGN,
         "not kalvexall's (no field \"run\")"},
        {"a field missing", replaced(good, "\"half\":\"default\",", ""), FLOOR_LINE_FOREIGN,
         "not kalvexall's (no field \"half\")"},
        {"a field given twice", replaced(good, "\"half\":", "\"half\":\"x\",\"half\":"),
         FLOOR_LINE_FOREIGN, "not kalvexall's (field \"half\" is given twice)"},
        {"a serial that is text", replaced(good, "\"serial\":4100", "\"serial\":\"4100\""),
         FLOOR_LINE_FOREIGN, "not kalvexall's (field \"serial\" is not a whole number)"},
        {"a negative size", replaced(good, "\"size\":65536", "\"size\":-1"), FLOOR_LINE_FOREIGN,
         "not kalvexall's (field \"size\" is not a whole number)"},
        {"a serial past 32 bits", replaced(good, "\"serial\":4100", "\"serial\":4294967296"),
         FLOOR_LINE_FOREIGN, "not kalvexall's (field \"serial\" is too large)"},
        {"another time format", replaced(good, "2026-12-19T08:00:00.000Z", "2026-12-19 08:00:00"),
         FLOOR_LINE_FOREIGN,
         "not kalvexall's (field \"start\" is not a time as 2026-12-19T08:12:41.622Z)"},
        {"a day that does not exist", replaced(good, "2026-12-19T", "2027-02-29T"),
         FLOOR_LINE_FOREIGN,
         "not kalvexall's (field \"start\" is not a time as 2026-12-19T08:12:41.622Z)"},
        {"an upper-case digest", replaced(good, kSha, std::string(64, 'A')), FLOOR_LINE_FOREIGN,
         "not kalvexall's (field \"sha256\" is not a SHA-256 in lower-case hexadecimal)"},
        {"a field of a newer kalvexall",
         replaced(good, "\"tag\":null", "\"tag\":null,\"colour\":1"), FLOOR_LINE_NEWER,
         "of a newer field set (field \"colour\" is unknown)"},
        {"a result of a newer kalvexall", replaced(good, "\"passed\"", "\"retried\""),
         FLOOR_LINE_NEWER, "of a newer field set (result \"retried\" is unknown)"},
        {"a job of a newer kalvexall",
         replaced(good, "\"tag\":null", "\"tag\":null,\"job\":\"erase\""), FLOOR_LINE_NEWER,
         "of a newer field set (job \"erase\" is unknown)"},
        {"too deep",
         replaced(good, "\"tag\":null",
                  "\"tag\":null,\"x\":" + std::string(70, '[') + std::string(70, ']')),
         FLOOR_LINE_FOREIGN,
         "not kalvexall's (arrays and objects nested more than 64 deep at column " +
             std::to_string(good.find("\"tag\":null") + 15 + 63 + 1) + ")"},
        {"longer than 1 MiB", replaced(good, "rack-1", std::string(FLOOR_LONGEST_LINE, 'r')),
         FLOOR_LINE_LONG, "longer than 1 MiB"},
    };
    for (const LineCase& c : cases) {
        FLOOR_PROBLEM problem;
        // Kind and message are checked separately: the kind decides how a line is treated, the
        // message is what people read. Unknown fields, results and jobs must come out as newer,
        // not as foreign, though all the known fields are valid.
        EXPECT_EQ(kindOf(c.text, &problem), c.kind) << c.name << ": " << floorProblemText(problem);
        EXPECT_EQ(floorProblemText(problem), c.said) << c.name;
    }
}

// Byte changes of a record at every place: the reader finds a line not JSON (or cut short)
// exactly when nlohmann-json does, and reads the same text of every field it keeps.
TEST(FloorReader, AgreesWithNlohmannJsonOnWhatIsJson) {
    // A record with the later fields as well, and with a tag that holds a letter past ASCII, a
    // backslash and quotes, so that a random edit often lands in an escape or inside a character.
    Rec rec;
    rec.result = "failed";
    rec.stage = "program";
    rec.seconds = 12.5;
    rec.job = "write";
    rec.tag = "WO \xc3\xa9 \\ \"x\"";
    rec.end = "2026-12-19T08:00:12.500Z";
    const std::string good = line(rec);
    // Bytes likely to change the meaning of JSON: its punctuation, parts of numbers, escapes and
    // words, control characters on both sides of the limit, and starting and continuing bytes of
    // UTF-8, valid and not.
    const unsigned char kBytes[] = {'"',  '\\', '{',  '}',  '[',  ']',  ',',  ':',
                                    '0',  '-',  '.',  'e',  'u',  ' ',  '\t', 'n',
                                    't',  'a',  0x00, 0x01, 0x1f, 0x7f, 0x80, 0xc3,
                                    0xe0, 0xed, 0xf0, 0xf4, 0xff, 0xbf, 0x9f, 'E'};
    uint32_t seed = 12345;
    // A small generator with a fixed seed, so each run makes the same 6000 lines and a failure can
    // be repeated. The arithmetic wraps at 32 bits, which is defined for unsigned values. The low
    // eight bits are dropped, since in such a generator they repeat after a short period.
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    int disagreements = 0;
    for (int i = 0; i < 6000; ++i) {
        std::string text = good;
        const size_t at = next() % text.size();
        const unsigned char b = kBytes[next() % sizeof kBytes];
        // Overwrites, inserts or removes one byte. An overwrite may put back the byte that was
        // there, which leaves a plain record and does no harm.
        switch (next() % 3) {
        case 0:
            text[at] = char(b);
            break;
        case 1:
            text.insert(text.begin() + long(at), char(b));
            break;
        default:
            text.erase(at, 1);
        }
        const FLOOR_PROBLEM_KIND kind = kindOf(text);
        // A foreign or newer line is still JSON, so those kinds count as agreement with a library
        // that accepts the text.
        const bool bOursJson = kind != FLOOR_LINE_CUT && kind != FLOOR_LINE_NOT_JSON;
        // nlohmann-json refuses a number beyond a double's range that JSON allows.
        bool bTheirsJson = nlohmann::json::accept(text);
        // An e written over the second digit of 65536 gives 6e536: valid JSON, but more than a
        // double holds. accept() says no to it and parse() throws out_of_range, which here counts
        // as JSON. That handler has to stand before the one for the base class, which would
        // otherwise catch it first.
        try {
            const nlohmann::json parsed = nlohmann::json::parse(text);
            bTheirsJson = bTheirsJson || parsed.is_object();
        } catch (const nlohmann::json::out_of_range&) {
            bTheirsJson = true;
        } catch (const nlohmann::json::exception&) {
        }
        // The counter goes up only when the two differ, as the right side of && is not evaluated
        // otherwise. The first nine are printed; the rest are counted for the check at the end.
        if (bOursJson != bTheirsJson && ++disagreements < 10) {
            ADD_FAILURE() << "ours " << bOursJson << ", nlohmann " << bTheirsJson << ": " << text;
        }
        if (kind == FLOOR_LINE_IS_RECORD) {
            const nlohmann::json j = nlohmann::json::parse(text);
            FLOOR_RECORD r;
            FLOOR_PROBLEM problem;
            floorReadRecord(text.data(), text.size(), &r, &problem);
            for (const char* key : {"host", "tag", "verdict", "stage", "image"}) {
                // The fields are looked up by name, so the test does not depend on the order of
                // the enumeration. Fields that are null are passed over, as there is no text to
                // compare.
                for (int f = 0; f < FLOOR_FIELD_COUNT; ++f) {
                    if (std::string(floorFieldName(FLOOR_FIELD(f))) == key && j[key].is_string()) {
                        EXPECT_EQ(r.text(FLOOR_FIELD(f)), j[key].get<std::string>()) << text;
                    }
                }
            }
        }
    }
    EXPECT_EQ(disagreements, 0);
}

// Two parsers share one table: bRecord picks the strict one for times in records, which needs
// seconds and a Z, or the one for the command line, which also takes a plain day, minutes without
// seconds and an offset.
TEST(FloorTime, RecordAndCommandLineTimes) {
    struct Case {
        const char* text;
        bool bRecord; // a record's form
        bool bValid;
        int64_t ms;
    };
    const int64_t day = 86400000;
    const int64_t dec19 = 20806 * day; // 2026-12-19
    // Fractions take one to nine digits and are cut, not rounded, to milliseconds: .6 is 600 and
    // .123456789 is 123; a tenth digit is refused. An offset is subtracted to reach UTC, so
    // 08:00+01:00 is 07:00, 08:00-0530 is 13:30, and 00:30+01:00 falls on the day before. A
    // command-line time without an offset counts as UTC. 2028 is a leap year and has its 29
    // February, 2027 has none.
    const Case cases[] = {
        {"2026-12-19T08:12:41.622Z", true, true, dec19 + 29561622},
        {"2026-12-19T08:12:41Z", true, true, dec19 + 29561000},
        {"2026-12-19T08:12:41.6Z", true, true, dec19 + 29561600},
        {"2026-12-19T08:12:41.123456789Z", true, true, dec19 + 29561123},
        {"2026-12-19T08:12:41.1234567890Z", true, false, 0},
        {"2026-12-19T08:12:41.622", true, false, 0},
        {"2026-12-19T24:00:00.000Z", true, false, 0},
        {"2026-13-01T00:00:00.000Z", true, false, 0},
        {"2028-02-29T00:00:00.000Z", true, true, 21243 * day},
        {"2027-02-29T00:00:00.000Z", true, false, 0},
        {"1970-01-01T00:00:00.000Z", true, true, 0},
        {"2026-12-19", false, true, dec19},
        {"2026-12-19T08:00", false, true, dec19 + 8 * 3600000},
        {"2026-12-19T08:00:30", false, true, dec19 + 8 * 3600000 + 30000},
        {"2026-12-19T08:00:30.5Z", false, true, dec19 + 8 * 3600000 + 30500},
        {"2026-12-19T08:00+01:00", false, true, dec19 + 7 * 3600000},
        {"2026-12-19T08:00-0530", false, true, dec19 + 13 * 3600000 + 30 * 60000},
        {"2026-12-19T00:30+01:00", false, true, dec19 - 30 * 60000},
        {"2026-12-19T08", false, false, 0},
        {"2026-12-19 08:00", false, false, 0},
        {"2026-12-19T08:00+1", false, false, 0},
        {"2026-12-19T08:00Zx", false, false, 0},
        {"19.12.2026", false, false, 0},
        {"", false, false, 0},
    };
    for (const Case& c : cases) {
        // Starts at -1, not 0, so a parser that reports success without storing a time fails the
        // 1970 case too, where 0 is the right answer.
        int64_t ms = -1;
        const bool bValid =
            c.bRecord ? floorParseRecordTime(c.text, &ms) : floorParseOptionTime(c.text, &ms);
        EXPECT_EQ(bValid, c.bValid) << c.text;
        if (c.bValid) {
            EXPECT_EQ(ms, c.ms) << c.text;
        }
    }
    EXPECT_EQ(floorIsoTime(dec19 + 29561622), "2026-12-19T08:12:41.622Z");
    // The last millisecond of a leap day must stay in that day; one more would give 1 March.
    EXPECT_EQ(floorIsoTime(21243 * day + day - 1), "2028-02-29T23:59:59.999Z");
    EXPECT_EQ(floorDayText(floorDayOf(dec19 + day - 1)), "2026-12-19");
}

// Percents are cut to one decimal, not rounded: 2 of 3 is 66.6, and 19999 of 20000, which is
// 99.995, stays 99.9. So 100.0 % is shown only when none is missing. No cards at all gives a dash
// and no division by zero.
TEST(FloorFigures, PercentsAndSeconds) {
    EXPECT_EQ(floorPercent(0, 0), "-");
    EXPECT_EQ(floorPercent(0, 7), "0.0 %");
    EXPECT_EQ(floorPercent(1, 3), "33.3 %");
    EXPECT_EQ(floorPercent(2, 3), "66.6 %");
    EXPECT_EQ(floorPercent(999, 1000), "99.9 %");
    EXPECT_EQ(floorPercent(19999, 20000), "99.9 %");
    EXPECT_EQ(floorPercent(20000, 20000), "100.0 %");
    EXPECT_EQ(floorSeconds(56), "0.056 s");
    EXPECT_EQ(floorSeconds(61250), "61.250 s");
    // Control characters become one question mark each, also U+009B, which takes two bytes in
    // UTF-8, so text from a record cannot steer the terminal. Ordinary letters past ASCII stay.
    // The literal is split because the d after \x9b would otherwise be read as a third hexadecimal
    // digit.
    EXPECT_EQ(floorPrintable("a\nb\x1b[2Jc\xc2\x9b"
                             "d\xc3\xa9"),
              "a?b?[2Jc?d\xc3\xa9");
}

// Report files in a temporary folder, and the report over them.
class FloorTallyTest : public ::testing::Test {
  protected:
    // Gives the path in the wide form that the tally takes. The bytes are widened one by one, so
    // the name and the folder need to be plain ASCII.
    std::wstring write(const std::string& name, const std::string& text) {
        dir_.writeFile(name, text);
        const std::string path = dir_.file(name);
        return std::wstring(path.begin(), path.end());
    }
    static std::string lines(const std::vector<Rec>& records) {
        std::string text;
        for (const Rec& r : records) {
            text += line(r) + "\n";
        }
        return text;
    }
    // Runs the whole way of the report: the tally reads the files, floorViews sums them up per
    // image, and floorTextLines writes the lines, with FloorLines going back to the files for
    // details of single records. The one list of files is given to the tally, to FloorLines and to
    // floorTextLines, and should stay the same list in the same order.
    std::vector<std::string> report(const std::vector<std::wstring>& files,
                                    const FLOOR_FILTER& filter = {}, unsigned threads = 4) {
        FloorTally tally(filter);
        std::wstring error;
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_TRUE(tally.read(files, threads, &error)) << std::string(error.begin(), error.end());
        const std::vector<FLOOR_IMAGE_VIEW> views = floorViews(tally);
        FloorLines reread(files);
        std::vector<std::string> out = floorTextLines(tally, views, reread, files, filter);
        // The files' folder is the test's own: shown as "DIR/", whatever the separator.
        const std::string folder = dir_.file("x").substr(0, dir_.path().size() + 1);
        for (std::string& l : out) {
            // Repeats until no match is left, as one line can name the folder more than once. It
            // ends because the text put in does not contain the folder's path.
            for (size_t at; (at = l.find(folder)) != std::string::npos;) {
                l.replace(at, folder.size(), "DIR/");
            }
        }
        return out;
    }
    testsupport::TempDir dir_;
};

// Makes a record with the details that its result implies. A start record gets no end, duration or
// log. For the others ms goes into the seconds only: the end is the first 20 characters of the
// start, up to and with the point, plus "500Z", so 08:00:00.000Z always ends at 08:00:00.500Z. A
// test must not expect the two to agree.
Rec card(const std::string& run, const std::string& result, uint32_t serial, uint32_t index,
         const std::string& start, int64_t ms = 100) {
    Rec r;
    r.run = run;
    r.result = result;
    r.serial = serial;
    r.index = index;
    r.start = start;
    if (result != "started") {
        r.end = start.substr(0, 20) + "500Z";
        r.seconds = double(ms) / 1000;
        r.log = "/logs/" + std::to_string(serial) + "-" + run.substr(0, 4) + ".log";
        r.verdict = result == "passed"   ? "PASSED"
                    : result == "failed" ? "FAILED with 0x3 data error(s)"
                                         : result;
        // Every result other than passed and failed gets the stage "erase" here. That suits an
        // interrupted card; callers that make skipped cards or audits set the stage again.
        r.stage = result == "passed" ? "" : result == "failed" ? "program" : "erase";
    } else {
        r.verdict = "started";
    }
    return r;
}

// Two runs of a rack and an audit: a card that failed and passed again, one whose runner
// was lost, one interrupted, a skipped card, audits that hold, differ and could not end.
std::vector<Rec> rack() {
    // The order of the records counts. The first eight are run a, the other five are run b and the
    // audits; FilesInAnyOrderAndCopies and LinesThatAreNotRecordsAreNamed split the list at 8, and
    // the CSV test changes number 5, the passed record of 4100.
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
    const std::string t1 = "2026-12-19T08:00:00.000Z", t2 = "2026-12-20T09:00:00.000Z",
                      t3 = "2026-12-21T10:00:00.000Z";
    std::vector<Rec> out;
    for (uint32_t i = 0; i < 4; ++i) {
        out.push_back(card(a, "started", 4100 + i, i, t1));
    }
    Rec skipped = card(a, "skipped", 4104, 4, t1);
    skipped.verdict = "model 0x999 (not supported by kalvex)";
    skipped.stage.clear();
    out.push_back(skipped);
    out.push_back(card(a, "passed", 4100, 0, t1, 300));
    out.push_back(card(a, "failed", 4101, 1, t1, 200));
    out.push_back(card(a, "interrupted", 4103, 3, t1, 50));
    // 4102's runner was lost: its start record stays alone.
    out.push_back(card(b, "started", 4101, 1, t2));
    out.push_back(card(b, "passed", 4101, 1, t2, 150));
    // The audits have final records only, without start records, and are the only records here
    // with a job. The write records lack the field and must still be counted as writes.
    for (auto& [serial, result] : std::vector<std::pair<uint32_t, std::string>>{
             {4100, "holds"}, {4101, "differs"}, {4102, "not_opened"}}) {
        Rec r = card(c, result, serial, serial - 4100, t3, 80);
        r.job = "audit";
        r.stage = result == "differs" ? "verify" : "";
        r.firstDifference = result == "differs" ? "0x80012a" : "";
        r.verdict = result == "not_opened" ? "Hardware error" : result;
        out.push_back(r);
    }
    return out;
}

// Card 4100 passed at once and 4101 on its second run, so of four cards one passed first (25.0 %)
// and two in the end (50.0 %), with one retry. The skipped 4104 is in none of these figures. Of
// the two passed times, 0.150 s and 0.300 s, the median is the lower, not their mean. An audit
// that differs asks for a new write, one that could not end for a new audit.
const std::vector<std::string> kRackReport = {
    "Floor report of 1 file(s): 13 record(s), 0 line(s) that are not records",
    "",
    "Image " + kSha + " (65536 bytes), as release.bin",
    "  Writes: 2 run(s), 4 card(s), first-pass yield 25.0 % (1 of 4), final yield 50.0 % (2 of "
    "4), retries 1",
    "  Skipped: 1 card(s) of a model that the run did not write",
    "  Cards to write again: 2",
    "    rack-1, card 4102: runner lost (a start record without an end), "
    "2026-12-19T08:00:00.000Z, no log",
    "    rack-1, card 4103: interrupted at erase, 2026-12-19T08:00:00.500Z, log "
    "/logs/4103-aaaa.log",
    "    To write them again on rack-1: kalvexall /cards 4102,4103 - /tmp/rack/release.bin",
    "  Times of passed writes:",
    "    Model 0x101 (Alder-4 PCIe x4): 2 write(s), median 0.150 s, slowest 0.300 s",
    "  Slowest cards:",
    "    rack-1, card 4100 (model 0x101): 0.300 s, 2026-12-19T08:00:00.500Z, log "
    "/logs/4100-aaaa.log",
    "    rack-1, card 4101 (model 0x101): 0.150 s, 2026-12-20T09:00:00.500Z, log "
    "/logs/4101-bbbb.log",
    "  Audits: 3 card(s) audited, 1 holding the image, 1 not holding it, 1 not audited to the end",
    "    rack-1, card 4101: differs at 0x80012a, 2026-12-21T10:00:00.500Z, log /logs/4101-cccc.log",
    "    rack-1, card 4102: not_opened: Hardware error, 2026-12-21T10:00:00.500Z, log "
    "/logs/4102-cccc.log",
    "    To write them on rack-1: kalvexall /cards 4101 - /tmp/rack/release.bin",
    "    To audit them again on rack-1: kalvexall /cards 4102 +audit - /tmp/rack/release.bin",
};

TEST_F(FloorTallyTest, ARackWrittenTwiceAndAudited) {
    EXPECT_EQ(report({write("r.jsonl", lines(rack()))}), kRackReport);
}

// The same records over three files, in an order that is not the order of time, one of
// them gathered twice: the same report, the copies counted once; one thread or many.
TEST_F(FloorTallyTest, FilesInAnyOrderAndCopies) {
    const std::vector<Rec> all = rack();
    // Run a goes into one file, run b and the audits into the other, so 4101's failure and its
    // later pass are apart and have to be brought together by the tally.
    const std::vector<Rec> early(all.begin(), all.begin() + 8), late(all.begin() + 8, all.end());
    const std::wstring lateFile = write("late.jsonl", lines(late));
    const std::wstring earlyFile = write("early.jsonl", lines(early));
    const std::wstring copy = write("early-copy.jsonl", lines(early));
    std::vector<std::string> expected = kRackReport;
    // The heading counts what was read, copies included: 5 + 8 + 8 = 21. Everything below the
    // added line has to match the report of the single file.
    expected[0] = "Floor report of 3 file(s): 21 record(s), 0 line(s) that are not records";
    expected.insert(expected.begin() + 1,
                    "8 record(s) read twice (the same run of a card in two files), counted once");
    for (unsigned threads : {1u, 3u}) {
        EXPECT_EQ(report({lateFile, earlyFile, copy}, {}, threads), expected) << threads;
    }
}

// The last record by time decides, whatever file holds it: a card's first run in the second
// file, its rerun in the first.
TEST_F(FloorTallyTest, TheLastRecordByTimeDecides) {
    const std::wstring rerun =
        write("a.jsonl",
              lines({card(std::string(32, 'b'), "passed", 4100, 0, "2026-12-20T08:00:00.000Z")}));
    const std::wstring first =
        write("b.jsonl",
              lines({card(std::string(32, 'a'), "failed", 4100, 0, "2026-12-19T08:00:00.000Z")}));
    const std::vector<std::string> out = report({rerun, first});
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[3], "  Writes: 2 run(s), 1 card(s), first-pass yield 0.0 % (0 of 1), final yield "
                      "100.0 % (1 of 1), retries 1");
    EXPECT_EQ(out[4], "  Cards to write again: none");
}

TEST_F(FloorTallyTest, RecordsChosenByTimeImageAndTag) {
    std::vector<Rec> all = rack();
    Rec other = card(std::string(32, 'd'), "failed", 5000, 0, "2026-12-19T12:00:00.000Z");
    other.sha = kOtherSha;
    other.image = "other.bin";
    other.tag = "WO-2";
    all.push_back(other);
    const std::wstring file = write("r.jsonl", lines(all));
    struct Case {
        const char* name;
        FLOOR_FILTER filter;
        std::string chosen;
        std::string writes; // the first image's line
    };
    // The start of the range belongs to it and the end does not: from midnight on the 20th to
    // midnight on the 21st leaves the two records of run b. The yields come from the chosen
    // records alone, so 4101 counts as passed at first, though it failed the day before.
    FLOOR_FILTER day2;
    day2.bSince = true;
    floorParseOptionTime("2026-12-20", &day2.sinceMs);
    day2.bUntil = true;
    floorParseOptionTime("2026-12-21", &day2.untilMs);
    FLOOR_FILTER image;
    image.bImage = true;
    image.sha256 = kOtherSha;
    FLOOR_FILTER tag;
    tag.bTag = true;
    tag.tag = "WO-2";
    const Case cases[] = {
        {"a day", day2,
         "Chosen: records started from 2026-12-20T00:00:00.000Z, before "
         "2026-12-21T00:00:00.000Z: 2 of 14 record(s)",
         "  Writes: 1 run(s), 1 card(s), first-pass yield 100.0 % (1 of 1), final yield 100.0 % "
         "(1 of 1), retries 0"},
        {"an image", image, "Chosen: records image " + kOtherSha + ": 1 of 14 record(s)",
         "  Writes: 1 run(s), 1 card(s), first-pass yield 0.0 % (0 of 1), final yield 0.0 % (0 of "
         "1), retries 0"},
        {"a tag", tag, "Chosen: records tag \"WO-2\": 1 of 14 record(s)",
         "  Writes: 1 run(s), 1 card(s), first-pass yield 0.0 % (0 of 1), final yield 0.0 % (0 of "
         "1), retries 0"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> out = report({file}, c.filter);
        // With a filter the "Chosen" line comes second, so the writes line moves from index 3 to
        // 4.
        ASSERT_GE(out.size(), 5u) << c.name;
        EXPECT_EQ(out[1], c.chosen) << c.name;
        EXPECT_EQ(out[4], c.writes) << c.name;
    }
}

// Lines that are not records are counted and the first ten named by file and line; a line
// longer than any record, a byte order mark, CRLF line ends and a last line without its end
// change nothing else.
TEST_F(FloorTallyTest, LinesThatAreNotRecordsAreNamed) {
    const std::vector<Rec> all = rack();
    std::string first = "\xEF\xBB\xBF" + line(all[0]) + "\r\n" + line(all[1]) + "\r\n";
    for (int i = 0; i < 8; ++i) {
        first += "{\"torn\n";
    }
    first += std::string(3 << 20, 'x') + "\n" + lines({all.begin() + 2, all.begin() + 8});
    // The second file ends without a line end after its last record.
    const std::string second =
        "garbage\n" + lines({all.begin() + 8, all.end() - 1}) + line(all.back());
    const std::wstring a = write("a.jsonl", first), b = write("b.jsonl", second);
    const std::vector<std::string> out = report({a, b});
    std::vector<std::string> expected = {
        "Floor report of 2 file(s): 13 record(s), 10 line(s) that are not records"};
    for (int i = 0; i < 8; ++i) {
        expected.push_back("*** DIR/a.jsonl line " + std::to_string(3 + i) +
                           ": not a record: cut short (a torn write)");
    }
    expected.push_back("*** DIR/a.jsonl line 11: not a record: longer than 1 MiB");
    expected.push_back(
        "*** DIR/b.jsonl line 1: not a record: not JSON (no JSON value at column 1)");
    // Only the heading differs from the plain report, so the bad lines must not have taken a
    // neighbouring record with them, above all the one after the long line.
    expected.insert(expected.end(), kRackReport.begin() + 1, kRackReport.end());
    EXPECT_EQ(out, expected);

    // An eleventh: the counts per file follow the ten named.
    const std::wstring c = write("c.jsonl", "[]\n");
    // With eleven bad lines the heading is followed by the ten named ones at 1 to 10, and the
    // counts per file start at 11. The bad line of the third file shows in its count only.
    std::vector<std::string> more = report({a, b, c});
    ASSERT_GE(more.size(), 14u);
    EXPECT_EQ(more[0], "Floor report of 3 file(s): 13 record(s), 11 line(s) that are not records");
    EXPECT_EQ(more[11], "*** DIR/a.jsonl: 9 line(s) that are not records");
    EXPECT_EQ(more[12], "*** DIR/b.jsonl: 1 line(s) that are not records");
    EXPECT_EQ(more[13], "*** DIR/c.jsonl: 1 line(s) that are not records");
}

// More files than are kept open at once: every card to write again is read again from its
// file.
TEST_F(FloorTallyTest, AFloorOfManyStations) {
    std::vector<std::wstring> files;
    for (uint32_t i = 0; i < 70; ++i) {
        // Run id, serial and time are the same at each station; only the host differs. The tally
        // therefore has to tell cards apart by host, or they would fall together as one card or as
        // copies.
        Rec r = card(std::string(32, 'a'), "failed", 4100, 0, "2026-12-19T08:00:00.000Z");
        r.host = "station-" + std::to_string(100 + i);
        files.push_back(write(r.host + ".jsonl", lines({r})));
    }
    const std::vector<std::string> out = report(files);
    // Five lines stand first, up to the number of cards to write again, then 70 cards and 70
    // commands, one for each host. No write passed, so there are no lines on times. The names run
    // from 100 to 169, all of three digits, so sorting them as text keeps them in the order of
    // their numbers.
    ASSERT_EQ(out.size(), 5u + 2 * 70) << out.back();
    EXPECT_EQ(out[4], "  Cards to write again: 70");
    for (uint32_t i = 0; i < 70; ++i) {
        const std::string host = "station-" + std::to_string(100 + i);
        EXPECT_EQ(out[5 + i], "    " + host +
                                  ", card 4100: failed at program: FAILED with 0x3 data error(s), "
                                  "2026-12-19T08:00:00.500Z, log /logs/4100-aaaa.log");
        EXPECT_EQ(out[75 + i], "    To write them again on " + host +
                                   ": kalvexall /cards 4100 - /tmp/rack/release.bin");
    }
}

TEST_F(FloorTallyTest, AFileThatCannotBeReadStopsTheReport) {
    const std::wstring good = write("r.jsonl", lines(rack()));
    const std::wstring missing = good + L".missing";
    FloorTally tally({});
    std::wstring error;
    // One file that is missing makes the whole read fail, though the other is good: figures over a
    // part of the files would look complete. The message is checked at both ends, 23 and 27
    // characters, leaving out the path between them.
    EXPECT_FALSE(tally.read({good, missing}, 2, &error));
    EXPECT_EQ(error.substr(0, 23), L"Cannot read the report ");
    EXPECT_EQ(error.substr(error.size() - 27), L": No such file or directory");
}

// Cards that differ in the serial only, numbered from 1000000 so that all have seven digits, and
// that can therefore share a command. No digest is set.
std::vector<FLOOR_SHOWN> shownCards(const std::string& imagePath, size_t count) {
    std::vector<FLOOR_SHOWN> out;
    for (size_t i = 0; i < count; ++i) {
        FLOOR_SHOWN s;
        s.host = "rack-1";
        s.bSerial = true;
        s.serial = uint32_t(1000000 + i);
        s.imagePath = imagePath;
        s.half = "default";
        out.push_back(s);
    }
    return out;
}

TEST(FloorCommands, QuotedForTheStationsShellAndShortEnoughForCmd) {
    struct Case {
        const char* name;
        std::string path;
        std::string half;
        std::string expected; // digest
        std::string command;
    };
    // The path itself decides the quoting: a drive letter or a leading double backslash means
    // cmd.exe with double quotes, anything else here a POSIX shell with single quotes, where a
    // quote inside becomes '\''. A path without special characters stays bare. The lone "-" stands
    // before the POSIX paths, which begin with a slash as the options do. A half other than the
    // default adds its own switch, and a digest adds /expect.
    const Case cases[] = {
        {"plain", "/srv/release.bin", "default", "",
         "To write them again on rack-1: kalvexall /cards 1000000 - /srv/release.bin"},
        {"a blank and a quote (POSIX)", "/srv/it's new.bin", "failsafe", "",
         "To write them again on rack-1: kalvexall /cards 1000000 +failsafe - '/srv/it'\\''s "
         "new.bin'"},
        {"Windows, a blank", "C:\\Releases\\new one.bin", "default", kSha,
         "To write them again on rack-1: kalvexall /cards 1000000 /expect " + kSha +
             " \"C:\\Releases\\new one.bin\""},
        {"a share (cmd.exe's quoting)", "\\\\floor\\r&d\\100%.bin", "default", "",
         "To write them again on rack-1: kalvexall /cards 1000000 "
         "\"\\\\floor\\r&d\\100%.bin\""},
    };
    for (const Case& c : cases) {
        std::vector<FLOOR_SHOWN> cards = shownCards(c.path, 1);
        cards[0].half = c.half;
        cards[0].expected = c.expected;
        const std::vector<std::string> lines = floorCommands(cards, false, "To write them again");
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_EQ(lines[0], c.command) << c.name;
    }
    // 3,000 cards: several commands, each within cmd.exe's line, every card once.
    const std::vector<std::string> lines =
        floorCommands(shownCards("C:\\r.bin", 3000), true, "To audit them again");
    EXPECT_GT(lines.size(), 2u);
    std::vector<std::string> serials;
    for (const std::string& l : lines) {
        EXPECT_LE(l.size(), 8000u);
        const std::string head = "To audit them again on rack-1: kalvexall /cards ";
        ASSERT_EQ(l.substr(0, head.size()), head);
        const std::string tail = " +audit C:\\r.bin";
        ASSERT_EQ(l.substr(l.size() - tail.size()), tail);
        // The added comma lets the loop treat the last serial like the others. Each pass takes the
        // text before the first comma and then erases both.
        std::string list = l.substr(head.size(), l.size() - head.size() - tail.size()) + ",";
        for (size_t at; (at = list.find(',')) != std::string::npos; list.erase(0, at + 1)) {
            serials.push_back(list.substr(0, at));
        }
    }
    // Checked first, because the loop below compares by position. The right count with each serial
    // in its place shows that none was lost or doubled where one command ends and the next begins.
    ASSERT_EQ(serials.size(), 3000u);
    for (size_t i = 0; i < serials.size(); ++i) {
        EXPECT_EQ(serials[i], std::to_string(1000000 + i));
    }
}

TEST_F(FloorTallyTest, CsvRowsOfTheCardsLastRecords) {
    std::vector<Rec> all = rack();
    // A tag that a spreadsheet would run as a formula. The CSV must put an apostrophe before it,
    // and as it holds quotes and a comma, the cell is quoted with its inner quotes doubled.
    all[5].tag = "=HYPERLINK(\"x\"),1"; // 4100's final record
    const std::vector<std::wstring> files = {write("r.jsonl", lines(all))};
    FloorTally tally({});
    std::wstring error;
    ASSERT_TRUE(tally.read(files, 1, &error));
    const std::vector<FLOOR_IMAGE_VIEW> views = floorViews(tally);
    FloorLines reread(files);
    size_t rows = 0;
    const std::string csv = floorCsv(tally, views, reread, &rows);
    EXPECT_EQ(rows, 8u); // 5 written (one skipped), 3 audited
    std::vector<std::string> lines;
    // Collects the rows that end in CRLF, so the count of nine below, the heading and eight cards,
    // also shows that the last row has its line end. No value in rack() holds a CRLF, which would
    // split a row here.
    for (size_t at = 0, end; (end = csv.find("\r\n", at)) != std::string::npos; at = end + 2) {
        lines.push_back(csv.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0],
              "\xEF\xBB\xBFrun,result,stage,start,end,host,kalvexall_version,kalvex_version,index,"
              "serial,model,model_name,bridge_build_date,bridge_build_registers,flash_type,half,"
              "half_range,image,image_path,size,sha256,verdict,exit_status,data_errors,seconds,"
              "log,tag,job,expected_sha256,flash_errors,log_complete,first_difference,runs,"
              "first_passed");
    // The record has no job field, and the cell stays empty instead of being filled in as "write".
    // Null values are empty cells too. The last two columns are not from the record: they count
    // the card's runs and say whether the first one passed.
    EXPECT_EQ(lines[1], std::string(32, 'a') +
                            ",passed,,2026-12-19T08:00:00.000Z,2026-12-19T08:00:00.500Z,rack-1,"
                            "1.0.0,1.0.0,0,4100,0x101,Alder-4 PCIe x4,,,,default,0x800000 - "
                            "0xffffff,release.bin,/tmp/rack/release.bin,65536," +
                            kSha +
                            ",PASSED,,,0.3,/logs/4100-aaaa.log,\"'=HYPERLINK(\"\"x\"\"),1\","
                            ",,,,,1,true");
    EXPECT_EQ(lines[2].substr(0, 40), std::string(32, 'b') + ",passed,");
    // Card 4101 shows the record of run b, its last, but two runs and no pass at the first.
    EXPECT_EQ(lines[2].substr(lines[2].size() - 8), ",2,false");
    EXPECT_EQ(lines[3].substr(0, 41), std::string(32, 'a') + ",started,");
    EXPECT_EQ(lines[5].substr(0, 41), std::string(32, 'a') + ",skipped,");
    // A skipped card was never written, so it has 0 runs and the cell for the first pass stays
    // empty, which is not the same as false.
    EXPECT_EQ(lines[5].substr(lines[5].size() - 3), ",0,");
    EXPECT_EQ(lines[7].substr(0, 41), std::string(32, 'c') + ",differs,");
    // The audit of 4101 is counted apart from its writes: one run, not three, and false because it
    // did not hold. The empty list of flash errors gives an empty cell.
    EXPECT_NE(lines[7].find(",audit,,,,0x80012a,1,false"), std::string::npos) << lines[7];
}

} // namespace
