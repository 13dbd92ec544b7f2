// sim: the bounds lexer in front of toml11. It reads cards.toml as toml11 does (the byte-order
// mark, every string kind, comments, quoted, escaped and dotted keys, arrays and inline tables)
// and holds the text to bounds that toml11 itself lacks; it knows TOML's lexical rules and the
// bounds, nothing of the schema. It also makes the text that toml11 is given: every array
// element on a line of its own, and binary integers too long for toml11 in hexadecimal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace torvensim {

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

// What one pass of the bounds lexer found in a text.
struct CardsTomlLexed {
    std::string breach;  // the bound that the text breaks (the message's text), or ""
    size_t breachAt = 0; // where
    // The offset of a line that the pass could not read (no key and '=' where one must be),
    // or npos: toml11 reads no further than that line.
    size_t unreadable = std::string::npos;
    size_t cards = 0;              // the cards that the headers and the `card = [...]` array give
    std::vector<size_t> splits;    // the offsets just after the commas between array elements
    std::vector<Rewrite> rewrites; // the binary integers written in hexadecimal, in order
};

// Lexes `text` in one pass; stops at the first breach of a bound or unreadable line.
CardsTomlLexed lexCardsToml(const std::string& text);

// The end of the line of `text` that holds `offset` (its line feed included).
size_t lineEndAfter(const std::string& text, size_t offset);

// The text that toml11 is given for the file text `text` (array elements on lines of their
// own, long binary integers in hexadecimal), and the cards that the bounds check counted in
// it; false, with the reason in `refused`, when that check refuses the file before toml11
// reads it. For the differential check that the text reads as the file does.
bool cardsTomlParserText(const std::string& text, std::string& parserText, size_t& cards,
                         std::string& refused);

} // namespace torvensim
