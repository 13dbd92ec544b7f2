// The floor's view: one line read as a record; see floor_record.h. JSON as RFC 8259 has it:
// strings of valid UTF-8 without raw control characters, the eight escapes and \u with its
// surrogate pairs, numbers by their grammar, blank space of the four characters, nothing
// after the object. Strings are scanned eight bytes at a time while they hold nothing to
// look at (no quote, backslash, control character or byte above 0x7f).
#include "floor_record.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "floor_time.h"

namespace {

const char* const kFieldNames[FLOOR_FIELD_COUNT] = {"run",
                                                    "result",
                                                    "stage",
                                                    "start",
                                                    "end",
                                                    "host",
                                                    "kalvexall_version",
                                                    "kalvex_version",
                                                    "index",
                                                    "serial",
                                                    "model",
                                                    "model_name",
                                                    "bridge_build_date",
                                                    "bridge_build_registers",
                                                    "flash_type",
                                                    "half",
                                                    "half_range",
                                                    "image",
                                                    "image_path",
                                                    "size",
                                                    "sha256",
                                                    "verdict",
                                                    "exit_status",
                                                    "data_errors",
                                                    "seconds",
                                                    "log",
                                                    "tag",
                                                    "job",
                                                    "expected_sha256",
                                                    "flash_errors",
                                                    "log_complete",
                                                    "first_difference"};

const char* const kResultNames[FLOOR_RESULT_COUNT] = {
    "started",          "passed",      "failed",  "in_use",       "not_opened", "interrupted",
    "ended_abnormally", "not_started", "skipped", "flash_errors", "holds",      "differs"};

// What a field may hold.
enum SHAPE : uint8_t {
    TEXT,            // a string
    TEXT_OR_NULL,    // a string or null
    COUNT,           // a whole number from 0
    COUNT_OR_NULL,   // a whole number from 0, or null
    WHOLE_OR_NULL,   // a whole number (a sign allowed), or null
    NUMBER_OR_NULL,  // any number, or null
    BOOLEAN_OR_NULL, // true, false or null
    ARRAY_OR_NULL,   // an array or null
};

const SHAPE kShapes[FLOOR_FIELD_COUNT] = {TEXT,
                                          TEXT,
                                          TEXT_OR_NULL,
                                          TEXT,
                                          TEXT_OR_NULL,
                                          TEXT,
                                          TEXT,
                                          TEXT,
                                          COUNT,
                                          COUNT_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT,
                                          TEXT,
                                          TEXT,
                                          TEXT,
                                          COUNT,
                                          TEXT,
                                          TEXT,
                                          WHOLE_OR_NULL,
                                          COUNT_OR_NULL,
                                          NUMBER_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT_OR_NULL,
                                          TEXT,
                                          TEXT_OR_NULL,
                                          ARRAY_OR_NULL,
                                          BOOLEAN_OR_NULL,
                                          TEXT_OR_NULL};

constexpr int kDeepest = 64; // nesting of arrays and objects that a line may have

// The parse of one line. A syntax error ends it (`syntax` set); a field that is wrong for a
// record is noted (`foreign`, `newer`) and the parse goes on, so that a torn line is named as
// torn whatever it held before its end.
class Scanner {
  public:
    Scanner(const char* p, size_t n, FLOOR_RECORD* pRecord)
        : begin_(p), p_(p), end_(p + n), record_(pRecord) {}

    bool run(FLOOR_PROBLEM* pProblem);

