// Findings of the cards.toml fuzz target, kept as cases: text that is not valid UTF-8 is
// refused with one message line (toml11 used to read past its buffer on it), arrays and inline
// tables nested deeper than 8 are refused with one line before toml11's recursion can
// overflow the stack, and the file that the simulator writes reads back as the same flash type
// whatever characters it holds. Dotted keys, key lengths, inline tables and the number of
// cards are bounded before the parser too, each refused with one line that names the line
// and echoes at most 64 bytes of the file; large files are read in time linear in their size.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim_config.h"

namespace {

struct InvalidUtf8Case {
    const char* name;
    std::string toml;
    const char* error;
};

const InvalidUtf8Case kInvalidUtf8[] = {
    // The fuzzer's input: a literal-string key with a stray continuation byte.
    {"LiteralKey", std::string("' = si{tr a\x94\xc2\x98\xa3'\x91\xc2\xcd\n"),
     "cards.toml:1: key ': malformed TOML: not valid UTF-8\n"},
    {"LiteralStringValue", std::string("[[card]]\n[card.flash]\ntype = '\x94'\n"),
     "cards.toml:3: key type: malformed TOML: not valid UTF-8\n"},
    {"OverlongInComment", std::string("[[card]]\nserial = 7 # \xc0\xaf\n"),
     "cards.toml:2: key serial: malformed TOML: not valid UTF-8\n"},
    {"SurrogateInBasicString", std::string("[[card]]\n[card.flash]\ntype = \"\xed\xa0\x80\"\n"),
     "cards.toml:3: key type: malformed TOML: not valid UTF-8\n"},
    {"CutSequenceAtEnd", std::string("[[card]]\nmodel = 0x101 # \xe2\x82"),
     "cards.toml:2: key model: malformed TOML: not valid UTF-8\n"},
};

class CardsTomlInvalidUtf8 : public testing::TestWithParam<InvalidUtf8Case> {};

TEST_P(CardsTomlInvalidUtf8, IsRefusedWithOneLine) {
    torvensim::SimConfig config;
    config.cards.resize(1);
    std::string error;
    EXPECT_FALSE(torvensim::parseConfig(GetParam().toml, "cards.toml", config, error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_TRUE(config.cards.empty());
}

INSTANTIATE_TEST_SUITE_P(Findings, CardsTomlInvalidUtf8, testing::ValuesIn(kInvalidUtf8),
                         [](const auto& info) { return std::string(info.param.name); });

struct NestingCase {
    const char* name;
    std::string toml;
    const char* error; // the whole message; "" when the file is accepted
};

const NestingCase kNesting[] = {
    // The fuzzer's input: ten thousand '[' after a key ended the loading process.
    {"TenThousandBrackets", "a = " + std::string(10000, '['),
     "cards.toml:1: key a: malformed TOML: arrays and inline tables nested deeper than 8\n"},
    {"NineArrays", "[[card]]\n[card.faults]\nlocked = [[[[[[[[[0]]]]]]]]]\n",
     "cards.toml:3: key locked: malformed TOML: arrays and inline tables nested deeper than 8\n"},
    {"NineInlineTables", "x = {a={a={a={a={a={a={a={a={a=1}}}}}}}}}\n",
     "cards.toml:1: key x: malformed TOML: arrays and inline tables nested deeper than 8\n"},
    {"MixedOnALaterLine", "[[card]]\nserial = 1\nz = [\n  {a=[{b=[{c=[{d=[0]}]}]}]}\n]\n",
     "cards.toml:4: key {a: malformed TOML: arrays and inline tables nested deeper than 8\n"},
    {"EightArraysReachTheLoader", "[[card]]\n[card.faults]\nlocked = [[[[[[[[0]]]]]]]]\n",
     "cards.toml:3: key card[0].faults.locked: expected an integer, found an array\n"},
    {"BracketsInStringsAndCommentsDoNotCount",
     "[[card]]\n# [[[[[[[[[[[[\n[card.flash]\ntype = \"[[[[[[[[[\\\"[[[\"  # {{{{{{{{{{\n", ""},
    {"BracketsInMultiLineStringsDoNotCount",
     "[[card]]\n[card.flash]\ntype = '''[[[[\n[[[[[['''\n[[card]]\n[card.flash]\n"
     "type = \"\"\"{{{{{\n{{{{{\"\"\"\"\n[card.health]\nerror = [[[[[[[[true]]]]]]]]\n",
     "cards.toml:10: key card[1].health.error: expected a boolean, found an array\n"},
};

class CardsTomlNesting : public testing::TestWithParam<NestingCase> {};

TEST_P(CardsTomlNesting, IsBoundedBeforeTheParser) {
    const NestingCase& c = GetParam();
    torvensim::SimConfig config;
    std::string error;
    const bool accepted = torvensim::parseConfig(c.toml, "cards.toml", config, error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(accepted, *c.error == '\0');
}

INSTANTIATE_TEST_SUITE_P(Findings, CardsTomlNesting, testing::ValuesIn(kNesting),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bounds before the parser, and time linear in the file --------------------------------

// `part` `count` times, joined by `separator`.
std::string repeated(const std::string& part, size_t count, const std::string& separator = "") {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += (i == 0 ? "" : separator) + part;
    }
    return text;
}

// Parses `toml`; the seconds it took.
double timedParse(const std::string& toml, torvensim::SimConfig& config, std::string& error,
                  bool& accepted) {
    const auto start = std::chrono::steady_clock::now();
    accepted = torvensim::parseConfig(toml, "cards.toml", config, error);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a loader that counts lines from the start of the file for every value, or recurses
// into every part of a key, takes minutes for or dies of, in far less than a second natively
// (the limit leaves room for the sanitized build and wine).
constexpr double kSecondsLimit = 5.0;
// The sanitized build parses some twenty times slower: it reads an eighth of the megabyte,
// which a loader of quadratic time still takes far longer than the limit for.
#if defined(KALVEX_TEST_SANITIZED)
constexpr size_t kShrink = 8;
#else
constexpr size_t kShrink = 1;
#endif

const std::string kDotted100000 = repeated("a", 100000, ".");

struct BoundCase {
    const char* name;
    std::string toml;
    std::string error; // the whole message
};

const BoundCase kBounds[] = {
    {"DottedKeyOf100000Parts", kDotted100000 + " = 1\n",
     "cards.toml:1: key a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a....: "
     "malformed TOML: dotted keys of more than 8 parts\n"},
    {"DottedTableHeaderOf100000Parts", "[[card]]\n[" + kDotted100000 + "]\n",
     "cards.toml:2: key [a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a...: "
     "malformed TOML: dotted keys of more than 8 parts\n"},
    {"DottedKeyInAnInlineTableOf100000Parts", "[[card]]\nfail = { " + kDotted100000 + " = 1 }\n",
     "cards.toml:2: key fail: malformed TOML: dotted keys of more than 8 parts\n"},
    {"NinePartsInATableHeader", "[[card]]\n[card.flash.a.b.c.d.e.f.g]\n",
     "cards.toml:2: key [card.flash.a.b.c.d.e.f.g]: malformed TOML: dotted keys of more than 8 "
     "parts\n"},
    {"EightPartsReachTheLoader", "[[card]]\nfail.open.a.b.c.d.e.f = 1\n",
     "cards.toml:2: key card[0].fail.open.a: unknown key\n"},
    {"KeyOfAMegabyte", "[[card]]\n" + std::string(1000000, 'k') + " = 1\n",
     "cards.toml:2: key " + std::string(64, 'k') +
         "...: malformed TOML: keys longer than 64 bytes\n"},
    {"QuotedKeyOf65Bytes", "[[card]]\n\"" + std::string(65, 'x') + "\" = 1\n",
     "cards.toml:2: key \"" + std::string(63, 'x') +
         "...: malformed TOML: keys longer than 64 bytes\n"},
    // A key is measured by its value: the quotes do not count, an escape counts as what it
    // stands for.
    {"QuotedKeyOf63BytesReachesTheLoader", "[[card]]\n\"" + std::string(63, 'x') + "\" = 1\n",
     "cards.toml:2: key card[0]." + std::string(63, 'x') + ": unknown key\n"},
    {"EscapedKeyOf65Bytes", "[[card]]\n\"" + repeated("\\u0078", 65) + "\" = 1\n",
     "cards.toml:2: key \"" + repeated("\\u0078", 10) +
         "\\u0...: malformed TOML: keys longer "
         "than 64 bytes\n"},
    {"QuotedKeyOf64BytesReachesTheLoader", "[[card]]\n'" + std::string(62, 'x') + "' = 1\n",
     "cards.toml:2: key card[0]." + std::string(62, 'x') + ": unknown key\n"},
    {"LongKeyInAnInlineTable", "[[card]]\nfail = { open = 1, " + std::string(65, 'o') + " = 2 }\n",
     "cards.toml:2: key fail: malformed TOML: keys longer than 64 bytes\n"},
    {"100000Cards", repeated("[[card]]\n", 100000),
     "cards.toml:1025: key [[card]]: malformed TOML: more than 1024 cards\n"},
    {"1025CardsWithQuotedNames",
     repeated("[[card]]\nserial = 1\n", 1000) + repeated("[[ \"card\" ]]\n", 25),
     "cards.toml:2025: key [[ \"card\" ]]: malformed TOML: more than 1024 cards\n"},
    // A card header however it is written: escapes, literal quotes, blanks around it.
    {"1025CardsWithEscapedNames",
     repeated("[[\"\\u0063ard\"]]\n", 1000) + repeated("[[ 'card'\t]] # c\n", 25),
     "cards.toml:1025: key [[ 'card'\t]] # c: malformed TOML: more than 1024 cards\n"},
    {"ArrayOf100000Cards", "card = [\n" + repeated("  { serial = 1 },\n", 100000) + "]\n",
     "cards.toml:1026: key { serial: malformed TOML: more than 1024 cards\n"},
    {"ArrayOf1025CardsOnOneLine", "card = [" + repeated("1", 1025, ",") + "]\n",
     "cards.toml:1: key card: malformed TOML: more than 1024 cards\n"},
    {"InlineTableOf65Keys", "[[card]]\nfail = { " + repeated("k = 1", 65, ", ") + " }\n",
     "cards.toml:2: key fail: malformed TOML: inline tables of more than 64 keys on one line\n"},
    // The keys of nested inline tables count together: 5 x 5 x 5 on one line.
    {"NestedInlineTablesOf125Keys",
     "[[card]]\nfail = " +
         repeated("{" +
                      repeated("a = {" +
                                   repeated("b = {" + repeated("c = 1", 5, ", ") + "}", 5, ", ") +
                                   "}",
                               5, ", ") +
                      "}",
                  1) +
         "\n",
     "cards.toml:2: key fail: malformed TOML: inline tables of more than 64 keys on one line\n"},
    {"MalformedLineOfAMegabyteIsShownCut", std::string(1000000, '!') + "\n",
     "cards.toml:1: key " + std::string(64, '!') +
         "...: malformed TOML: an invalid key appeared.\n"},
    {"LongChoiceIsShownCut",
     "[[card]]\n[card.flash]\nparameter_blocks = \"" + std::string(100000, 'x') + "\"\n",
     "cards.toml:3: key card[0].flash.parameter_blocks: must be \"none\", \"bottom\" or "
     "\"top\", found \"" +
         std::string(64, 'x') + "...\"\n"},
    // The fuzzer's input: the bounds check once stood still at a NUL after a key.
    {"NulAfterAKeyInAnInlineTable",
     std::string("[[card]]\n[card.faults]\nstuck_bits = [{ a\x01\x00", 42) + "0010, mask = 1 }]\n",
     "cards.toml:3: key stuck_bits: malformed TOML: value having invalid format appeared in an "
     "array\n"},
    {"LineOfAnArrayElementOnALongLine",
     "[[card]]\n[card.faults]\nlocked = [\n" + repeated("0x800000", 20000 / kShrink, ", ") + ",\n" +
         repeated("0x800000", 20000 / kShrink, ", ") + ", -1]\n",
     "cards.toml:5: key card[0].faults.locked: out of range: must be from 0 to 0x1ffffff\n"},
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

class CardsTomlBounds : public testing::TestWithParam<BoundCase> {};

TEST_P(CardsTomlBounds, AreHeldInALinearPass) {
    const BoundCase& c = GetParam();
    torvensim::SimConfig config;
    std::string error;
    bool accepted = false;
    const double seconds = timedParse(c.toml, config, error, accepted);
    EXPECT_EQ(error, c.error);
    EXPECT_FALSE(accepted);
    EXPECT_TRUE(config.cards.empty());
    EXPECT_LT(seconds, kSecondsLimit);
}

INSTANTIATE_TEST_SUITE_P(Findings, CardsTomlBounds, testing::ValuesIn(kBounds),
                         [](const auto& info) { return std::string(info.param.name); });

// A megabyte of integers, one to a line or all on one line, and the most cards a file may hold.
struct LargeCase {
    const char* name;
    std::string toml;
    size_t cards;
    size_t locked; // addresses in the first card's faults.locked
};

// `count` flash addresses in the first card's faults.locked, joined by `separator`.
std::string lockedList(const std::string& separator, size_t count) {
    return "[[card]]\n[card.flash]\nsize = 0x4000000\n[card.faults]\nlocked = [" +
           repeated("0x3fffffe", count, separator) + "]\n";
}

const LargeCase kLarge[] = {
    {"MegabyteOfIntegersOneToALine", lockedList(",\n", 91000 / kShrink), 1, 91000 / kShrink},
    {"MegabyteOfIntegersOnOneLine", lockedList(", ", 91000 / kShrink), 1, 91000 / kShrink},
    {"MegabyteOfIntegersWithoutSpaces", lockedList(",", 100000 / kShrink), 1, 100000 / kShrink},
    {"1024Cards", repeated("[[card]]\nserial = 7\n", 1024), 1024, 0},
};

void PrintTo(const LargeCase& c, std::ostream* os) {
    *os << c.name;
}

class CardsTomlLarge : public testing::TestWithParam<LargeCase> {};

TEST_P(CardsTomlLarge, IsReadInALinearPass) {
    const LargeCase& c = GetParam();
    torvensim::SimConfig config;
    std::string error;
    bool accepted = false;
    const double seconds = timedParse(c.toml, config, error, accepted);
    ASSERT_TRUE(accepted) << error;
    ASSERT_EQ(config.cards.size(), c.cards);
    EXPECT_EQ(config.cards[0].chip.faults.locked.size(), c.locked);
    EXPECT_EQ(config.cards.back().serial, c.cards == 1024 ? 7u : 1000u);
    EXPECT_LT(seconds, kSecondsLimit);
}

INSTANTIATE_TEST_SUITE_P(Findings, CardsTomlLarge, testing::ValuesIn(kLarge),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the lexer agrees with TOML: a byte-order mark, keys by value, long integers ----------

const std::string kBom = "\xEF\xBB\xBF";

// Behind a byte-order mark every bound holds as without it.
const BoundCase kBehindABom[] = {
    {"SixThousandBrackets", kBom + "x = " + std::string(6000, '['),
     "cards.toml:1: key x: malformed TOML: arrays and inline tables nested deeper "
     "than 8\n"},
    {"1025Cards", kBom + repeated("[[card]]\n", 1025),
     "cards.toml:1025: key [[card]]: malformed TOML: more than 1024 cards\n"},
    {"DottedKeyOf16000Parts", kBom + repeated("a", 16000, ".") + " = 1\n",
     "cards.toml:1: key " + repeated("a", 32, ".") +
         "....: malformed TOML: dotted keys of more than 8 parts\n"},
    {"KeyOf65Bytes", kBom + std::string(65, 'k') + " = 1\n",
     "cards.toml:1: key " + std::string(64, 'k') +
         "...: malformed TOML: keys longer than 64 bytes\n"},
    {"NestedInlineTables",
     kBom + "card = [{ fail = " +
         repeated("{" + repeated("a = {" + repeated("b = 1", 8, ", ") + "}", 9, ", ") + "}", 1) +
         " }]\n",
     "cards.toml:1: key card: malformed TOML: inline tables of more than 64 keys "
     "on one line\n"},
};

TEST(CardsTomlBom, BoundsHoldBehindIt) {
    for (const BoundCase& c : kBehindABom) {
        SCOPED_TRACE(c.name);
        torvensim::SimConfig config;
        std::string error;
        bool accepted = false;
        const double seconds = timedParse(c.toml, config, error, accepted);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(accepted);
        EXPECT_LT(seconds, kSecondsLimit);
    }
}

// What a file holds is read as its own value, whatever way TOML allows it to be written.
struct ReadCase {
    const char* name;
    std::string toml;
    uint32_t serial;
    uint32_t dmaEngines;
    std::u16string type;
    uint64_t modelSpecificErrors;
};

const ReadCase kRead[] = {
    {"ValidDocumentBehindABom", kBom + "[[card]]\nserial = 5\n", 5, 2, u"28F256P30B", 0},
    // The array on the line after the mark is inside the string: no line feed is added to it.
    {"MultiLineStringBehindABom",
     kBom + "card = [ { flash = { type = \"\"\"x\na = [1,2]\"\"\" } } ]\n", 1000, 2,
     u"x\na = [1,2]", 0},
    {"EscapedKeyIsThatKey",
     "[[card]]\n\"\\u0064\\u006d\\u0061\\u005f\\u0065\\u006e\\u0067\\u0069\\u006e\\u0065\\u0073\""
     " = 3\n",
     1000, 3, u"28F256P30B", 0},
    {"LiteralAndDottedKeys", "[[card]]\n'serial' = 9\n\"flash\" . 'type' = 'T'\n", 9, 2, u"T", 0},
    {"SixtyThreeBinaryDigits",
     "[[card]]\n[card.health]\nmodel_specific_errors = 0b" + std::string(63, '1') + "\n", 1000, 2,
     u"28F256P30B", UINT64_MAX >> 1},
    {"SixtyFourBinaryDigitsWithUnderscores",
     "[[card]]\n[card.health]\nmodel_specific_errors = 0b" + repeated("1111", 16, "_") + "\n", 1000,
     2, u"28F256P30B", UINT64_MAX},
    {"BinaryWithTwoHundredLeadingZeros",
     "[[card]]\nserial = 0b" + std::string(200, '0') + "101 # five\n", 5, 2, u"28F256P30B", 0},
    {"CrlfAndTabs", "[[card]]\r\n\tserial\t=\t8\t\r\n[card.flash]\r\ntype = \"a,b\"\r\n", 8, 2,
     u"a,b", 0},
};

TEST(CardsTomlRead, ValuesAreTheFilesOwn) {
    for (const ReadCase& c : kRead) {
        SCOPED_TRACE(c.name);
        torvensim::SimConfig config;
        std::string error;
        ASSERT_TRUE(torvensim::parseConfig(c.toml, "cards.toml", config, error)) << error;
        ASSERT_EQ(config.cards.size(), 1u);
        EXPECT_EQ(config.cards[0].serial, c.serial);
        EXPECT_EQ(config.cards[0].dmaEngines, c.dmaEngines);
        EXPECT_EQ(config.cards[0].flashType, c.type);
        EXPECT_EQ(config.cards[0].health.modelSpecificErrors, c.modelSpecificErrors);
    }
}

// The lexer's rewrites: a binary integer of more than 62 digits, which toml11 cannot read, is
// given to toml11 as the hexadecimal literal of the same value, of the same length; shorter
// ones as they stand. Each case gives the literal that toml11 must be given and its value, or
// none for a value beyond 64 bits, which the 64-bit key refuses.
struct RewriteCase {
    const char* name;
    std::string literal;
    std::string parsed;
    std::optional<uint64_t> value;
};

const RewriteCase kRewrites[] = {
    {"SixtyOneDigitsStand", "0b1" + std::string(60, '0'), "0b1" + std::string(60, '0'),
     uint64_t{1} << 60},
    {"SixtyTwoDigitsStand", "0b" + std::string(62, '1'), "0b" + std::string(62, '1'),
     (uint64_t{1} << 62) - 1},
    {"SixtyThreeDigits", "0b" + std::string(63, '1'),
     "0x" + std::string(47, '0') + "7fffffffffffffff", UINT64_MAX >> 1},
    {"SixtyThreeDigitsTopNibbleShort", "0b1" + std::string(62, '0'),
     "0x" + std::string(47, '0') + "4000000000000000", uint64_t{1} << 62},
    {"SixtyFourDigitsInFours", "0b" + repeated("1111", 16, "_"),
     "0x" + std::string(63, '0') + std::string(16, 'f'), UINT64_MAX},
    {"UnderscoreBetweenEveryDigit", "0b" + repeated("1_0", 32, "_"),
     "0x" + std::string(111, '0') + "aaaaaaaaaaaaaaaa", 0xAAAAAAAAAAAAAAAA},
    {"TwoHundredLeadingZeros", "0b" + std::string(200, '0') + "101",
     "0x" + std::string(202, '0') + "5", 5},
    {"SeventyZeros", "0b" + std::string(70, '0'), "0x" + std::string(70, '0'), 0},
    {"SixtyFiveDigits", "0b1" + std::string(63, '0') + "1",
     "0x" + std::string(48, '0') + "10000000000000001", std::nullopt},
    {"OneHundredTwentyEightDigits", "0b1" + std::string(127, '0'),
     "0x" + std::string(96, '0') + "8" + std::string(31, '0'), std::nullopt},
    {"OneHundredTwentyEightDigitsWithUnderscores", "0b" + repeated("1001_0110", 16, "_"),
     "0x" + std::string(127, '0') + repeated("96", 16), std::nullopt},
};

TEST(CardsTomlRewrite, LongBinaryIntegersReachToml11AsTheSameValue) {
    const std::string head = "[[card]]\n[card.health]\nmodel_specific_errors = ";
    for (const RewriteCase& c : kRewrites) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.literal.size(), c.parsed.size());
        std::string parsed;
        size_t cards = 0;
        std::string refused;
        ASSERT_TRUE(
            torvensim::cardsTomlParserText(head + c.literal + " # x\n", parsed, cards, refused))
            << refused;
        EXPECT_EQ(parsed, head + c.parsed + " # x\n");
        EXPECT_EQ(cards, 1u);
        torvensim::SimConfig config;
        std::string error;
        const bool accepted =
            torvensim::parseConfig(head + c.literal + "\n", "cards.toml", config, error);
        if (c.value) {
            ASSERT_TRUE(accepted) << error;
            EXPECT_EQ(config.cards[0].health.modelSpecificErrors, *c.value);
        } else {
            EXPECT_EQ(error,
                      "cards.toml:3: key card[0].health.model_specific_errors: out of range: "
                      "must be from 0 to 0xffffffffffffffff\n");
        }
    }
}

// A quoted key is held to the bounds as TOML reads it: its escapes decoded to UTF-8 of one to
// four bytes, "card" however it is written.
TEST(CardsTomlLexer, EscapedKeysAreBoundAsTheyRead) {
    std::string parsed;
    size_t cards = 0;
    std::string refused;
    ASSERT_TRUE(torvensim::cardsTomlParserText(
        "[[\"\\u0063ard\"]]\n[['card']]\n[[\"\\U00000063\\u0061rd\"]]\n[[ card ]]\n", parsed, cards,
        refused))
        << refused;
    EXPECT_EQ(cards, 4u);
    const struct {
        const char* escape;
        size_t bytes;
    } escapes[] = {{"\\u007F", 1}, {"\\u0080", 2}, {"\\u07FF", 2},
                   {"\\u0800", 3}, {"\\uFFFF", 3}, {"\\U00010000", 4}};
    for (const auto& e : escapes) {
        SCOPED_TRACE(e.escape);
        const size_t fit = 64 / e.bytes;
        EXPECT_TRUE(torvensim::cardsTomlParserText(
            "[[card]]\n\"" + repeated(e.escape, fit) + "\" = 1\n", parsed, cards, refused))
            << refused;
        EXPECT_FALSE(torvensim::cardsTomlParserText(
            "[[card]]\n\"" + repeated(e.escape, fit + 1) + "\" = 1\n", parsed, cards, refused));
        EXPECT_EQ(refused, "keys longer than 64 bytes");
    }
}

// Long binary integers inside arrays and inline tables, and several on one line, are each
// rewritten in place.
TEST(CardsTomlRewrite, InArraysAndInlineTables) {
    const std::string at =
        "0b" + std::string(40, '0') + "1000_0000_0000_0000_0001_0000";    // 0x800010
    const std::string mask = "0b" + std::string(60, '0') + "1_0000_0000"; // 0x100
    const std::string toml = "[[card]]\n[card.faults]\nlocked = [" + at + ", " + at +
                             "]\nstuck_bits = [{ at = " + at + ", mask = " + mask + ", value = 0b" +
                             std::string(63, '0') + " }]\n";
    torvensim::SimConfig config;
    std::string error;
    ASSERT_TRUE(torvensim::parseConfig(toml, "cards.toml", config, error)) << error;
    const torvensim::ChipFaults& faults = config.cards[0].chip.faults;
    EXPECT_EQ(faults.locked, (std::vector<uint32_t>{0x800010, 0x800010}));
    ASSERT_EQ(faults.stuckBits.size(), 1u);
    EXPECT_EQ(faults.stuckBits[0].at, 0x800010u);
    EXPECT_EQ(faults.stuckBits[0].mask, 0x100u);
    EXPECT_EQ(faults.stuckBits[0].value, 0u);
}

const BoundCase kRefused[] = {
    // toml11 would overflow on the binary digits before it found the '2'.
    {"LongBinaryRunningIntoADigit", "[[card]]\nserial = 0b" + std::string(70, '1') + "2\n",
     "cards.toml:2: key serial: malformed TOML: binary integers of more than 62 digits "
     "followed by other digits\n"},
    {"SixtyThreeBinaryDigitsRunningIntoADigit",
     "[[card]]\nserial = 0b" + std::string(63, '1') + "2\n",
     "cards.toml:2: key serial: malformed TOML: binary integers of more than 62 digits "
     "followed by other digits\n"},
    // An underscore that ends the digits would lengthen the hexadecimal text too.
    {"LongBinaryEndingInAnUnderscore", "[[card]]\nserial = 0b" + std::string(63, '1') + "_\n",
     "cards.toml:2: key serial: malformed TOML: binary integers of more than 62 digits "
     "followed by other digits\n"},
    {"LongBinaryTooLargeForTheKey", "[[card]]\nserial = 0b" + std::string(70, '1') + "\n",
     "cards.toml:2: key card[0].serial: out of range: must be from 0 to 0xffffffff\n"},
    {"FlashTypeOf32Units",
     "[[card]]\n[card.flash]\ntype = '" + std::string(30, 'x') + "\xf0\x9f\x98\x80'\n",
     "cards.toml:3: key card[0].flash.type: too long: at most 31 UTF-16 units\n"},
    {"TimesBeyondTheirBounds",
     "[[card]]\n[card.flash]\nword_program_us = 131072\nbuffer_program_us = 131072\n"
     "erase_ms = 131072\n",
     "cards.toml:3: key card[0].flash.word_program_us: must be a power of two from 1 to 65536, "
     "found 131072\n"
     "cards.toml:4: key card[0].flash.buffer_program_us: must be a power of two from 1 to "
     "65536, found 131072\n"
     "cards.toml:5: key card[0].flash.erase_ms: must be a power of two from 1 to 65536, found "
     "131072\n"},
    // A file of many faults: the first eight and their count.
    {"ThousandFaults", repeated("[[card]]\nserial = -1\n", 1000),
     "cards.toml:2: key card[0].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:4: key card[1].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:6: key card[2].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:8: key card[3].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:10: key card[4].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:12: key card[5].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:14: key card[6].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml:16: key card[7].serial: out of range: must be from 0 to 0xffffffff\n"
     "cards.toml: ... and 992 more\n"},
    // The card's clock moves only by the accesses' latencies.
    {"ZeroReadLatencyOnTheClock",
     "[[card]]\n[card.flash]\ntiming = \"clock\"\n[card.bus]\nread_ns = 0\nwrite_ns = 0\n",
     "cards.toml:5: key card[0].bus.read_ns: must be at least 1 when the flash's timing is "
     "\"clock\"\n"
     "cards.toml:6: key card[0].bus.write_ns: must be at least 1 when the flash's timing is "
     "\"clock\"\n"},
    {"ZeroWriteLatencyOnTheClock",
     "[[card]]\nbus = { write_ns = 0 }\nflash = { timing = \"clock\" }\n",
     "cards.toml:2: key card[0].bus.write_ns: must be at least 1 when the flash's timing is "
     "\"clock\"\n"},
};

// The largest values that the flash's keys take; one more is refused (kRefused).
TEST(CardsTomlBounds, TheLargestFlashValuesAreAccepted) {
    torvensim::SimConfig config;
    std::string error;
    // 29 units and one of two: 31 UTF-16 units in 33 bytes.
    ASSERT_TRUE(torvensim::parseConfig(
        "[[card]]\n[card.flash]\ntype = '" + std::string(29, 'x') +
            "\xf0\x9f\x98\x80'\nword_program_us = 65536\nbuffer_program_us = 65536\n"
            "erase_ms = 65536\n",
        "cards.toml", config, error))
        << error;
    const torvensim::CardConfig& card = config.cards[0];
    EXPECT_EQ(card.flashType, std::u16string(29, u'x') + u"\U0001F600");
    EXPECT_EQ(card.chip.times.wordProgramUs, 65536u);
    EXPECT_EQ(card.chip.times.bufferProgramUs, 65536u);
    EXPECT_EQ(card.chip.times.eraseMs, 65536u);
}

TEST(CardsTomlRefused, WithTheirLines) {
    for (const BoundCase& c : kRefused) {
        SCOPED_TRACE(c.name);
        torvensim::SimConfig config;
        std::string error;
        EXPECT_FALSE(torvensim::parseConfig(c.toml, "cards.toml", config, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(CardsTomlClock, ZeroLatenciesCountWithoutTheClock) {
    torvensim::SimConfig config;
    std::string error;
    ASSERT_TRUE(torvensim::parseConfig("[[card]]\n[card.bus]\nread_ns = 0\nwrite_ns = 0\n",
                                       "cards.toml", config, error))
        << error;
    EXPECT_EQ(config.cards[0].chip.clock.readNs, 0u);
}

TEST(CardsTomlUtf8, WellFormedMultiByteTextIsAccepted) {
    torvensim::SimConfig config;
    std::string error;
    ASSERT_TRUE(torvensim::parseConfig("[[card]]\n[card.flash]\ntype = 'x\xc3\xa9\xe2\x9c\x93'\n",
                                       "cards.toml", config, error))
        << error;
    ASSERT_EQ(config.cards.size(), 1u);
    EXPECT_EQ(config.cards[0].chip.size, torvensim::ChipConfig{}.size);
    EXPECT_EQ(config.cards[0].flashType, u"x\u00e9\u2713");
}

// A text value that the message shows stays on the message's one line.
TEST(CardsTomlMessage, AChoiceOfSeveralLinesIsShownEscaped) {
    torvensim::SimConfig config;
    std::string error;
    EXPECT_FALSE(
        torvensim::parseConfig("[[card]]\n[card.flash]\nparameter_blocks = \"\"\"a\nb\"\"\"\n",
                               "cards.toml", config, error));
    EXPECT_EQ(error, "cards.toml:3: key card[0].flash.parameter_blocks: must be \"none\", "
                     "\"bottom\" or \"top\", found \"a\\u000Ab\"\n");
}

// The line that the written file gives the flash type.
std::string typeLine(const std::string& text) {
    const size_t start = text.find("\ntype = ");
    if (start == std::string::npos) {
        return {};
    }
    return text.substr(start + 1, text.find('\n', start + 1) - start - 1);
}

TEST(CardsTomlWrite, FlashTypeIsEscapedAndReadsBack) {
    torvensim::CardConfig card;
    card.flashType = u"a\"b\\c\td\u007f\u00e9";
    const std::string written = torvensim::cardsTomlText({card});
    EXPECT_EQ(typeLine(written), "type = \"a\\\"b\\\\c\\u0009d\\u007F\xc3\xa9\"");

    torvensim::SimConfig config;
    std::string error;
    ASSERT_TRUE(torvensim::parseConfig(written, "cards.toml", config, error)) << error;
    ASSERT_EQ(config.cards.size(), 1u);
    EXPECT_EQ(config.cards[0].flashType, card.flashType);
    EXPECT_EQ(torvensim::cardsTomlText(config.cards), written);
}

} // namespace
