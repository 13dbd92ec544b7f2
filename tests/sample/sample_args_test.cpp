// The parser, the usage screen, the option lookup and reset, the message printer and the
// release of the argument record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "sample_args.h"
#include "stdout_capture.h"

namespace {

// The narrow spelling serves setenv and unsetenv. The Windows branches below repeat the name as a
// wide literal, so the two spellings have to change together.
const char* const kSdkVariable = "TORVEN_SDK";

// Sets or removes TORVEN_SDK in this process's environment, where the parser reads it.
void setSdkVariable(const wchar_t* pValue) {
#ifdef _WIN32
    _wputenv_s(L"TORVEN_SDK", pValue);
#else
    std::string narrow;
    for (const wchar_t* p = pValue; *p != L'\0'; ++p) {
        narrow.push_back(char(*p)); // the tests' values are ASCII
    }
    // The last argument of 1 makes setenv replace a value that is already there; with 0 the old
    // value would stay and the call would still report success.
    setenv(kSdkVariable, narrow.c_str(), 1);
#endif
}

void clearSdkVariable() {
#ifdef _WIN32
    _wputenv_s(L"TORVEN_SDK", L""); // an empty value removes the variable
#else
    unsetenv(kSdkVariable);
#endif
}

// A std::wstring must not be built from a null pointer, so null becomes a readable marker that a
// failed comparison can print. Tests that need to prove a pointer is null compare the pointer
// itself with nullptr.
std::wstring text(const wchar_t* p) {
    return p != nullptr ? std::wstring(p) : L"<null>";
}

// Builds a writable argv with a program name that the parser must not use.
class CommandLine {
  public:
    // All words are stored before the first pointer is taken. Growing words_ later could move the
    // strings, and short ones keep their characters inside the string object, so pointers already
    // in argv_ would dangle. A copied CommandLine would still point into the strings of its
    // source.
    explicit CommandLine(const std::vector<std::wstring>& words) {
        words_.push_back(L"other-name.exe");
        words_.insert(words_.end(), words.begin(), words.end());
        for (std::wstring& w : words_) {
            argv_.push_back(w.data());
        }
        // The closing null follows the C convention that argv[argc] is null. argc() counts words_
        // and so leaves it out: for the single word a.bin, argc is 2 while argv_ holds three
        // pointers.
        argv_.push_back(nullptr);
    }
    int argc() const { return int(words_.size()); }
    wchar_t** argv() { return argv_.data(); }

  private:
    std::vector<std::wstring> words_;
    std::vector<wchar_t*> argv_;
};

// The utility's own table: index, sn, failsafe; one required image parameter; no SDK options.
class KalvexTable {
  public:
    // The record points into this object's own options array, so a copied KalvexTable would still
    // refer to the options of its source. The order and the texts set here reappear in
    // kKalvexUsage and in the expected messages, which have to change with them.
    KalvexTable() {
        options[0].pName = L"index";
        options[0].type = SAMPLE_TYPE_UINT;
        options[0].pMeaning = L"index of card to use";
        // The default goes into the member of the value cell that fits the option's type, because
        // the type decides which member is read back.
        options[0].defaultValue.uintValue = 0;
        options[1].pName = L"sn";
        options[1].type = SAMPLE_TYPE_UINT;
        options[1].pMeaning = L"serial number of card to use";
        options[1].defaultValue.uintValue = 0;
        options[2].pName = L"failsafe";
        options[2].type = SAMPLE_TYPE_BOOLEAN;
        options[2].pMeaning = L"program failsafe image";
        options[2].defaultValue.boolValue = 0;
        // The count has to match the length of options, since the record carries only a pointer to
        // the first entry.
        args.nOption = 3;
        args.pOption = options;
        args.pParamType = kParamType;
        args.ppParamName = kParamName;
        args.ppParamMeaning = kParamMeaning;
        args.nParam = 1;
        args.nRequiredParam = 1;
        args.bNoSdkOptions = 1;
    }

    // Static constexpr members are implicitly inline from C++17 on, so the record can hold the
    // addresses of these arrays without a definition outside the class.
    static constexpr SAMPLE_TYPE kParamType[1] = {SAMPLE_TYPE_STRING};
    static constexpr const wchar_t* kParamName[1] = {L"<.BIN file>"};
    static constexpr const wchar_t* kParamMeaning[1] = {L"specify binary bitstream file (.BIN)"};

    // The empty braces run before the constructor body, so whatever it doesn't set, such as value,
    // bSpecified and the record's text pointers, starts as zero or null. Releasing a record that
    // was never parsed relies on this.
    SAMPLE_OPTION options[3] = {};
    SAMPLE_ARGS args = {};
};

// GoogleTest builds a new fixture object for each test, so each one begins with a fresh table. The
// environment and pSampleProgramName belong to the whole process, and tests have to put those
// back.
class Parser : public testing::Test {
  protected:
    // A TORVEN_SDK set on the machine would otherwise fill pSdkPath and pBitDir in tests that
    // expect null there.
    void SetUp() override { clearSdkVariable(); }
    void TearDown() override {
        // This also runs after tests whose parse failed, or that never parsed into this table, so
        // the release has to accept a partly filled or an all-zero record. Records that a test
        // declares itself are not covered and are released in that test.
        sampleFreeArgs(&table.args);
        clearSdkVariable();
    }

