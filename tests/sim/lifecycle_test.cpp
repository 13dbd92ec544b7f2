// The simulated library opens and closes a card as a driver would: an open of a card without
// open handles reads the current cards.toml and flash file, a probe of the serial-number search
// touches no file of the card, and the last close records the counters only of a use that
// mapped the window.
#include <filesystem>
#include <string>
#include <vector>

#include "sim_fixture.h"

using simtest::SimTest;
using simtest::smallCard;

namespace {

namespace fs = std::filesystem;

// A gtest ASSERT_ macro can't be used in a function that returns a value, so a failed call is
// recorded by EXPECT_EQ and the test goes on with whatever the zero-initialised struct holds.
uint32_t serialOf(TORVEN_HANDLE hCard) {
    TORVEN_CARD_INFO card{};
    EXPECT_EQ(TORVEN_GetCardInfo(hCard, &card), 0u);
    return card.SerialNumber;
}

uint64_t flashSizeOf(TORVEN_HANDLE hCard) {
    TORVEN_FLASH_INFO flash{};
    EXPECT_EQ(TORVEN_GetFlashInfoW(hCard, 0, &flash), 0u);
    return flash.Size;
}

// The error_code overload returns false instead of throwing when the path can't be examined, so a
// false result covers both an absent file and a failed query. The string is taken as UTF-8.
bool exists(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::u8path(path), error);
}

// ---- reopen -------------------------------------------------------------------------------

