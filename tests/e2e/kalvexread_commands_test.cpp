// kalvexread end to end, what spans its commands: the run of each row of the table that the
// command files fill, the command line refused before any card, options anywhere on the line,
// a chip that answers no CFI query, a write cut short, progress values on a console.
#include "kalvexread_support.h"

#include <filesystem>

#include "torven_sim.h"

namespace {

using namespace kalvexread_e2e;

TEST_P(ReadCommands, Run) {
    const ReadCase& c = GetParam();
    if (trappedRuns() && !c.cycles) {
        GTEST_SKIP() << "the run never reaches the register window";
    }
    ASSERT_NO_FATAL_FAILURE(setCards(c.cards));
    for (const auto& [name, bytes] : c.files) {
        writeImage(name, bytes);
    }
    const testsupport::RunResult r = runKalvexread(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result));
    for (size_t i = 0; i < c.cards.size(); ++i) {
        if (i == c.card && c.cycles) {
            expectReadOnly(i, *c.cycles, c.statusReads);
            expectReadArray(i, before(i));
        } else {
            expectNoUse(i);
        }
    }
    expectFlashAsBefore(c.cards.size());
}

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int result;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kUsage = "kalvexread " KALVEX_PROJECT_VERSION "\n"
                           "Usage: kalvexread [option ...] <command> [<.BIN file>]\n"
                           "\n"
                           " <command> = list, id, dump, verify, check or sum\n"
                           "<.BIN file> = file that dump writes, verify compares or check loads "
                           "(.BIN)\n"
                           "\n"
                           "      Option     Type       Default  Meaning\n"
                           "\n"
                           " /h /? /help                         Show this help\n"
                           "      /index     uint             0  index of card to use\n"
                           "         /sn     uint             0  serial number of card to use\n"
                           " -/+failsafe  boolean         FALSE  read failsafe image\n"
                           "     /length     uint       8388608  bytes that dump and sum read "
                           "(dump: the whole half, sum: up to its last byte not 0xFF)\n"
                           "-/+overwrite  boolean         FALSE  let dump replace an existing "
                           "file\n"
                           "   -/+erased  boolean         FALSE  let verify also prove the rest "
                           "of the half erased (0xFF)\n"
                           "     /expect   string                SHA-256 that check requires of "
                           "the file (64 hex digits)\n";