    // Parses the words with `args`, capturing what the parser prints into `output`.
    int parse(SAMPLE_ARGS* pArgs, const std::vector<std::wstring>& words) {
        // The command line is destroyed when this helper returns, yet tests read the record
        // afterwards. That works only because the parser stores copies and keeps no pointers into
        // argv.
        CommandLine line(words);
        int result = 0;
        // Each call replaces the captured text, so a test that parses twice must save the first
        // output before the second call.
        output = captureStdout(
            [&] { result = sampleParseCommandLine(line.argc(), line.argv(), pArgs); });
        return result;
    }
    int parse(const std::vector<std::wstring>& words) { return parse(&table.args, words); }

    KalvexTable table;
    std::string output;
};

// Names are right-aligned in twelve characters with their prefix: /index has six and gets six
// blanks in front. The type takes the next nine and the default fourteen, followed by two blanks.
// Parameter names are padded to ten, which the eleven characters of <.BIN file> already exceed.
const char kKalvexUsage[] = "Usage: kalvex [option ...] <.BIN file>\n"
                            "\n"
                            "<.BIN file> = specify binary bitstream file (.BIN)\n"
                            "\n"
                            "      Option     Type       Default  Meaning\n"
                            "\n"
                            " /h /? /help                         Show this help\n"
                            "      /index     uint             0  index of card to use\n"
                            "         /sn     uint             0  serial number of card to use\n"
                            " -/+failsafe  boolean         FALSE  program failsafe image\n";

// These rows stand apart so that the same expected screen serves with and without them. Their
// default column is blank, and their wording differs from the messages about an absent value,
// which speak of a path to the SDK root.
const char kSdkRows[] =
    "        /sdk   string                Specify base directory of TORVEN SDK\n"
    "     /bitdir   string                Specify bitstream directory\n"
    "    /bitfile   string                Specify bitstream file (.bit)\n";

// Splits at each newline without producing an empty last entry: "a\n" gives one line, since start
// then equals the size and the loop ends. Empty text gives an empty list, and an empty line in the
// middle is kept as an empty string.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string::npos) {
            // Text after the last newline gets a marker, so "a" and "a\n" don't compare equal as
            // lists of lines.
            out.push_back(s.substr(start) + "<no line end>");
            break;
        }
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Whole output compared line by line, so that a failure names the line that differs.
void expectLines(const std::string& actual, const std::string& expected) {
    // The list comparison makes the failure readable, and the second check then compares the exact
    // characters, so nothing lost in the splitting can go unnoticed.
    EXPECT_EQ(lines(actual), lines(expected));
    EXPECT_EQ(actual, expected);
}

// Every message of a command line the parser refuses, and what the accepted ones print.
struct MessageCase {
    // The name becomes part of the GoogleTest test name, so it has to be unique in the table and
    // made of letters, digits and underscores.
    const char* name;
    bool bSdkOptions; // the built-in options switched on
    // The program name is left out here because CommandLine puts its own in front.
    std::vector<std::wstring> words;
    int result;
    std::string output;
};

// GoogleTest uses this operator to print the parameter of a failing case; without it the report
// would show the struct as raw bytes.
std::ostream& operator<<(std::ostream& os, const MessageCase& c) {
    return os << c.name;
}

