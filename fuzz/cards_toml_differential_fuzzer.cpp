// fuzz: the cards.toml bounds check against toml11 alone, on generated valid card descriptions.
//
// The input's bytes choose a document within the loader's bounds: a byte-order mark or none,
// LF or CRLF, tabs, comments that hold [[card]] and brackets, [[card]] headers written every
// way TOML allows (quoted, escaped, with blanks), or the `card = [...]` form; keys bare,
// quoted, escaped and dotted; strings of every kind holding brackets, quotes, '=', dots, \u
// escapes and line-ending backslashes; integers of every base, floats, booleans, dates;
// arrays over several lines with comments and a trailing comma; nested inline tables. Such a
// document must pass the bounds check, the text that toml11 is then given must read as the
// same values as the file itself does, and the check must count the cards that toml11 finds.
//
// The generator also reaches every rewrite and bound of the check. Binary integers of 61 to 128
// digits (with and without '_', some with leading zeros), which toml11 cannot read itself: the
// file that toml11 alone reads holds a marker string with the digits in their place, and the
// integer that the checked text gives must have the same value, read exactly from its own text
// (toml11 clamps beyond 63 bits) and, where it fits, as toml11 read it. Keys near the length
// bound (escapes and multi-byte characters counted by their bytes), dotted keys near the
// parts bound, nesting near its bound, inline tables near the bound of keys on one line, and
// files near the card bound: at the bound they pass, one past it the check must refuse the
// file for that bound.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <toml.hpp>

#include "fuzz_input.h"
#include "sim_config.h"