  private:
    bool fail(FLOOR_PROBLEM_KIND kind, const char* what);
    bool cut() { return fail(FLOOR_LINE_CUT, nullptr); }
    void skipBlank() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) {
            ++p_;
        }
    }
    bool string(std::string_view* pText);
    bool stringSlow(const char* start, std::string_view* pText);
    bool escape(std::string& out);
    bool hex4(uint32_t* pValue);
    bool utf8();
    bool number();
    bool literal(const char* word, size_t length);
    bool value(int depth, FLOOR_KIND* pKind);
    bool object(int depth, bool bTop);
    bool next(char close, bool* pClosed);
    void noteForeign(const std::string& why) {
        if (foreign_.empty()) {
            foreign_ = why;
        }
    }
    int field(std::string_view key, FLOOR_KIND kind, const char* valueStart);
    bool check();

    const char* begin_;
    const char* p_;
    const char* end_;
    FLOOR_RECORD* record_;
    FLOOR_PROBLEM* problem_ = nullptr;
    int next_ = 0; // the field expected next, as kalvexall writes them
    std::string foreign_;
    std::string newer_;
};

bool Scanner::fail(FLOOR_PROBLEM_KIND kind, const char* what) {
    problem_->kind = kind;
    if (what != nullptr) {
        problem_->detail =
            std::string(what) + " at column " + std::to_string(size_t(p_ - begin_) + 1);
    }
    return false;
}

// Bytes of eight that hold a quote, a backslash, a control character or a byte above 0x7f:
// not 0 when any does (the classic test for a zero byte, for each of the four).
inline uint64_t special(uint64_t v) {
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const uint64_t quote = v ^ (ones * '"');
    const uint64_t slash = v ^ (ones * '\\');
    return (((quote - ones) & ~quote) | ((slash - ones) & ~slash) | ((v - ones * 0x20) & ~v) | v) &
           highs;
}

bool Scanner::string(std::string_view* pText) {
    const char* start = ++p_; // past the quote
    for (;;) {
        while (end_ - p_ >= 8) {
            uint64_t v;
            memcpy(&v, p_, 8);
            if (special(v) != 0) {
                break;
            }
            p_ += 8;
        }
        if (p_ >= end_) {
            return cut();
        }
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            *pText = std::string_view(start, size_t(p_ - start));
            ++p_;
            return true;
        }
        if (c == '\\') {
            return stringSlow(start, pText);
        }
        if (c < 0x20) {
            return fail(FLOOR_LINE_NOT_JSON, "a control character in a string");
        }
        if (c >= 0x80) {
            if (!utf8()) {
                return false;
            }
        } else {
            ++p_;
        }
    }
}

// The rest of a string that has an escape: decoded into the record's scratch text, whose
// room was reserved for the whole line so that earlier views into it stay valid.
bool Scanner::stringSlow(const char* start, std::string_view* pText) {
    std::string& out = record_->scratch;
    const size_t first = out.size();
    out.append(start, size_t(p_ - start));
    for (;;) {
        if (p_ >= end_) {
            return cut();
        }
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            *pText = std::string_view(out.data() + first, out.size() - first);
            return true;
        }
        if (c == '\\') {
            if (!escape(out)) {
                return false;
            }
        } else if (c < 0x20) {
            return fail(FLOOR_LINE_NOT_JSON, "a control character in a string");
        } else if (c >= 0x80) {
            const char* from = p_;
            if (!utf8()) {
                return false;
            }
            out.append(from, size_t(p_ - from));
        } else {
            out += char(c);
            ++p_;
        }
    }
}

bool Scanner::hex4(uint32_t* pValue) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (p_ >= end_) {
            return cut();
        }
        const char c = *p_;
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = uint32_t(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = uint32_t(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = uint32_t(c - 'A' + 10);
        } else {
            return fail(FLOOR_LINE_NOT_JSON, "a \\u escape without four hexadecimal digits");
        }
        v = v * 16 + digit;
        ++p_;
    }
    *pValue = v;
    return true;
}