// Words are handled left to right and the first problem or help request ends the parse: /zzz
// before /h reports /zzz. An option takes the next word as its value whatever it looks like, so
// /index /sn fails on the value /sn. Table options echo the typed prefix in the message about an
// absent value, while the built-in ones show a slash even for -sdk. The value 4294967297 is 2^32 +
// 1 and must be refused, not shortened to 1. The percent case checks that typed text is not used
// as a format.
const MessageCase kMessageCases[] = {
    {"no_arguments", false, {}, -1, "Too few parameters supplied. Use kalvex /? to get help.\n"},
    {"lone_dash_only",
     false,
     {L"-"},
     -1,
     "Too few parameters supplied. Use kalvex /? to get help.\n"},
    {"options_but_no_image",
     false,
     {L"/index", L"1", L"-"},
     -1,
     "Too few parameters supplied. Use kalvex /? to get help.\n"},
    {"image_only", false, {L"image.bin"}, 0, ""},
    {"help_slash_h", false, {L"/h"}, -1, kKalvexUsage},
    {"help_dash_h", false, {L"-h"}, -1, kKalvexUsage},
    {"help_plus_h", false, {L"+h"}, -1, kKalvexUsage},
    {"help_slash_help", false, {L"/help"}, -1, kKalvexUsage},
    {"help_dash_help", false, {L"-help"}, -1, kKalvexUsage},
    {"help_plus_help", false, {L"+help"}, -1, kKalvexUsage},
    {"help_slash_question", false, {L"/?"}, -1, kKalvexUsage},
    {"help_dash_question", false, {L"-?"}, -1, kKalvexUsage},
    {"help_plus_question", false, {L"+?"}, -1, kKalvexUsage},
    {"help_after_valid_option", false, {L"/index", L"1", L"/h", L"a.bin"}, -1, kKalvexUsage},
    {"help_upper_case", false, {L"/H"}, -1, "Unknown option: /H\n"},
    {"help_capitalised", false, {L"-Help"}, -1, "Unknown option: -Help\n"},
    {"help_all_caps", false, {L"+HELP"}, -1, "Unknown option: +HELP\n"},
    {"error_before_help", false, {L"/zzz", L"/h"}, -1, "Unknown option: /zzz\n"},
    {"unknown_with_percent", false, {L"/50%d%ls"}, -1, "Unknown option: /50%d%ls\n"},
    {"option_name_case_sensitive", false, {L"/Index", L"1"}, -1, "Unknown option: /Index\n"},
    {"boolean_with_slash",
     false,
     {L"/failsafe", L"a.bin"},
     -1,
     "Boolean option failsafe should be specified as -failsafe or +failsafe\n"},
    {"value_option_last_slash",
     false,
     {L"/index"},
     -1,
     "/index option requires parameter: index of card to use\n"},
    {"value_option_last_dash",
     false,
     {L"-index"},
     -1,
     "-index option requires parameter: index of card to use\n"},
    {"value_option_last_plus",
     false,
     {L"+sn"},
     -1,
     "+sn option requires parameter: serial number of card to use\n"},
    {"uint_prefix_alone",
     false,
     {L"/index", L"0x", L"a.bin"},
     -1,
     "Value of uint option index is invalid: 0x\n"},
    {"uint_beyond_32_bits",
     false,
     {L"/sn", L"4294967297", L"a.bin"},
     -1,
     "Value of uint option sn is invalid: 4294967297\n"},
    {"value_is_next_option",
     false,
     {L"/index", L"/sn", L"5", L"a.bin"},
     -1,
     "Value of uint option index is invalid: /sn\n"},
    {"sdk_switched_off", false, {L"/sdk", L"x", L"a.bin"}, -1, "Unknown option: /sdk\n"},
    {"sdk_last_slash",
     true,
     {L"/sdk"},
     -1,
     "/sdk option requires parameter: path to TORVEN SDK root\n"},
    {"sdk_last_dash",
     true,
     {L"-sdk"},
     -1,
     "/sdk option requires parameter: path to TORVEN SDK root\n"},
    {"bitdir_last_plus",
     true,
     {L"+bitdir"},
     -1,
     "/bitdir option requires parameter: path to bitstream directory\n"},
    {"bitfile_last_dash",
     true,
     {L"-bitfile"},
     -1,
     "/bitfile option requires parameter: path to bitstream file (.bit)\n"},
    {"sdk_with_value", true, {L"/sdk", L"x", L"a.bin"}, 0, ""},
};

// Parser already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Messages : public Parser, public testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, PrintsWholeOutput) {
    const MessageCase& c = GetParam();
    // The case states whether the options are on and the record whether they are off, hence the
    // inversion. It has to be set before the parse, which reads it.
    table.args.bNoSdkOptions = c.bSdkOptions ? 0 : 1;
    EXPECT_EQ(parse(c.words), c.result);
    expectLines(output, c.output);
}

// The last argument supplies readable test names; without it the cases would be known only by
// their index in the table.
INSTANTIATE_TEST_SUITE_P(Table, Messages, testing::ValuesIn(kMessageCases),
                         [](const testing::TestParamInfo<MessageCase>& info) {
                             return std::string(info.param.name);
                         });

// A null record is reported and refused with -1 before anything is stored. The fixture's own table
// stays unparsed here, so TearDown releases an all-zero record.
TEST_F(Parser, NullRecordIsRefused) {
    CommandLine line({L"a.bin"});
    int result = 0;
    output =
        captureStdout([&] { result = sampleParseCommandLine(line.argc(), line.argv(), nullptr); });
    EXPECT_EQ(result, -1);
    expectLines(output, "sampleParseCommandLine(): argument 'pArgs' is NULL (must not be NULL)\n");
}

TEST_F(Parser, UsageWithSdkRows) {
    // Only this flag differs from the table behind kKalvexUsage, so the two screens may differ
    // only by the built-in rows.
    table.args.bNoSdkOptions = 0;
    EXPECT_EQ(parse({L"-?"}), -1);
    std::string expected = kKalvexUsage;
    // The offset lies just past the help row: the position of its text plus the fifteen characters
    // of that text with its newline. The built-in rows belong there, ahead of the table's own
    // options.
    size_t helpEnd = expected.find("Show this help\n") + std::string("Show this help\n").size();
    expected.insert(helpEnd, kSdkRows);
    expectLines(output, expected);
}

