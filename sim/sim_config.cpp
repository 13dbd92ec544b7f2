// sim: reading and writing cards.toml.
#include "sim_config.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <utility>

#include <toml.hpp>

namespace torvensim {

namespace {

// The order is that of the FailPoint values, because failPointKey and readFail both index this
// table by the enum's number. A new fail point needs its key at the matching position, and its
// entry in the list that readFail passes to checkTable, or the key would be reported as unknown.
const char* const kFailKeys[kFailPointCount] = {
    "open",          "card_info",    "map_window", "flash_info", "flash_block_info",
    "device_status", "clear_errors",
};

// Used for the bounds and values quoted in messages. The longest result is 0x and 16 digits, 19
// bytes with the terminator, so 32 bytes are enough.
std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// The names carry their article because callers put them straight after "expected ..., found ". A
// value of no known type, such as an empty one, gives "nothing".
const char* typeName(const toml::value& value) {
    switch (value.type()) {
    case toml::value_t::boolean:
        return "a boolean";
    case toml::value_t::integer:
        return "an integer";
    case toml::value_t::floating:
        return "a float";
    case toml::value_t::string:
        return "a string";
    case toml::value_t::array:
        return "an array";
    case toml::value_t::table:
        return "a table";
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time:
        return "a date or time";
    default:
        return "nothing";
    }
}

// The exact value of an integer, read from its text: toml11 clamps values beyond 64 signed
// bits, and unsigned 64-bit masks need the top bit. False when the text does not fit 64
// unsigned bits.
bool exactInteger(const toml::value& value, uint64_t& magnitude, bool& negative) {
    // The location gives the source line, a column counted from 1 and the length of the token. For
    // "size = 0x800000" the column is 8 and the region 8, so the token starts at offset 7 of the
    // line.
    const toml::source_location location = value.location();
    const std::string& line = location.line_str();
    negative = false;
    magnitude = 0;
    // Without a usable position in the line the text cannot be cut out, so the value toml11 parsed
    // is used instead. The test also keeps the substr below inside the line.
    if (location.column() == 0 || location.column() - 1 + location.region() > line.size()) {
        const int64_t plain = value.as_integer();
        negative = plain < 0;
        // Negating after the cast to unsigned is defined even for the lowest 64-bit value, whose
        // magnitude 2^63 has no signed counterpart.
        magnitude = negative ? 0 - static_cast<uint64_t>(plain) : static_cast<uint64_t>(plain);
        return true;
    }
    std::string text = line.substr(location.column() - 1, location.region());
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // A prefix counts only when at least one digit follows it. A plain "0" therefore stays decimal
    // and goes through the digit loop as it is.
    if (text.size() - i > 2 && text[i] == '0') {
        if (text[i + 1] == 'x') {
            base = 16;
        } else if (text[i + 1] == 'o') {
            base = 8;
        } else if (text[i + 1] == 'b') {
            base = 2;
        }
        if (base != 10) {
            i += 2;
        }
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        // TOML allows underscores between digits, so 0x80_0000 reads as 0x800000. The parser has
        // already checked where they stand.
        if (c == '_') {
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // The division tests for overflow before the multiplication can wrap. For
        // 18446744073709551615 the magnitude before the last digit is 1844674407370955161, and
        // (UINT64_MAX - 5) / 10 is the same number, so it passes; with a last digit of 6 the
        // quotient is one less and the value is refused.
        if (digit >= base || magnitude > (UINT64_MAX - digit) / base) {
            return false;
        }
        magnitude = magnitude * base + digit;
    }
    return true;
}

struct Problem {
    uint32_t line;
    std::string text;
};

// Collects problems instead of stopping at the first, so one run reports everything wrong in the
// file. The read methods store what is good and leave the rest of the config at its defaults; the
// caller must check failed() at the end and throw the config away if it is true.
class Reader {
  public:
    explicit Reader(std::string file) : file_(std::move(file)) {}

    // The line number comes from `value`, so callers pass the most specific value they have: the
    // item inside an array rather than the array, the table only when nothing narrower is at
    // fault.
    void problem(const toml::value& value, const std::string& key, const std::string& what) {
        const uint32_t line = static_cast<uint32_t>(value.location().line());
        problems_.push_back(
            {line, file_ + ":" + std::to_string(line) + ": key " + key + ": " + what + "\n"});
    }

    // Reports every key of `table` outside `known`; false when `value` is not a table.
    bool checkTable(const toml::value& value, const std::string& key,
                    std::initializer_list<const char*> known) {
        // Only a value that is not a table gives false, since then nothing in it can be read.
        // Unknown keys are reported but still give true, so the known keys beside them are checked
        // in the same run.
        if (!value.is_table()) {
            problem(value, key, std::string("expected a table, found ") + typeName(value));
            return false;
        }
        for (const auto& [name, item] : value.as_table()) {
            // A structured binding cannot be captured by name before C++20.
            const std::string& itemName = name;
            const bool isKnown = std::any_of(known.begin(), known.end(),
                                             [&](const char* k) { return itemName == k; });
            if (!isKnown) {
                problem(item, key + "." + name, "unknown key");
            }
        }
        return true;
    }

    // An unsigned integer from 0 to `max`; false (with a problem) otherwise.
    bool readUnsigned(const toml::value& value, const std::string& key, uint64_t max,
                      uint64_t& out) {
        if (!value.is_integer()) {
            problem(value, key, std::string("expected an integer, found ") + typeName(value));
            return false;
        }
        uint64_t magnitude = 0;
        bool negative = false;
        const bool fits = exactInteger(value, magnitude, negative);
        // A negative zero is accepted as 0; any other negative number is refused, as is a value
        // that does not fit 64 unsigned bits. `out` is written only on success.
        if (!fits || (negative && magnitude != 0) || magnitude > max) {
            problem(value, key, "out of range: must be from 0 to " + hex(max));
            return false;
        }
        out = magnitude;
        return true;
    }

    template <typename T>
    void optionalUnsigned(const toml::value& table, const char* name, const std::string& key,
                          uint64_t max, T& out) {
        // A missing key leaves `out` as it was, which is how the defaults of the config structures
        // survive. The same holds for a value that was reported.
        if (!table.contains(name)) {
            return;
        }
        uint64_t value = 0;
        if (readUnsigned(table.at(name), key + "." + name, max, value)) {
            // The cast loses nothing as long as `max` fits T, so a caller that passes a larger
            // `max` than its field can hold would get a silently cut value.
            out = static_cast<T>(value);
        }
    }

    void readCard(const toml::value& card, const std::string& key, CardConfig& config);
    void readFlash(const toml::value& flash, const std::string& key, CardConfig& config);
    void readHealth(const toml::value& health, const std::string& key, HealthConfig& config);
    void readFail(const toml::value& fail, const std::string& key, CardConfig& config);
    void readFaults(const toml::value& faults, const std::string& key, CardConfig& config);
    void readAddresses(const toml::value& list, const std::string& key, uint64_t size,
                       std::vector<uint32_t>& out);

    std::string message() {
        // Problems are found in the order the readers visit the keys, for instance flash before
        // fail, not in the file's order. Sorting by line restores it, and a stable sort keeps
        // problems of one line in the order they were found.
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const Problem& a, const Problem& b) { return a.line < b.line; });
        std::string text;
        for (const Problem& p : problems_) {
            text += p.text;
        }
        return text;
    }
    bool failed() const { return !problems_.empty(); }