const CommandLineCase kCommandLines[] = {
    {"Help", {"/h"}, kUsage, -1},
    {"NoArguments", {}, "Too few parameters supplied. Use kalvexread /? to get help.\n", -1},
    {"UnknownCommand",
     {"erase"},
     "*** Unknown command: erase (list, id, dump, verify, check or sum)\n",
     -1},
    {"CommandInAnotherCase",
     {"ID"},
     "*** Unknown command: ID (list, id, dump, verify, check or sum)\n",
     -1},
    {"DumpWithoutFile", {"dump"}, "*** Command dump needs a .bin file\n", -1},
    {"ListWithFile",
     {"list", "x.bin"},
     "*** Command list takes no file: x.bin; it takes no option\n",
     -1},
    {"ThirdParameter",
     {"verify", "a.bin", "b.bin"},
     "*** Unexpected parameter: b.bin; command verify takes one .bin file, /index N, /sn N, "
     "+failsafe and +erased\n",
     -1},
    {"CheckOfTwoFiles",
     {"check", "new.bin", "/index", "1", "old.bin"},
     "*** Unexpected parameter: old.bin; command check takes one .bin file, /index N, /sn N, "
     "+failsafe and /expect SHA256\n",
     -1},
    {"SumOfANumber",
     {"sum", "1"},
     "*** Command sum takes no file: 1; it takes /index N, /sn N, +failsafe and /length N\n",
     -1},
    // Options after the command word and the file are read as options.
    {"HelpAfterTheCommand", {"check", "a.bin", "/h"}, kUsage, -1},
    {"LengthAfterTheFileOfVerify",
     {"verify", "a.bin", "/length", "16"},
     "*** Option /length does not apply to command verify\n",
     -1},
    {"IndexAfterList",
     {"list", "/index", "1"},
     "*** Option /index does not apply to command list\n",
     -1},
    {"LengthAfterSum",
     {"sum", "/length", "0x800001"},
     "*** Length 0x800001 is outside 0x1 - 0x800000\n",
     -1},
    {"OptionValueMissingAtTheEnd",
     {"check", "a.bin", "/index"},
     "/index option requires parameter: index of card to use\n",
     -1},
    // After a lone prefix every word is the command's, as typed.
    {"WordsAfterALonePrefix",
     {"-", "sum", "+failsafe"},
     "*** Command sum takes no file: +failsafe; it takes /index N, /sn N, +failsafe and /length "
     "N\n",
     -1},
    {"LengthForVerify",
     {"/length", "16", "verify", "a.bin"},
     "*** Option /length does not apply to command verify\n",
     -1},
    {"OverwriteForId",
     {"+overwrite", "id"},
     "*** Option +overwrite does not apply to command id\n",
     -1},
    {"IndexForList",
     {"/index", "1", "list"},
     "*** Option /index does not apply to command list\n",
     -1},
    {"FailsafeForList",
     {"+failsafe", "list"},
     "*** Option +failsafe does not apply to command list\n",
     -1},
    {"SumWithFile",
     {"sum", "x.bin"},
     "*** Command sum takes no file: x.bin; it takes /index N, /sn N, +failsafe and /length N\n",
     -1},
    {"OverwriteForSum",
     {"+overwrite", "sum"},
     "*** Option +overwrite does not apply to command sum\n",
     -1},
    {"SumLengthAboveAHalf",
     {"/length", "0x800001", "sum"},
     "*** Length 0x800001 is outside 0x1 - 0x800000\n",
     -1},
    {"LengthZero",
     {"/length", "0", "dump", "a.bin"},
     "*** Length 0x0 is outside 0x1 - 0x800000\n",
     -1},
    {"LengthAboveAHalf",
     {"/length", "0x800001", "dump", "a.bin"},
     "*** Length 0x800001 is outside 0x1 - 0x800000\n",
     -1},
    {"DumpIntoAFileNotBin",
     {"dump", "a.bi"},
     "*** Specified file does not have .bin file extension\n",
     -1},
    {"FailsafeWithSlash",
     {"/failsafe", "id"},
     "Boolean option failsafe should be specified as -failsafe or +failsafe\n",
     -1},
    // +erased belongs to verify, /expect to check; a value that is no SHA-256 is refused before
    // the card is opened.
    {"ErasedForCheck",
     {"+erased", "check", "a.bin"},
     "*** Option +erased does not apply to command check\n",
     -1},
    {"ExpectForVerify",
     {"verify", "a.bin", "/expect",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
     "*** Option /expect does not apply to command verify\n",
     -1},
    {"ExpectForSum",
     {"/expect", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "sum"},
     "*** Option /expect does not apply to command sum\n",
     -1},
    {"ExpectOfADigitTooFew",
     {"/expect", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85", "check",
      "a.bin"},
     "*** /expect must be a SHA-256 of 64 hexadecimal digits: "
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85\n",
     -1},
    {"ExpectOfASha256sumLine",
     {"check", "a.bin", "/expect",
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 a.bin"},
     "*** /expect must be a SHA-256 of 64 hexadecimal digits: "
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 a.bin\n",
     -1},
    {"ExpectEmpty",
     {"/expect", "", "check", "a.bin"},
     "*** /expect must be a SHA-256 of 64 hexadecimal digits: \n",
     -1},
};

class CommandLines : public KalvexreadRun, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLines, RefusedBeforeAnyCard) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is reached";
    }
    const CommandLineCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(setCards({chip(Blocks::Top)}));
    const testsupport::RunResult r = runKalvexread(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result));
    expectNoUse(0);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLines, ::testing::ValuesIn(kCommandLines),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                             return std::string(info.param.name);
                         });

// Options after the command word and the file are the options typed before it: each command
// gives the same output, status and accesses, on the card and half they choose.
TEST_F(KalvexreadRun, OptionsAnywhereOnTheLine) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const Card top = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({top, with(chip(Blocks::Bottom), 1001, 0x101)}));
    writeImage("image.bin", before(1).substr(kFailsafeStart, 0x100));
    const struct {
        std::vector<std::string> before;
        std::vector<std::string> after;
    } kPairs[] = {
        {{"/index", "1", "+failsafe", "/length", "0x100", "sum"},
         {"sum", "/index", "1", "+failsafe", "/length", "0x100"}},
        {{"/sn", "1001", "+failsafe", "check", "image.bin"},
         {"check", "image.bin", "/sn", "1001", "+failsafe"}},
        {{"/index", "1", "+failsafe", "verify", "image.bin"},
         {"verify", "+failsafe", "image.bin", "/index", "1"}},
        {{"/index", "1", "list"}, {"list", "/index", "1"}},
    };
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(pair.after.front());
        const testsupport::RunResult first = runKalvexread(pair.before);
        const std::string firstStats = stats(1);
        const testsupport::RunResult second = runKalvexread(pair.after);
        EXPECT_EQ(second.out, first.out);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.exitCode, first.exitCode);
        EXPECT_EQ(countedAccesses(stats(1)), countedAccesses(firstStats));
        if (pair.after.front() != "list") {
            EXPECT_EQ(second.exitCode, testsupport::expectedExitCode(0)) << second.out;
            const char* verdict = pair.after.front() == "check"    ? "READY\n"
                                  : pair.after.front() == "verify" ? "MATCH"
                                                                   : "(0x100 bytes)\n";
            EXPECT_NE(second.out.find(verdict), std::string::npos) << second.out;
        }
    }
    expectFlashAsBefore(2);
}

