// sim: reading and writing cards.toml.
#include "sim_config.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <tuple>
#include <utility>

#include <toml.hpp>

#include "flash_types.h"
#include "sim_files.h"

namespace fs = std::filesystem;

namespace torvensim {

namespace {

const char* const kFailKeys[kFailPointCount] = {
    "open",          "card_info",    "map_window", "flash_info", "flash_block_info",
    "device_status", "clear_errors", "close",
};

std::string decimal(uint64_t value) {
    return std::to_string(value);
}

std::string hex(uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// `text` as a TOML basic string: quoted, with the quote, the backslash and the control
// characters escaped, so that any flash type reads back as itself.
std::string basicString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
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

// At most `limit` bytes of `text` (never half a UTF-8 character), "..." after a text cut short:
// what a message echoes of the file stays short whatever the file holds.
std::string shortened(const std::string& text, size_t limit = 64) {
    if (text.size() <= limit) {
        return text;
    }
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

// The key of a malformed line: the text before '=', trimmed, or the whole line; cut short.
std::string keyOfLine(const std::string& line) {
    // The first line's byte-order mark is no part of its key.
    const size_t mark = line.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::string key = line.substr(mark, line.find('=') - mark);
    const size_t first = key.find_first_not_of(" \t");
    const size_t last = key.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string("(none)")
                                      : shortened(key.substr(first, last - first + 1));
}

// The offsets at which the lines of `text` begin, from one pass: a line number is then a
// search, not a count from the start of the file for every value.
class LineIndex {
  public:
    explicit LineIndex(const std::string& text) : text_(text) {
        starts_.push_back(0);
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
            starts_.push_back(at + 1);
        }
    }
    // The line (from 1) that holds the byte at `offset`.
    size_t lineOf(size_t offset) const {
        return static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) -
                                   starts_.begin());
    }
    // The offset at which line `line` (from 1) begins; the end of the text past the last.
    size_t start(size_t line) const {
        return line >= 1 && line <= starts_.size() ? starts_[line - 1] : text_.size();
    }
    // The text of line `line` (from 1) without its line end.
    std::string line(size_t line) const {
        if (line < 1 || line > starts_.size()) {
            return {};
        }
        const size_t start = starts_[line - 1];
        const size_t end = line < starts_.size() ? starts_[line] - 1 : text_.size();
        return text_.substr(start, end - start);
    }

  private:
    const std::string& text_;
    std::vector<size_t> starts_;
};

// A same-length replacement of the file's text at `offset`: a binary integer that toml11
// would overflow a signed integer on, written as the hexadecimal literal of the same value.
struct Rewrite {
    size_t offset;
    std::string text;
};

// The text that toml11 parses: the file's (or its first `length` bytes), with a line feed
// after each comma between array elements, which in TOML means the same, and the rewrites in
// place; offsets in it map back to the file's.
class ParserText {
  public:
    ParserText(const std::string& text, size_t length, const std::vector<size_t>& splits,
               const std::vector<Rewrite>& rewrites)
        : splits_(splits) {
        length = std::min(length, text.size());
        text_.reserve(length + splits.size());
        size_t from = 0;
        for (size_t j = 0; j < splits.size() && splits[j] <= length; ++j) {
            text_.append(text, from, splits[j] - from);
            text_ += '\n';
            from = splits[j];
            inserted_.push_back(splits[j] + j);
        }
        text_.append(text, from, length - from);
        for (const Rewrite& rewrite : rewrites) {
            if (rewrite.offset + rewrite.text.size() <= length) {
                text_.replace(parsedOffset(rewrite.offset), rewrite.text.size(), rewrite.text);
            }
        }
    }
    const std::string& text() const { return text_; }
    // The file's offset of the byte at `offset` here (an inserted line feed: the byte after it).
    size_t original(size_t offset) const {
        const auto before = static_cast<size_t>(
            std::lower_bound(inserted_.begin(), inserted_.end(), offset) - inserted_.begin());
        if (before < inserted_.size() && inserted_[before] == offset) {
            return splits_[before];
        }
        return offset - before;
    }

  private:
    // Where the file's byte at `offset` is here: after the line feeds inserted before it.
    size_t parsedOffset(size_t offset) const {
        return offset +
               static_cast<size_t>(std::upper_bound(splits_.begin(), splits_.end(), offset) -
                                   splits_.begin());
    }

    const std::vector<size_t>& splits_;
    std::vector<size_t> inserted_; // where the line feeds are in text_
    std::string text_;
};

// Where toml11 read `value`: its offset in the file's text and the text itself (toml11's own
// location would count the lines from the start of the file at every call). False for a
// value that toml11 made without reading it.
bool sourceOf(const toml::value& value, size_t& offset, std::string& text) {
    const auto* pRegion =
        dynamic_cast<const toml::detail::region*>(toml::detail::get_region(value));
    if (pRegion == nullptr) {
        return false;
    }
    offset = static_cast<size_t>(pRegion->first() - pRegion->begin());
    text.assign(pRegion->first(), pRegion->last());
    return true;
}

// The exact value of an integer, read from its text: toml11 clamps values beyond 64 signed
// bits, and unsigned 64-bit masks need the top bit. False when the text does not fit 64
// unsigned bits.
bool exactInteger(const toml::value& value, uint64_t& magnitude, bool& negative) {
    negative = false;
    magnitude = 0;
    size_t offset = 0;
    std::string text;
    if (!sourceOf(value, offset, text) || text.empty()) {
        const int64_t plain = value.as_integer();
        negative = plain < 0;
        magnitude = negative ? 0 - static_cast<uint64_t>(plain) : static_cast<uint64_t>(plain);
        return true;
    }
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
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
        if (digit >= base || magnitude > (UINT64_MAX - digit) / base) {
            return false;
        }
        magnitude = magnitude * base + digit;
    }
    return true;
}

// The fault lines that one message holds at most.
constexpr size_t kMaxProblemLines = 8;

struct Problem {
    size_t line;
    std::string text;
};

class Reader {
  public:
    Reader(std::string file, const LineIndex& lines, const ParserText& parsed)
        : file_(std::move(file)), lines_(lines), parsed_(parsed) {}

    void problem(const toml::value& value, const std::string& key, const std::string& what) {
        size_t offset = 0;
        std::string text;
        const size_t line =
            sourceOf(value, offset, text) ? lines_.lineOf(parsed_.original(offset)) : 0;
        problems_.push_back(
            {line, file_ + ":" + std::to_string(line) + ": key " + key + ": " + what + "\n"});
    }

