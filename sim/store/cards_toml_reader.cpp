// sim: the reader of cards.toml: the file through the bounds lexer to toml11, and toml11's
// values checked against the schema into the cards' configuration, with every problem found.
#include "cards_toml_reader.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <tuple>
#include <utility>

#include <toml.hpp>

#include "cards_toml_lexer.h"
#include "cards_toml_schema.h"
#include "sim_text.h"

namespace torvensim {

namespace {

// Each phrase carries its article so that it fits straight after "found " in a message. The four
// date and time types share one phrase, and an empty value falls to the default.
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
    // A text of exactly `limit` bytes is returned whole; a cut one can be three bytes longer than
    // the limit, for the dots.
    if (text.size() <= limit) {
        return text;
    }
    size_t end = limit;
    // text[end] is the first byte dropped. If it is a UTF-8 continuation byte (10xxxxxx), the cut
    // would split a character, so the end moves back to that character's lead byte. With the limit
    // 64 and a three-byte character at 62 to 64, end goes 64, 63, 62, and 62 bytes are kept.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

// The key of a malformed line: the text before '=', trimmed, or the whole line; cut short.
std::string keyOfLine(const std::string& line) {
    // The first line's byte-order mark is no part of its key.
    const size_t mark = line.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    // Without a '=' find gives npos, and npos less the mark is still far longer than the line, so
    // substr takes all of the rest.
    std::string key = line.substr(mark, line.find('=') - mark);
    const size_t first = key.find_first_not_of(" \t");
    // A carriage return is trimmed at the end only: LineIndex::line cuts at the line feed and
    // leaves the '\r' of a CRLF file in place.
    const size_t last = key.find_last_not_of(" \t\r");
    // A line that begins with '=', or has only spaces and tabs before it, leaves no key to name.
    return first == std::string::npos ? std::string("(none)")
                                      : shortened(key.substr(first, last - first + 1));
}

// The offsets at which the lines of `text` begin, from one pass: a line number is then a
// search, not a count from the start of the file for every value.
class LineIndex {
  public:
    // Keeps a reference to the text, which must outlive the index and stay unchanged. Offset 0
    // goes in first, so even an empty text has one line, and a text that ends in a line feed has
    // an empty last line.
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
        // Line numbers that come from toml11 are looked up here too, so one out of range must give
        // a usable offset instead of an index past the vector.
        return line >= 1 && line <= starts_.size() ? starts_[line - 1] : text_.size();
    }
    // The text of line `line` (from 1) without its line end.
    std::string line(size_t line) const {
        if (line < 1 || line > starts_.size()) {
            return {};
        }
        const size_t start = starts_[line - 1];
        // The next line's start less one is this line's line feed, which the exclusive end leaves
        // out. The last line has no next start and runs to the end of the text.
        const size_t end = line < starts_.size() ? starts_[line] - 1 : text_.size();
        return text_.substr(start, end - start);
    }