bool Scanner::escape(std::string& out) {
    ++p_; // the backslash
    if (p_ >= end_) {
        return cut();
    }
    const char c = *p_++;
    switch (c) {
    case '"':
    case '\\':
    case '/':
        out += c;
        return true;
    case 'b':
        out += '\b';
        return true;
    case 'f':
        out += '\f';
        return true;
    case 'n':
        out += '\n';
        return true;
    case 'r':
        out += '\r';
        return true;
    case 't':
        out += '\t';
        return true;
    case 'u':
        break;
    default:
        --p_;
        return fail(FLOOR_LINE_NOT_JSON, "an unknown escape");
    }
    uint32_t cp = 0;
    if (!hex4(&cp)) {
        return false;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return fail(FLOOR_LINE_NOT_JSON, "a lone low surrogate");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (const char c : {'\\', 'u'}) {
            if (p_ >= end_) {
                return cut();
            }
            if (*p_ != c) {
                return fail(FLOOR_LINE_NOT_JSON, "a lone high surrogate");
            }
            ++p_;
        }
        uint32_t low = 0;
        if (!hex4(&low)) {
            return false;
        }
        if (low < 0xDC00 || low > 0xDFFF) {
            return fail(FLOOR_LINE_NOT_JSON, "a lone high surrogate");
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
    return true;
}

// One UTF-8 sequence of two to four bytes (RFC 3629: no overlong form, no surrogate, nothing
// above U+10FFFF).
bool Scanner::utf8() {
    const auto* p = reinterpret_cast<const unsigned char*>(p_);
    const auto* end = reinterpret_cast<const unsigned char*>(end_);
    const unsigned char c = p[0];
    int more = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        more = 2;
        low = c == 0xE0 ? 0xA0 : 0x80;
        high = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        more = 3;
        low = c == 0xF0 ? 0x90 : 0x80;
        high = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return fail(FLOOR_LINE_NOT_JSON, "a byte that is not UTF-8");
    }
    for (int i = 1; i <= more; ++i) {
        if (p + i >= end) {
            return cut();
        }
        const unsigned char b = p[i];
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            p_ += i;
            return fail(FLOOR_LINE_NOT_JSON, "a byte that is not UTF-8");
        }
    }
    p_ += more + 1;
    return true;
}

bool Scanner::number() {
    auto isDigit = [this]() { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '-') {
        ++p_;
    }
    if (p_ >= end_) {
        return cut();
    }
    if (*p_ == '0') {
        ++p_;
    } else if (isDigit()) {
        while (isDigit()) {
            ++p_;
        }
    } else {
        return fail(FLOOR_LINE_NOT_JSON, "a number without digits");
    }
    if (p_ < end_ && *p_ == '.') {
        ++p_;
        if (p_ >= end_) {
            return cut();
        }
        if (!isDigit()) {
            return fail(FLOOR_LINE_NOT_JSON, "a number without digits after its point");
        }
        while (isDigit()) {
            ++p_;
        }
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
            ++p_;
        }
        if (p_ >= end_) {
            return cut();
        }
        if (!isDigit()) {
            return fail(FLOOR_LINE_NOT_JSON, "a number without digits in its exponent");
        }
        while (isDigit()) {
            ++p_;
        }
    }
    return true;
}

bool Scanner::literal(const char* word, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (p_ + i >= end_) {
            p_ = end_;
            return cut();
        }
        if (p_[i] != word[i]) {
            p_ += i;
            return fail(FLOOR_LINE_NOT_JSON, "an unknown word");
        }
    }
    p_ += length;
    return true;
}

// After a member of an array or object: *pClosed when `close` ends it, else a comma and the
// blank space after it; false at a cut or another character.
bool Scanner::next(char close, bool* pClosed) {
    skipBlank();
    if (p_ >= end_) {
        return cut();
    }
    *pClosed = *p_ == close;
    if (!*pClosed && *p_ != ',') {
        return fail(FLOOR_LINE_NOT_JSON, "a missing comma");
    }
    ++p_;
    if (!*pClosed) {
        skipBlank();
    }
    return true;
}

