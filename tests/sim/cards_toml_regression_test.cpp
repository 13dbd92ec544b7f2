// Findings of the cards.toml fuzz target, kept as cases: text that is not valid UTF-8 is
// refused with one message line (toml11 used to read past its buffer on it), arrays and inline
// tables nested deeper than 8 are refused with one line before toml11's recursion can
// overflow the stack, and the file that the simulator writes reads back as the same flash type
// whatever characters it holds.
#include <gtest/gtest.h>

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