// A table of every kind of default, optional parameters, and a name wider than its column.
TEST_F(Parser, UsageOfMixedTable) {
    SAMPLE_OPTION options[6] = {};
    // The empty braces leave the default cell zero, and the line after writes the member that fits
    // the type. The options without such a line keep a zero default, which for dir is a null text
    // and shows as a blank column.
    options[0] = {L"verbose", SAMPLE_TYPE_BOOLEAN, L"talk more", {}, 0, {}};
    options[0].defaultValue.boolValue = 1;
    options[1] = {L"base", SAMPLE_TYPE_HEX, L"base address", {}, 0, {}};
    options[1].defaultValue.uintValue = 0x1000;
    options[2] = {L"name", SAMPLE_TYPE_STRING, L"a name", {}, 0, {}};
    // pString is a writable pointer, so the literal needs the cast. It must not be written or
    // freed through it, which holds because showing the screen only reads the table.
    options[2].defaultValue.pString = const_cast<wchar_t*>(L"abc");
    options[3] = {L"dir", SAMPLE_TYPE_PATH, L"a folder", {}, 0, {}};
    options[4] = {L"ratio", SAMPLE_TYPE_FLOAT, L"scale", {}, 0, {}};
    options[4].defaultValue.floatValue = 1.5f;
    // Both texts exceed their columns: the name takes sixteen characters with its slash where
    // twelve are planned, and the default takes twenty. They are printed whole and push the rest
    // of the row to the right instead of being cut.
    options[5] = {L"averylongname15", SAMPLE_TYPE_INT64, L"wide", {}, 0, {}};
    options[5].defaultValue.int64Value = -1234567890123456789LL;
    static const SAMPLE_TYPE kTypes[2] = {SAMPLE_TYPE_PATH, SAMPLE_TYPE_PATH};
    static const wchar_t* const kNames[2] = {L"<in>", L"<out>"};
    static const wchar_t* const kMeanings[2] = {L"input file", L"output file"};
    SAMPLE_ARGS args = {};
    args.nOption = 6;
    args.pOption = options;
    args.pParamType = kTypes;
    args.ppParamName = kNames;
    args.ppParamMeaning = kMeanings;
    args.nParam = 2;
    // One of two parameters is required, so the first appears bare and the second in square
    // brackets.
    args.nRequiredParam = 1;
    args.bNoSdkOptions = 1;
    // No parse has run, so the record's pProgramName is null, and the screen still names kalvex.
    // The usage screen can therefore be shown for a record that holds nothing but its table.
    output = captureStdout([&] { sampleShowUsage(&args); });
    expectLines(output, "Usage: kalvex [option ...] <in> [<out>]\n"
                        "\n"
                        "      <in> = input file\n"
                        "     <out> = output file\n"
                        "\n"
                        "      Option     Type       Default  Meaning\n"
                        "\n"
                        " /h /? /help                         Show this help\n"
                        "  -/+verbose  boolean          TRUE  talk more\n"
                        "       /base      hex        0x1000  base address\n"
                        "       /name   string           abc  a name\n"
                        "        /dir     path                a folder\n"
                        "      /ratio    float      1.500000  scale\n"
                        "/averylongname15    int64  -1234567890123456789  wide\n");
    // Showing the screen reads the table and changes nothing in it.
    EXPECT_EQ(options[2].value.pString, nullptr);
}

TEST_F(Parser, UsageWithoutParameters) {
    // With no options and no parameters the table pointers stay null, and the counts of zero must
    // keep them from being read. The parameter list and the blank line after it both disappear.
    SAMPLE_ARGS args = {};
    args.bNoSdkOptions = 1;
    output = captureStdout([&] { sampleShowUsage(&args); });
    expectLines(output, "Usage: kalvex [option ...]\n"
                        "\n"
                        "      Option     Type       Default  Meaning\n"
                        "\n"
                        " /h /? /help                         Show this help\n");
}

// A utility that names itself is shown by its name, on the usage screen and in the message of
// too few parameters, and in the record; the program's own name is never used.
TEST_F(Parser, TheUtilitysOwnName) {
    // This global is shared by all tests in the process. Only EXPECT checks stand between here and
    // the line that restores it, so a failure can't leave the test early with the changed name in
    // place.
    pSampleProgramName = L"kalvexread";
    EXPECT_EQ(parse({}), -1);
    const std::string tooFew = output;
    EXPECT_EQ(text(table.args.pProgramName), L"kalvexread");
    // Releases the name copied by the first parse before the same record is filled again. Tests in
    // this file that reuse a record follow the same order.
    sampleFreeArgs(&table.args);
    EXPECT_EQ(parse({L"/h"}), -1);
    const std::string usage = output;
    pSampleProgramName = L"kalvex";
    expectLines(tooFew, "Too few parameters supplied. Use kalvexread /? to get help.\n");
    std::string expected = kKalvexUsage;
    // Replaces the first thirteen characters, the only place in the expected screen where the
    // program name occurs.
    expected.replace(0, std::string("Usage: kalvex").size(), "Usage: kalvexread");
    expectLines(usage, expected);
}

TEST_F(Parser, AcceptsTheUtilitysCommandLine) {
    // An ASSERT, because the checks below dereference pValue, which is null when a parse ends at
    // an option.
    ASSERT_EQ(parse({L"/index", L"3", L"+failsafe", L"dir/Image.BIN"}), 0);
    EXPECT_EQ(output, "");
    EXPECT_EQ(table.options[0].value.uintValue, 3u);
    EXPECT_EQ(table.options[0].bSpecified, 1);
    EXPECT_EQ(table.options[1].value.uintValue, 0u);
    EXPECT_EQ(table.options[1].bSpecified, 0);
    EXPECT_EQ(table.options[2].value.boolValue, 1);
    EXPECT_EQ(table.options[2].bSpecified, 0); // booleans never set it
    // The count is checked first so that reading pValue[0] stays inside the array.
    ASSERT_EQ(table.args.nValue, 1);
    EXPECT_EQ(text(table.args.pValue[0].pString), L"dir/Image.BIN"); // string: not cleaned
    EXPECT_EQ(text(table.args.pProgramName), L"kalvex");             // not the typed name
    // TORVEN_SDK was removed in SetUp and the built-in options are off, so neither source can
    // supply these three paths.
    EXPECT_EQ(table.args.pSdkPath, nullptr);
    EXPECT_EQ(table.args.pBitDir, nullptr);
    EXPECT_EQ(table.args.pBitFile, nullptr);
}