// Any JSON value, checked whole; the string views it makes are dropped.
bool Scanner::value(int depth, FLOOR_KIND* pKind) {
    if (p_ >= end_) {
        return cut();
    }
    switch (*p_) {
    case '"': {
        std::string_view text;
        *pKind = FLOOR_STRING;
        return string(&text);
    }
    case 't':
        *pKind = FLOOR_TRUE;
        return literal("true", 4);
    case 'f':
        *pKind = FLOOR_FALSE;
        return literal("false", 5);
    case 'n':
        *pKind = FLOOR_NULL;
        return literal("null", 4);
    case '{':
        *pKind = FLOOR_OBJECT;
        if (depth >= kDeepest) {
            return fail(FLOOR_LINE_FOREIGN, "arrays and objects nested more than 64 deep");
        }
        return object(depth, false);
    case '[': {
        *pKind = FLOOR_ARRAY;
        if (depth >= kDeepest) {
            return fail(FLOOR_LINE_FOREIGN, "arrays and objects nested more than 64 deep");
        }
        ++p_;
        skipBlank();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            FLOOR_KIND kind = FLOOR_NULL;
            if (!value(depth + 1, &kind)) {
                return false;
            }
            bool bClosed = false;
            if (!next(']', &bClosed)) {
                return false;
            }
            if (bClosed) {
                return true;
            }
        }
    }
    default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
            *pKind = FLOOR_NUMBER;
            return number();
        }
        return fail(FLOOR_LINE_NOT_JSON, "no JSON value");
    }
}

// Stores a member: the field's number when it is a known field seen for the first time,
// else -1 (noted as newer or as given twice).
int Scanner::field(std::string_view key, FLOOR_KIND kind, const char* valueStart) {
    int f = -1;
    if (next_ < FLOOR_FIELD_COUNT && key == kFieldNames[next_]) {
        f = next_;
    } else {
        for (int i = 0; i < FLOOR_FIELD_COUNT; ++i) {
            if (key == kFieldNames[i]) {
                f = i;
                break;
            }
        }
    }
    if (f < 0) {
        if (newer_.empty()) {
            newer_ = "field \"" + std::string(key) + "\" is unknown";
        }
        return -1;
    }
    next_ = f + 1;
    FLOOR_VALUE& v = record_->field[f];
    if (v.kind != FLOOR_ABSENT) {
        noteForeign("field \"" + std::string(key) + "\" is given twice");
        return -1;
    }
    v.kind = kind;
    v.text = std::string_view(valueStart, size_t(p_ - valueStart));
    return f;
}

// An object's members, each value checked as any JSON value; with bTop, the record's own
// members, kept as its fields. Decoded texts go into the scratch text, whose room was
// reserved for the whole line (a decoded text is never longer than its JSON), so that every
// view into it stays valid.
bool Scanner::object(int depth, bool bTop) {
    ++p_; // the brace
    skipBlank();
    if (p_ < end_ && *p_ == '}') {
        ++p_;
        return true;
    }
    for (;;) {
        if (p_ >= end_) {
            return cut();
        }
        if (*p_ != '"') {
            return fail(FLOOR_LINE_NOT_JSON, "a name that is not a string");
        }
        std::string_view key;
        if (!string(&key)) {
            return false;
        }
        skipBlank();
        if (p_ >= end_) {
            return cut();
        }
        if (*p_ != ':') {
            return fail(FLOOR_LINE_NOT_JSON, "a name without a colon");
        }
        ++p_;
        skipBlank();
        if (p_ >= end_) {
            return cut();
        }
        const char* valueStart = p_;
        FLOOR_KIND kind = FLOOR_STRING;
        std::string_view text;
        if (*p_ == '"' ? !string(&text) : !value(depth + 1, &kind)) {
            return false;
        }
        if (bTop) {
            const int f = field(key, kind, valueStart);
            if (f >= 0 && kind == FLOOR_STRING) {
                record_->field[f].text = text; // decoded, without its quotes
            }
        }
        bool bClosed = false;
        if (!next('}', &bClosed)) {
            return false;
        }
        if (bClosed) {
            return true;
        }
    }
}

bool wholeNumber(std::string_view text, bool bSigned, int64_t* pValue) {
    if (text.empty() || text.find_first_of(".eE") != std::string_view::npos ||
        (!bSigned && text[0] == '-')) {
        return false;
    }
    int64_t v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return false;
    }
    *pValue = v;
    return true;
}