  private:
    std::string file_;
    std::vector<Problem> problems_;
};

void Reader::readCard(const toml::value& card, const std::string& key, CardConfig& config) {
    if (!checkTable(card, key,
                    {"serial", "model", "windows", "dma_engines", "build_date", "build_time",
                     "flash", "health", "fail", "faults"})) {
        return;
    }
    optionalUnsigned(card, "serial", key, UINT32_MAX, config.serial);
    optionalUnsigned(card, "model", key, UINT32_MAX, config.model);
    optionalUnsigned(card, "windows", key, UINT32_MAX, config.windows);
    optionalUnsigned(card, "dma_engines", key, UINT32_MAX, config.dmaEngines);
    optionalUnsigned(card, "build_date", key, UINT32_MAX, config.buildDate);
    optionalUnsigned(card, "build_time", key, UINT32_MAX, config.buildTime);
    // The flash first: the addresses of faults and failures are checked against its size.
    if (card.contains("flash")) {
        // Must stay ahead of fail and faults: readFail and readFaults take config.chip.size - 1 as
        // their highest address. Read later, a 64 MiB card would have its addresses checked
        // against the default size.
        readFlash(card.at("flash"), key + ".flash", config);
    }
    if (card.contains("health")) {
        readHealth(card.at("health"), key + ".health", config.health);
    }
    if (card.contains("fail")) {
        readFail(card.at("fail"), key + ".fail", config);
    }
    if (card.contains("faults")) {
        readFaults(card.at("faults"), key + ".faults", config);
    }
}

void Reader::readFlash(const toml::value& flash, const std::string& key, CardConfig& config) {
    if (!checkTable(
            flash, key,
            {"type", "size", "parameter_blocks", "erase_busy", "program_busy", "buffer_busy"})) {
        return;
    }
    if (flash.contains("type")) {
        const toml::value& type = flash.at("type");
        if (!type.is_string()) {
            problem(type, key + ".type", std::string("expected a string, found ") + typeName(type));
        } else {
            // toml11 has checked that the string is UTF-8.
            std::u16string text;
            utf16FromUtf8(type.as_string().str, text);
            // The limit counts UTF-16 units, not characters: a character beyond U+FFFF takes two,
            // so 16 of them are already too long.
            if (text.size() > 31) {
                problem(type, key + ".type", "too long: at most 31 UTF-16 units");
            } else {
                config.flashType = text;
            }
        }
    }
    if (flash.contains("size")) {
        uint64_t size = 0;
        // The full 64-bit range is let through here so that a wrong size gets the specific message
        // below rather than the general range message.
        if (readUnsigned(flash.at("size"), key + ".size", UINT64_MAX, size)) {
            // A power of two has one bit set, so ANDing it with itself minus one gives 0:
            // 0x2000000 & 0x1FFFFFF is 0, while 0x1800000 & 0x17FFFFF leaves 0x1000000 and is
            // refused. A refused size is not stored, so config.chip.size stays nonzero and the
            // address checks can subtract 1 from it.
            if (size < 0x800000 || size > 0x4000000 || (size & (size - 1)) != 0) {
                problem(flash.at("size"), key + ".size",
                        "must be a power of two from 0x800000 (8 MiB) to 0x4000000 (64 MiB), "
                        "found " +
                            hex(size));
            } else {
                config.chip.size = size;
            }
        }
    }
    if (flash.contains("parameter_blocks")) {
        const toml::value& blocks = flash.at("parameter_blocks");
        // A value that is not a string matches none of the three names and ends in the last
        // branch, which reports its type; a string with another content is quoted back in the
        // branch before it.
        const std::string name = blocks.is_string() ? blocks.as_string().str : std::string();
        if (name == "none") {
            config.chip.parameterBlocks = ParameterBlocks::None;
        } else if (name == "bottom") {
            config.chip.parameterBlocks = ParameterBlocks::Bottom;
        } else if (name == "top") {
            config.chip.parameterBlocks = ParameterBlocks::Top;
        } else if (blocks.is_string()) {
            problem(blocks, key + ".parameter_blocks",
                    "must be \"none\", \"bottom\" or \"top\", found \"" + name + "\"");
        } else {
            problem(blocks, key + ".parameter_blocks",
                    std::string("expected a string, found ") + typeName(blocks));
        }
    }
    optionalUnsigned(flash, "erase_busy", key, UINT32_MAX, config.chip.eraseBusy);
    optionalUnsigned(flash, "program_busy", key, UINT32_MAX, config.chip.programBusy);
    optionalUnsigned(flash, "buffer_busy", key, UINT32_MAX, config.chip.bufferBusy);
}

void Reader::readHealth(const toml::value& health, const std::string& key, HealthConfig& config) {
    if (!checkTable(health, key,
                    {"error", "window_errors", "dma_errors", "direct_master_errors",
                     "model_specific_errors"})) {
        return;
    }
    if (health.contains("error")) {
        const toml::value& error = health.at("error");
        if (error.is_boolean()) {
            config.error = error.as_boolean();
        } else {
            problem(error, key + ".error",
                    std::string("expected a boolean, found ") + typeName(error));
        }
    }
    optionalUnsigned(health, "window_errors", key, UINT32_MAX, config.windowErrors);
    optionalUnsigned(health, "dma_errors", key, UINT32_MAX, config.dmaErrors);
    optionalUnsigned(health, "direct_master_errors", key, UINT32_MAX, config.directMasterErrors);
    // The one counter here with a 64-bit range. A mask with its top bit set passes because
    // exactInteger reads the digits themselves rather than a signed value.
    optionalUnsigned(health, "model_specific_errors", key, UINT64_MAX, config.modelSpecificErrors);
}

void Reader::readFail(const toml::value& fail, const std::string& key, CardConfig& config) {
    if (!checkTable(fail, key,
                    {kFailKeys[0], kFailKeys[1], kFailKeys[2], kFailKeys[3], kFailKeys[4],
                     kFailKeys[5], kFailKeys[6]})) {
        return;
    }
    // Walks the fail points rather than the keys of the file, so `point` is at once the index into
    // the key table and into config.fail. Points that the file does not name keep their default
    // rule.
    for (int point = 0; point < kFailPointCount; ++point) {
        const char* name = kFailKeys[point];
        if (!fail.contains(name)) {
            continue;
        }
        const toml::value& item = fail.at(name);
        const std::string itemKey = key + "." + name;
        FailRule rule;
        rule.enabled = true;
        bool good = true;
        // A bare integer is the short form: flash_info = 263 means the same as flash_info = {
        // status = 263 }, with call and at left at the defaults of FailRule.
        if (item.is_integer()) {
            uint64_t status = 0;
            good = readUnsigned(item, itemKey, UINT32_MAX, status);
            rule.status = static_cast<uint32_t>(status);
        } else if (item.is_table()) {
            // Only flash_block_info takes an address, so `at` under another function is reported
            // by checkTable as an unknown key.
            const bool blockInfo = static_cast<FailPoint>(point) == FailPoint::FlashBlockInfo;
            if (blockInfo) {
                checkTable(item, itemKey, {"status", "call", "at"});
            } else {
                checkTable(item, itemKey, {"status", "call"});
            }
            if (item.contains("status")) {
                uint64_t status = 0;
                good = readUnsigned(item.at("status"), itemKey + ".status", UINT32_MAX, status);
                rule.status = static_cast<uint32_t>(status);
            }
            if (item.contains("call")) {
                uint64_t call = 0;
                if (readUnsigned(item.at("call"), itemKey + ".call", UINT32_MAX, call)) {
                    // Calls are numbered from 1, so call = 2 names the second call and 0 would
                    // name none.
                    if (call == 0) {
                        problem(item.at("call"), itemKey + ".call", "calls count from 1");
                    }
                    rule.call = static_cast<uint32_t>(call);
                }
            }
            if (blockInfo && item.contains("at")) {
                uint64_t at = 0;
                if (readUnsigned(item.at("at"), itemKey + ".at", config.chip.size - 1, at)) {
                    rule.at = at;
                }
            }
        } else {
            problem(item, itemKey,
                    std::string("expected a status or an inline table, found ") + typeName(item));
            good = false;
        }
        // A status of 0 is refused whether written in the file or left by default. `good` is false
        // when the status was already reported, which avoids a second message about the same
        // value.
        if (good && rule.status == 0) {
            problem(item, itemKey, "the status of a failure cannot be 0");
        }
        // The rule is stored even after a problem, because parseConfig discards the whole config
        // once the reader holds any.
        config.fail[point] = rule;
    }
}

void Reader::readAddresses(const toml::value& list, const std::string& key, uint64_t size,
                           std::vector<uint32_t>& out) {
    if (!list.is_array()) {
        problem(list, key, std::string("expected an array, found ") + typeName(list));
        return;
    }
    for (const toml::value& item : list.as_array()) {
        uint64_t address = 0;
        // Each bad item is reported under the array's key with its own line, and the good ones
        // after it are still read. The cast to 32 bits is exact since a chip is at most 64 MiB.
        if (readUnsigned(item, key, size - 1, address)) {
            out.push_back(static_cast<uint32_t>(address));
        }
    }
}

void Reader::readFaults(const toml::value& faults, const std::string& key, CardConfig& config) {
    if (!checkTable(faults, key,
                    {"erase_error", "erase_never_ready", "program_error", "buffer_never_ready",
                     "program_never_ready", "locked", "stuck_bits"})) {
        return;
    }
    const uint64_t size = config.chip.size;
    ChipFaults& out = config.chip.faults;
    // Pairs each key with the list it fills, so that six faults share one loop. A new address list
    // needs a row here and its key in the checkTable call above.
    const std::pair<const char*, std::vector<uint32_t>*> lists[] = {
        {"erase_error", &out.eraseError},
        {"erase_never_ready", &out.eraseNeverReady},
        {"program_error", &out.programError},
        {"buffer_never_ready", &out.bufferNeverReady},
        {"program_never_ready", &out.programNeverReady},
        {"locked", &out.locked},
    };
    for (const auto& [name, target] : lists) {
        if (faults.contains(name)) {
            readAddresses(faults.at(name), key + "." + name, size, *target);
        }
    }
    if (faults.contains("stuck_bits")) {
        const toml::value& list = faults.at("stuck_bits");
        const std::string listKey = key + ".stuck_bits";
        if (!list.is_array()) {
            problem(list, listKey, std::string("expected an array, found ") + typeName(list));
            return;
        }
        for (const toml::value& item : list.as_array()) {
            if (!checkTable(item, listKey, {"at", "mask", "value"})) {
                continue;
            }
            // Starts as all zeros, so a key left out means address 0, no masked bits or value 0.
            StuckBits stuck;
            optionalUnsigned(item, "at", listKey, size - 1, stuck.at);
            optionalUnsigned(item, "mask", listKey, 0xFFFF, stuck.mask);
            optionalUnsigned(item, "value", listKey, 0xFFFF, stuck.value);
            out.stuckBits.push_back(stuck);
        }
    }
}

// The key of a malformed line: the text before '=', trimmed, or the whole line.
std::string keyOfLine(const std::string& line) {
    // Without an '=' find gives npos and the whole line is kept. For "  size = 5" the text before
    // '=' is "  size ", which is trimmed to "size". The carriage return is trimmed at the end for
    // lines that end in CRLF.
    std::string key = line.substr(0, line.find('='));
    const size_t first = key.find_first_not_of(" \t");
    const size_t last = key.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string("(none)") : key.substr(first, last - first + 1);
}

// Arrays and inline tables nest at most this deep; toml11 parses nesting by recursion, and
// thousands of '[' would overflow the stack of the process that loads the file.
constexpr int kMaxNesting = 8;

// Offset of the bracket or brace that opens nesting level kMaxNesting + 1, or npos. Strings
// and comments are skipped, so brackets inside them do not count.
size_t tooDeepAt(const std::string& text) {
    // The two kinds of string are told apart because a backslash escapes the next character in
    // basic strings but is plain text in literal ones.
    enum class In { Value, Comment, Basic, Literal, MultiBasic, MultiLiteral };
    In in = In::Value;
    int depth = 0;
    // The bounds test comes first so that a quote near the end of the text never reads past it.
    const auto triple = [&](size_t i, char quote) {
        return i + 2 < text.size() && text[i] == quote && text[i + 1] == quote &&
               text[i + 2] == quote;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (in) {
        case In::Value:
            if (c == '#') {
                in = In::Comment;
            } else if (c == '"' || c == '\'') {
                // Three quotes open a multi-line string, and the index then moves past the other
                // two. An empty string \"\" is not a triple, so its first quote opens it and its
                // second closes it.
                const bool multi = triple(i, c);
                in = c == '"' ? (multi ? In::MultiBasic : In::Basic)
                              : (multi ? In::MultiLiteral : In::Literal);
                i += multi ? 2 : 0;
            } else if (c == '[' || c == '{') {
                // Table headers are counted like arrays: [[card]] goes to depth 2 and back to 0,
                // so it uses up nothing for the lines after it. With a limit of 8, the ninth
                // bracket open at once is the one returned.
                if (++depth > kMaxNesting) {
                    return i;
                }
            } else if ((c == ']' || c == '}') && depth > 0) {
                // Stray closing brackets at depth 0 are not counted. A negative depth would let
                // the text after them nest deeper than the limit.
                --depth;
            }
            break;
        case In::Comment:
            in = c == '\n' ? In::Value : In::Comment;
            break;
        case In::Basic:
        case In::Literal:
            if (in == In::Basic && c == '\\') {
                // Skips the escaped character, so that an escaped quote does not end the string.
                ++i;
            } else if (c == '\n' || c == (in == In::Basic ? '"' : '\'')) {
                in = In::Value;
            }
            break;
        case In::MultiBasic:
        case In::MultiLiteral: {
            const char quote = in == In::MultiBasic ? '"' : '\'';
            if (in == In::MultiBasic && c == '\\') {
                ++i;
            } else if (triple(i, quote)) {
                // Up to two more quotes belong to the string's text.
                i += 2;
                // A closing run may be up to five quotes long, the last three being the delimiter.
                // In \"\"\"a\"\"\"\"\" this loop takes the two left over; otherwise they would be
                // read as the start of a new string and the brackets after them would be
                // misjudged.
                for (int extra = 0; extra < 2 && i + 1 < text.size() && text[i + 1] == quote;
                     ++extra) {
                    ++i;
                }
                in = In::Value;
            }
            break;
        }
        }
    }
    return std::string::npos;
}

// The first line of a toml11 message without its "[error] toml::function: " lead.
std::string firstLine(const std::string& message) {
    // Turns "[error] toml::parse: bad value" into "bad value". The search is for a colon followed
    // by a space, so the double colons inside the function's name do not match. A message without
    // these leads comes back as its first line unchanged.
    std::string line = message.substr(0, message.find('\n'));
    const std::string lead = "[error] ";
    if (line.compare(0, lead.size(), lead) == 0) {
        line.erase(0, lead.size());
    }
    if (line.compare(0, 6, "toml::") == 0) {
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            line.erase(0, colon + 2);
        }
    }
    return line;
}

} // namespace