TEST_F(Parser, BooleanWithDashClearsAndLeavesUnspecified) {
    // With the default at 1, a final 0 can only come from the dash. With the usual default of 0
    // the test would pass even if the option were ignored.
    table.options[2].defaultValue.boolValue = 1;
    ASSERT_EQ(parse({L"-failsafe", L"a.bin"}), 0);
    EXPECT_EQ(table.options[2].value.boolValue, 0);
    EXPECT_EQ(table.options[2].bSpecified, 0);
}

TEST_F(Parser, RepeatedOptionTakesLastValue) {
    // All three prefixes introduce the same value option, so plus and minus carry no meaning here.
    // The cell goes 1, then 0x20 which is 32, then 7.
    ASSERT_EQ(parse({L"/sn", L"1", L"-sn", L"0x20", L"+sn", L"7", L"a.bin"}), 0);
    EXPECT_EQ(table.options[1].value.uintValue, 7u);
    EXPECT_EQ(table.options[1].bSpecified, 1);
}

TEST_F(Parser, OptionsAfterFirstValueArePositional) {
    // The first word that is not an option ends option parsing, so /index stays text and its entry
    // is not touched. The table declares one parameter, yet all three values are kept.
    ASSERT_EQ(parse({L"a.bin", L"/index", L"2"}), 0);
    EXPECT_EQ(table.options[0].bSpecified, 0);
    ASSERT_EQ(table.args.nValue, 3);
    EXPECT_EQ(text(table.args.pValue[0].pString), L"a.bin");
    EXPECT_EQ(text(table.args.pValue[1].pString), L"/index");
    EXPECT_EQ(text(table.args.pValue[2].pString), L"2");
}

TEST_F(Parser, LonePrefixEndsOptionsAndIsDropped) {
    // The image path itself begins with a slash and would be read as an option. The lone prefix in
    // front is the way to pass it as a value, and it is not counted among the values.
    for (const wchar_t* pPrefix : {L"-", L"/", L"+"}) {
        // Releases what the previous round stored; in the first round it meets a record that was
        // never parsed.
        sampleFreeArgs(&table.args);
        ASSERT_EQ(parse({L"/index", L"1", pPrefix, L"/data/image.bin"}), 0) << text(pPrefix);
        ASSERT_EQ(table.args.nValue, 1);
        EXPECT_EQ(text(table.args.pValue[0].pString), L"/data/image.bin");
        EXPECT_EQ(table.options[0].value.uintValue, 1u);
    }
}

TEST_F(Parser, EarlierOptionsKeepTheirValuesAfterAFailure) {
    // Options are stored as they are read and a later failure does not undo them. Here /index
    // keeps 4 when /sn fails on x, and pValue is still null because the parse ended before any
    // positional value was stored.
    EXPECT_EQ(parse({L"/index", L"4", L"/sn", L"x", L"a.bin"}), -1);
    EXPECT_EQ(table.options[0].value.uintValue, 4u);
    EXPECT_EQ(table.options[0].bSpecified, 1);
    EXPECT_EQ(table.options[1].bSpecified, 0);
    EXPECT_EQ(table.args.pValue, nullptr);
}

TEST_F(Parser, ExtraValuesAreKeptAsText) {
    // The second value lies beyond the one declared parameter, so no type applies to it and it is
    // stored as it stands, with its blanks and slash.
    ASSERT_EQ(parse({L"a.bin", L" b/ "}), 0);
    ASSERT_EQ(table.args.nValue, 2);
    EXPECT_EQ(text(table.args.pValue[0].pString), L"a.bin");
    EXPECT_EQ(text(table.args.pValue[1].pString), L" b/ ");
}

TEST_F(Parser, ParseStartsFromTheDefaults) {
    // The cells are made dirty on purpose. Unless the parse resets the table first, 99 and the set
    // boolean would survive a command line that names no option.
    table.options[0].bSpecified = 1;
    table.options[0].value.uintValue = 99;
    table.options[2].value.boolValue = 1;
    ASSERT_EQ(parse({L"a.bin"}), 0);
    EXPECT_EQ(table.options[0].bSpecified, 0);
    EXPECT_EQ(table.options[0].value.uintValue, 0u);
    EXPECT_EQ(table.options[2].value.boolValue, 0);
}

TEST_F(Parser, SdkVariableIsCleanedAndGivesBitDir) {
    // The blanks are trimmed, slashes become backslashes and the one trailing separator is
    // dropped, which gives C:\Torven\SDK. The bitstream directory is that result with \bit
    // appended.
    setSdkVariable(L" C:/Torven/SDK/ ");
    ASSERT_EQ(parse({L"a.bin"}), 0); // read although the built-in options are off
    EXPECT_EQ(text(table.args.pSdkPath), L"C:\\Torven\\SDK");
    EXPECT_EQ(text(table.args.pBitDir), L"C:\\Torven\\SDK\\bit");
    EXPECT_EQ(table.args.pBitFile, nullptr);
}

TEST_F(Parser, SdkVariableAtTheRoot) {
    // Cleaning turns the slash into a backslash but keeps it, since it is the whole path.
    // Appending \bit to it then gives two backslashes in a row.
    setSdkVariable(L"/");
    ASSERT_EQ(parse({L"a.bin"}), 0);
    EXPECT_EQ(text(table.args.pSdkPath), L"\\");
    EXPECT_EQ(text(table.args.pBitDir), L"\\\\bit"); // not cleaned again
}