  private:
    const std::string& text_;
    // Ascending by construction, which the binary search in lineOf depends on.
    std::vector<size_t> starts_;
};

// Where toml11 read `value`: its offset in the file's text and the text itself (toml11's own
// location would count the lines from the start of the file at every call). False for a
// value that toml11 made without reading it.
bool sourceOf(const toml::value& value, size_t& offset, std::string& text) {
    // toml11 hands out its region base class; only the derived `region` carries iterators into the
    // source, so a failed cast marks a value with no text behind it.
    const auto* pRegion =
        dynamic_cast<const toml::detail::region*>(toml::detail::get_region(value));
    if (pRegion == nullptr) {
        return false;
    }
    // This offset counts in the text that toml11 parsed, inserted line feeds included. Before it
    // is used with a LineIndex of the file it has to go through ParserText::original, as
    // Reader::problem does.
    offset = static_cast<size_t>(pRegion->first() - pRegion->begin());
    text.assign(pRegion->first(), pRegion->last());
    return true;
}

// The exact value of an integer, read from its text: toml11 clamps values beyond 64 signed
// bits, and unsigned 64-bit masks need the top bit. False when the text does not fit 64
// unsigned bits.
bool exactInteger(const toml::value& value, uint64_t& magnitude, bool& negative) {
    // Sign and magnitude come back apart, so the whole range of uint64_t is open to both signs,
    // and "-0" gives negative with magnitude 0. When the result is false, the magnitude holds only
    // the digits read so far.
    negative = false;
    magnitude = 0;
    size_t offset = 0;
    std::string text;
    // With no text to read, toml11's own number is all there is, and it already fits 64 signed
    // bits.
    if (!sourceOf(value, offset, text) || text.empty()) {
        const int64_t plain = value.as_integer();
        negative = plain < 0;
        // The negation is done in unsigned arithmetic because the lowest int64_t has no positive
        // counterpart: for it this gives 2^63 without a signed overflow.
        magnitude = negative ? 0 - static_cast<uint64_t>(plain) : static_cast<uint64_t>(plain);
        return true;
    }
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    unsigned base = 10;
    // A prefix counts only with at least one character after it, which also keeps text[i + 1] in
    // range; a plain "0" stays decimal.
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
        // TOML allows underscores between digits; they add nothing to the value.
        if (c == '_') {
            continue;
        }
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            // Letters are turned into digits whatever the base is; the test against `base` below
            // refuses them outside hexadecimal.
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // Tests for overflow before the multiplication, since afterwards the wrapped value would
        // look valid. In decimal, with magnitude 1844674407370955161, a next digit of 5 gives
        // exactly UINT64_MAX and passes; with 6 the quotient drops to 1844674407370955160 and the
        // number is refused.
        if (digit >= base || magnitude > (UINT64_MAX - digit) / base) {
            return false;
        }
        magnitude = magnitude * base + digit;
    }
    return true;
}

// The fault lines that one message holds at most.
constexpr size_t kMaxProblemLines = 8;

// One fault, with `text` already the finished message line, line feed included. `line` repeats the
// number for sorting and is 0 when the value has no place in the file.
struct Problem {
    size_t line;
    std::string text;
};

// Moves toml11's values into a CardConfig and records each fault instead of stopping, so that one
// run reports the faults of all cards together. A missing key leaves the field's default. After a
// problem the configuration may be half filled, so failed() must be asked before it is used. The
// line index and the parser text are held by reference and must outlive the reader.
class Reader {
  public:
    Reader(std::string file, const LineIndex& lines, const ParserText& parsed)
        : file_(std::move(file)), lines_(lines), parsed_(parsed) {}

    // `value` serves only to find the line; for a missing key, callers pass the table that should
    // have held it.
    void problem(const toml::value& value, const std::string& key, const std::string& what) {
        size_t offset = 0;
        std::string text;
        // Three steps: toml11's offset in the parsed text, the file's offset for it, then the
        // file's line. Without the middle step every array element split onto its own line would
        // push later line numbers up.
        const size_t line =
            sourceOf(value, offset, text) ? lines_.lineOf(parsed_.original(offset)) : 0;
        problems_.push_back(
            {line, file_ + ":" + std::to_string(line) + ": key " + key + ": " + what + "\n"});
    }

    // Reports every key of `table` outside `known`; false when `value` is not a table.
    bool checkTable(const toml::value& value, const std::string& key,
                    const std::vector<std::string>& known) {
        // Unknown keys do not make the result false, so the caller goes on to read the known ones
        // and reports their faults as well. Whether a required key is missing is left to the
        // caller.
        if (!value.is_table()) {
            problem(value, key, std::string("expected a table, found ") + typeName(value));
            return false;
        }
        for (const auto& [name, item] : value.as_table()) {
            // A structured binding cannot be captured by name before C++20.
            const std::string& itemName = name;
            const bool isKnown = std::find(known.begin(), known.end(), itemName) != known.end();
            if (!isKnown) {
                // Located by the unknown key's own value, not by the table, so the message points
                // at the line to change.
                problem(item, key + "." + name, "unknown key");
            }
        }
        return true;
    }