TEST_F(SimTest, ReopenAfterInitSeesTheNewCardsAndFlash) {
    configure(smallCard("serial = 5\n"));
    TORVEN_HANDLE hCard = open();
    EXPECT_EQ(serialOf(hCard), 5u);
    // This word is the trace of the first use: the read of the same address after the reopen must
    // no longer see 0x1234.
    EXPECT_EQ(simtest::programWord(window(hCard), 0x100, 0x1234), 0x80u);
    ASSERT_EQ(TORVEN_Close(hCard), 0u);

    // The new set differs from the first in each value checked below: serials 7 and 8 instead of
    // 5, and a size of 0x1000000 instead of the 0x800000 that smallCard gives.
    const testsupport::RunResult init =
        torvensim({"init", "--cards", "2", "--serial", "7,8", "--size", "0x1000000"});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    // init has removed the old flash file and made no new one, so the file whose size is checked
    // further down comes from the reopen.
    EXPECT_FALSE(exists(file("card0.flash")));

    // No torvenSimReset: the same process opens the card again.
    hCard = open();
    EXPECT_EQ(serialOf(hCard), 7u);
    EXPECT_EQ(flashSizeOf(hCard), 0x1000000u);
    void* pWindow = window(hCard);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x100), 0xFFFFu);
    // The last word of the new flash: 0x1000000 - 2 = 0xFFFFFE. It lies beyond the old 0x800000
    // bytes, so a mapping that kept the old size could not hold it.
    EXPECT_EQ(simtest::programWord(pWindow, 0xFFFFFE, 0xABCD), 0x80u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
    EXPECT_EQ(testsupport::readFile(file("card0.flash")).size(), 0x1000000u);
    // The four bytes from 0xfffffc cover two words. The first is still erased, and 0xABCD at
    // 0xfffffe shows up as "ab cd", high byte first.
    const testsupport::RunResult dump =
        torvensim({"dump", "--card", "0", "--address", "0xfffffc", "--length", "4"});
    EXPECT_EQ(dump.out, "00fffffc: ff ff ab cd\n");

    hCard = open(1);
    EXPECT_EQ(serialOf(hCard), 8u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
    EXPECT_EQ(read("sim.log"), "");
}

TEST_F(SimTest, HandlesOfAnOpenCardKeepTheConfigurationOfItsFirstOpen) {
    configure(smallCard("serial = 5\n") + smallCard("serial = 6\n"));
    TORVEN_HANDLE first = open(0);
    // Card 0 is open at this moment and card 1 is not. The rewrite therefore separates the two
    // cases: card 0 must keep serial 5, while card 1 must show 16 and not 6.
    dir_.writeFile("cards.toml", smallCard("serial = 15\n") + smallCard("serial = 16\n"));
    TORVEN_HANDLE second = open(0);
    EXPECT_EQ(serialOf(second), 5u);
    // Another card, without open handles, is found anew.
    TORVEN_HANDLE other = open(1);
    EXPECT_EQ(serialOf(other), 16u);
    EXPECT_EQ(serialOf(first), 5u);
    // Both handles of card 0 have to be closed before the next open. One left over would keep the
    // old configuration alive, and the open below would see serial 5 instead of 15.
    for (TORVEN_HANDLE hCard : {first, second, other}) {
        EXPECT_EQ(TORVEN_Close(hCard), 0u);
    }
    first = open(0);
    EXPECT_EQ(serialOf(first), 15u);
    EXPECT_EQ(TORVEN_Close(first), 0u);
}

TEST_F(SimTest, AConfigurationBrokenBetweenUsesFailsTheReopenAndIsReportedOnce) {
    configure(smallCard());
    // One complete, successful use comes first, so the failure below belongs to a reopen and not
    // to the first read of the file.
    EXPECT_EQ(TORVEN_Close(open()), 0u);
    dir_.writeFile("cards.toml", "[[card]]\nbogus = 1\n");
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_Open(0, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    // The second attempt opens for probing and fails with the same status, yet the log below holds
    // a single line for both attempts.
    EXPECT_EQ(TORVEN_OpenEx(0, 1, 0, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    EXPECT_EQ(hCard, nullptr);
    // ":2" is the line of the unknown key in the file just written, and card[0] counts the
    // [[card]] tables from zero.
    EXPECT_EQ(read("sim.log"), "torven-sim: invalid configuration: " + file("cards.toml") +
                                   ":2: key card[0].bogus: unknown key\n");
    // With a valid file back in place the same process can open the card again: the earlier
    // failure does not stick.
    dir_.writeFile("cards.toml", smallCard());
    EXPECT_EQ(TORVEN_Close(open()), 0u);
}

TEST_F(SimTest, AFlashFileRemovedDuringAUseIsReportedByTheLastCloseAndMadeAnew) {
    configure(smallCard());
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    EXPECT_EQ(simtest::programWord(pWindow, 0x40, 0x0F0F), 0x80u);
    std::error_code error;
    // Whether a mapped file can be removed depends on the platform. GTEST_SKIP returns from the
    // test, so the handle is closed before it.
    if (!fs::remove(fs::u8path(file("card0.flash")), error)) {
        TORVEN_Close(hCard);
        GTEST_SKIP() << "a mapped file cannot be removed here: " << error.message();
    }
    if (exists(file("card0.flash"))) {
        // Windows keeps a removed file at its name until its last handle is closed.
        TORVEN_Close(hCard);
        GTEST_SKIP() << "a removed file stays at its name while it is mapped here";
    }
    // Programming still succeeds through the existing mapping although the name is gone; only the
    // last close reports the loss. With the word at 0x40 this makes the two words that the
    // counters must show.
    EXPECT_EQ(simtest::programWord(pWindow, 0x42, 0x0F0F), 0x80u);
    EXPECT_EQ(TORVEN_Close(hCard), TORVEN_SIM_STATUS_FLASH_REPLACED);
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(TORVEN_SIM_STATUS_FLASH_REPLACED, 1)),
              L"Simulator flash file was removed or replaced while in use (see sim.log)");
    EXPECT_EQ(read("sim.log"), "torven-sim: card 0: " + file("card0.flash") +
                                   ": removed or replaced while in use: what this use programmed "
                                   "is not in the flash file\n");
    // The counters of the use are still recorded.
    EXPECT_NE(read("card0.stats").find("\nwords_programmed: 2\n"), std::string::npos);

    // The next use maps a new, erased flash file at the name.
    hCard = open();
    // Both words of the earlier use, the one programmed before the removal and the one after it,
    // must read as erased here.
    pWindow = window(hCard);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x40), 0xFFFFu);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x42), 0xFFFFu);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
    EXPECT_EQ(testsupport::readFile(file("card0.flash")).size(), 0x800000u);
}