    // Reports every key of `table` outside `known`; false when `value` is not a table.
    bool checkTable(const toml::value& value, const std::string& key,
                    const std::vector<std::string>& known) {
        if (!value.is_table()) {
            problem(value, key, std::string("expected a table, found ") + typeName(value));
            return false;
        }
        for (const auto& [name, item] : value.as_table()) {
            // A structured binding cannot be captured by name before C++20.
            const std::string& itemName = name;
            const bool isKnown = std::find(known.begin(), known.end(), itemName) != known.end();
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
        if (!fits || (negative && magnitude != 0) || magnitude > max) {
            problem(value, key, "out of range: must be from 0 to " + hex(max));
            return false;
        }
        out = magnitude;
        return true;
    }

    // The plain integers of the schema's `table` that `value` holds.
    void readIntegers(const toml::value& value, const char* table, const std::string& key,
                      CardConfig& config) {
        size_t count = 0;
        const SchemaKey* schema = cardsTomlSchema(count);
        for (size_t i = 0; i < count; ++i) {
            const SchemaKey& item = schema[i];
            uint64_t number = 0;
            if (item.set != nullptr && std::string(item.table) == table &&
                value.contains(item.name) &&
                readUnsigned(value.at(item.name), key + "." + item.name, item.max, number)) {
                item.set(config, number);
            }
        }
    }

    // The string `name` of `table` as an index into `names`; -1 when it is missing, and -1
    // with a problem when it is no string or another one.
    int readChoice(const toml::value& table, const char* name, const std::string& key,
                   const std::vector<std::string>& names) {
        if (!table.contains(name)) {
            return -1;
        }
        const toml::value& value = table.at(name);
        if (!value.is_string()) {
            problem(value, key + "." + name,
                    std::string("expected a string, found ") + typeName(value));
            return -1;
        }
        const std::string& text = value.as_string().str;
        std::string allowed;
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] == text) {
                return static_cast<int>(i);
            }
            allowed += (i == 0                  ? ""
                        : i + 1 == names.size() ? " or "
                                                : ", ") +
                       basicString(names[i]);
        }
        problem(value, key + "." + name,
                "must be " + allowed + ", found " + basicString(shortened(text)));
        return -1;
    }

    template <typename T>
    void optionalUnsigned(const toml::value& table, const char* name, const std::string& key,
                          uint64_t max, T& out) {
        if (!table.contains(name)) {
            return;
        }
        uint64_t value = 0;
        if (readUnsigned(table.at(name), key + "." + name, max, value)) {
            out = static_cast<T>(value);
        }
    }

    void readCard(const toml::value& card, const std::string& key, CardConfig& config);
    void readFlash(const toml::value& flash, const std::string& key, CardConfig& config);
    void readHealth(const toml::value& health, const std::string& key, CardConfig& card);
    void readFail(const toml::value& fail, const std::string& key, CardConfig& config);
    void readPowerCut(const toml::value& item, const std::string& key, PowerCut& out);
    void readFaults(const toml::value& faults, const std::string& key, CardConfig& config);
    void readAddresses(const toml::value& list, const std::string& key, uint64_t size,
                       std::vector<uint32_t>& out);
    bool readSize(const toml::value& value, const std::string& key, uint64_t& out);
    bool readParameterBlocks(const toml::value& flash, const char* name, const std::string& key,
                             ParameterBlocks& out);
    void readSlowErases(const toml::value& list, const std::string& key, CardConfig& config);

    std::string message() {
        std::stable_sort(problems_.begin(), problems_.end(),
                         [](const Problem& a, const Problem& b) { return a.line < b.line; });
        // A file of many faults is told by its first few: the message stays short.
        std::string text;
        for (size_t i = 0; i < problems_.size() && i < kMaxProblemLines; ++i) {
            text += problems_[i].text;
        }
        if (problems_.size() > kMaxProblemLines) {
            text += file_ + ": ... and " + std::to_string(problems_.size() - kMaxProblemLines) +
                    " more\n";
        }
        return text;
    }
    bool failed() const { return !problems_.empty(); }

  private:
    std::string file_;
    const LineIndex& lines_;
    const ParserText& parsed_;
    std::vector<Problem> problems_;
};

void Reader::readCard(const toml::value& card, const std::string& key, CardConfig& config) {
    if (!checkTable(card, key, schemaKeysOf("card"))) {
        return;
    }
    readIntegers(card, "card", key, config);
    // The flash first: the addresses of faults and failures are checked against its size.
    if (card.contains("flash")) {
        readFlash(card.at("flash"), key + ".flash", config);
    }
    if (card.contains("bus") &&
        checkTable(card.at("bus"), key + ".bus", schemaKeysOf("card.bus"))) {
        const toml::value& bus = card.at("bus");
        readIntegers(bus, "card.bus", key + ".bus", config);
        // On the card's clock only the accesses move time on: one of no time would never let
        // a chip operation end.
        const std::pair<const char*, uint32_t> latencies[] = {
            {"read_ns", config.chip.clock.readNs}, {"write_ns", config.chip.clock.writeNs}};
        for (const auto& [name, ns] : latencies) {
            if (config.chip.clock.on() && ns == 0 && bus.contains(name)) {
                problem(bus.at(name), key + ".bus." + name,
                        "must be at least 1 when the flash's timing is \"clock\"");
            }
        }
    }
    if (card.contains("health")) {
        readHealth(card.at("health"), key + ".health", config);
    }
    if (card.contains("fail")) {
        readFail(card.at("fail"), key + ".fail", config);
    }
    if (card.contains("faults")) {
        readFaults(card.at("faults"), key + ".faults", config);
    }
    config.chip.deviceCode =
        config.deviceCode ? *config.deviceCode : deviceCodeOfType(config.flashType);
}

void Reader::readFlash(const toml::value& flash, const std::string& key, CardConfig& config) {
    if (!checkTable(flash, key, schemaKeysOf("card.flash"))) {
        return;
    }
    readIntegers(flash, "card.flash", key, config);
    if (flash.contains("type")) {
        const toml::value& type = flash.at("type");
        if (!type.is_string()) {
            problem(type, key + ".type", std::string("expected a string, found ") + typeName(type));
        } else {
            // toml11 has checked that the string is UTF-8.
            std::u16string text;
            utf16FromUtf8(type.as_string().str, text);
            if (text.size() > 31) {
                problem(type, key + ".type", "too long: at most 31 UTF-16 units");
            } else {
                config.flashType = text;
            }
        }
    }
    if (flash.contains("size")) {
        uint64_t size = 0;
        if (readSize(flash.at("size"), key + ".size", size)) {
            config.chip.size = size;
        }
    }
    // The chip's typical times, each a power of two, as its CFI query states them.
    const std::tuple<const char*, uint32_t, uint32_t*> times[] = {
        {"word_program_us", kMaxTypicalProgramUs, &config.chip.times.wordProgramUs},
        {"buffer_program_us", kMaxTypicalProgramUs, &config.chip.times.bufferProgramUs},
        {"erase_ms", kMaxTypicalEraseMs, &config.chip.times.eraseMs},
    };
    for (const auto& [name, max, target] : times) {
        uint64_t value = 0;
        if (flash.contains(name) &&
            readUnsigned(flash.at(name), key + "." + name, UINT64_MAX, value)) {
            if (value == 0 || value > max || (value & (value - 1)) != 0) {
                problem(flash.at(name), key + "." + name,
                        "must be a power of two from 1 to " + decimal(max) + ", found " +
                            decimal(value));
            } else {
                *target = static_cast<uint32_t>(value);
            }
        }
    }
    const int timing = readChoice(flash, "timing", key, {"counts", "clock"});
    if (timing >= 0) {
        config.chip.clock.timing = timing == 0 ? Timing::Counts : Timing::Clock;
    }
    readParameterBlocks(flash, "parameter_blocks", key, config.chip.parameterBlocks);
    // Where the chip differs from what the driver reports.
    if (flash.contains("device_code")) {
        uint64_t code = 0;
        if (readUnsigned(flash.at("device_code"), key + ".device_code", 0xFFFF, code)) {
            config.deviceCode = static_cast<uint16_t>(code);
        }
    }
    if (flash.contains("reported_size")) {
        uint64_t size = 0;
        if (readSize(flash.at("reported_size"), key + ".reported_size", size)) {
            config.reportedSize = size;
        }
    }
    if (flash.contains("reported_parameter_blocks")) {
        ParameterBlocks blocks = ParameterBlocks::Bottom;
        if (readParameterBlocks(flash, "reported_parameter_blocks", key, blocks)) {
            config.reportedBlocks = blocks;
        }
    }
}

