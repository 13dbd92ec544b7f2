// kalvexread list end to end: every card of a host and its state, a host without cards, a
// library that fails every probe, a library without the health functions.
#include "kalvexread_support.h"

#include <filesystem>
#include <fstream>

#include "torven_sim.h"

namespace {

using namespace kalvexread_e2e;

// list's look at each chip: 0x98, "QRY" (three words), read array.
const Cycles kListQuery = {2, 3};

// Seven cards: one that answers, one that another process holds, one in error state, one of a
// model that kalvex refuses (whose window is not read), one whose open fails, one whose flash
// file has the wrong size, one whose chip a cut write left in the middle of a command.
TEST_F(KalvexreadRun, ListShowsEveryCardAndItsState) {
    const Card top = chip(Blocks::Top);
    std::vector<Card> cards = {
        with(top, 1000, 0x101),
        with(top, 1001, 0x10C),
        with(chip(Blocks::Bottom, 0x800000), 1002, 0x111,
             "[card.health]\nerror = true\nwindow_errors = 0x1\n"),
        with(top, 1003, 0x104),
        with(top, 1004, 0x101, "[card.fail]\nopen = 263\n"),
        with(top, 1005, 0x101),
        with(top, 1006, 0x101),
    };
    cards[6].extraToml = cutInBufferLoad(cards[6]);
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    writeImage("image.bin", patternBytes(0x800, 31));
    ASSERT_EQ(runAccessorKalvex({"/index", "6", "image.bin"}).exitCode,
              TORVEN_SIM_POWER_CUT_EXIT_CODE);
    const std::string cutFlash = dumpFlash(6);
    cards[6].extraToml.clear();
    rewriteCards(cards);
    const std::string flash5 = simFile("card5.flash");
    std::filesystem::resize_file(std::filesystem::u8path(flash5), 0x1000);
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(program("card_holder"), {"1"}, kalvexOptions()));
    ASSERT_EQ(holder.readLine(), "open");

    const testsupport::RunResult r = runKalvexread({"list"});
    holder.kill();
    const std::string date = "bridge build date 18/12/2026 09:30:15 (0x18122026_09301500)";
    EXPECT_EQ(r.out, "Card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), " + date +
                         ", Flash 28F128P30T 16384(0x4000) kiB, chip ok, ok\n"
                         "Card 1: serial 1001, model 0x10c (Juniper-4 VPX), in-use\n"
                         "Card 2: serial 1002, model 0x111 (Maple-8 PCIe x8), " +
                         date +
                         ", Flash 28F640P30B 8192(0x2000) kiB, chip ok, error\n"
                         "Card 3: serial 1003, model 0x104 (not supported by kalvex), Flash "
                         "28F128P30T 16384(0x4000) kiB, ok\n"
                         "Card 4: Hardware error\n"
                         "Card 5: serial 1005, model 0x101 (Alder-4 PCIe x4), Simulator flash "
                         "file has the wrong size (see sim.log)\n"
                         "Card 6: serial 1006, model 0x101 (Alder-4 PCIe x4), " +
                         date +
                         ", Flash 28F128P30T 16384(0x4000) kiB, chip mid-command, ok\n"
                         "7 card(s) found\n");
    // The simulated library says why card 5 cannot be used.
    EXPECT_EQ(r.err, "torven-sim: card 5: " + flash5 +
                         ": wrong size: holds 4096 bytes, the flash is configured with 16777216\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, kListQuery);
    expectReadOnly(2, kListQuery);
    expectReadOnly(6, kListQuery, kListQuery.reads);
    for (size_t i : {1, 3, 4}) {
        expectNoUse(i);
    }
    expectReadArray(0, before(0));
    for (size_t i : {0, 1, 2, 3, 4}) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << "card " << i;
    }
    EXPECT_TRUE(sameFlash(dumpFlash(6), cutFlash)) << "card 6";
}

TEST_F(KalvexreadRun, ListOfAHostWithoutCards) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is read";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({}));
    const testsupport::RunResult r = runKalvexread({"list"});
    EXPECT_EQ(r.out, "No card found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
}

// A library that fails every probe is a failure, not a host without cards; the simulated one
// says why on stderr.
TEST_F(KalvexreadRun, ListOfAFailingLibrary) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is read";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({}));
    const std::string toml = simFile("cards.toml");
    std::ofstream(std::filesystem::u8path(toml), std::ios::binary) << "[[card]]\nbogus = 1\n";
    const testsupport::RunResult r = runKalvexread({"list"});
    EXPECT_EQ(r.out, "*** Failed to list the cards: Simulator configuration is invalid (see "
                     "sim.log)\n");
    EXPECT_EQ(r.err, "torven-sim: invalid configuration: " + toml +
                         ":2: key card[0].bogus: unknown key\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
}

// Without the library's health functions the health is unknown, and the report is left out.
TEST_F(KalvexreadRun, ListWithoutHealthFunctions) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the list above";
    }
    const Card card = with(chip(Blocks::Top), 1000, 0x101, "[card.health]\nerror = true\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const testsupport::RunResult r = runNamed(program("nohealth/kalvexread"), {"list"});
    EXPECT_EQ(r.out, "Card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), bridge build date "
                     "18/12/2026 09:30:15 (0x18122026_09301500), Flash 28F128P30T "
                     "16384(0x4000) kiB, chip ok, unknown\n"
                     "1 card(s) found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, kListQuery);
}

} // namespace
