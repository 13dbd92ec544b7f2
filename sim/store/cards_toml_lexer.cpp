// sim: the bounds lexer in front of toml11.
#include "cards_toml_lexer.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace torvensim {

namespace {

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
    std::vector<size_t> takeSplits() { return std::move(splits_); }
    // The binary integers written in hexadecimal, in order.
    std::vector<Rewrite> takeRewrites() { return std::move(rewrites_); }
    // The cards that the headers and the `card = [...]` array give.
    size_t cards() const { return cards_ + arrayCards_; }
    // The offset of a line that the pass could not read, or npos.
    size_t unreadable() const { return unreadable_; }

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

} // namespace

CardsTomlLexed lexCardsToml(const std::string& text) {
    BoundsCheck bounds(text);
    CardsTomlLexed lexed;
    bounds.broken(lexed.breachAt, lexed.breach);
    lexed.unreadable = bounds.unreadable();
    lexed.cards = bounds.cards();
    lexed.splits = bounds.takeSplits();
    lexed.rewrites = bounds.takeRewrites();
    return lexed;
}

size_t lineEndAfter(const std::string& text, size_t offset) {
    const size_t end = text.find('\n', offset);
    return end == std::string::npos ? text.size() : end + 1;
}

bool cardsTomlParserText(const std::string& text, std::string& parserText, size_t& cards,
                         std::string& refused) {
    const CardsTomlLexed bounds = lexCardsToml(text);
    refused = bounds.breach;
    if (!refused.empty()) {
        return false;
    }
    if (bounds.unreadable != std::string::npos) {
        refused = "a line that cannot be read at " + std::to_string(bounds.unreadable);
        return false;
    }
    cards = bounds.cards;
    parserText = ParserText(text, text.size(), bounds.splits, bounds.rewrites).text();
    return true;
}

} // namespace torvensim