bool Reader::readSize(const toml::value& value, const std::string& key, uint64_t& out) {
    uint64_t size = 0;
    if (!readUnsigned(value, key, UINT64_MAX, size)) {
        return false;
    }
    if (size < 0x800000 || size > 0x4000000 || (size & (size - 1)) != 0) {
        problem(value, key,
                "must be a power of two from 0x800000 (8 MiB) to 0x4000000 (64 MiB), found " +
                    hex(size));
        return false;
    }
    out = size;
    return true;
}

bool Reader::readParameterBlocks(const toml::value& flash, const char* name, const std::string& key,
                                 ParameterBlocks& out) {
    if (!flash.contains(name)) {
        return false;
    }
    const toml::value& blocks = flash.at(name);
    const std::string text = blocks.is_string() ? blocks.as_string().str : std::string();
    if (text == "none") {
        out = ParameterBlocks::None;
    } else if (text == "bottom") {
        out = ParameterBlocks::Bottom;
    } else if (text == "top") {
        out = ParameterBlocks::Top;
    } else if (blocks.is_string()) {
        problem(blocks, key + "." + name,
                "must be \"none\", \"bottom\" or \"top\", found " + basicString(shortened(text)));
        return false;
    } else {
        problem(blocks, key + "." + name,
                std::string("expected a string, found ") + typeName(blocks));
        return false;
    }
    return true;
}

void Reader::readHealth(const toml::value& health, const std::string& key, CardConfig& card) {
    HealthConfig& config = card.health;
    if (!checkTable(health, key, schemaKeysOf("card.health"))) {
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
    readIntegers(health, "card.health", key, card);
}

void Reader::readFail(const toml::value& fail, const std::string& key, CardConfig& config) {
    if (!checkTable(fail, key, schemaKeysOf("card.fail"))) {
        return;
    }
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
        if (item.is_integer()) {
            uint64_t status = 0;
            good = readUnsigned(item, itemKey, UINT32_MAX, status);
            rule.status = static_cast<uint32_t>(status);
        } else if (item.is_table()) {
            const bool blockInfo = static_cast<FailPoint>(point) == FailPoint::FlashBlockInfo;
            const bool flashInfo = static_cast<FailPoint>(point) == FailPoint::FlashInfo;
            if (blockInfo) {
                checkTable(item, itemKey, {"status", "call", "at", "start", "length"});
            } else if (flashInfo) {
                checkTable(item, itemKey, {"status", "call", "size"});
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
                    if (call == 0) {
                        problem(item.at("call"), itemKey + ".call", "calls count from 1");
                    }
                    rule.call = static_cast<uint32_t>(call);
                }
            }
            if (blockInfo && item.contains("at")) {
                uint64_t at = 0;
                if (readUnsigned(item.at("at"), itemKey + ".at", reportedSize(config) - 1, at)) {
                    rule.at = at;
                }
            }
            // A record that cannot be right, returned with status 0.
            for (const auto& [field, target] :
                 {std::make_pair("start", &rule.start), std::make_pair("length", &rule.length)}) {
                uint64_t value = 0;
                if (blockInfo && item.contains(field) &&
                    readUnsigned(item.at(field), itemKey + "." + field, UINT64_MAX, value)) {
                    *target = value;
                }
            }
            if ((rule.start || rule.length) && item.contains("status")) {
                problem(item.at("status"), itemKey + ".status",
                        "a record given by start or length is returned with status 0");
            }
            uint64_t size = 0;
            if (flashInfo && item.contains("size") &&
                readUnsigned(item.at("size"), itemKey + ".size", UINT64_MAX, size)) {
                rule.size = size;
                if (item.contains("status")) {
                    problem(item.at("status"), itemKey + ".status",
                            "a record given by size is returned with status 0");
                }
            }
        } else {
            problem(item, itemKey,
                    std::string("expected a status or an inline table, found ") + typeName(item));
            good = false;
        }
        if (good && rule.status == 0) {
            problem(item, itemKey, "the status of a failure cannot be 0");
        }
        config.fail[point] = rule;
    }
    if (fail.contains("power_cut")) {
        readPowerCut(fail.at("power_cut"), key + ".power_cut", config.powerCut);
    }
}

void Reader::readPowerCut(const toml::value& item, const std::string& key, PowerCut& out) {
    if (!item.is_table()) {
        problem(item, key, std::string("expected an inline table, found ") + typeName(item));
        return;
    }
    checkTable(item, key, {"at", "card"});
    PowerCut cut;
    if (!item.contains("at")) {
        problem(item, key + ".at", "missing: the register access of the cut, from 1");
    } else if (readUnsigned(item.at("at"), key + ".at", UINT64_MAX, cut.at) && cut.at == 0) {
        problem(item.at("at"), key + ".at", "register accesses count from 1");
    }
    if (!item.contains("card")) {
        problem(item, key + ".card", "missing: \"on\" or \"off\"");
    } else {
        const toml::value& card = item.at("card");
        const std::string name = card.is_string() ? card.as_string().str : std::string();
        if (name == "on" || name == "off") {
            cut.cardOff = name == "off";
        } else if (card.is_string()) {
            problem(card, key + ".card", "must be \"on\" or \"off\", found " + basicString(name));
        } else {
            problem(card, key + ".card", std::string("expected a string, found ") + typeName(card));
        }
    }
    out = cut;
}

void Reader::readAddresses(const toml::value& list, const std::string& key, uint64_t size,
                           std::vector<uint32_t>& out) {
    if (!list.is_array()) {
        problem(list, key, std::string("expected an array, found ") + typeName(list));
        return;
    }
    for (const toml::value& item : list.as_array()) {
        uint64_t address = 0;
        if (readUnsigned(item, key, size - 1, address)) {
            out.push_back(static_cast<uint32_t>(address));
        }
    }
}