// The fields' shapes and the values the report works with.
bool Scanner::check() {
    FLOOR_RECORD& r = *record_;
    for (int f = 0; f < FLOOR_FIELD_COUNT; ++f) {
        const FLOOR_VALUE& v = r.field[f];
        const char* name = kFieldNames[f];
        if (v.kind == FLOOR_ABSENT) {
            if (f < FLOOR_REQUIRED_FIELDS) {
                noteForeign(std::string("no field \"") + name + "\"");
            }
            continue;
        }
        const bool bNull = v.kind == FLOOR_NULL;
        bool bRight = true;
        int64_t whole = 0;
        switch (kShapes[f]) {
        case TEXT:
            bRight = v.kind == FLOOR_STRING;
            break;
        case TEXT_OR_NULL:
            bRight = bNull || v.kind == FLOOR_STRING;
            break;
        case COUNT:
            bRight = v.kind == FLOOR_NUMBER && wholeNumber(v.text, false, &whole);
            break;
        case COUNT_OR_NULL:
            bRight = bNull || (v.kind == FLOOR_NUMBER && wholeNumber(v.text, false, &whole));
            break;
        case WHOLE_OR_NULL:
            bRight = bNull || (v.kind == FLOOR_NUMBER && wholeNumber(v.text, true, &whole));
            break;
        case NUMBER_OR_NULL:
            bRight = bNull || v.kind == FLOOR_NUMBER;
            break;
        case BOOLEAN_OR_NULL:
            bRight = bNull || v.kind == FLOOR_TRUE || v.kind == FLOOR_FALSE;
            break;
        case ARRAY_OR_NULL:
            bRight = bNull || v.kind == FLOOR_ARRAY;
            break;
        }
        if (!bRight) {
            noteForeign(std::string("field \"") + name + "\" is not " +
                        (kShapes[f] == TEXT || kShapes[f] == TEXT_OR_NULL ? "a string"
                         : kShapes[f] == NUMBER_OR_NULL                   ? "a number"
                         : kShapes[f] == BOOLEAN_OR_NULL                  ? "true or false"
                         : kShapes[f] == ARRAY_OR_NULL                    ? "an array"
                                                                          : "a whole number"));
        }
    }
    if (!foreign_.empty()) {
        return true;
    }
    int64_t v = 0;
    wholeNumber(r.field[FLOOR_INDEX].text, false, &v);
    if (v > UINT32_MAX) {
        noteForeign("field \"index\" is too large");
    }
    r.index = uint32_t(v);
    r.bSerial = r.field[FLOOR_SERIAL].kind == FLOOR_NUMBER;
    if (r.bSerial) {
        wholeNumber(r.field[FLOOR_SERIAL].text, false, &v);
        if (v > UINT32_MAX) {
            noteForeign("field \"serial\" is too large");
        }
        r.serial = uint32_t(v);
    }
    wholeNumber(r.field[FLOOR_SIZE].text, false, &v);
    r.size = uint64_t(v);
    if (!floorParseRecordTime(r.field[FLOOR_START].text, &r.startMs)) {
        noteForeign("field \"start\" is not a time as 2026-12-19T08:12:41.622Z");
    }
    r.endMs = -1;
    if (r.isString(FLOOR_END) && !floorParseRecordTime(r.field[FLOOR_END].text, &r.endMs)) {
        noteForeign("field \"end\" is not a time as 2026-12-19T08:12:41.622Z");
    }
    r.millis = -1;
    if (r.field[FLOOR_SECONDS].kind == FLOOR_NUMBER) {
        const std::string_view t = r.field[FLOOR_SECONDS].text;
        double seconds = 0;
        const auto res = std::from_chars(t.data(), t.data() + t.size(), seconds);
        if (res.ec != std::errc() || !(seconds >= 0) || seconds > 1e9) {
            noteForeign("field \"seconds\" is not a time in seconds");
        } else {
            r.millis = std::llround(seconds * 1000);
        }
    }
    const std::string_view sha = r.field[FLOOR_SHA256].text;
    bool bDigest = sha.size() == 64;
    for (char c : sha) {
        bDigest = bDigest && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!bDigest) {
        noteForeign("field \"sha256\" is not a SHA-256 in lower-case hexadecimal");
    }
    if (!foreign_.empty()) {
        return true;
    }
    const std::string_view result = r.field[FLOOR_RESULT].text;
    int code = -1;
    for (int i = 0; i < FLOOR_RESULT_COUNT; ++i) {
        if (result == kResultNames[i]) {
            code = i;
        }
    }
    if (code < 0 && newer_.empty()) {
        newer_ = "result \"" + std::string(result) + "\" is unknown";
    }
    r.result = FLOOR_RESULT_CODE(code < 0 ? 0 : code);
    r.job = FLOOR_WRITE;
    if (r.field[FLOOR_JOB].kind == FLOOR_STRING) {
        const std::string_view job = r.field[FLOOR_JOB].text;
        if (job == "audit") {
            r.job = FLOOR_AUDIT;
        } else if (job != "write" && newer_.empty()) {
            newer_ = "job \"" + std::string(job) + "\" is unknown";
        }
    }
    return true;
}