TEST_F(SimTest, AFlashFileReplacedDuringAUseIsReportedByTheLastClose) {
    configure(smallCard());
    TORVEN_HANDLE hCard = open();
    EXPECT_EQ(simtest::programWord(window(hCard), 0x40, 0x0F0F), 0x80u);
    // Another file of the same size and folder renamed over it: only the file's identity
    // tells them apart.
    dir_.writeFile("other.flash", std::string(0x800000, '\xFF'));
    std::error_code error;
    // rename puts the new file over the existing name in one step, so the name never goes missing.
    // Where the platform refuses this for a mapped file, the test closes its handle and skips.
    fs::rename(fs::u8path(file("other.flash")), fs::u8path(file("card0.flash")), error);
    if (error) {
        TORVEN_Close(hCard);
        GTEST_SKIP() << "a mapped file cannot be replaced here: " << error.message();
    }
    EXPECT_EQ(TORVEN_Close(hCard), TORVEN_SIM_STATUS_FLASH_REPLACED);
    // Replacement gives the same status and log line as removal; the text covers both cases.
    EXPECT_EQ(read("sim.log"), "torven-sim: card 0: " + file("card0.flash") +
                                   ": removed or replaced while in use: what this use programmed "
                                   "is not in the flash file\n");
}

// ---- probes of the serial-number search ---------------------------------------------------

TEST_F(SimTest, ProbesTouchNoFileOfTheCards) {
    configure(smallCard("serial = 1\n") + smallCard("serial = 2\n") + smallCard("serial = 3\n"));
    // A stats file that exists beforehand shows that a probe doesn't rewrite or delete one; the
    // files absent beforehand show that it doesn't create one.
    dir_.writeFile("card1.stats", "kept\n");
    for (uint32_t index = 0; index < 4; ++index) {
        TORVEN_HANDLE probe = nullptr;
        const TORVEN_STATUS status = TORVEN_OpenEx(index, 1, 0, &probe);
        // Three cards have the indexes 0 to 2, so index 3 is the first without a card and yields
        // no handle to examine or close.
        if (index == 3) {
            EXPECT_EQ(status, TORVEN_STATUS_NO_DEVICE);
            continue;
        }
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(serialOf(probe), index + 1);
        EXPECT_EQ(flashSizeOf(probe), 0x800000u);
        void* pWindow = nullptr;
        // A probe handle answers the information calls above but gets no window, and the pointer
        // stays null.
        EXPECT_EQ(TORVEN_MapWindow(probe, 2, 0, 0x1000, &pWindow), TORVEN_SIM_STATUS_PROBE_HANDLE);
        EXPECT_EQ(pWindow, nullptr);
        EXPECT_EQ(TORVEN_Close(probe), 0u);
    }
    // card1.stats is missing from this list because the test wrote it; its contents are compared
    // below.
    for (const char* name : {"card0.flash", "card1.flash", "card2.flash", "card0.lock",
                             "card1.lock", "card2.lock", "card0.stats", "card2.stats"}) {
        EXPECT_FALSE(exists(file(name))) << name;
    }
    EXPECT_EQ(read("card1.stats"), "kept\n");
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(TORVEN_SIM_STATUS_PROBE_HANDLE, 1)),
              L"Handle is open for probing only");
}

