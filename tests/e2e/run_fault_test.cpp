// Faults of a kalvex run itself: a run killed in the middle of the program pass or while the
// chip is busy for good, a run whose output's reader goes away, two runs on two cards at the same
// time, a second run on a card that another run is using, an image that is a FIFO, and a close
// of the card that fails. Each run is checked for its whole
// stdout, its exit status and the flash it leaves.
#include "scenario_support.h"

#include "access_counts.h"

#include <chrono>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

using namespace scenario;

namespace {

class RunFaults : public FlashRunTest {
  protected:
    // Starts kalvex in the background and returns its first line of output (the build date
    // line, printed once the card is open).
    std::string start(testsupport::BackgroundProcess& process,
                      const std::vector<std::string>& args) const {
        EXPECT_TRUE(process.start(program("kalvex"), args, kalvexOptions()));
        return process.readLine(300);
    }

    // Starts kalvex in the background and returns the first line of its output that holds
    // `text` (empty when the output ends first).
    std::string startUntil(testsupport::BackgroundProcess& process,
                           const std::vector<std::string>& args, const std::string& text) const {
        std::string line = start(process, args);
        while (!line.empty() && line.find(text) == std::string::npos) {
            line = process.readLine(300);
        }
        return line;
    }

    // The rest of its output, line ends as "\n" (a lone "\r" is kept), and its exit code.
    static std::string finish(testsupport::BackgroundProcess& process, std::string out,
                              int& exitCode) {
        out += "\n";
        for (std::string line = process.readLine(300); !line.empty();
             line = process.readLine(300)) {
            out += line + "\n";
        }
        exitCode = process.wait();
        return out;
    }
};

Card topCard() {
    Card c;
    c.blocks = Blocks::Top;
    return c;
}

Card bottomCard(uint32_t serial) {
    Card c;
    c.serial = serial;
    c.blocks = Blocks::Bottom;
    c.type = "28F128P30B";
    c.buildDate = 0x01022027;
    return c;
}

// Killed while it programs the default half: the failsafe half keeps every byte, and the
// next run writes the image and passes.
TEST_F(RunFaults, KilledInProgramPassThenNextRunPasses) {
    const Card card = topCard();
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(kHalfBytes, 21);
    writeImage("image.bin", image);

    testsupport::BackgroundProcess process;
    const std::string line = startUntil(process, {"image.bin"}, "Programming Flash");
    ASSERT_NE(line.find("Programming Flash 0x800000 - 0xffffff..."), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    process.kill();

    const std::string killed = dumpFlash(0);
    ASSERT_EQ(killed.size(), card.size);
    EXPECT_TRUE(sameFlash(killed.substr(0, kDefaultStart), before(0).substr(0, kDefaultStart)));
    const Expected whole = expectRun(card, kDefaultStart, image, before(0));
    EXPECT_NE(killed.substr(kDefaultStart), whole.flash.substr(kDefaultStart))
        << "the run ended before it was killed";

    testsupport::RunResult r = runKalvex({"image.bin"});
    ASSERT_FALSE(r.timedOut);
    const Expected next = expectRun(card, kDefaultStart, image, killed);
    EXPECT_EQ(r.out, next.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    EXPECT_TRUE(sameFlash(dumpFlash(0), next.flash));
    expectChipCounts(0);
}

// Killed while the chip is busy for good (a buffered program that never finishes, in the first
// block): the chip state stays busy after the process is gone, whatever cards.toml says later,
// and what a power cycle would abandon is that program. The next run, on a chip without the
// fault, passes with no command lost to the busy chip, because kalvex resets the controller
// before its first command.
TEST_F(RunFaults, KilledWhileTheChipIsBusyThenNextRunResetsAndPasses) {
    Card faulty = topCard();
    faulty.faults.push_back({Fault::Kind::ProgramNeverReady, kDefaultStart});
    const Card card = topCard();
    ASSERT_NO_FATAL_FAILURE(setCards({faulty}));
    const std::string image = patternBytes(0x100000, 26);
    writeImage("image.bin", image);

    testsupport::BackgroundProcess process;
    const std::string line = startUntil(process, {"image.bin"}, "Programming Flash");
    ASSERT_NE(line.find("Programming Flash 0x800000 - 0x8fffff..."), std::string::npos);
    // Eight pieces, each waiting 1,000,002 status reads on the busy chip: the run is busy for
    // far longer than this.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(process.running());
    process.kill();
    process.wait();

    // A copy of the card, power-cycled, tells what the chip was doing.
    testsupport::TempDir copy;
    for (const char* name : {"cards.toml", "card0.flash", "card0.chip"}) {
        copy.writeFile(name, testsupport::readFile(simFile(name)));
    }
    testsupport::RunResult cycled = testsupport::runProcess(
        program("torvensim"), {"--dir", copy.path(), "power-cycle", "--card", "0"});
    EXPECT_EQ(testsupport::normalizeOutput(cycled.out),
              "power-cycled card 0: abandoned a buffered program of the block at 0x800000\n");

    rewriteCards({card});
    const std::string killed = dumpFlash(0);
    testsupport::RunResult r = runKalvex({"image.bin"});
    ASSERT_FALSE(r.timedOut);
    const Expected next = expectRun(card, kDefaultStart, image, killed);
    EXPECT_EQ(r.out, next.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    EXPECT_TRUE(sameFlash(dumpFlash(0), next.flash));
    expectChipCounts(0);
}

// kalvex writing into a pipe whose reader goes away after 20 bytes (kalvex image.bin | head
// -c 20): every later write finds no reader, and the run goes on without its output to the
// verdict it would have had, the half written and verified, the failsafe half untouched.
TEST_F(RunFaults, ReaderOfTheOutputGoneAfterAFewBytesCostsOnlyTheOutput) {
    const Card card = topCard();
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x200000, 27);
    writeImage("image.bin", image);

    testsupport::RunOptions options = kalvexOptions();
    options.stdoutLimit = 20;
    const testsupport::RunResult r =
        testsupport::runProcess(program("kalvex"), {"image.bin"}, options);
    ASSERT_FALSE(r.timedOut);
    const Expected e = expectRun(card, kDefaultStart, image, before(0));
    EXPECT_EQ(r.out, e.out.substr(0, 20));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    EXPECT_TRUE(sameFlash(dumpFlash(0), e.flash));
    expectChipCounts(0);
    const std::optional<AccessCounts> counted = countedAccesses(stats(0));
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, *expectedAccesses(card, kDefaultStart, uint32_t(image.size()), {}));
}

// Two runs on two cards at the same time both pass, each writing only its own card.
TEST_F(RunFaults, TwoCardsAtOnce) {
    const std::vector<Card> cards = {topCard(), bottomCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string a = patternBytes(0x200000, 22);
    const std::string b = patternBytes(0x1F0001, 23);
    writeImage("a.bin", a);
    writeImage("b.bin", b);

    testsupport::BackgroundProcess first;
    testsupport::BackgroundProcess second;
    std::string firstLine = start(first, {"/index", "0", "a.bin"});
    std::string secondLine = start(second, {"/index", "1", "+failsafe", "b.bin"});
    int firstExit = 0;
    int secondExit = 0;
    std::string firstOut = finish(first, firstLine, firstExit);
    std::string secondOut = finish(second, secondLine, secondExit);

    const Expected ea = expectRun(cards[0], kDefaultStart, a, before(0));
    const Expected eb = expectRun(cards[1], kFailsafeStart, b, before(1));
    EXPECT_EQ(firstOut, ea.out);
    EXPECT_EQ(firstExit, testsupport::expectedExitCode(0));
    EXPECT_EQ(secondOut, eb.out);
    EXPECT_EQ(secondExit, testsupport::expectedExitCode(0));
    EXPECT_TRUE(sameFlash(dumpFlash(0), ea.flash)) << "card 0";
    EXPECT_TRUE(sameFlash(dumpFlash(1), eb.flash)) << "card 1";
    expectChipCounts(0);
    expectChipCounts(1);
}

// A second run on a card that a first run is writing is refused at the open, and the first
// run passes undisturbed.
TEST_F(RunFaults, SecondRunOnBusyCardRefused) {
    const Card card = topCard();
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x400000, 24);
    writeImage("image.bin", image);
    writeImage("other.bin", patternBytes(0x1000, 25));

    testsupport::BackgroundProcess first;
    std::string firstLine = start(first, {"image.bin"});
    testsupport::RunResult r = runKalvex({"other.bin"});
    EXPECT_EQ(r.out, "*** Failed to open card with index 0: Device is in use by another process\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-2));

    int firstExit = 0;
    std::string firstOut = finish(first, firstLine, firstExit);
    const Expected e = expectRun(card, kDefaultStart, image, before(0));
    EXPECT_EQ(firstOut, e.out);
    EXPECT_EQ(firstExit, testsupport::expectedExitCode(0));
    EXPECT_TRUE(sameFlash(dumpFlash(0), e.flash));
    expectChipCounts(0);
}

// A FIFO as the image would block the open with the card locked and its window mapped: the
// loader refuses it before it opens it for reading, and no flash is touched. (Linux: the
// Windows build has no FIFO to make.)
#if !defined(_WIN32)
TEST_F(RunFaults, ImageThatIsAFifoRefused) {
    const Card card = topCard();
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    ASSERT_EQ(mkfifo((workDir() + "/image.bin").c_str(), 0600), 0);
    for (const std::string& program : {std::string("kalvex"), std::string("kalvexread")}) {
        const std::vector<std::string> args = program == "kalvex"
                                                  ? std::vector<std::string>{"image.bin"}
                                                  : std::vector<std::string>{"verify", "image.bin"};
        testsupport::RunResult r =
            testsupport::runProcess(FlashRunTest::program(program), args, kalvexOptions());
        ASSERT_FALSE(r.timedOut) << program;
        r.out = testsupport::normalizeOutput(r.out);
        EXPECT_EQ(r.out, headerLines(card) + "*** Failed to load bitstream image.bin: I/O error\n")
            << program;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
        const std::optional<AccessCounts> counted = countedAccesses(stats(0));
        ASSERT_TRUE(counted);
        EXPECT_EQ(*counted, kBuildDateOnly) << program;
    }
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
}
#endif

// A close that fails: what the run wrote may not have reached the card, so the verdict is
// followed by the line that says so and the run ends with -1; the flash is what the run made
// of it.
TEST_F(RunFaults, FailingCloseAfterPassedEndsWithMinusOne) {
    Card card = topCard();
    card.extraToml = "[card.fail]\nclose = 263\n";
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x1000, 27);
    writeImage("image.bin", image);
    testsupport::RunResult r = runKalvex({"image.bin"});
    ASSERT_FALSE(r.timedOut);
    const Expected e = expectRun(card, kDefaultStart, image, before(0));
    EXPECT_EQ(r.out, e.out + "*** Failed to close the card: Hardware error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_TRUE(sameFlash(dumpFlash(0), e.flash));

    // kalvexread's verify of the same half: MATCH, then the failed close (into a pipe, without
    // its progress values).
    testsupport::RunResult v =
        testsupport::runProcess(program("kalvexread"), {"verify", "image.bin"}, kalvexOptions());
    ASSERT_FALSE(v.timedOut);
    v.out = testsupport::normalizeOutput(v.out);
    EXPECT_EQ(v.out, headerLines(card) + "Verifying Flash 0x800000 - 0x800fff...\n" +
                         "MATCH              \n*** Failed to close the card: Hardware error\n");
    EXPECT_EQ(v.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_TRUE(sameFlash(dumpFlash(0), e.flash));
}

} // namespace
