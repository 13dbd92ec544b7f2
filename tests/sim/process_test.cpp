// The simulated library across processes: the flash file persists what was programmed (even by
// a process that is killed), torvensim works on the same files, and a card in use by one
// process is refused to every other.
#include <cstdio>
#include <string>
#include <vector>

#include "sim_fixture.h"

using simtest::SimTest;
using simtest::smallCard;

namespace {

// Two small cards share one simulator folder, so that one can be held while the other stays free.
// startHolder gives a card to a second process, openStatus tries a card from this process, and
// torvensim comes in as a further process; they meet in the folder, which the children find
// through the inherited TORVEN_SIM_DIR. Order matters: the holder must have answered before a
// refusal can be expected, and must have closed the card or died before it can be opened again.
class ProcessTest : public SimTest {
  protected:
    void SetUp() override {
        // The base goes first: it points TORVEN_SIM_DIR at the fresh folder and resets the
        // library, and the two cards are then configured there.
        SimTest::SetUp();
        configure(smallCard() + smallCard());
    }

    // sim_lock_holder with `args`, once it has opened its card; "" when it did not start.
    std::string startHolder(testsupport::BackgroundProcess& holder,
                            const std::vector<std::string>& args) {
        if (!holder.start(testsupport::siblingProgram("sim_lock_holder"), args)) {
            return "";
        }
        // The helper prints and flushes this line after its open and any programming, so once it
        // is read the card is held and the word is written; no sleep is needed.
        return holder.readLine();
    }

    TORVEN_STATUS openStatus(uint32_t index) {
        TORVEN_HANDLE hCard = nullptr;
        const TORVEN_STATUS status = TORVEN_Open(index, &hCard);
        // A successful try is closed at once, or this process would go on holding the card and
        // disturb the checks that follow.
        if (hCard != nullptr) {
            TORVEN_Close(hCard);
        }
        return status;
    }
};

TEST_F(ProcessTest, ACardInUseIsRefusedToOtherProcessesUntilClosed) {
    testsupport::BackgroundProcess holder;
    ASSERT_EQ(startHolder(holder, {"0"}), "open 0");
    EXPECT_EQ(openStatus(0), TORVEN_SIM_STATUS_IN_USE);
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(TORVEN_SIM_STATUS_IN_USE, 1)),
              L"Device is in use by another process");
    // The lock is per card: holding card 0 leaves card 1 free.
    EXPECT_EQ(openStatus(1), 0u);

    const testsupport::RunResult dump =
        torvensim({"dump", "--card", "0", "--address", "0", "--length", "2"});
    EXPECT_EQ(dump.exitCode, 1);
    EXPECT_EQ(dump.out, "");
    EXPECT_EQ(dump.err, "torvensim: error: card 0 is in use by another process\n");
    dir_.writeFile("word.bin", "ab");
    // Commands that would change the folder are refused as well, init too, although it names no
    // card.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"load", "--card", "0", "--address", "0", file("word.bin")},
          std::vector<std::string>{"init", "--cards", "1"},
          std::vector<std::string>{"power-cycle", "--card", "0"}}) {
        const testsupport::RunResult refused = torvensim(args);
        EXPECT_EQ(refused.exitCode, 1) << args[0];
        EXPECT_EQ(refused.err, "torvensim: error: card 0 is in use by another process\n");
    }
    // The refused init has to fail before it rewrites cards.toml, which would then describe one
    // card instead of two.
    EXPECT_EQ(read("cards.toml"), simtest::smallCard() + simtest::smallCard());

    // The end of its input ends the helper's wait and makes it close the card. Reading its last
    // line before the next open avoids a race.
    holder.closeStdin();
    EXPECT_EQ(holder.readLine(), "closed 0");
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(openStatus(0), 0u);
}

TEST_F(ProcessTest, TheLockGoesWithAKilledHolder) {
    testsupport::BackgroundProcess holder;
    ASSERT_EQ(startHolder(holder, {"1"}), "open 0");
    EXPECT_EQ(openStatus(1), TORVEN_SIM_STATUS_IN_USE);
    // A killed helper does not reach TORVEN_Close, so the release has to come from the end of the
    // process.
    holder.kill();
    EXPECT_EQ(openStatus(1), 0u);
}

TEST_F(ProcessTest, ThisProcessHoldsTheCardFromFirstOpenToLastClose) {
    TORVEN_HANDLE first = open(0);
    TORVEN_HANDLE second = open(0);
    EXPECT_EQ(torvenSimOpenHandleCount(), 2u);
    // The question is asked from another process because a second open in this one succeeds. A
    // refused helper prints just the in-use status, 514 in decimal; an admitted one also closes
    // the card and says so.
    const auto holderStatus = [&]() {
        const testsupport::RunResult result =
            testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"0"});
        return testsupport::normalizeOutput(result.out);
    };
    EXPECT_EQ(holderStatus(), "open 514\n");
    // One handle is still open, so the lock must outlast this close.
    TORVEN_Close(first);
    EXPECT_EQ(holderStatus(), "open 514\n");
    TORVEN_Close(second);
    EXPECT_EQ(holderStatus(), "open 0\nclosed 0\n");
}

// The card's lock belongs to the open that took it, not to the process: a lock of the process
// (a POSIX record lock) would be dropped as soon as the process closed any descriptor of the
// lock file, and these in-process opens and closes of that file would let another process in.
struct LockFileTouch {
    const char* name;
    // Opens and closes the lock file in this process, directly or through the library, while the
    // test's own handle stays open.
    void (*touch)(const std::string& lockFile);
};