TEST_F(Parser, BuiltInOptionsOverrideTheVariable) {
    setSdkVariable(L"C:/from/env");
    table.args.bNoSdkOptions = 0;
    // The first -sdk value replaces the one from the environment and the second replaces the
    // first. The bitstream directory follows the last value, D:\b, so it has to be derived after
    // all options are read.
    ASSERT_EQ(parse({L"-sdk", L"D:/a/", L"+sdk", L" D:/b/ ", L"/bitfile", L"f/x.bit", L"a.bin"}),
              0);
    EXPECT_EQ(text(table.args.pSdkPath), L"D:\\b");
    EXPECT_EQ(text(table.args.pBitDir), L"D:\\b\\bit");
    EXPECT_EQ(text(table.args.pBitFile), L"f\\x.bit");
}

TEST_F(Parser, BitDirOptionStopsTheDerivation) {
    setSdkVariable(L"C:/sdk");
    table.args.bNoSdkOptions = 0;
    // The SDK path still comes from the environment, but an explicit /bitdir keeps the derived
    // C:\sdk\bit from being used. Of the two given, the last one counts.
    ASSERT_EQ(parse({L"/bitdir", L"E:/bits/", L"/bitdir", L"F:/bits/", L"a.bin"}), 0);
    EXPECT_EQ(text(table.args.pSdkPath), L"C:\\sdk");
    EXPECT_EQ(text(table.args.pBitDir), L"F:\\bits");
}

// With the built-in options on they win over a table entry of the same name; switched off,
// the name is looked up in the table.
TEST_F(Parser, BuiltInNamesAgainstTableEntries) {
    SAMPLE_OPTION options[1] = {};
    // The entry is a uint, so the same word shows who took it: the built-in option stores the text
    // 12 and the table entry stores the number. No positional value is needed, as nRequiredParam
    // is zero.
    options[0] = {L"sdk", SAMPLE_TYPE_UINT, L"an sdk number", {}, 0, {}};
    SAMPLE_ARGS args = {};
    args.nOption = 1;
    args.pOption = options;
    args.bNoSdkOptions = 0;
    ASSERT_EQ(parse(&args, {L"/sdk", L"12"}), 0);
    EXPECT_EQ(text(args.pSdkPath), L"12");
    EXPECT_EQ(options[0].bSpecified, 0);
    // The path copied by the first parse is released here, so the null checks after the second
    // parse can't be answered by an old pointer.
    sampleFreeArgs(&args);

    args.bNoSdkOptions = 1;
    ASSERT_EQ(parse(&args, {L"/sdk", L"12"}), 0);
    EXPECT_EQ(args.pSdkPath, nullptr);
    EXPECT_EQ(args.pBitDir, nullptr);
    EXPECT_EQ(options[0].value.uintValue, 12u);
    EXPECT_EQ(options[0].bSpecified, 1);
    sampleFreeArgs(&args);
}

// Typed positional parameters, and the message that names the failing one from 1.
struct ParameterFixture {
    ParameterFixture() {
        args.pParamType = kTypes;
        args.ppParamName = kNames;
        // The names double as meanings, since the test that uses this fixture never shows the
        // usage screen.
        args.ppParamMeaning = kNames;
        args.nParam = 3;
        args.nRequiredParam = 2;
        args.bNoSdkOptions = 1;
    }
    static constexpr SAMPLE_TYPE kTypes[3] = {SAMPLE_TYPE_PATH, SAMPLE_TYPE_UINT,
                                              SAMPLE_TYPE_STRING};
    static constexpr const wchar_t* kNames[3] = {L"a", L"b", L"c"};
    SAMPLE_ARGS args = {};
};

TEST_F(Parser, TypedParameters) {
    // This record is separate from the fixture's table, which is the one TearDown releases, so the
    // test releases it itself after each parse.
    ParameterFixture f;
    // Each value takes the type declared at its position: the path is cleaned, 0x10 becomes 16 and
    // the string keeps its blanks. The fourth has no declared type and stays text.
    ASSERT_EQ(parse(&f.args, {L" dir/sub/ ", L"0x10", L" s ", L"extra"}), 0);
    ASSERT_EQ(f.args.nValue, 4);
    EXPECT_EQ(text(f.args.pValue[0].pString), L"dir\\sub");
    EXPECT_EQ(f.args.pValue[1].uintValue, 16u);
    EXPECT_EQ(text(f.args.pValue[2].pString), L" s ");
    EXPECT_EQ(text(f.args.pValue[3].pString), L"extra");
    sampleFreeArgs(&f.args);
    EXPECT_EQ(f.args.pValue, nullptr);
    EXPECT_EQ(f.args.nValue, 4); // keeps its count

    EXPECT_EQ(parse(&f.args, {L"x"}), -1);
    expectLines(output, "Too few parameters supplied. Use kalvex /? to get help.\n");
    // The number of values is recorded even when it is below the two required, so a nonzero count
    // doesn't mean that the parse succeeded.
    EXPECT_EQ(f.args.nValue, 1);
    sampleFreeArgs(&f.args);

    // Fails on the second value: the first is already copied and is released afterwards.
    EXPECT_EQ(parse(&f.args, {L"x", L"zz", L"y"}), -1);
    expectLines(output, "Value of uint parameter 2 is invalid: zz\n");
    EXPECT_EQ(f.args.nValue, 3);
    EXPECT_EQ(text(f.args.pValue[0].pString), L"x");
    EXPECT_EQ(f.args.pValue[2].pString, nullptr); // not reached
    // The release has to handle a half-filled array here: a copied text, a uint cell that failed
    // to convert, and a null text that was never reached.
    sampleFreeArgs(&f.args);
    EXPECT_EQ(f.args.pValue, nullptr);
}