// A chip that takes the query command for one it does not know, as one of another command set
// would: kalvex refuses it before any erase with its own line, and every kalvexread command
// that reads the chip refuses it too; check, which cannot make kalvex's reset, never says
// READY.
TEST_F(KalvexreadRun, AChipThatAnswersNoQueryIsRefusedByEveryProgram) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const Card card = with(chip(Blocks::Top), 1000, 0x101, "[card.faults]\nno_query = true\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("image.bin", patternBytes(0x100, 9));
    const std::string words = "(0x00b0 0x00b0 0x00b0 at word 0x10)";

    const testsupport::RunResult k = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(k.exitCode, testsupport::expectedExitCode(-1));
    const std::string refusal = "*** The Flash chip does not answer its CFI query " + words +
                                ": nothing was erased; power the card off and on, then run "
                                "again\n";
    EXPECT_TRUE(k.out.size() >= refusal.size() &&
                k.out.compare(k.out.size() - refusal.size(), std::string::npos, refusal) == 0)
        << k.out;
    for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands"}) {
        EXPECT_EQ(statsValue(stats(0), key), std::optional<uint64_t>(0)) << key;
    }
    expectFlashAsBefore(1);

    const std::string noAnswer = "*** The Flash chip does not answer its CFI query " + words +
                                 ": it is busy or in the middle of a command\n";
    const struct {
        std::vector<std::string> args;
        int result;
        const char* verdict;
    } kCommands[] = {
        {{"id"}, -1, "*** A write to this card was cut short"},
        {{"verify", "image.bin"}, -1, "*** A write to this card was cut short"},
        {{"/length", "0x10", "dump", "backup.bin"}, -1, "*** A write to this card was cut short"},
        {{"sum"}, -1, "*** A write to this card was cut short"},
        {{"check", "image.bin"}, 1, "UNDECIDED\n"},
    };
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.args.back());
        const testsupport::RunResult r = runKalvexread(c.args);
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result)) << r.out;
        EXPECT_NE(r.out.find(header(card) + noAnswer), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("READY\n"), std::string::npos) << r.out;
        // The chip answers the reads of the query with its status, the programs' own doing.
        for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands",
                                "protocol_violations"}) {
            EXPECT_EQ(statsValue(stats(0), key), std::optional<uint64_t>(0)) << key;
        }
    }
    EXPECT_EQ(workFiles(), std::set<std::string>{"image.bin"});
    expectFlashAsBefore(1);
}

// The refusal of a chip left loading its write buffer, and what to do about it.
const std::string kCutShortQuery =
    "*** The Flash chip does not answer its CFI query (0x0080 0x0080 0x0080 at word 0x10): it is "
    "busy or in the middle of a command\n";
const std::string kCutShort =
    kCutShortQuery +
    "*** A write to this card was cut short: run kalvex again with the same image to finish it, "
    "or power-cycle the card\n";