bool Scanner::run(FLOOR_PROBLEM* pProblem) {
    problem_ = pProblem;
    skipBlank();
    if (p_ >= end_) {
        return fail(FLOOR_LINE_EMPTY, nullptr);
    }
    if (*p_ == '{') {
        if (!object(0, true)) {
            return false;
        }
    } else {
        FLOOR_KIND kind = FLOOR_NULL;
        if (!value(0, &kind)) {
            return false;
        }
        noteForeign("not a JSON object");
    }
    skipBlank();
    if (p_ != end_) {
        return fail(FLOOR_LINE_NOT_JSON, "text after the JSON value");
    }
    if (foreign_.empty()) {
        check();
    }
    // A record of kalvexall's with a field or a value that this kalvexall does not know is of
    // a newer field set; a line that lacks what every record has is another program's.
    if (!foreign_.empty()) {
        problem_->kind = FLOOR_LINE_FOREIGN;
        problem_->detail = foreign_;
        return false;
    }
    if (!newer_.empty()) {
        problem_->kind = FLOOR_LINE_NEWER;
        problem_->detail = newer_;
        return false;
    }
    return true;
}

} // namespace

const char* floorFieldName(FLOOR_FIELD field) {
    return kFieldNames[field];
}

const char* floorResultName(FLOOR_RESULT_CODE result) {
    return kResultNames[result];
}

bool floorReadRecord(const char* pLine, size_t length, FLOOR_RECORD* pRecord,
                     FLOOR_PROBLEM* pProblem) {
    for (FLOOR_VALUE& v : pRecord->field) {
        v = FLOOR_VALUE();
    }
    pRecord->scratch.clear();
    pRecord->scratch.reserve(length);
    pProblem->kind = FLOOR_LINE_IS_RECORD;
    pProblem->detail.clear();
    if (length > FLOOR_LONGEST_LINE) {
        pProblem->kind = FLOOR_LINE_LONG;
        return false;
    }
    Scanner scanner(pLine, length, pRecord);
    return scanner.run(pProblem);
}

std::string floorProblemText(const FLOOR_PROBLEM& problem) {
    switch (problem.kind) {
    case FLOOR_LINE_IS_RECORD:
        return "a record";
    case FLOOR_LINE_EMPTY:
        return "an empty line";
    case FLOOR_LINE_CUT:
        return "cut short (a torn write)";
    case FLOOR_LINE_NOT_JSON:
        return "not JSON (" + problem.detail + ")";
    case FLOOR_LINE_FOREIGN:
        return "not kalvexall's (" + problem.detail + ")";
    case FLOOR_LINE_NEWER:
        return "of a newer field set (" + problem.detail + ")";
    case FLOOR_LINE_LONG:
        return "longer than 1 MiB";
    }
    return "";
}

uint64_t floorHash(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (char c : bytes) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
    }
    return h;
}