    // An unsigned integer from 0 to `max`; false (with a problem) otherwise.
    bool readUnsigned(const toml::value& value, const std::string& key, uint64_t max,
                      uint64_t& out) {
        // `out` is written only on success, so callers keep their default or their zero after a
        // problem. Callers with a rule of their own, such as a power of two, pass UINT64_MAX as
        // `max` and word their own message.
        if (!value.is_integer()) {
            problem(value, key, std::string("expected an integer, found ") + typeName(value));
            return false;
        }
        uint64_t magnitude = 0;
        bool negative = false;
        const bool fits = exactInteger(value, magnitude, negative);
        // A minus sign alone is no fault: "-0" has magnitude 0 and is accepted as 0.
        if (!fits || (negative && magnitude != 0) || magnitude > max) {
            problem(value, key, "out of range: must be from 0 to " + tomlHex(max));
            return false;
        }
        out = magnitude;
        return true;
    }

    // The plain integers of the schema's `table` that `value` holds.
    void readIntegers(const toml::value& value, const char* table, const std::string& key,
                      CardConfig& config) {
        // The schema drives this: each entry names its table, its key, its highest value and the
        // setter that stores it. A new plain integer therefore needs only a schema entry.
        size_t count = 0;
        const SchemaKey* schema = cardsTomlSchema(count);
        for (size_t i = 0; i < count; ++i) {
            const SchemaKey& item = schema[i];
            uint64_t number = 0;
            // The order of the tests matters. Entries without a setter are read by code of their
            // own and are skipped; `contains` comes before `at`, which throws on a missing key;
            // readUnsigned comes last because it reports problems.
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
        // A missing key is no problem; the caller tells both kinds of -1 alike and keeps its
        // default.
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
            // The list for the message grows while the search goes on and is dropped on a match.
            // Two names read `"counts" or "clock"`; three would read `"a", "b" or "c"`.
            allowed += (i == 0                  ? ""
                        : i + 1 == names.size() ? " or "
                                                : ", ") +
                       tomlBasicString(names[i]);
        }
        problem(value, key + "." + name,
                "must be " + allowed + ", found " + tomlBasicString(shortened(text)));
        return -1;
    }

    // `max` must fit in T, or the cast would cut off high bits of a value that passed the range
    // check. A missing or refused value leaves `out` as it was.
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
        // With 11 problems the message has eight full lines and then "... and 3 more".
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
    // Turns toml11's offsets back into the file's before lines_ is asked.
    const ParserText& parsed_;
    // In the order found until message() sorts them in place.
    std::vector<Problem> problems_;
};

// Reads one card into a CardConfig that starts with its defaults. The order of the sections is
// part of the method: later ones use the size, the parameter blocks and the timing that readFlash
// stores.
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
        // Must run before the latency check below, which copies readNs and writeNs out of the
        // configuration.
        readIntegers(bus, "card.bus", key + ".bus", config);
        // On the card's clock only the accesses move time on: one of no time would never let
        // a chip operation end.
        const std::pair<const char*, uint32_t> latencies[] = {
            {"read_ns", config.chip.clock.readNs}, {"write_ns", config.chip.clock.writeNs}};
        for (const auto& [name, ns] : latencies) {
            // Only a latency written in the file is reported, since the message needs a value to
            // point at. The timing is known by now because the flash was read first.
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
    // Done last because both inputs come from readFlash: a device code given in the file wins over
    // the one derived from the type. It also runs for a card without a flash table, from the
    // default type.
    config.chip.deviceCode =
        config.deviceCode ? *config.deviceCode : deviceCodeOfType(config.flashType);
}