const LockFileTouch kLockFileTouches[] = {
    {"AProbeOfTheCard",
     [](const std::string&) {
         TORVEN_HANDLE hProbe = nullptr;
         EXPECT_EQ(TORVEN_OpenEx(0, 1, 0, &hProbe), 0u);
         TORVEN_Close(hProbe);
     }},
    {"APlainOpenAndCloseOfTheLockFile",
     [](const std::string& lockFile) {
         std::FILE* pFile = std::fopen(lockFile.c_str(), "rb");
         // A fatal assertion leaves just this lambda, which must return void for it; the loop in
         // the test goes on.
         ASSERT_NE(pFile, nullptr);
         std::fclose(pFile);
     }},
    {"ADescriptorReadAndClosed",
     [](const std::string& lockFile) { (void)testsupport::readFile(lockFile); }},
};

TEST_F(ProcessTest, TheCardStaysInUseWhenThisProcessClosesAnotherDescriptorOfItsLock) {
    TORVEN_HANDLE hCard = open(0);
    ASSERT_NE(hCard, nullptr);
    for (const LockFileTouch& t : kLockFileTouches) {
        SCOPED_TRACE(t.name);
        t.touch(file("card0.lock"));
        const testsupport::RunResult other =
            testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"0"});
        EXPECT_EQ(testsupport::normalizeOutput(other.out), "open 514\n");
    }
    TORVEN_Close(hCard);
}

TEST_F(ProcessTest, WordsProgrammedByAKilledProcessAreInTheFlashFile) {
    testsupport::BackgroundProcess holder;
    // The helper reads both values as hex: word 0xabcd at 0x400020.
    ASSERT_EQ(startHolder(holder, {"0", "400020", "abcd"}), "open 0");
    holder.kill();
    const testsupport::RunResult dump =
        torvensim({"dump", "--card", "0", "--address", "0x40001e", "--length", "6"});
    // The dump starts one word early and ends one word late: two erased bytes, the word with its
    // high byte first, two erased bytes.
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_EQ(dump.out, "0040001e: ff ff ab cd ff ff\n");
    // The stats are those of a finished use only.
    EXPECT_EQ(read("card0.stats"), "");
}

TEST_F(ProcessTest, WhatThisProcessProgrammedIsSeenByTheNext) {
    TORVEN_HANDLE hCard = open(1);
    // This is the last word of the 8 MiB flash. Status 0x80 is the ready bit with no error bit
    // set.
    EXPECT_EQ(simtest::programWord(window(hCard), 0x7FFFFE, 0x0F0F), 0x80u);
    TORVEN_Close(hCard);
    const testsupport::RunResult dump =
        torvensim({"dump", "--card", "1", "--address", "0x7ffffc", "--length", "4"});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_EQ(dump.out, "007ffffc: ff ff 0f 0f\n");
}

TEST_F(ProcessTest, BytesLoadedByTorvensimAreReadThroughTheWindow) {
    dir_.writeFile("image.bin", std::string("\x12\x34\x56\x78\x9a", 5));
    const testsupport::RunResult load =
        torvensim({"load", "--card", "0", "--address", "0x220001", file("image.bin")});
    EXPECT_EQ(load.exitCode, 0) << load.err;
    EXPECT_EQ(load.out, "loaded 5 bytes into card 0 at 0x220001\n");
    TORVEN_HANDLE hCard = open(0);
    void* pWindow = window(hCard);
    // The load began at an odd address, so its first byte 0x12 is the low half of this word and
    // the high half stays erased. The next four bytes fill two words, and the word after them is
    // still 0xFFFF.
    EXPECT_EQ(simtest::readCycle(pWindow, 0x220000), 0xFF12u);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x220002), 0x3456u);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x220004), 0x789Au);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x220006), 0xFFFFu);
    TORVEN_Close(hCard);
}

TEST_F(ProcessTest, AFlashFileOfAnotherSizeIsRefusedAndKept) {
    dir_.writeFile("card1.flash", std::string(100, '\x5a'));
    EXPECT_EQ(openStatus(1), TORVEN_SIM_STATUS_FLASH_WRONG_SIZE);
    EXPECT_EQ(testsupport::readFile(file("card1.flash")), std::string(100, '\x5a'));
    EXPECT_EQ(read("sim.log"), "torven-sim: card 1: " + file("card1.flash") +
                                   ": wrong size: holds 100 bytes, the flash is configured with "
                                   "8388608\n");
    // The other card is not affected, and the card's lock was let go.
    EXPECT_EQ(openStatus(0), 0u);
    const testsupport::RunResult holder =
        testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"1"});
    EXPECT_EQ(testsupport::normalizeOutput(holder.out), "open 519\n");
    // One byte more than the flash is refused as well.
    dir_.writeFile("card1.flash", std::string(0x800001, '\xFF'));
    EXPECT_EQ(openStatus(1), TORVEN_SIM_STATUS_FLASH_WRONG_SIZE);
    EXPECT_EQ(testsupport::readFile(file("card1.flash")).size(), 0x800001u);
    // sim.log keeps what it had: each use's lines follow those of the uses before (the
    // holder's open among them).
    const std::string wrongSize =
        "torven-sim: card 1: " + file("card1.flash") + ": wrong size: holds ";
    const std::string configured = " bytes, the flash is configured with 8388608\n";
    EXPECT_EQ(read("sim.log"), wrongSize + "100" + configured + wrongSize + "100" + configured +
                                   wrongSize + "8388609" + configured);
}

} // namespace