// Ownership: after a failed parse and the release, nothing the record or the table owned is
// left, and the leak checker sees every copy released.
TEST_F(Parser, ReleaseAfterFailureLeavesEveryPointerNull) {
    setSdkVariable(L"C:/sdk");
    SAMPLE_OPTION options[3] = {};
    options[0] = {L"name", SAMPLE_TYPE_STRING, L"a name", {}, 0, {}};
    options[0].defaultValue.pString = const_cast<wchar_t*>(L"default name");
    options[1] = {L"dir", SAMPLE_TYPE_PATH, L"a folder", {}, 0, {}};
    options[1].defaultValue.pString = const_cast<wchar_t*>(L"C:/default/");
    options[2] = {L"count", SAMPLE_TYPE_INT, L"a count", {}, 0, {}};
    SAMPLE_ARGS args = {};
    args.nOption = 3;
    args.pOption = options;
    // No parameter types are declared, so values on the command line are kept as text, but one of
    // them is required.
    args.nRequiredParam = 1;

    // The second /name has to release the copy of first before storing its own. The unknown option
    // comes last so that the parse fails only after both table entries hold copies.
    ASSERT_EQ(parse(&args, {L"/name", L"first", L"/name", L"second", L"-dir", L"x/", L"/bogus"}),
              -1);
    expectLines(output, "Unknown option: /bogus\n");
    EXPECT_EQ(text(options[0].value.pString), L"second");
    EXPECT_EQ(text(options[1].value.pString), L"x");
    EXPECT_EQ(text(args.pSdkPath), L"C:\\sdk");
    sampleFreeArgs(&args);
    EXPECT_EQ(args.pValue, nullptr);
    EXPECT_EQ(args.pProgramName, nullptr);
    EXPECT_EQ(args.pSdkPath, nullptr);
    EXPECT_EQ(args.pBitDir, nullptr);
    EXPECT_EQ(args.pBitFile, nullptr);
    // The release reaches into the option table as well: text values there are owned copies and
    // become null, while the defaults still belong to the utility.
    EXPECT_EQ(options[0].value.pString, nullptr);
    EXPECT_EQ(options[1].value.pString, nullptr);
    // The utility's own defaults are untouched.
    EXPECT_EQ(text(options[0].defaultValue.pString), L"default name");
    sampleFreeArgs(&args); // a second release does no harm

    // After the usage screen, and after a full parse with values and a derived folder.
    ASSERT_EQ(parse(&args, {L"/dir", L"d", L"-?"}), -1);
    sampleFreeArgs(&args);
    EXPECT_EQ(options[1].value.pString, nullptr);
    EXPECT_EQ(args.pProgramName, nullptr);
    args.bNoSdkOptions = 0;
    ASSERT_EQ(parse(&args, {L"/bitfile", L"b.bit", L"v1", L"v2"}), 0);
    EXPECT_EQ(text(options[0].value.pString), L"default name"); // a fresh copy of the default
    // The addresses must differ: if the value shared the default's pointer, the release would try
    // to free a string literal.
    EXPECT_NE(options[0].value.pString, options[0].defaultValue.pString);
    EXPECT_EQ(text(options[1].value.pString), L"C:/default/"); // the reset copies, no cleaning
    sampleFreeArgs(&args);
    EXPECT_EQ(args.pValue, nullptr);
    EXPECT_EQ(args.pSdkPath, nullptr);
    EXPECT_EQ(args.pBitDir, nullptr);
    EXPECT_EQ(args.pBitFile, nullptr);
    EXPECT_EQ(options[0].value.pString, nullptr);
    EXPECT_EQ(options[1].value.pString, nullptr);
}

// The search compares whole names and their case, walks the table from the front and stops at the
// count it is given. Of two entries named b the first is returned, a count of 1 hides both, and a
// negative count acts like an empty table.
TEST(FindOption, FirstExactMatchInTableOrder) {
    SAMPLE_OPTION options[3] = {};
    options[0].pName = L"a";
    options[1].pName = L"b";
    options[2].pName = L"b";
    EXPECT_EQ(sampleFindOption(options, 3, L"b"), &options[1]);
    EXPECT_EQ(sampleFindOption(options, 3, L"a"), &options[0]);
    EXPECT_EQ(sampleFindOption(options, 3, L"B"), nullptr);
    EXPECT_EQ(sampleFindOption(options, 3, L"bb"), nullptr);
    EXPECT_EQ(sampleFindOption(options, 1, L"b"), nullptr);
    EXPECT_EQ(sampleFindOption(options, 0, L"a"), nullptr);
    EXPECT_EQ(sampleFindOption(options, -1, L"a"), nullptr);
}