void Reader::readFlash(const toml::value& flash, const std::string& key, CardConfig& config) {
    if (!checkTable(flash, key, schemaKeysOf("card.flash"))) {
        return;
    }
    // Covers the entries with setters only; the keys below need a conversion or a rule that a
    // plain highest value cannot express.
    readIntegers(flash, "card.flash", key, config);
    if (flash.contains("type")) {
        const toml::value& type = flash.at("type");
        if (!type.is_string()) {
            problem(type, key + ".type", std::string("expected a string, found ") + typeName(type));
        } else {
            // toml11 has checked that the string is UTF-8.
            std::u16string text;
            utf16FromUtf8(type.as_string().str, text);
            // The limit counts UTF-16 units, not characters: one outside the basic plane takes
            // two, so 16 such characters make 32 units and are refused.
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
            // A refused size leaves the default here, and the addresses under faults are then
            // checked against that default.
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
            // A power of two has a single bit set, so value & (value - 1) is 0: 8 & 7 is 0 and
            // passes, 6 & 5 is 4 and is refused. Zero would pass that test too and needs its own.
            if (value == 0 || value > max || (value & (value - 1)) != 0) {
                problem(flash.at(name), key + "." + name,
                        "must be a power of two from 1 to " + tomlDecimal(max) + ", found " +
                            tomlDecimal(value));
            } else {
                *target = static_cast<uint32_t>(value);
            }
        }
    }
    // The place of a name in this list is its meaning below: 0 is Counts and 1 is Clock, so the
    // two must change together.
    const int timing = readChoice(flash, "timing", key, {"counts", "clock"});
    if (timing >= 0) {
        config.chip.clock.timing = timing == 0 ? Timing::Counts : Timing::Clock;
    }
    // The result can be ignored, since a missing or wrong value leaves the default and a wrong one
    // has been reported. It has to be stored before the faults are read: readSlowErases finds
    // blocks with it.
    readParameterBlocks(flash, "parameter_blocks", key, config.chip.parameterBlocks);
    // Where the chip differs from what the driver reports.
    if (flash.contains("device_code")) {
        uint64_t code = 0;
        if (readUnsigned(flash.at("device_code"), key + ".device_code", 0xFFFF, code)) {
            // Kept apart from chip.deviceCode, which readCard sets at its end from this value or
            // from the type.
            config.deviceCode = static_cast<uint16_t>(code);
        }
    }
    if (flash.contains("reported_size")) {
        uint64_t size = 0;
        if (readSize(flash.at("reported_size"), key + ".reported_size", size)) {
            // Goes to a field of its own; chip.size, and with it the check of the fault addresses,
            // stays as `size` gave it.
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

// Accepts 8, 16, 32 and 64 MiB and nothing between: 0x1800000 (24 MiB) lies in the range, but
// 0x1800000 & 0x17FFFFF is 0x1000000, so it is refused. The upper bound also means that an address
// below an accepted size fits the uint32_t that addresses are stored in.
bool Reader::readSize(const toml::value& value, const std::string& key, uint64_t& out) {
    uint64_t size = 0;
    if (!readUnsigned(value, key, UINT64_MAX, size)) {
        return false;
    }
    if (size < 0x800000 || size > 0x4000000 || (size & (size - 1)) != 0) {
        problem(value, key,
                "must be a power of two from 0x800000 (8 MiB) to 0x4000000 (64 MiB), found " +
                    tomlHex(size));
        return false;
    }
    out = size;
    return true;
}

// False covers both a missing key, without a problem, and a wrong value, with one; `out` is
// unchanged in both cases.
bool Reader::readParameterBlocks(const toml::value& flash, const char* name, const std::string& key,
                                 ParameterBlocks& out) {
    if (!flash.contains(name)) {
        return false;
    }
    const toml::value& blocks = flash.at(name);
    // A value that is no string becomes an empty text, which equals none of the names, and so
    // reaches the last branch, where its type is reported.
    const std::string text = blocks.is_string() ? blocks.as_string().str : std::string();
    if (text == "none") {
        out = ParameterBlocks::None;
    } else if (text == "bottom") {
        out = ParameterBlocks::Bottom;
    } else if (text == "top") {
        out = ParameterBlocks::Top;
    } else if (blocks.is_string()) {
        problem(blocks, key + "." + name,
                "must be \"none\", \"bottom\" or \"top\", found " +
                    tomlBasicString(shortened(text)));
        return false;
    } else {
        problem(blocks, key + "." + name,
                std::string("expected a string, found ") + typeName(blocks));
        return false;
    }
    return true;
}

// Takes the whole card although it fills only the health part, because the schema's setters work
// on a CardConfig.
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

// Each failure point may be given as a bare status or as an inline table, and both end up in one
// FailRule. Points that the file does not name keep the rule they had.
void Reader::readFail(const toml::value& fail, const std::string& key, CardConfig& config) {
    if (!checkTable(fail, key, schemaKeysOf("card.fail"))) {
        return;
    }
    // The number of a point serves as the enum value, as the source of its key and as its index in
    // config.fail.
    for (int point = 0; point < kFailPointCount; ++point) {
        const char* name = failPointKey(static_cast<FailPoint>(point));
        if (!fail.contains(name)) {
            continue;
        }
        const toml::value& item = fail.at(name);
        const std::string itemKey = key + "." + name;
        FailRule rule;
        rule.enabled = true;
        // Stays true as long as no status has been refused; the zero check near the end relies on
        // it.
        bool good = true;
        if (item.is_integer()) {
            uint64_t status = 0;
            good = readUnsigned(item, itemKey, UINT32_MAX, status);
            rule.status = static_cast<uint32_t>(status);
        } else if (item.is_table()) {
            const bool blockInfo = static_cast<FailPoint>(point) == FailPoint::FlashBlockInfo;
            const bool flashInfo = static_cast<FailPoint>(point) == FailPoint::FlashInfo;
            if (blockInfo) {
                // The result is not needed, as the item is known to be a table: the call is there
                // to report unknown keys. Each point has its own list, so `at`, for one, is an
                // unknown key outside FlashBlockInfo.
                checkTable(item, itemKey, {"status", "call", "at", "start", "length"});
            } else if (flashInfo) {
                checkTable(item, itemKey, {"status", "call", "size"});
            } else {
                checkTable(item, itemKey, {"status", "call"});
            }
            // Without this key the rule keeps the status that FailRule starts with.
            if (item.contains("status")) {
                uint64_t status = 0;
                good = readUnsigned(item.at("status"), itemKey + ".status", UINT32_MAX, status);
                rule.status = static_cast<uint32_t>(status);
            }
            if (item.contains("call")) {
                uint64_t call = 0;
                if (readUnsigned(item.at("call"), itemKey + ".call", UINT32_MAX, call)) {
                    // Counting from 1 makes 0 a call that would never come, so it is refused
                    // instead of being kept as a rule without effect.
                    if (call == 0) {
                        problem(item.at("call"), itemKey + ".call", "calls count from 1");
                    }
                    rule.call = static_cast<uint32_t>(call);
                }
            }
            if (blockInfo && item.contains("at")) {
                uint64_t at = 0;
                // Bounded by the size that is reported, not the chip's own, as the two can differ;
                // the last valid address is one below it.
                if (readUnsigned(item.at("at"), itemKey + ".at", reportedSize(config) - 1, at)) {
                    rule.at = at;
                }
            }
            // A record that cannot be right, returned with status 0.
            for (const auto& [field, target] :
                 {std::make_pair("start", &rule.start), std::make_pair("length", &rule.length)}) {
                uint64_t value = 0;
                // The full 64-bit range is allowed on purpose: a record that is to be wrong may
                // lie anywhere, also beyond the flash.
                if (blockInfo && item.contains(field) &&
                    readUnsigned(item.at(field), itemKey + "." + field, UINT64_MAX, value)) {
                    *target = value;
                }
            }
            // Status 0 and a failure status exclude each other, so a file that gives both is
            // refused instead of one of them being dropped silently.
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
        // A refused status leaves 0 in the rule, so without `good` the same value would be
        // reported twice, once for its range or type and once as 0.
        if (good && rule.status == 0) {
            problem(item, itemKey, "the status of a failure cannot be 0");
        }
        // Stored even after a problem; parseConfig throws the whole configuration away in that
        // case.
        config.fail[point] = rule;
    }
    // power_cut is no FailPoint with a status, so the loop above does not reach it.
    if (fail.contains("power_cut")) {
        readPowerCut(fail.at("power_cut"), key + ".power_cut", config.powerCut);
    }
}

// Unlike the other failures this one has no defaults to fall back on: `at` and `card` must both be
// given. Each is checked on its own, so a table that lacks both gets two problems.
void Reader::readPowerCut(const toml::value& item, const std::string& key, PowerCut& out) {
    if (!item.is_table()) {
        problem(item, key, std::string("expected an inline table, found ") + typeName(item));
        return;
    }
    checkTable(item, key, {"at", "card"});
    PowerCut cut;
    if (!item.contains("at")) {
        problem(item, key + ".at", "missing: the register access of the cut, from 1");
    } else if (item.at("at").is_string()) {
        const std::string point = item.at("at").as_string().str;
        // The one word allowed in place of a number; it sets creatingFlash, and cut.at keeps its
        // initial value.
        if (point == "flash_file") {
            cut.creatingFlash = true;
        } else {
            problem(item.at("at"), key + ".at",
                    "must be a register access, from 1, or \"flash_file\", found " +
                        tomlBasicString(point));
        }
    } else if (readUnsigned(item.at("at"), key + ".at", UINT64_MAX, cut.at) && cut.at == 0) {
        // Reached only when the number itself was read; a wrong type or a negative value has
        // already been reported by readUnsigned.
        problem(item.at("at"), key + ".at", "register accesses count from 1");
    }
    if (!item.contains("card")) {
        problem(item, key + ".card", "missing: \"on\" or \"off\"");
    } else {
        const toml::value& card = item.at("card");
        // As in readParameterBlocks, another type gives an empty name and is told apart in the
        // last branch.
        const std::string name = card.is_string() ? card.as_string().str : std::string();
        if (name == "on" || name == "off") {
            cut.cardOff = name == "off";
        } else if (card.is_string()) {
            problem(card, key + ".card",
                    "must be \"on\" or \"off\", found " + tomlBasicString(name));
        } else {
            problem(card, key + ".card", std::string("expected a string, found ") + typeName(card));
        }
    }
    out = cut;
}

// Appends the good addresses and reports the bad ones, each at its own line, going on to the end
// of the list. `size` must not be 0, or size - 1 would wrap and let any address pass. Repeated
// addresses are kept.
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
    // The size that readFlash stored, so readCard must call that first; every address below has to
    // be less than it.
    const uint64_t size = config.chip.size;
    ChipFaults& out = config.chip.faults;
    // These lists have the same form and differ only in their target, so a further list of
    // addresses needs just a line here and its key in the schema.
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
            // A key left out keeps the value that StuckBits starts with; none of the three is
            // required.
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
    // Each entry is checked fully before it is added, and a bad one is skipped while the rest are
    // still read. The blocks are worked out from the chip's size and parameter blocks, which must
    // have been read by then.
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
        // The || stops at the first refusal, so an entry with both values wrong is reported for
        // `at` alone.
        if (!readUnsigned(item.at("at"), key + ".at", chip.size - 1, at) ||
            !readUnsigned(item.at("ms"), key + ".ms", UINT32_MAX, ms)) {
            continue;
        }
        slow.at = static_cast<uint32_t>(at);
        slow.ms = static_cast<uint32_t>(ms);
        // Two addresses mean the same block when the starts of their blocks are equal, so an entry
        // is compared by block start and not by the address as written.
        const uint64_t block = blockAt(chip.size, chip.parameterBlocks, at).start;
        const bool twice = std::any_of(out.begin(), out.end(), [&](const SlowErase& other) {
            return blockAt(chip.size, chip.parameterBlocks, other.at).start == block;
        });
        if (twice) {
            // The first entry for a block stays. The message names the block's start because the
            // two addresses may differ.
            problem(item, key, "a second entry for the block at " + tomlHex(block));
            continue;
        }
        out.push_back(slow);
    }
}

// The first line of a toml11 message without its "[error] toml::function: " lead.
std::string firstLine(const std::string& message) {
    // A toml11 message goes on with an excerpt of the source over further lines, while an error
    // here takes one line per fault.
    std::string line = message.substr(0, message.find('\n'));
    const std::string lead = "[error] ";
    if (line.compare(0, lead.size(), lead) == 0) {
        line.erase(0, lead.size());
    }
    if (line.compare(0, 6, "toml::") == 0) {
        // The search is for a colon with a space, so the colons of "toml::" do not match. "[error]
        // toml::parse_table: invalid line" loses first its tag, then all up to the space, and
        // leaves "invalid line".
        const size_t colon = line.find(": ");
        if (colon != std::string::npos) {
            line.erase(0, colon + 2);
        }
    }
    return line;
}

} // namespace

// Four stages, each of which can refuse the file: the UTF-8 check, the bounds lexer, toml11, and
// the Reader against the schema. The first three stop at one fault, the last collects many. On
// false, `config` is empty and `error` holds complete lines, each with the file, line and key.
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
    // Must come before toml::parse, as its bounds exist to keep texts away from toml11 that toml11
    // itself would not limit.
    const CardsTomlLexed bounds = lexCardsToml(text);
    // Built over the file's text, not the parser's, so offsets from toml11 must be mapped back
    // before they are looked up here.
    const LineIndex lines(text);
    if (!bounds.breach.empty()) {
        const size_t lineNumber = lines.lineOf(bounds.breachAt);
        error = displayName + ":" + std::to_string(lineNumber) + ": key " +
                keyOfLine(lines.line(lineNumber)) + ": malformed TOML: " + bounds.breach + "\n";
        return false;
    }
    // A line that the bounds check could not read is where toml11 stops too: it is given the
    // text up to there, and should it read that, the file is refused all the same.
    const size_t unreadable = bounds.unreadable;
    // `parsed` refers to bounds.splits without copying it, so `bounds` has to live as long as
    // `parsed` and the reader that uses it. When a line is unreadable, the text given to toml11
    // still includes that line, so that toml11 can report its own reason for it.
    const ParserText parsed(
        text, unreadable == std::string::npos ? text.size() : lineEndAfter(text, unreadable),
        bounds.splits, bounds.rewrites);
    toml::value root;
    try {
        std::istringstream in(parsed.text());
        root = toml::parse(in, displayName);
        // Reached only when toml11 took the line that the lexer could not read. The text after it
        // was never parsed, so accepting the result would silently lose the rest of the file.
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
    // A file without `card` is no problem at this stage and gives a configuration with no cards.
    if (reader.checkTable(root, "(top level)", {"card"}) && root.contains("card")) {
        const toml::value& cards = root.at("card");
        if (!cards.is_array()) {
            reader.problem(cards, "card",
                           std::string("expected an array of tables ([[card]]), found ") +
                               typeName(cards));
        } else {
            // The elements may still be of any type, as in card = [1]; readCard reports each one
            // that is not a table.
            const toml::array& list = cards.as_array();
            for (size_t i = 0; i < list.size(); ++i) {
                // A new CardConfig for each element, so nothing set by one card carries over to
                // the next. Keys in messages count from 0: the first is card[0].
                CardConfig card;
                reader.readCard(list[i], "card[" + std::to_string(i) + "]", card);
                config.cards.push_back(std::move(card));
            }
        }
    }
    // Asked only after every card has been read, so the message covers the whole file.
    if (reader.failed()) {
        error = reader.message();
        // Cards with problems were added too, so the list is emptied before the caller sees it.
        config = SimConfig{};
        return false;
    }
    return true;
}

} // namespace torvensim
