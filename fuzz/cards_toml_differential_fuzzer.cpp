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
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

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

    std::string document() {
        crlf_ = c_.chance(3);
        if (c_.chance(3)) {
            out_ += "\xEF\xBB\xBF";
        }
        const bool arrayForm = c_.chance(4);
        size_t cards = 0;
        if (arrayForm) {
            comments();
            out_ += "card = [";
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
        return out_;
    }

  private:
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
        static const char* const kNames[] = {
            "card", "\"card\"", "'card'", "\"\\u0063ard\"", "\"c\\u0061rd\"", "\"\\U00000063ard\""};
        return kNames[c_.below(sizeof kNames / sizeof kNames[0])];
    }
    void cardHeader() {
        const char* pad = c_.chance(2) ? "" : (c_.chance(2) ? " " : "\t");
        out_ += std::string("[[") + pad + cardName() + pad + "]]";
        end();
    }
    // A unique key: bare, quoted (with escapes), literal, or dotted of up to four parts.
    std::string key(bool dotted) {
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
    std::string scalar() {
        switch (c_.below(9)) {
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
        out_ += value(0);
        end();
    }

    Choices& c_;
    std::string out_;
    bool crlf_ = false;
    unsigned next_ = 0;
};

toml::value parse(const std::string& text) {
    std::istringstream in(text);
    return toml::parse(in, "cards.toml");
}

// The same values, whatever their formats and comments.
bool same(const toml::value& a, const toml::value& b) {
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
    const std::string text = Generator(choices).document();
    toml::value alone;
    try {
        alone = parse(text);
    } catch (const std::exception&) {
        return 0; // not valid TOML after all (two keys that define one table twice)
    }
    std::string parserText;
    std::string refused;
    size_t cards = 0;
    if (!torvensim::cardsTomlParserText(text, parserText, cards, refused)) {
        fuzz::fail(
            ("the bounds check refuses a valid document within the bounds: " + refused).c_str());
    }
    toml::value checked;
    try {
        checked = parse(parserText);
    } catch (const std::exception&) {
        fuzz::fail("toml11 refuses the text that the bounds check gives it for a valid document");
    }
    if (!same(alone, checked)) {
        fuzz::fail("the text that the bounds check gives toml11 reads as other values");
    }
    const size_t found =
        alone.contains("card") && alone.at("card").is_array() ? alone.at("card").size() : 0;
    if (found != cards) {
        fuzz::fail("the bounds check counts other cards than toml11 finds");
    }
    return 0;
}