void Reader::readFaults(const toml::value& faults, const std::string& key, CardConfig& config) {
    if (!checkTable(faults, key, schemaKeysOf("card.faults"))) {
        return;
    }
    const uint64_t size = config.chip.size;
    ChipFaults& out = config.chip.faults;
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
            StuckBits stuck;
            optionalUnsigned(item, "at", listKey, size - 1, stuck.at);
            optionalUnsigned(item, "mask", listKey, 0xFFFF, stuck.mask);
            optionalUnsigned(item, "value", listKey, 0xFFFF, stuck.value);
            out.stuckBits.push_back(stuck);
        }
    }
    if (faults.contains("slow_erase")) {
        readSlowErases(faults.at("slow_erase"), key + ".slow_erase", config);
    }
    if (faults.contains("no_query")) {
        const toml::value& noQuery = faults.at("no_query");
        if (noQuery.is_boolean()) {
            out.noQuery = noQuery.as_boolean();
        } else {
            problem(noQuery, key + ".no_query",
                    std::string("expected a boolean, found ") + typeName(noQuery));
        }
    }
}

// [{ at = A, ms = M }, ...]: both keys in each, one entry per block.
void Reader::readSlowErases(const toml::value& list, const std::string& key, CardConfig& config) {
    if (!list.is_array()) {
        problem(list, key, std::string("expected an array, found ") + typeName(list));
        return;
    }
    const ChipConfig& chip = config.chip;
    std::vector<SlowErase>& out = config.chip.faults.slowErase;
    for (const toml::value& item : list.as_array()) {
        if (!checkTable(item, key, {"at", "ms"})) {
            continue;
        }
        if (!item.contains("at") || !item.contains("ms")) {
            problem(item, key, "each entry needs at and ms");
            continue;
        }
        SlowErase slow;
        uint64_t at = 0;
        uint64_t ms = 0;
        if (!readUnsigned(item.at("at"), key + ".at", chip.size - 1, at) ||
            !readUnsigned(item.at("ms"), key + ".ms", UINT32_MAX, ms)) {
            continue;
        }
        slow.at = static_cast<uint32_t>(at);
        slow.ms = static_cast<uint32_t>(ms);
        const uint64_t block = blockAt(chip.size, chip.parameterBlocks, at).start;
        const bool twice = std::any_of(out.begin(), out.end(), [&](const SlowErase& other) {
            return blockAt(chip.size, chip.parameterBlocks, other.at).start == block;
        });
        if (twice) {
            problem(item, key, "a second entry for the block at " + hex(block));
            continue;
        }
        out.push_back(slow);
    }
}

// Bounds that cards.toml is held to before toml11 sees it: toml11 parses arrays, inline tables
// and dotted keys by recursion, and thousands of levels would overflow the stack of the process
// that loads the file; a long key would be echoed in full by every message; and a host holds
// at most 1,024 cards (the serial search stops after index 255 whatever the host holds).
constexpr int kMaxNesting = 8;
constexpr int kMaxKeyParts = 8;
constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxCards = 1024;
// toml11 searches a value's whole line for its comments, so a line of many values costs the
// square of its length. Array elements get lines of their own (ParserText); the inline tables
// of one line, which TOML keeps on that line however deeply they nest, hold at most this many
// keys together (the schema's hold five).
constexpr size_t kMaxInlineKeys = 64;
// toml11 reads a binary integer into a signed 64-bit value that overflows from the 63rd digit
// on; shorter ones it reads as they stand, longer ones are written in hexadecimal for it.
constexpr size_t kMaxBinaryDigits = 62;

// The first place where `text` breaks a bound, with what it breaks; found in one pass that
// lexes TOML as toml11 does: the byte-order mark, strings of every kind, comments, keys (by
// the bytes of their value, escapes decoded), arrays and inline tables. A line that it cannot
// read (no key and '=' where one must be) ends the pass there: toml11 is then given the text
// up to the end of that line only, and the file is refused whatever toml11 makes of it.
class BoundsCheck {
  public:
    explicit BoundsCheck(const std::string& text) : text_(text) {}

    // True when a bound is broken: `offset` is where, `what` the message's text.
    bool broken(size_t& offset, std::string& what) {
        run();
        offset = breachAt_;
        what = breach_;
        return !breach_.empty();
    }

    // The offsets just after the commas between array elements, in order.
    const std::vector<size_t>& splits() const { return splits_; }
    // The binary integers written in hexadecimal, in order.
    const std::vector<Rewrite>& rewrites() const { return rewrites_; }
    // The cards that the headers and the `card = [...]` array give.
    size_t cards() const { return cards_ + arrayCards_; }
    // The offset of a line that the pass could not read, or npos.
    size_t unreadable() const { return unreadable_; }
    // The end of the line that holds `offset` (its line feed included).
    size_t lineEndAfter(size_t offset) const {
        const size_t end = text_.find('\n', offset);
        return end == std::string::npos ? text_.size() : end + 1;
    }

  private:
    enum class Kind : uint8_t { Array, InlineTable };
    struct Frame {
        Kind kind;
        bool cards;  // the array that `card = [...]` gives
        bool expect; // an element (array) or a key (inline table) comes next
        size_t elements;
    };