// kalvex cut in the middle of loading a write buffer leaves the chip in the middle of a
// command: every kalvexread command that reads the chip but check refuses and says what to do;
// check ends the load, says so, and finds kalvex able to write the image. kalvex run again
// with the same image passes, and verify matches.
TEST_F(KalvexreadRun, AWriteCutShortIsShownWithWhatToDo) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    Card card = chip(Blocks::Top);
    Card cut = card;
    cut.extraToml = cutInBufferLoad(card);
    ASSERT_NO_FATAL_FAILURE(setCards({cut}));
    const std::string image = patternBytes(0x800, 31);
    writeImage("image.bin", image);
    ASSERT_EQ(runAccessorKalvex({"image.bin"}).exitCode, TORVEN_SIM_POWER_CUT_EXIT_CODE);
    rewriteCards({card});
    const std::string cutFlash = dumpFlash(0);

    struct Refused {
        std::vector<std::string> args;
        Cycles cycles;
    };
    const Refused commands[] = {
        {{"verify", "image.bin"}, kQueryCheck},
        {{"id"}, Cycles{2, kIdQueryWords}},
        {{"/length", "0x10", "dump", "backup.bin"}, kQueryCheck},
    };
    for (const Refused& c : commands) {
        SCOPED_TRACE(c.args.front());
        const testsupport::RunResult r = runKalvexread(c.args);
        EXPECT_EQ(r.out, header(card) + kCutShort);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
        expectReadOnly(0, c.cycles, c.cycles.reads);
        EXPECT_TRUE(sameFlash(dumpFlash(0), cutFlash));
    }
    // The chip has taken 100 words of kalvex's buffer of 512 and two of each command above
    // (the query command and read array); check's identifier read gives it two more and reads
    // its status, then check writes pairs of words (0xFFFF and read status), each followed by
    // a status read, up to the pair whose first word is refused where the confirm belongs; then
    // clear status and read array, and the query of an idle chip.
    const uint64_t words = 100 + 2 * 3 + 2;
    const uint64_t pairs = (512 - words) / 2 + 1;
    const testsupport::RunResult checked = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(checked.out,
              header(card) +
                  "The Flash chip was left in the middle of a command (loading its write buffer) "
                  "by a write that was cut short: check ended it, which erases, programs and "
                  "unlocks nothing\n" +
                  format("kalvex would write image.bin, 0x800 (2048) bytes, into the default "
                         "half 0x800000 - 0xffffff of card 0 (serial %u, model 0x%x, Alder-4 "
                         "PCIe x4)\nREADY\n",
                         card.serial, card.model));
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, Cycles{2 + 2 * pairs + 2, 1 + pairs} + kQueryCheck + Cycles{0, 9}, 1 + pairs,
                   1);
    expectReadArray(0, cutFlash);
    EXPECT_TRUE(sameFlash(dumpFlash(0), cutFlash));
    EXPECT_EQ(workFiles(), std::set<std::string>{"image.bin"});

    const testsupport::RunResult again = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    std::string flash = before(0);
    flash.replace(kDefaultStart, kHalfBytes,
                  image + std::string(kHalfBytes - image.size(), '\xff'));
    const testsupport::RunResult r = runKalvexread({"verify", "image.bin"});
    Cycles cycles;
    EXPECT_EQ(r.out, verifyRun(card, kDefaultStart, image, flash, &cycles));
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, cycles);
}

#if !defined(_WIN32)
// sum, verify and dump on a terminal (a pty here) print kalvex's progress values, each
// overwritten by the next line; into a pipe (every other test) they print none. The flash is
// the same either way.
TEST_F(KalvexreadRun, ProgressValuesOnAConsoleOnly) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same output as the untrapped run";
    }
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x30000, 41);
    writeImage("image.bin", image);
    ASSERT_EQ(runAccessorKalvex({"image.bin"}).exitCode, testsupport::expectedExitCode(0));
    const std::string flash = dumpFlash(0);
    Cycles cycles;
    const std::string reading = header(card) + "Reading Flash 0x800000 - 0x82ffff...\n" +
                                progressOf(card, kDefaultStart, 0x30000, &cycles, true);
    const struct {
        std::vector<std::string> args;
        std::string out;
    } kRuns[] = {
        {{"/length", "0x30000", "sum"},
         reading + sha256Of(image) + "  Flash 0x800000 - 0x82ffff (0x30000 bytes)\n"},
        {{"verify", "image.bin"}, verifyRun(card, kDefaultStart, image, flash, &cycles, true)},
        {{"/length", "0x30000", "dump", "backup.bin"},
         reading + "Saved 0x30000 bytes to backup.bin\n"},
    };
    for (const auto& run : kRuns) {
        SCOPED_TRACE(run.args.back());
        const testsupport::RunResult r =
            testsupport::runOnTerminal(kalvexreadProgram(), run.args, kalvexOptions());
        // The terminal ends each line with "\r\n".
        std::string out;
        for (const char c : run.out) {
            out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        }
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_TRUE(sameFlash(dumpFlash(0), flash));
    }
    EXPECT_EQ(workFile("backup.bin"), image);
}
#endif

} // namespace
