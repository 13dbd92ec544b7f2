// kalvex run as a process: the command line, the image name test and opening the card,
// each case with its whole stdout and exit status, and nothing on stderr.
#include "e2e_fixture.h"

#include <cstdio>
#include <filesystem>

using namespace e2e;

namespace {

struct CliCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int result; // what wmain returns
};

class Cli : public KalvexTest, public ::testing::WithParamInterface<CliCase> {};

TEST_P(Cli, PrintsAndExits) {
    const CliCase& c = GetParam();
    testsupport::RunResult r = run(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result));
}

std::vector<CliCase> cliCases() {
    std::vector<CliCase> cases = {
        {"NoArguments", {}, "Too few parameters supplied. Use kalvex /? to get help.\n", -1},
        {"HelpNameInAnotherCase", {"/H"}, "Unknown option: /H\n", -1},
        {"FailsafeWithSlash",
         {"/failsafe", "x.bin"},
         "Boolean option failsafe should be specified as -failsafe or +failsafe\n",
         -1},
        {"SdkOptionSwitchedOff", {"/sdk", "x"}, "Unknown option: /sdk\n", -1},
        {"IndexHexPrefixAlone",
         {"/index", "0x", "x.bin"},
         "Value of uint option index is invalid: 0x\n",
         -1},
        {"IndexAsLastArgument",
         {"-index"},
         "-index option requires parameter: index of card to use\n",
         -1},
        {"SerialBeyond32Bits",
         {"/sn", "4294967297", "x.bin"},
         "Value of uint option sn is invalid: 4294967297\n",
         -1},
        {"NameWithoutBin",
         {"image.bi"},
         "*** Specified file does not have .bin file extension\n",
         -1},
        {"NameWithBinNotLast",
         {"image.bin.gz"},
         "*** Specified file does not have .bin file extension\n",
         -1},
        // The card opens; the image does not exist. The name is printed as typed.
        {"NameWithPercentAndNonAscii",
         {"50%_b\xC3\xBC"
          "cher.bin"},
         std::string(kOneCardLines) + "*** Failed to load bitstream 50%_b\xC3\xBC"
                                      "cher.bin: File not found\n",
         -1},
        {"SerialNotFound",
         {"/sn", "4242", "x.bin"},
         "*** Failed to open card with index 0: No such device\n",
         -2},
        {"IndexNotFound",
         {"/index", "3", "x.bin"},
         "*** Failed to open card with index 3: No such device\n",
         -2},
        // After a lone '-' an argument that begins with '/' is the image name.
        {"LoneDashEndsOptions",
         {"/index", "0", "-", "/no/such/dir/x.bin"},
         std::string(kOneCardLines) +
             "*** Failed to load bitstream /no/such/dir/x.bin: File not found\n",
         -1},
    };
    const char* const helpCases[][2] = {{"-", "Dash"}, {"/", "Slash"}, {"+", "Plus"}};
    const char* const helpNames[][2] = {{"h", "H"}, {"help", "Help"}, {"?", "Question"}};
    static std::vector<std::string> names;
    names.reserve(9);
    for (const auto& prefix : helpCases) {
        for (const auto& help : helpNames) {
            names.push_back(std::string("Help") + prefix[1] + help[1]);
            cases.push_back({names.back().c_str(), {std::string(prefix[0]) + help[0]}, kUsage, -1});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, Cli, ::testing::ValuesIn(cliCases()),
                         [](const ::testing::TestParamInfo<CliCase>& info) {
                             return std::string(info.param.name);
                         });

// The image name test in locales whose case conversion folds more than A to Z: a UTF-8
// locale folds U+0130 (capital I with dot above) to 'i', a Turkish one folds 'I' to the
// dotless U+0131. Only A to Z count, so the answers are those of any other locale. (On
// Windows LC_ALL means nothing to the C runtime; the answers are the same.)
struct LocaleCase {
    const char* name;
    const char* locale;
    std::string image;
    std::string out;
};

void PrintTo(const LocaleCase& c, std::ostream* os) {
    *os << c.name;
}

class CliLocale : public KalvexTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(CliLocale, OnlyAToZAreFolded) {
    const LocaleCase& c = GetParam();
    testsupport::RunResult r = run({c.image}, {{"LC_ALL", c.locale}});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
}

const char* const kNotBin = "*** Specified file does not have .bin file extension\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CliLocale,
    ::testing::Values(LocaleCase{"DottedCapitalIUtf8", "C.UTF-8", "x.b\xC4\xB0n", kNotBin},
                      LocaleCase{"UpperWithDottedCapitalIUtf8", "C.UTF-8", "x.B\xC4\xB0N", kNotBin},
                      LocaleCase{"DottedCapitalITurkish", "tr_TR.UTF-8", "x.b\xC4\xB0n", kNotBin},
                      // The name passes and the card opens; the image does not exist.
                      LocaleCase{"UpperCaseTurkish", "tr_TR.UTF-8", "IMAGE.BIN",
                                 std::string(kOneCardLines) +
                                     "*** Failed to load bitstream IMAGE.BIN: File not found\n"}),
    [](const ::testing::TestParamInfo<LocaleCase>& info) { return std::string(info.param.name); });

// A card that another process holds open cannot be opened; once that process is gone, it
// can.
TEST_F(KalvexTest, CardInUseByAnotherProcess) {
    testsupport::BackgroundProcess holder;
    testsupport::RunOptions options;
    options.env = {{"TORVEN_SIM_DIR", simDir()}};
    ASSERT_TRUE(holder.start(program("card_holder"), {"0"}, options));
    ASSERT_EQ(holder.readLine(), "open");

    testsupport::RunResult r = run({"x.bin"});
    EXPECT_EQ(r.out, "*** Failed to open card with index 0: Device is in use by another process\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-2));

    holder.kill();
    r = run({"x.bin"});
    EXPECT_EQ(r.out,
              std::string(kOneCardLines) + "*** Failed to load bitstream x.bin: File not found\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
}

// The library refuses a cards.toml with an unknown key on stderr, naming file, line and key;
// kalvex reports the open that fails.
TEST_F(KalvexTest, MalformedConfiguration) {
    writeConfig("[[card]]\nserial = 5\nbogus = 1\n");
    testsupport::RunResult r = run({"x.bin"});
    EXPECT_EQ(r.out,
              "*** Failed to open card with index 0: Simulator configuration is invalid (see "
              "sim.log)\n");
    EXPECT_EQ(r.err, "torven-sim: invalid configuration: " + simFile("cards.toml") +
                         ":3: key card[0].bogus: unknown key\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-2));
}

// A card in error state: kalvex reports it and clears it; the same kalvex beside a library
// without the two health functions runs without the report.
TEST_F(KalvexTest, HealthReportNeedsBothHealthFunctions) {
    writeConfig(std::string(kOneCard) + "[card.health]\nerror = true\nwindow_errors = 0x2\n");
    const std::string loadFails = "*** Failed to load bitstream x.bin: File not found\n";

    testsupport::RunResult r = run({"x.bin"});
    EXPECT_EQ(r.out, "+++ Device is in error state:\n"
                     "+++ Window errors = 0x00000002, DMA errors = 0x00000000, Direct Master "
                     "errors = 0x00000000\n"
                     "+++ Model-specific errors = { low: 0x00000000, high: 0x00000000 }\n"
                     "+++ Decoded flags are:\n"
                     "+++   Window 1 timeout detected\n"
                     "+++ Attempting to clear errors...\n" +
                         std::string(kOneCardLines) + loadFails);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));

    testsupport::RunOptions options;
    options.env = {{"TORVEN_SIM_DIR", simDir()}, {"LC_ALL", "C.UTF-8"}};
    options.workDir = workDir();
    r = testsupport::runProcess(program("nohealth/kalvex"), {"x.bin"}, options);
    EXPECT_EQ(testsupport::normalizeOutput(r.out), std::string(kOneCardLines) + loadFails);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
}

// An image behind a path of more than 260 characters, the old limit of Windows paths that
// the program's manifest lifts (longPathAware): the whole run passes.
TEST_F(KalvexTest, ImageBehindAPathLongerThan260Characters) {
    std::string folders;
    for (char c = 'a'; c < 'g'; ++c) {
        folders += std::string(50, c) + "/";
    }
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::u8path(workDir() + "/" + folders), error);
    ASSERT_FALSE(error) << error.message();
    const std::string name = folders + "image.bin";
    ASSERT_GT(workDir().size() + 1 + name.size(), 260u);
    writeImage(name, std::string(0x1000, '\x5a'));

    std::string out = std::string(kOneCardLines) + "Erasing Flash 0x800000 - 0xffffff...\n";
    for (uint32_t a = 0x800000; a < 0xFFFFFF; a += 0x20000) {
        char progress[16];
        std::snprintf(progress, sizeof progress, "0x%x\r", a);
        out += progress;
    }
    out += "Programming Flash 0x800000 - 0x800fff...\n0x800000\r"
           "Verifying Flash 0x800000 - 0x800fff...\n0x800000\rPASSED             \n";
    testsupport::RunResult r = run({name});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
}

} // namespace