TEST_F(SimTest, AProbeReadsACardThatAnotherProcessUses) {
    configure(smallCard("serial = 1\n") + smallCard("serial = 2\n"));
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(testsupport::siblingProgram("sim_lock_holder"), {"1"}));
    // Waiting for this line orders the two processes: the probe must not run before the other one
    // has card 1 open.
    ASSERT_EQ(holder.readLine(), "open 0");
    TORVEN_HANDLE probe = nullptr;
    ASSERT_EQ(TORVEN_OpenEx(1, 1, 0, &probe), 0u);
    EXPECT_EQ(serialOf(probe), 2u);
    EXPECT_EQ(TORVEN_Close(probe), 0u);
    // The use that the search then asks for is refused for what it is.
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_Open(1, &hCard), TORVEN_SIM_STATUS_IN_USE);
    // The end of its standard input makes the holder close the card. Its "closed 0" line and exit
    // code confirm that it finished in order.
    holder.closeStdin();
    EXPECT_EQ(holder.readLine(), "closed 0");
    EXPECT_EQ(holder.wait(), 0);
}

TEST_F(SimTest, ASerialSearchOfKalvexLeavesTheOtherCardsFilesAlone) {
    configure(smallCard("serial = 1\n") + smallCard("serial = 2\n") + smallCard("serial = 3\n"));
    dir_.writeFile("card0.stats", "card 0 kept\n");
    dir_.writeFile("image.bin", std::string(0x100, '\x5a'));
    testsupport::RunOptions options;
    options.workDir = dir_.path();
    // Serial 2 belongs to card 1, so the search passes card 0 before it finds its match. The
    // working directory is the one that holds cards.toml and the image.
    const testsupport::RunResult run = testsupport::runProcess(
        testsupport::siblingProgram("kalvex"), {"/sn", "2", "+failsafe", "image.bin"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.err, "");
    // The lines without the progress values (each of those ends with '\r').
    std::string lines;
    // Each '\r' drops what has gathered since the last '\n': "A\n10%\r20%\rB" becomes "A\nB".
    // Without an earlier '\n' everything so far goes. A '\r' directly before a '\n' would erase a
    // real line, so the output is normalised first.
    for (const char c : testsupport::normalizeOutput(run.out)) {
        lines += c;
        if (c == '\r') {
            lines.erase(lines.rfind('\n') == std::string::npos ? 0 : lines.rfind('\n') + 1);
        }
    }
    // The ranges follow from the sizes: 8192 kiB is 0x800000 bytes, so the erase ends at 0x7fffff,
    // and the image of 0x100 bytes ends at 0xff.
    EXPECT_EQ(lines, "Current bridge build date: 18/12/2026 09:30:15 (0x18122026_09301500)\n"
                     "Flash type is 28F256P30B, 8192(0x2000) kiB\n"
                     "Erasing Flash 0x0 - 0x7fffff...\n"
                     "Programming Flash 0x0 - 0xff...\n"
                     "Verifying Flash 0x0 - 0xff...\n"
                     "PASSED             \n");
    EXPECT_EQ(read("card0.stats"), "card 0 kept\n");
    for (const char* name : {"card0.flash", "card2.flash", "card2.stats"}) {
        EXPECT_FALSE(exists(file(name))) << name;
    }
    EXPECT_EQ(testsupport::readFile(file("card1.flash")).size(), 0x800000u);
    // The newlines on both sides make this match a whole line, so a count such as 01 or a longer
    // key would not pass.
    EXPECT_NE(read("card1.stats").find("\nprotocol_violations: 0\n"), std::string::npos);
}

// A host of 300 cards: kalvex reaches card 299 by its index, while a search by serial number
// stops after index 255 (card 256 carries the serial asked for and is never found).
TEST_F(SimTest, AHostOf300CardsIsReachedByIndexAndSearchedUpToIndex255) {
    std::string toml;
    for (int i = 0; i < 300; ++i) {
        // The serial is 5000 plus the index: card 255 carries 5255, card 256 carries 5256 and card
        // 299 carries 5299.
        toml += smallCard("serial = " + std::to_string(5000 + i) + "\n");
    }
    configure(toml);
    dir_.writeFile("image.bin", std::string(0x100, '\x5a'));
    testsupport::RunOptions options;
    options.workDir = dir_.path();
    const auto kalvex = [&](const std::vector<std::string>& args) {
        return testsupport::runProcess(testsupport::siblingProgram("kalvex"), args, options);
    };
    const testsupport::RunResult byIndex = kalvex({"/index", "299", "+failsafe", "image.bin"});
    EXPECT_EQ(byIndex.exitCode, 0) << byIndex.out;
    const std::string out = testsupport::normalizeOutput(byIndex.out);
    // Progress values end with '\r', so the text after the last one is the final result line.
    EXPECT_EQ(out.substr(out.rfind('\r') + 1), "PASSED             \n");
    // All bytes of the image are equal, so this comparison shows that the data arrived but says
    // nothing about byte order.
    EXPECT_EQ(testsupport::readFile(file("card299.flash")).substr(0, 0x100),
              std::string(0x100, '\x5a'));

    const testsupport::RunResult beyond = kalvex({"/sn", "5256", "+failsafe", "image.bin"});
    EXPECT_EQ(beyond.exitCode, testsupport::expectedExitCode(-2));
    EXPECT_EQ(testsupport::normalizeOutput(beyond.out),
              "*** Failed to open card with index 0: No such device\n");
    EXPECT_EQ(beyond.err, "");
    // The search never opened card 256 for use, so no lock file of it exists.
    EXPECT_FALSE(exists(file("card256.lock")));

    // The other side of the limit: 5255 sits at index 255, the last one searched, and is still
    // found and programmed.
    const testsupport::RunResult last = kalvex({"/sn", "5255", "+failsafe", "image.bin"});
    EXPECT_EQ(last.exitCode, 0) << last.out;
    EXPECT_EQ(testsupport::readFile(file("card255.flash")).substr(0, 0x100),
              std::string(0x100, '\x5a'));
}

// ---- the counters of a use ----------------------------------------------------------------

struct StatsCase {
    // Becomes the last part of the test's name, so gtest requires it to be unique and made of
    // characters valid in an identifier.
    const char* name;
    // Handed to smallCard; a [card.fail] table in it belongs, by the rules of TOML, to the
    // [[card]] before it.
    const char* extra; // [card.fail] and the like
    bool map;          // the test maps the window
    bool recorded;     // card0.stats holds the counters of the use afterwards
};

// The third row separates trying from succeeding: the test calls TORVEN_MapWindow, the configured
// failure refuses it, and the use must count as one that never mapped.
const StatsCase kStatsCases[] = {
    {"WindowMapped", "", true, true},
    {"WindowNeverMapped", "", false, false},
    {"MapWindowFailed", "[card.fail]\nmap_window = 263\n", true, false},
};

class UseCounters : public SimTest, public ::testing::WithParamInterface<StatsCase> {};

TEST_P(UseCounters, AreRecordedOnlyForAUseThatMappedTheWindow) {
    configure(smallCard(GetParam().extra));
    // Old contents make the outcomes distinguishable: "earlier" survives when nothing is recorded
    // and is replaced as a whole when the counters are written.
    dir_.writeFile("card0.stats", "earlier\n");
    TORVEN_HANDLE hCard = open();
    if (GetParam().map) {
        void* pWindow = nullptr;
        // The status is left unchecked because the row with map_window expects this call to fail;
        // the stats file tells the rows apart.
        TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow);
    }
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
    // Nothing is read or programmed through the window, so a recorded use has all counters at
    // zero. Mapping alone is enough to get the file written.
    EXPECT_EQ(read("card0.stats"), GetParam().recorded ? "register_writes: 0\n"
                                                         "register_reads: 0\n"
                                                         "status_reads: 0\n"
                                                         "erases: 0\n"
                                                         "buffered_programs: 0\n"
                                                         "words_programmed: 0\n"
                                                         "protocol_violations: 0\n"
                                                         "chip_sequence_errors: 0\n"
                                                         "commands_while_busy: 0\n"
                                                         "overprogrammed_bits: 0\n"
                                                         "lock_commands: 0\n"
                                                         "simulated_ns: 0\n"
                                                         "chip_busy_ns: 0\n"
                                                       : "earlier\n");
}

INSTANTIATE_TEST_SUITE_P(Table, UseCounters, ::testing::ValuesIn(kStatsCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