namespace {

// The input's bytes, one choice at a time; zeros once they run out.
class Choices {
  public:
    Choices(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    unsigned below(unsigned n) { return n == 0 ? 0 : next() % n; }
    // One in n; never once the bytes have run out, so that every loop ends.
    bool chance(unsigned n) { return more() && below(n) == n - 1; }
    bool more() const { return at_ < size_; }

  private:
    unsigned next() { return at_ < size_ ? data_[at_++] : 0; }
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Builds one document; every key is made unique by a running number.
class Generator {
  public:
    explicit Generator(Choices& choices) : c_(choices) {}

    // Builds the document; text() and reference() then give it.
    void document() {
        crlf_ = c_.chance(3);
        if (c_.chance(3)) {
            out_ += "\xEF\xBB\xBF";
        }
        if (c_.chance(48)) {
            manyCards();
            return;
        }
        const bool arrayForm = c_.chance(4);
        size_t cards = 0;
        if (arrayForm) {
            comments();
            out_ += cardName() + " = [";
            for (unsigned n = c_.below(5); n > 0 || cards == 0; --n) {
                out_ += cards == 0 ? "" : ",";
                blanks(true);
                out_ += "{ ";
                inlineKeys(2);
                out_ += " }";
                ++cards;
                if (n == 0) {
                    break;
                }
            }
            if (c_.chance(2)) {
                out_ += ",";
            }
            blanks(true);
            out_ += "]";
            end();
        }
        while (!arrayForm && c_.more() && cards < 40) {
            comments();
            cardHeader();
            ++cards;
            for (unsigned n = c_.below(6); n > 0 && c_.more(); --n) {
                if (c_.chance(5)) {
                    out_ += "[" + cardName() + "." + key(false) + "]";
                    end();
                }
                comments();
                keyValue();
            }
        }
    }

    // The bounds that the document breaks on purpose (each a piece of the check's refusal);
    // empty when it keeps them all.
    const std::vector<std::string>& broken() const { return broken_; }
    // The document as the file holds it (each long binary integer stands as \x01 in out_).
    std::string text() const { return substitute(false); }
    // The document for toml11 alone: each long binary a basic string "\u0001" + its digits.
    std::string reference() const { return substitute(true); }

  private:
    std::string substitute(bool marker) const {
        std::string text;
        size_t next = 0;
        for (const char c : out_) {
            if (c != '\x01') {
                text += c;
            } else if (marker) {
                text += "\"\\u0001" + significant(binaryDigits_[next++]) + "\"";
            } else {
                text += "0b" + binaryDigits_[next++];
            }
        }
        return text;
    }
    // The digits of a binary literal without '_' and leading zeros ("0" for zero).
    static std::string significant(const std::string& literal) {
        std::string digits;
        for (const char c : literal) {
            if (c != '_' && !(c == '0' && digits.empty())) {
                digits += c;
            }
        }
        return digits.empty() ? "0" : digits;
    }
    // Breaks a bound on purpose: one in forty of the constructs that can.
    bool over(const char* bound) {
        if (!c_.chance(40)) {
            return false;
        }
        broken_.emplace_back(bound);
        return true;
    }
    // A binary integer of 61 to 128 digits: some with leading zeros (up to all of them), some
    // with '_' between digits.
    std::string longBinary() {
        const unsigned digits = 61 + c_.below(68);
        unsigned zeros = 0;
        switch (c_.below(4)) {
        case 1:
            zeros = 1 + c_.below(digits - 1);
            break;
        case 2:
            zeros = digits - 1 - c_.below(3);
            break;
        case 3:
            zeros = c_.chance(2) ? digits : 0;
            break;
        default:
            break;
        }
        const unsigned underscores = c_.below(3); // none, a few, many
        std::string literal;
        for (unsigned i = 0; i < digits; ++i) {
            if (i > 0 && underscores > 0 && c_.chance(underscores == 1 ? 16 : 3)) {
                literal += '_';
            }
            literal += i < zeros ? '0' : (i == zeros || c_.below(2) == 1 ? '1' : '0');
        }
        binaryDigits_.push_back(literal);
        return "\x01";
    }
    // A key whose value is `bytes` long (quotes not counted, escapes decoded): bare, basic with
    // escapes and multi-byte characters, or literal; unique by its running number.
    std::string keyOfBytes(size_t bytes) {
        const std::string n = std::to_string(next_++);
        switch (c_.below(3)) {
        case 0:
            return "k" + n + std::string(bytes - 1 - n.size(), '_');
        case 1: {
            struct Piece {
                const char* text;
                size_t bytes;
            };
            static const Piece kPieces[] = {
                {"a", 1},    {"\\u0041", 1},      {"\xC3\xA9", 2}, {"\\U0001F600", 4}, {"\\t", 1},
                {"\\\"", 1}, {"\xE2\x82\xAC", 3}, {".", 1},        {"\\u00e9", 2}};
            std::string text = "\"q" + n;
            size_t left = bytes - 1 - n.size();
            while (left > 0) {
                const Piece& piece = kPieces[c_.below(sizeof kPieces / sizeof kPieces[0])];
                if (piece.bytes <= left) {
                    text += piece.text;
                    left -= piece.bytes;
                } else {
                    text += 'a';
                    --left;
                }
            }
            return text + "\"";
        }
        default:
            return "'l" + n + std::string(bytes - 1 - n.size(), '"') + "'";
        }
    }
    // Values nested `depth` deep in arrays and inline tables, a scalar innermost.
    std::string nested(unsigned depth) {
        if (depth == 0) {
            return scalar();
        }
        if (c_.chance(2)) {
            return "[" + nested(depth - 1) + "]";
        }
        return "{ " + key(false) + " = " + nested(depth - 1) + " }";
    }
    // An inline table that holds `keys` keys on its line, nested ones counted with the rest;
    // scalars only, so that no array element begins a line of its own.
    std::string inlineTableOf(unsigned keys) {
        std::string text = "{";
        unsigned open = 1;
        for (unsigned i = 0; i < keys; ++i) {
            text += text.back() == '{' ? " " : ", ";
            text += key(c_.chance(4)) + " = ";
            if (i + 1 < keys && open < 4 && c_.chance(6)) {
                text += "{";
                ++open;
                continue;
            }
            text += c_.chance(4) ? longBinary() : scalar(false);
            while (open > 1 && c_.chance(3)) {
                text += " }";
                --open;
            }
        }
        for (; open > 0; --open) {
            text += " }";
        }
        return text;
    }
    // A file of cards near the bound of cards: headers or the `card = [...]` form.
    void manyCards() {
        const size_t cards = over("more than 1024 cards") ? 1025 : 1024 - c_.below(4);
        if (c_.chance(2)) {
            out_ += cardName() + " = [";
            for (size_t i = 0; i < cards; ++i) {
                out_ += i == 0 ? "{}" : (c_.chance(8) ? ",\n{}" : ",{}");
            }
            out_ += "]";
            end();
            return;
        }
        for (size_t i = 0; i < cards; ++i) {
            cardHeader();
        }
    }

    void end() {
        if (c_.chance(4)) {
            out_ += c_.chance(2) ? " \t" : "\t";
            out_ += "# " + noise();
        }
        out_ += crlf_ ? "\r\n" : "\n";
    }
    // Text that a lexer could take for TOML: brackets, quotes, '=', dots, escapes, a header.
    std::string noise() {
        static const char* const kPieces[] = {
            "[[card]]", "[",  "]]",      "{",    "}", "\"", "'''", "\"\"\"", "=",  ".",
            ",",        "\\", "\\u0063", "card", "a", " ",  "#",   "é",      "\t",
        };
        std::string text;
        for (unsigned n = c_.below(6); n > 0; --n) {
            text += kPieces[c_.below(sizeof kPieces / sizeof kPieces[0])];
        }
        return text;
    }
    void comments() {
        while (c_.chance(4)) {
            out_ += c_.chance(2) ? "" : "  ";
            out_ += "#" + noise();
            out_ += crlf_ ? "\r\n" : "\n";
        }
    }
    // Blanks, a line ending or a comment line, as an array may hold them between elements.
    void blanks(bool lines) {
        switch (c_.below(lines ? 4 : 2)) {
        case 1:
            out_ += c_.chance(2) ? " " : "\t ";
            break;
        case 2:
            out_ += crlf_ ? "\r\n  " : "\n  ";
            break;
        case 3:
            out_ += " # " + noise() + (crlf_ ? "\r\n" : "\n");
            break;
        default:
            break;
        }
    }
    std::string cardName() {
        static const char* const kNames[] = {"card",
                                             "\"card\"",
                                             "'card'",
                                             "\"\\u0063ard\"",
                                             "\"c\\u0061rd\"",
                                             "\"\\U00000063ard\"",
                                             "\"\\u0063\\u0061\\u0072\\u0064\"",
                                             "\"car\\U00000064\""};
        return kNames[c_.below(sizeof kNames / sizeof kNames[0])];
    }
    void cardHeader() {
        const char* pad = c_.chance(2) ? "" : (c_.chance(2) ? " " : "\t");
        out_ += std::string("[[") + pad + cardName() + pad + "]]";
        end();
    }
    // A unique key: bare, quoted (with escapes), literal, or dotted of up to four parts.
    std::string key(bool dotted) {
        if (c_.chance(10)) {
            return nearBoundKey(dotted);
        }
        const std::string n = std::to_string(next_++);
        std::string first;
        switch (c_.below(4)) {
        case 0:
            first = "k" + n;
            break;
        case 1:
            first = "\"q\\u0041." + n + " =[\\\"\"";
            break;
        case 2:
            first = "'l[" + n + "].\"x'";
            break;
        default:
            first = "\"\\U0001F600" + n + "\"";
            break;
        }
        if (!dotted || c_.chance(2)) {
            return first;
        }
        std::string text = first;
        for (unsigned parts = 1 + c_.below(3); parts > 0; --parts) {
            text += c_.chance(2) ? "." : " . ";
            text += c_.chance(2) ? "p" : "\"p.q\"";
        }
        return text;
    }
    // A key at or near the bounds: parts of up to 64 bytes, and up to 8 parts when dotted;
    // one past a bound now and then.
    std::string nearBoundKey(bool dotted) {
        const size_t bytes =
            over("keys longer than 64 bytes") ? 65 + c_.below(3) : 60 + c_.below(5);
        std::string text = keyOfBytes(bytes);
        if (!dotted) {
            return text;
        }
        const unsigned parts = over("dotted keys of more than 8 parts") ? 9 : 2 + c_.below(7);
        for (unsigned i = 1; i < parts; ++i) {
            text += c_.chance(2) ? "." : " . ";
            text += c_.chance(3) ? keyOfBytes(60 + c_.below(5)) : "p";
        }
        return text;
    }
    std::string basicString() {
        static const char* const kPieces[] = {"[",           "]",   "{", "}",    "=",    ".",
                                              ",",           "#",   "'", "\\\"", "\\\\", "\\u005B",
                                              "\\U0000007D", "\\t", "é", " ",    "card", "\\n"};
        std::string text = "\"";
        for (unsigned n = c_.below(8); n > 0; --n) {
            text += kPieces[c_.below(sizeof kPieces / sizeof kPieces[0])];
        }
        return text + "\"";
    }
    std::string string() {
        switch (c_.below(4)) {
        case 0:
            return basicString();
        case 1:
            return "'[x] = \"y\", {'";
        case 2: {
            // A multi-line basic string: a line-ending backslash, brackets and commas inside,
            // and up to two quotes before the closing ones.
            std::string text = "\"\"\"";
            text += c_.chance(2) ? "\\" : "";
            text += crlf_ ? "\r\n" : "\n";
            text += "a = [1, 2],\n[[card]]\n\\u005d \\\"\"\" {x = 1}, \\\n   tail";
            text += c_.chance(2) ? "\"\"" : "";
            return text + "\"\"\"";
        }
        default: {
            std::string text = "'''";
            text += crlf_ ? "\r\n" : "\n";
            text += "[a, b] = 'c', \\\n\"\"\" # not a comment\n";
            text += c_.chance(2) ? "''" : "";
            return text + "'''";
        }
        }
    }
    std::string scalar(bool strings = true) {
        switch (c_.below(strings ? 11 : 9)) {
        case 0:
            return std::to_string(c_.below(200000)) + (c_.chance(2) ? "_000" : "");
        case 1:
            return "0x" + std::string(c_.below(14), '0') + "DEAD_beef";
        case 2:
            return "0o" + std::string(c_.below(10), '0') + "7_55";
        case 3:
            return "0b" + std::string(c_.below(40), '0') + "1_0" + std::string(c_.below(20), '1');
        case 4:
            return c_.chance(2) ? "-1.5e3" : "+inf";
        case 5:
            return c_.chance(2) ? "true" : "false";
        case 6:
            return c_.chance(2) ? "1979-05-27"
                                : (c_.chance(2) ? "1979-05-27T07:32:00Z" : "1979-05-27 07:32:00.5");
        case 7:
            return "-" + std::to_string(c_.below(1000));
        case 8:
            return longBinary();
        case 9:
            return "0b" + std::string(c_.below(3), '0') + "1" + std::string(c_.below(58), '0');
        default:
            return string();
        }
    }
    std::string value(unsigned depth) {
        const unsigned kind = depth >= 3 ? 0 : c_.below(4);
        if (kind == 1) {
            std::string text = "[";
            const unsigned n = c_.below(5);
            for (unsigned i = 0; i < n; ++i) {
                blanks(false);
                text += value(depth + 1);
                if (i + 1 < n || c_.chance(2)) {
                    text += ",";
                }
                text += c_.chance(3) ? (crlf_ ? "\r\n" : "\n") : "";
                text += c_.chance(5) ? "# [x, {y = 1}]\n" : "";
            }
            return text + "]";
        }
        if (kind == 2) {
            std::string text = "{";
            const unsigned n = c_.below(4);
            for (unsigned i = 0; i < n; ++i) {
                text += (i == 0 ? " " : ", ") + key(true) + " = " + value(depth + 1);
            }
            return text + (n == 0 ? "}" : " }");
        }
        return scalar();
    }
    void inlineKeys(unsigned n) {
        for (unsigned i = 0; i < n; ++i) {
            out_ += (i == 0 ? "" : ", ") + key(true) + " = " + value(1);
        }
    }
    void keyValue() {
        out_ += c_.chance(3) ? "\t" : "";
        out_ += key(true);
        out_ += c_.chance(2) ? " = " : "\t=";
        if (c_.chance(12)) {
            out_ += nested(over("nested deeper than 8") ? 9 : 6 + c_.below(3));
        } else if (c_.chance(12)) {
            out_ += inlineTableOf(over("keys on one line") ? 65 + c_.below(2) : 60 + c_.below(5));
        } else {
            out_ += value(0);
        }
        end();
    }

    Choices& c_;
    std::string out_;
    bool crlf_ = false;
    unsigned next_ = 0;
    std::vector<std::string> binaryDigits_; // the long literals' digits, '_' included
    std::vector<std::string> broken_;
};

// The significant binary digits ("0" for zero) of the integer literal `text` (0x, 0o or 0b, '_'
// allowed), worked out digit by digit apart from the bounds check; "" for any other text.
std::string binaryOfLiteral(const std::string& text) {
    if (text.size() < 3 || text[0] != '0') {
        return "";
    }
    const unsigned bits = text[1] == 'x' ? 4 : text[1] == 'o' ? 3 : text[1] == 'b' ? 1 : 0;
    if (bits == 0) {
        return "";
    }
    std::string digits;
    for (size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            continue;
        }
        const char* const kDigits = "0123456789abcdef";
        const char* found = std::strchr(kDigits, c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        const auto value = static_cast<unsigned>(found == nullptr ? 99 : found - kDigits);
        if (c == '\0' || value >= (1U << bits)) {
            return "";
        }
        for (unsigned bit = bits; bit-- > 0;) {
            const bool one = ((value >> bit) & 1U) != 0;
            if (one || !digits.empty()) {
                digits += one ? '1' : '0';
            }
        }
    }
    return digits.empty() ? "0" : digits;
}

// The text that toml11 read `value` from.
std::string sourceText(const toml::value& value) {
    const auto* pRegion =
        dynamic_cast<const toml::detail::region*>(toml::detail::get_region(value));
    return pRegion == nullptr ? std::string() : std::string(pRegion->first(), pRegion->last());
}

// A long binary integer of the file (`marker`: "\x01" and its significant digits) against the
// integer that toml11 read from the checked text in its place.
bool sameBinary(const std::string& marker, const toml::value& checked) {
    if (!checked.is_integer()) {
        return false;
    }
    const std::string digits = marker.substr(1);
    if (binaryOfLiteral(sourceText(checked)) != digits) {
        return false; // the text that the loader reads the exact value from
    }
    if (digits.size() > 63) {
        return true; // beyond what toml11 can hold
    }
    uint64_t value = 0;
    for (const char c : digits) {
        value = value * 2 + static_cast<uint64_t>(c - '0');
    }
    return static_cast<uint64_t>(checked.as_integer()) == value;
}

// Stops the run on a broken invariant, with the document that broke it on stderr.
[[noreturn]] void failOn(const std::string& text, const std::string& what) {
    std::fprintf(stderr, "---- document\n%s\n---- end of document\n", text.c_str());
    fuzz::fail(what.c_str());
}

toml::value parse(const std::string& text) {
    std::istringstream in(text);
    return toml::parse(in, "cards.toml");
}

// The same values, whatever their formats and comments; `a` is read from the reference, where
// a long binary integer stands as a marker string.
bool same(const toml::value& a, const toml::value& b) {
    if (a.is_string() && a.as_string().str.compare(0, 1, "\x01") == 0) {
        return sameBinary(a.as_string().str, b);
    }
    if (a.type() != b.type()) {
        return false;
    }
    switch (a.type()) {
    case toml::value_t::boolean:
        return a.as_boolean() == b.as_boolean();
    case toml::value_t::integer:
        return a.as_integer() == b.as_integer();
    case toml::value_t::floating: {
        const double x = a.as_floating();
        const double y = b.as_floating();
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    case toml::value_t::string:
        return a.as_string().str == b.as_string().str;
    case toml::value_t::array: {
        const auto& x = a.as_array();
        const auto& y = b.as_array();
        if (x.size() != y.size()) {
            return false;
        }
        for (size_t i = 0; i < x.size(); ++i) {
            if (!same(x[i], y[i])) {
                return false;
            }
        }
        return true;
    }
    case toml::value_t::table: {
        const auto& x = a.as_table();
        const auto& y = b.as_table();
        if (x.size() != y.size()) {
            return false;
        }
        for (const auto& [name, item] : x) {
            const auto other = y.find(name);
            if (other == y.end() || !same(item, other->second)) {
                return false;
            }
        }
        return true;
    }
    default:
        return a == b;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietStart();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Choices choices(data, size);
    Generator generator(choices);
    generator.document();
    const std::string text = generator.text();
    toml::value alone;
    try {
        alone = parse(generator.reference());
    } catch (const std::exception&) {
        return 0; // not valid TOML after all (two keys that define one table twice)
    }
    std::string parserText;
    std::string refused;
    size_t cards = 0;
    const bool passed = torvensim::cardsTomlParserText(text, parserText, cards, refused);
    const std::vector<std::string>& broken = generator.broken();
    if (!broken.empty()) {
        const bool named = std::any_of(broken.begin(), broken.end(), [&](const std::string& bound) {
            return refused.find(bound) != std::string::npos;
        });
        if (passed || !named) {
            failOn(text, ("the bounds check lets a document past a bound through, or refuses it "
                          "for another reason: " +
                          refused));
        }
        return 0;
    }
    if (!passed) {
        failOn(text, ("the bounds check refuses a valid document within the bounds: " + refused));
    }
    toml::value checked;
    try {
        checked = parse(parserText);
    } catch (const std::exception&) {
        failOn(text, "toml11 refuses the text that the bounds check gives it for a valid document");
    }
    if (!same(alone, checked)) {
        failOn(text, "the text that the bounds check gives toml11 reads as other values");
    }
    const size_t found =
        alone.contains("card") && alone.at("card").is_array() ? alone.at("card").size() : 0;
    if (found != cards) {
        failOn(text, "the bounds check counts other cards than toml11 finds");
    }
    return 0;
}