// The argument must be one of the real fail points, as it indexes the table unchecked.
const char* failPointKey(FailPoint point) {
    return kFailKeys[static_cast<int>(point)];
}

// The reverse of the names that readFlash accepts; the two must change together, or a file written
// by cardsTomlText would not read back. A value outside the enum is given as "bottom".
const char* parameterBlocksName(ParameterBlocks blocks) {
    switch (blocks) {
    case ParameterBlocks::None:
        return "none";
    case ParameterBlocks::Top:
        return "top";
    case ParameterBlocks::Bottom:
    default:
        return "bottom";
    }
}

bool parseConfig(const std::string& text, const std::string& displayName, SimConfig& config,
                 std::string& error) {
    // Cleared first so that nothing from an earlier call shows through. Every failure return below
    // leaves the config empty and `error` filled, and success leaves `error` empty.
    config = SimConfig{};
    error.clear();
    // A TOML file is UTF-8, and toml11 reads past the end of its buffer on a literal string
    // that is not: such a file is refused before it is parsed.
    const size_t bad = invalidUtf8At(text);
    if (bad != std::string::npos) {
        const size_t newline = text.rfind('\n', bad);
        const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
        const size_t lineNumber =
            1 + static_cast<size_t>(std::count(text.data(), text.data() + bad, '\n'));
        error = displayName + ":" + std::to_string(lineNumber) + ": key " +
                keyOfLine(text.substr(lineStart, text.find('\n', lineStart) - lineStart)) +
                ": malformed TOML: not valid UTF-8\n";
        return false;
    }
    // Has to run before toml::parse, whose recursion is what the limit protects against. It runs
    // on text already known to be UTF-8.
    const size_t deep = tooDeepAt(text);
    if (deep != std::string::npos) {
        const size_t newline = deep == 0 ? std::string::npos : text.rfind('\n', deep - 1);
        const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
        const size_t lineNumber =
            1 + static_cast<size_t>(std::count(text.data(), text.data() + deep, '\n'));
        error = displayName + ":" + std::to_string(lineNumber) + ": key " +
                keyOfLine(text.substr(lineStart, text.find('\n', lineStart) - lineStart)) +
                ": malformed TOML: arrays and inline tables nested deeper than " +
                std::to_string(kMaxNesting) + "\n";
        return false;
    }
    toml::value root;
    try {
        std::istringstream in(text);
        root = toml::parse(in, displayName);
    } catch (const toml::exception& e) {
        const toml::source_location& location = e.location();
        error = displayName + ":" + std::to_string(location.line()) + ": key " +
                keyOfLine(location.line_str()) + ": malformed TOML: " + firstLine(e.what()) + "\n";
        return false;
    } catch (const std::exception& e) {
        error = displayName + ":0: key (none): malformed TOML: " + e.what() + "\n";
        return false;
    }
    Reader reader(displayName);
    // A file without any card is valid and gives an empty list. An unknown key at the top level
    // does not stop the cards from being read.
    if (reader.checkTable(root, "(top level)", {"card"}) && root.contains("card")) {
        const toml::value& cards = root.at("card");
        // Catches [card] written for [[card]], which TOML reads as a single table rather than an
        // array of tables.
        if (!cards.is_array()) {
            reader.problem(cards, "card",
                           std::string("expected an array of tables ([[card]]), found ") +
                               typeName(cards));
        } else {
            const toml::array& list = cards.as_array();
            for (size_t i = 0; i < list.size(); ++i) {
                CardConfig card;
                // The index in the key, as in card[1].flash.size, is the card's position in the
                // file counted from 0. The card is appended even when it had problems, so that the
                // cards after it are checked too.
                reader.readCard(list[i], "card[" + std::to_string(i) + "]", card);
                config.cards.push_back(std::move(card));
            }
        }
    }
    if (reader.failed()) {
        error = reader.message();
        // No partly read config leaves this function: one bad key in one card drops all the cards.
        config = SimConfig{};
        return false;
    }
    return true;
}