    bool at(size_t i, char c) const { return i < text_.size() && text_[i] == c; }
    static bool bare(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    }
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }
    size_t skipBlanks(size_t i) const {
        while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t')) {
            ++i;
        }
        return i;
    }
    size_t lineEnd(size_t i) const {
        const size_t end = text_.find('\n', i);
        return end == std::string::npos ? text_.size() : end;
    }
    void breach(size_t offset, const std::string& what) {
        if (breach_.empty()) {
            breachAt_ = offset;
            breach_ = what;
        }
    }

    // The end of the string that starts at `i` (one past its closing quotes, or the end of the
    // line or text where it breaks off).
    size_t stringEnd(size_t i) const {
        const char quote = text_[i];
        const bool multi = at(i + 1, quote) && at(i + 2, quote);
        if (!multi) {
            for (++i; i < text_.size() && text_[i] != '\n'; ++i) {
                if (quote == '"' && text_[i] == '\\') {
                    ++i;
                    if (at(i, '\n')) {
                        return i; // no line ends in a one-line string
                    }
                } else if (text_[i] == quote) {
                    return i + 1;
                }
            }
            return i;
        }
        for (i += 3; i < text_.size(); ++i) {
            if (quote == '"' && text_[i] == '\\') {
                ++i;
            } else if (text_[i] == quote && at(i + 1, quote) && at(i + 2, quote)) {
                i += 3;
                // Up to two more quotes belong to the string's text.
                for (int extra = 0; extra < 2 && at(i, quote); ++extra) {
                    ++i;
                }
                return i;
            }
        }
        return i;
    }

    // The value of the one-line quoted key from `start` to `end` (its quotes included), as
    // TOML reads it: a literal key as it stands, a basic key with its escapes decoded (an
    // escape that TOML does not know, which toml11 refuses, as it stands).
    std::string keyValue(size_t start, size_t end) const {
        std::string out;
        if (end < start + 2) {
            return out;
        }
        if (text_[start] == '\'') {
            return text_.substr(start + 1, end - start - 2);
        }
        for (size_t i = start + 1; i + 1 < end; ++i) {
            const char c = text_[i];
            if (c != '\\' || i + 2 >= end) {
                out += c;
                continue;
            }
            const char e = text_[++i];
            const char* const simple = "b\bt\tn\nf\fr\r\"\"\\\\";
            const char* found = nullptr;
            for (const char* p = simple; *p != '\0'; p += 2) {
                if (*p == e) {
                    found = p;
                }
            }
            if (found != nullptr) {
                out += found[1];
                continue;
            }
            const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
            uint32_t code = 0;
            size_t n = 0;
            for (; n < digits && i + 1 + n + 1 < end && hexDigit(text_[i + 1 + n]) >= 0; ++n) {
                code = code * 16 + static_cast<uint32_t>(hexDigit(text_[i + 1 + n]));
            }
            if (digits == 0 || n < digits) {
                out += '\\';
                out += e;
                continue;
            }
            i += digits;
            appendUtf8(code, out);
        }
        return out;
    }
    static void appendUtf8(uint32_t code, std::string& out) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | ((code >> 18) & 0x07));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Reads the (dotted) key at `i`; returns the offset after it, or `i` itself when no key
    // starts there. `isCard`: it is the one part "card", however it is written.
    size_t key(size_t i, bool& isCard) {
        const size_t start = i;
        int parts = 0;
        isCard = false;
        for (;;) {
            i = skipBlanks(i);
            const size_t part = i;
            std::string name;
            if (at(i, '"') || at(i, '\'')) {
                if (at(i + 1, text_[i]) && at(i + 2, text_[i])) {
                    return start; // a multi-line string is no key
                }
                i = stringEnd(i);
                name = keyValue(part, i);
            } else {
                while (i < text_.size() && bare(text_[i])) {
                    ++i;
                }
                if (i == part) {
                    return start; // no key here
                }
                name = text_.substr(part, std::min(i - part, kMaxKeyBytes + 1));
            }
            if (name.size() > kMaxKeyBytes) {
                breach(part, "keys longer than " + std::to_string(kMaxKeyBytes) + " bytes");
                return text_.size();
            }
            if (++parts > kMaxKeyParts) {
                breach(start,
                       "dotted keys of more than " + std::to_string(kMaxKeyParts) + " parts");
                return text_.size();
            }
            isCard = parts == 1 && name == "card";
            i = skipBlanks(i);
            if (!at(i, '.')) {
                return i;
            }
            isCard = false;
            ++i;
        }
    }

    // A binary integer at `i` as toml11 lexes it ("0b", a digit, then digits each after at
    // most one '_'); longer than toml11 can read, it is written in hexadecimal for it, with
    // leading zeros to the same length. Followed by what would lengthen a hexadecimal literal
    // (toml11 refuses the file there), a long one is refused at once.
    void binary(size_t i) {
        if (!(at(i, '0') && at(i + 1, 'b') && (at(i + 2, '0') || at(i + 2, '1')))) {
            return;
        }
        size_t end = i + 3;
        size_t digits = 1;
        for (;;) {
            const size_t next = at(end, '_') ? end + 1 : end;
            if (!(at(next, '0') || at(next, '1'))) {
                break;
            }
            end = next + 1;
            ++digits;
        }
        if (digits <= kMaxBinaryDigits) {
            return;
        }
        if (end < text_.size() && (hexDigit(text_[end]) >= 0 || text_[end] == '_')) {
            breach(i, "binary integers of more than " + std::to_string(kMaxBinaryDigits) +
                          " digits followed by other digits");
            return;
        }
        // The value's significant digits, four to a hexadecimal digit from the right.
        std::string hexDigits;
        unsigned nibble = 0;
        unsigned bits = 0;
        for (size_t k = end; k-- > i + 2;) {
            if (text_[k] == '_') {
                continue;
            }
            nibble |= static_cast<unsigned>(text_[k] - '0') << bits;
            if (++bits == 4) {
                hexDigits += "0123456789abcdef"[nibble];
                nibble = 0;
                bits = 0;
            }
        }
        if (bits > 0) {
            hexDigits += "0123456789abcdef"[nibble];
        }
        std::string text = "0x" + std::string(end - i - 2 - hexDigits.size(), '0');
        text.append(hexDigits.rbegin(), hexDigits.rend());
        rewrites_.push_back({i, text});
    }

    // A value (or the next thing inside the open arrays and inline tables) at `i`; returns
    // the offset after what it took.
    size_t value(size_t i, bool cards) {
        const char c = text_[i];
        if (!stack_.empty() && stack_.back().expect && stack_.back().kind == Kind::Array &&
            c != ']' && c != ',') {
            Frame& array = stack_.back();
            array.expect = false;
            arrayCards_ += array.cards ? 1 : 0;
            if (array.cards && ++array.elements > kMaxCards) {
                breach(i, "more than " + std::to_string(kMaxCards) + " cards");
                return text_.size();
            }
        }
        switch (c) {
        case '"':
        case '\'':
            return stringEnd(i);
        case '[':
        case '{':
            if (stack_.size() >= static_cast<size_t>(kMaxNesting)) {
                breach(i, "arrays and inline tables nested deeper than " +
                              std::to_string(kMaxNesting));
                return text_.size();
            }
            stack_.push_back(
                {c == '[' ? Kind::Array : Kind::InlineTable, cards && c == '[', true, 0});
            return i + 1;
        case ']':
        case '}':
            if (!stack_.empty()) {
                stack_.pop_back();
            }
            return i + 1;
        case ',':
            if (!stack_.empty()) {
                stack_.back().expect = true;
                if (stack_.back().kind == Kind::Array) {
                    splits_.push_back(i + 1);
                    lineKeys_ = 0;
                }
            }
            return i + 1;
        default:
            // A number, boolean or date (or what toml11 refuses): up to the next delimiter, and
            // never less than one byte.
            binary(i);
            do {
                ++i;
            } while (i < text_.size() && text_[i] != '\0' &&
                     std::strchr(",]}#\n\r\t ", text_[i]) == nullptr);
            return i;
        }
    }

    void run() {
        // toml11 skips a UTF-8 byte-order mark at the start of the file.
        size_t i = text_.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        bool lineStart = true;
        bool expectValue = false; // after '=' of a key at the top level
        bool cardKey = false;
        while (i < text_.size() && breach_.empty()) {
            const char c = text_[i];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
            } else if (c == '\n') {
                if (stack_.empty()) {
                    lineStart = true;
                    expectValue = false;
                }
                lineKeys_ = 0;
                ++i;
            } else if (c == '#' || (stack_.empty() && !lineStart && !expectValue)) {
                // A comment, or what follows a complete value (which toml11 refuses).
                i = lineEnd(i);
            } else if (!stack_.empty()) {
                Frame& frame = stack_.back();
                if (frame.kind == Kind::InlineTable && frame.expect && c != '}') {
                    if (++lineKeys_ > kMaxInlineKeys) {
                        breach(i, "inline tables of more than " + std::to_string(kMaxInlineKeys) +
                                      " keys on one line");
                        return;
                    }
                    bool isCard = false;
                    i = skipBlanks(key(i, isCard));
                    frame.expect = false;
                    i += at(i, '=') ? 1 : 0;
                } else {
                    i = value(i, false);
                }
            } else if (lineStart) {
                lineStart = false;
                if (c == '[') {
                    const bool arrayTable = at(i + 1, '[');
                    const size_t header = i;
                    bool isCard = false;
                    key(i + (arrayTable ? 2 : 1), isCard);
                    if (arrayTable && isCard && ++cards_ > kMaxCards) {
                        breach(header, "more than " + std::to_string(kMaxCards) + " cards");
                    }
                    i = lineEnd(i);
                } else {
                    const size_t after = skipBlanks(key(i, cardKey));
                    if (after == i || !at(after, '=')) {
                        // Not a line of TOML: toml11 reads no further than this line.
                        unreadable_ = i;
                        return;
                    }
                    expectValue = true;
                    i = after + 1;
                }
            } else {
                expectValue = false;
                i = value(i, cardKey);
            }
        }
    }

    const std::string& text_;
    std::vector<Frame> stack_;
    std::vector<size_t> splits_;
    std::vector<Rewrite> rewrites_;
    size_t lineKeys_ = 0; // keys of inline tables on the line so far
    size_t cards_ = 0;
    size_t arrayCards_ = 0;
    size_t unreadable_ = std::string::npos;
    size_t breachAt_ = 0;
    std::string breach_;
};