TEST(ResetOptions, CopiesTheDefaultOfEachType) {
    struct Case {
        SAMPLE_TYPE type;
        uint64_t defaultBits;
        uint64_t expectedBits; // the value cell afterwards, which starts as all ones
    };
    // Starting from all ones makes the width of a write visible: a 32-bit default of 0x12345678
    // leaves 0xFFFFFFFF in the upper half. The expected numbers assume little-endian memory, where
    // a 32-bit member occupies the lower half. Type 42 is no known type, so its cell must stay all
    // ones.
    const uint64_t kOnes = ~0ull;
    const Case kCases[] = {
        // 32-bit members: the upper half of the cell is left as it was.
        {SAMPLE_TYPE_FLOAT, 0x0000000012345678ull, 0xFFFFFFFF12345678ull},
        {SAMPLE_TYPE_INT, 0x0000000012345678ull, 0xFFFFFFFF12345678ull},
        {SAMPLE_TYPE_UINT, 0x0000000012345678ull, 0xFFFFFFFF12345678ull},
        {SAMPLE_TYPE_HEX, 0x0000000012345678ull, 0xFFFFFFFF12345678ull},
        {SAMPLE_TYPE_BOOLEAN, 0x0000000000000001ull, 0xFFFFFFFF00000001ull},
        {SAMPLE_TYPE_DOUBLE, 0x3FF8000000000000ull, 0x3FF8000000000000ull},
        {SAMPLE_TYPE_INT64, 0x0123456789ABCDEFull, 0x0123456789ABCDEFull},
        {SAMPLE_TYPE_UINT64, 0x0123456789ABCDEFull, 0x0123456789ABCDEFull},
        {SAMPLE_TYPE_HEX64, 0x0123456789ABCDEFull, 0x0123456789ABCDEFull},
        {42, 0x0123456789ABCDEFull, kOnes},
    };
    for (const Case& c : kCases) {
        SAMPLE_OPTION option = {};
        option.type = c.type;
        // Copying raw bytes fills the cell without choosing a member, so one table can serve all
        // types.
        std::memcpy(&option.defaultValue, &c.defaultBits, 8);
        std::memcpy(&option.value, &kOnes, 8);
        // Set beforehand so that the reset has something to clear, which it must do even for the
        // unknown type.
        option.bSpecified = 1;
        sampleResetOptions(&option);
        uint64_t bits = 0;
        std::memcpy(&bits, &option.value, 8);
        EXPECT_EQ(bits, c.expectedBits) << "type " << c.type;
        EXPECT_EQ(option.bSpecified, 0) << "type " << c.type;
    }
}

TEST(ResetOptions, TextDefaultsGetAFreshCopy) {
    for (SAMPLE_TYPE type : {SAMPLE_TYPE_STRING, SAMPLE_TYPE_PATH}) {
        SAMPLE_OPTION option = {};
        option.type = type;
        // Blanks and slashes are there to show that the reset copies a path default without
        // cleaning it; only values that go through conversion are cleaned.
        option.defaultValue.pString = const_cast<wchar_t*>(L" a/b/ ");
        sampleResetOptions(&option);
        ASSERT_NE(option.value.pString, nullptr);
        EXPECT_NE(option.value.pString, option.defaultValue.pString);
        EXPECT_EQ(text(option.value.pString), L" a/b/ ");
        // The test owns the copy and frees it, but the old pointer stays in the cell. The next
        // reset must overwrite it without freeing it again, so whoever resets an option has to
        // release its text first.
        free(option.value.pString);

        option.defaultValue.pString = nullptr;
        sampleResetOptions(&option);
        EXPECT_EQ(option.value.pString, nullptr);
    }
}

TEST(PrintError, PercentInArgumentIsPrintedUnchanged) {
    // The message is formatted once. If the finished text were passed on as a format, the %s and
    // %n in the argument would read arguments that don't exist.
    std::string out = captureStdout([] { samplePrintError(L"[%ls] %d\n", L"100%s %n", 5); });
    EXPECT_EQ(out, "[100%s %n] 5\n");
}

TEST(PrintError, LongMessageIsCutTo1023Characters) {
    struct Case {
        size_t length;
        size_t printed;
    };
    // The lengths stand on both sides of the limit: 1023 characters still appear whole, and at
    // 1024 the last one is dropped.
    for (Case c : {Case{1022, 1022}, Case{1023, 1023}, Case{1024, 1023}, Case{5000, 1023}}) {
        std::wstring message;
        std::string expected;
        for (size_t i = 0; i < c.length; ++i) {
            // Running letters instead of one repeated character make a shifted or overwritten part
            // of the message show up.
            message.push_back(wchar_t(L'a' + i % 26));
            if (i < c.printed) {
                expected.push_back(char('a' + i % 26));
            }
        }
        std::string out = captureStdout([&] { samplePrintError(L"%ls", message.c_str()); });
        EXPECT_EQ(out, expected) << c.length;
    }
}

TEST_F(Parser, UnknownOptionOfOverAThousandCharacters) {
    std::wstring option = L"/" + std::wstring(1500, L'q');
    EXPECT_EQ(parse({option, L"a.bin"}), -1);
    // The fixed text with the slash takes 17 of the 1023 characters, which leaves 1006 of the 1500
    // letters. The closing newline falls beyond the cut as well, so the expected text has none.
    EXPECT_EQ(output, "Unknown option: /" + std::string(1023 - 17, 'q'));
}

} // namespace