namespace {

// `text` as a TOML basic string: quoted, with the quote, the backslash and the control
// characters escaped, so that any flash type reads back as itself.
std::string basicString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, the bytes of UTF-8 characters are negative and would pass the test
        // for control characters. As unsigned they are 0x80 or more and are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(byte));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

// Writes every key of the card, flash and health tables, defaults included, in the form that
// parseConfig reads. Fail rules and faults of the cards are not written; the leading comment only
// shows their syntax.
std::string cardsTomlText(const std::vector<CardConfig>& cards) {
    std::ostringstream out;
    out << "# Simulated TORVEN cards: one [[card]] table per card, the card index being its\n"
           "# position in this file from 0. Every key may be left out for its default.\n"
           "#\n"
           "# A driver function of a card can be made to fail:\n"
           "#   [card.fail]\n"
           "#   flash_info = { status = 263, call = 2 }     # only its 2nd call in a process\n"
           "#   flash_block_info = { status = 263, at = 0x820000 }\n"
           "#   (open, card_info, map_window, flash_info, flash_block_info, device_status,\n"
           "#   clear_errors)\n"
           "# and the chip can have faults:\n"
           "#   [card.faults]\n"
           "#   erase_error = [0x820000]\n"
           "#   erase_never_ready = [0x840000]\n"
           "#   program_error = [0x800400]\n"
           "#   buffer_never_ready = [0x880000]\n"
           "#   program_never_ready = [0x8a0000]\n"
           "#   locked = [0x8c0000]\n"
           "#   stuck_bits = [{ at = 0x800010, mask = 0x0100, value = 0 }]\n";
    // Must hold the longest piece formatted below, as snprintf cuts off what does not fit. That is
    // the health table: with "false" and every value at full width it takes 157 characters and the
    // terminator. A new key there needs a larger buffer.
    char line[160];
    for (const CardConfig& card : cards) {
        std::snprintf(line, sizeof line,
                      "\n[[card]]\nserial = %" PRIu32 "\nmodel = 0x%" PRIx32 "\nwindows = %" PRIu32
                      "\ndma_engines = %" PRIu32 "\n",
                      card.serial, card.model, card.windows, card.dmaEngines);
        out << line;
        std::snprintf(line, sizeof line,
                      "build_date = 0x%08" PRIx32 "\nbuild_time = 0x%08" PRIx32 "\n",
                      card.buildDate, card.buildTime);
        out << line;
        // The type goes straight to the stream instead of through `line` because escaping can make
        // it long: 31 control characters alone would become 186.
        out << "\n[card.flash]\ntype = " << basicString(utf8FromUtf16(card.flashType)) << "\n";
        std::snprintf(line, sizeof line,
                      "size = 0x%" PRIx64 "\nparameter_blocks = \"%s\"\nerase_busy = %" PRIu32
                      "\nprogram_busy = %" PRIu32 "\nbuffer_busy = %" PRIu32 "\n",
                      card.chip.size, parameterBlocksName(card.chip.parameterBlocks),
                      card.chip.eraseBusy, card.chip.programBusy, card.chip.bufferBusy);
        out << line;
        const HealthConfig& health = card.health;
        std::snprintf(line, sizeof line,
                      "\n[card.health]\nerror = %s\nwindow_errors = 0x%" PRIx32
                      "\ndma_errors = 0x%" PRIx32 "\ndirect_master_errors = 0x%" PRIx32
                      "\nmodel_specific_errors = 0x%" PRIx64 "\n",
                      health.error ? "true" : "false", health.windowErrors, health.dmaErrors,
                      health.directMasterErrors, health.modelSpecificErrors);
        out << line;
    }
    return out.str();
}

} // namespace torvensim