// The first line of a toml11 message without its "[error] toml::function: " lead.
std::string firstLine(const std::string& message) {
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

const char* failPointKey(FailPoint point) {
    return kFailKeys[static_cast<int>(point)];
}

uint64_t reportedSize(const CardConfig& card) {
    return card.reportedSize ? *card.reportedSize : card.chip.size;
}

ParameterBlocks reportedBlocks(const CardConfig& card) {
    return card.reportedBlocks ? *card.reportedBlocks : card.chip.parameterBlocks;
}

uint16_t deviceCodeOfType(const std::u16string& flashType) {
    const std::string name = utf8FromUtf16(flashType);
    for (const FLASH_CHIP_TYPE& type : flashChipTypes) {
        if (utf8FromWide(type.pName) == name) {
            return type.device;
        }
    }
    return 0x0000;
}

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

bool cardsTomlParserText(const std::string& text, std::string& parserText, size_t& cards,
                         std::string& refused) {
    BoundsCheck bounds(text);
    size_t breachAt = 0;
    if (bounds.broken(breachAt, refused)) {
        return false;
    }
    if (bounds.unreadable() != std::string::npos) {
        refused = "a line that cannot be read at " + std::to_string(bounds.unreadable());
        return false;
    }
    cards = bounds.cards();
    parserText = ParserText(text, text.size(), bounds.splits(), bounds.rewrites()).text();
    return true;
}

bool parseConfig(const std::string& text, const std::string& displayName, SimConfig& config,
                 std::string& error) {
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
    size_t breachAt = 0;
    std::string breach;
    BoundsCheck bounds(text);
    const LineIndex lines(text);
    if (bounds.broken(breachAt, breach)) {
        const size_t lineNumber = lines.lineOf(breachAt);
        error = displayName + ":" + std::to_string(lineNumber) + ": key " +
                keyOfLine(lines.line(lineNumber)) + ": malformed TOML: " + breach + "\n";
        return false;
    }
    // A line that the bounds check could not read is where toml11 stops too: it is given the
    // text up to there, and should it read that, the file is refused all the same.
    const size_t unreadable = bounds.unreadable();
    const ParserText parsed(
        text, unreadable == std::string::npos ? text.size() : bounds.lineEndAfter(unreadable),
        bounds.splits(), bounds.rewrites());
    toml::value root;
    try {
        std::istringstream in(parsed.text());
        root = toml::parse(in, displayName);
        if (unreadable != std::string::npos) {
            const size_t lineNumber = lines.lineOf(unreadable);
            error = displayName + ":" + std::to_string(lineNumber) + ": key " +
                    keyOfLine(lines.line(lineNumber)) +
                    ": malformed TOML: neither a table header nor a key and its value\n";
            return false;
        }
    } catch (const toml::exception& e) {
        // The file's own line, from where toml11 stopped in the text it parsed.
        const toml::source_location& location = e.location();
        const LineIndex parsedLines(parsed.text());
        const size_t lineNumber =
            lines.lineOf(parsed.original(parsedLines.start(location.line()) +
                                         (location.column() > 0 ? location.column() - 1 : 0)));
        error = displayName + ":" + std::to_string(lineNumber) + ": key " +
                keyOfLine(lines.line(lineNumber)) +
                ": malformed TOML: " + shortened(firstLine(e.what()), 160) + "\n";
        return false;
    } catch (const std::exception& e) {
        error = displayName + ":0: key (none): malformed TOML: " + e.what() + "\n";
        return false;
    }
    Reader reader(displayName, lines, parsed);
    if (reader.checkTable(root, "(top level)", {"card"}) && root.contains("card")) {
        const toml::value& cards = root.at("card");
        if (!cards.is_array()) {
            reader.problem(cards, "card",
                           std::string("expected an array of tables ([[card]]), found ") +
                               typeName(cards));
        } else {
            const toml::array& list = cards.as_array();
            for (size_t i = 0; i < list.size(); ++i) {
                CardConfig card;
                reader.readCard(list[i], "card[" + std::to_string(i) + "]", card);
                config.cards.push_back(std::move(card));
            }
        }
    }
    if (reader.failed()) {
        error = reader.message();
        config = SimConfig{};
        return false;
    }
    return true;
}

namespace {

std::string hex8(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    return text;
}

const SchemaTable kTables[] = {
    {"card", nullptr},
    {"card.flash", nullptr},
    {"card.bus", "the register window's latencies on the host's bus, for the clock"},
    {"card.health", "what TORVEN_GetDeviceStatus reports (cleared by TORVEN_ClearDeviceErrors)"},
    {"card.fail", "driver functions of this card that fail\n"
                  "a status (open = 263) or { status = S, call = N, at = A }; call: only the Nth\n"
                  "call of that function in the process, from 1; at: flash_block_info for the\n"
                  "block holding A only; flash_block_info = { start = S, length = L, call = N,\n"
                  "at = A } (either of start and length, no status): the chosen calls succeed\n"
                  "with that BlockStart or BlockLength instead; flash_info = { size = S } (no\n"
                  "status) likewise reports a Size of S bytes (the chip keeps its own)\n"
                  "power_cut = { at = K, card = C }: the host loses power at register access K\n"
                  "of a use, from 1 (C = \"on\"), or host and card do (C = \"off\")"},
    {"card.faults", "faults of the flash chip"},
};

// Every key of cards.toml. The plain integers are read through `set` with `max`; the others
// by the reader's own code, which checks what the comment says.
const SchemaKey kSchema[] = {
    {"card", "serial", "SerialNumber", [](const CardConfig& c) { return decimal(c.serial); },
     nullptr, UINT32_MAX, [](CardConfig& c, uint64_t v) { c.serial = static_cast<uint32_t>(v); }},
    {"card", "model", "Model code", [](const CardConfig& c) { return hex(c.model); }, nullptr,
     UINT32_MAX, [](CardConfig& c, uint64_t v) { c.model = static_cast<uint32_t>(v); }},
    {"card", "windows", "NumWindow", [](const CardConfig& c) { return decimal(c.windows); },
     nullptr, UINT32_MAX, [](CardConfig& c, uint64_t v) { c.windows = static_cast<uint32_t>(v); }},
    {"card", "dma_engines", "NumDmaEngine",
     [](const CardConfig& c) { return decimal(c.dmaEngines); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.dmaEngines = static_cast<uint32_t>(v); }},
    {"card", "build_date", "BRIDGE_BUILD_DATE register: DD MM YYYY in hex digits",
     [](const CardConfig& c) { return hex8(c.buildDate); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.buildDate = static_cast<uint32_t>(v); }},
    {"card", "build_time", "BRIDGE_BUILD_TIME register: HH MM SS xx",
     [](const CardConfig& c) { return hex8(c.buildTime); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.buildTime = static_cast<uint32_t>(v); }},

    {"card.flash", "type", "TypeName, at most 31 UTF-16 units",
     [](const CardConfig& c) { return basicString(utf8FromUtf16(c.flashType)); }, nullptr, 0,
     nullptr},
    {"card.flash", "size", "bytes, a power of two from 8 MiB to 64 MiB",
     [](const CardConfig& c) { return hex(c.chip.size); }, nullptr, 0, nullptr},
    {"card.flash", "parameter_blocks",
     "\"none\", \"bottom\" or \"top\": four 32 KiB blocks at that end, 128 KiB elsewhere",
     [](const CardConfig& c) {
         return "\"" + std::string(parameterBlocksName(c.chip.parameterBlocks)) + "\"";
     },
     nullptr, 0, nullptr},
    {"card.flash", "erase_busy", "status reads for which an erase stays busy",
     [](const CardConfig& c) { return decimal(c.chip.eraseBusy); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.chip.eraseBusy = static_cast<uint32_t>(v); }},
    {"card.flash", "program_busy", "status reads for which a buffered program stays busy",
     [](const CardConfig& c) { return decimal(c.chip.programBusy); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.chip.programBusy = static_cast<uint32_t>(v); }},
    {"card.flash", "buffer_busy", "status reads after 0xE8 before the write buffer is free",
     [](const CardConfig& c) { return decimal(c.chip.bufferBusy); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.chip.bufferBusy = static_cast<uint32_t>(v); }},
    {"card.flash", "word_program_us", "typical word program in us, a power of two",
     [](const CardConfig& c) { return decimal(c.chip.times.wordProgramUs); }, nullptr, 0, nullptr},
    {"card.flash", "buffer_program_us", "typical buffered program in us, a power of two",
     [](const CardConfig& c) { return decimal(c.chip.times.bufferProgramUs); }, nullptr, 0,
     nullptr},
    {"card.flash", "erase_ms", "typical block erase in ms, a power of two; maxima 2x, 4x, 4x",
     [](const CardConfig& c) { return decimal(c.chip.times.eraseMs); }, nullptr, 0, nullptr},
    {"card.flash", "device_code",
     "the chip's device code; default: that of type, 0x0000 for an unknown type", nullptr, "0x8919",
     0, nullptr},
    {"card.flash", "reported_size", "the size that the driver reports, when not the chip's size",
     nullptr, "0x1000000", 0, nullptr},
    {"card.flash", "reported_parameter_blocks",
     "the layout that the driver reports, when not the chip's", nullptr, "\"top\"", 0, nullptr},
    {"card.flash", "timing",
     "\"counts\": busy for the status reads above; \"clock\": for the typical times on the "
     "card's clock",
     [](const CardConfig& c) {
         return std::string(c.chip.clock.on() ? "\"clock\"" : "\"counts\"");
     },
     nullptr, 0, nullptr},

    {"card.bus", "read_ns", "ns of one read of the window (non-posted)",
     [](const CardConfig& c) { return decimal(c.chip.clock.readNs); }, nullptr, kMaxAccessNs,
     [](CardConfig& c, uint64_t v) { c.chip.clock.readNs = static_cast<uint32_t>(v); }},
    {"card.bus", "write_ns", "ns of one write of the window (posted)",
     [](const CardConfig& c) { return decimal(c.chip.clock.writeNs); }, nullptr, kMaxAccessNs,
     [](CardConfig& c, uint64_t v) { c.chip.clock.writeNs = static_cast<uint32_t>(v); }},

    {"card.health", "error", "the error flag (a boolean)",
     [](const CardConfig& c) { return std::string(c.health.error ? "true" : "false"); }, nullptr, 0,
     nullptr},
    {"card.health", "window_errors", "WindowErrors",
     [](const CardConfig& c) { return hex(c.health.windowErrors); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.health.windowErrors = static_cast<uint32_t>(v); }},
    {"card.health", "dma_errors", "DmaErrors",
     [](const CardConfig& c) { return hex(c.health.dmaErrors); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.health.dmaErrors = static_cast<uint32_t>(v); }},
    {"card.health", "direct_master_errors", "DirectMasterErrors",
     [](const CardConfig& c) { return hex(c.health.directMasterErrors); }, nullptr, UINT32_MAX,
     [](CardConfig& c, uint64_t v) { c.health.directMasterErrors = static_cast<uint32_t>(v); }},
    {"card.health", "model_specific_errors", "ModelSpecificErrors, 64 bits",
     [](const CardConfig& c) { return hex(c.health.modelSpecificErrors); }, nullptr, UINT64_MAX,
     [](CardConfig& c, uint64_t v) { c.health.modelSpecificErrors = v; }},

    {"card.fail", kFailKeys[0], "TORVEN_Open and TORVEN_OpenEx", nullptr, "263", 0, nullptr},
    {"card.fail", kFailKeys[1], "TORVEN_GetCardInfo", nullptr, "{ status = 263, call = 2 }", 0,
     nullptr},
    {"card.fail", kFailKeys[2], "TORVEN_MapWindow", nullptr, "265", 0, nullptr},
    {"card.fail", kFailKeys[3], "TORVEN_GetFlashInfoW", nullptr, "{ status = 263, call = 2 }", 0,
     nullptr},
    {"card.fail", kFailKeys[4], "TORVEN_GetFlashBlockInfo", nullptr,
     "{ status = 263, at = 0x820000 }", 0, nullptr},
    {"card.fail", kFailKeys[5], "TORVEN_GetDeviceStatus", nullptr, "263", 0, nullptr},
    {"card.fail", kFailKeys[6], "TORVEN_ClearDeviceErrors", nullptr, "263", 0, nullptr},
    {"card.fail", kFailKeys[7],
     "TORVEN_Close (the handle is closed and the use ended all the same)", nullptr, "263", 0,
     nullptr},
    {"card.fail", "power_cut", "the process ends there, status 99; that access is not made",
     nullptr, "{ at = 5000, card = \"off\" }", 0, nullptr},

    {"card.faults", "erase_error",
     "the erase of the block holding each address ends with the erase-error bit", nullptr,
     "[0x820000]", 0, nullptr},
    {"card.faults", "erase_never_ready", "the erase of that block never finishes", nullptr,
     "[0x840000]", 0, nullptr},
    {"card.faults", "program_error",
     "a buffered program that includes this address fails; its words are not written", nullptr,
     "[0x800400]", 0, nullptr},
    {"card.faults", "buffer_never_ready",
     "after 0xE8 at that block the write buffer never becomes free", nullptr, "[0x880000]", 0,
     nullptr},
    {"card.faults", "program_never_ready", "a buffered program in that block never finishes",
     nullptr, "[0x8a0000]", 0, nullptr},
    {"card.faults", "locked", "that block refuses to unlock", nullptr, "[0x8c0000]", 0, nullptr},
    {"card.faults", "stuck_bits", "in read-array mode these bits of the word read as value",
     nullptr, "[{ at = 0x800010, mask = 0x0100, value = 0 }]", 0, nullptr},
    {"card.faults", "slow_erase",
     "the erase of that block takes ms milliseconds (counts: erase_busy x ms / erase_ms)", nullptr,
     "[{ at = 0x8e0000, ms = 4096 }]", 0, nullptr},
    {"card.faults", "no_query",
     "the chip takes 0x98 as a code it does not know (a sequence error), as a chip of another "
     "command set would: it answers no CFI query",
     nullptr, "true", 0, nullptr},
};

// "[[card]]" or "[card.x]".
std::string tableHeader(const char* table) {
    return std::string(table) == "card" ? "[[card]]" : "[" + std::string(table) + "]";
}

} // namespace

const SchemaKey* cardsTomlSchema(size_t& count) {
    count = sizeof kSchema / sizeof kSchema[0];
    return kSchema;
}

std::vector<std::string> schemaKeysOf(const std::string& table) {
    std::vector<std::string> keys;
    for (const SchemaKey& key : kSchema) {
        if (table == key.table) {
            keys.emplace_back(key.name);
        }
    }
    // A card's table also holds its sub-tables.
    if (table == "card") {
        for (const SchemaTable& sub : kTables) {
            const std::string name = sub.name;
            if (name.compare(0, 5, "card.") == 0) {
                keys.push_back(name.substr(5));
            }
        }
    }
    return keys;
}

std::string cardsTomlReference() {
    std::string out;
    const CardConfig defaults;
    for (const SchemaTable& table : kTables) {
        out += out.empty() ? "" : "\n";
        std::string header = tableHeader(table.name);
        if (table.comment != nullptr) {
            // The first line beside the header, the others below it.
            const std::string comment = table.comment;
            header.resize(std::max<size_t>(header.size() + 1, 29), ' ');
            size_t start = 0;
            for (size_t end = comment.find('\n'); start != std::string::npos;
                 end = comment.find('\n', start)) {
                header += "# " + comment.substr(start, end - start) + "\n";
                start = end == std::string::npos ? end : end + 1;
            }
            header.pop_back();
        }
        out += header + "\n";
        for (const SchemaKey& key : kSchema) {
            if (std::string(key.table) != table.name) {
                continue;
            }
            std::string line = std::string(key.name) + " = " +
                               (key.write != nullptr ? key.write(defaults) : key.example);
            line.resize(std::max<size_t>(line.size() + 1, 29), ' ');
            out += line + "# " + key.comment + "\n";
        }
    }
    return out;
}

std::string cardsTomlText(const std::vector<CardConfig>& cards) {
    std::string out = "# Simulated TORVEN cards: one [[card]] table per card, the card index being "
                      "its\n# position in this file from 0. Every key may be left out for its "
                      "default.\n#\n# A card's chip can differ from what its driver reports, a "
                      "driver function of a\n# card can be made to fail, and the chip can have "
                      "faults, e.g.:\n";
    for (const SchemaTable& table : kTables) {
        bool first = true;
        for (const SchemaKey& key : kSchema) {
            if (key.write == nullptr && std::string(key.table) == table.name) {
                out += first ? "#   " + tableHeader(table.name) + "\n" : "";
                out += "#   " + std::string(key.name) + " = " + key.example + "\n";
                first = false;
            }
        }
    }
    for (const CardConfig& card : cards) {
        for (const SchemaTable& table : kTables) {
            bool first = true;
            for (const SchemaKey& key : kSchema) {
                if (key.write != nullptr && std::string(key.table) == table.name) {
                    out += first ? "\n" + tableHeader(table.name) + "\n" : "";
                    out += std::string(key.name) + " = " + key.write(card) + "\n";
                    first = false;
                }
            }
        }
    }
    return out;
}

SimProblem readConfigText(const fs::path& dir, std::string& text, std::string& error) {
    std::string why;
    SimProblem problem = prepareDirectory(dir, why);
    if (problem != SimProblem::None) {
        error = "torven-sim: " + why + "\n";
        return problem;
    }
    const fs::path file = dir / "cards.toml";
    problem = readSimulatorFile(file, text, why);
    if (problem == SimProblem::Missing) {
        text = cardsTomlText({CardConfig{}});
        problem = writeFileAtomically(file, text, why);
    }
    if (problem != SimProblem::None) {
        error = "torven-sim: " + why + "\n";
    }
    return problem;
}

SimProblem parseSimulatorConfig(const fs::path& dir, const std::string& text, SimConfig& config,
                                std::string& error) {
    if (!parseConfig(text, pathUtf8(dir / "cards.toml"), config, error)) {
        // Each line names the file, the line and the key; say who refused it.
        std::string lines;
        std::istringstream in(error);
        for (std::string line; std::getline(in, line);) {
            lines += "torven-sim: invalid configuration: " + line + "\n";
        }
        error = lines;
        return SimProblem::InvalidConfig;
    }
    return SimProblem::None;
}

SimProblem loadSimulator(const fs::path& dir, SimConfig& config, std::string& error) {
    std::string text;
    const SimProblem problem = readConfigText(dir, text, error);
    return problem != SimProblem::None ? problem : parseSimulatorConfig(dir, text, config, error);
}

} // namespace torvensim
