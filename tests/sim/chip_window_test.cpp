// The simulated chip and bridge through the library's window: the busy and error rules, the
// reset, the chip counters and the bridge's read and select rules, each case a script of bus
// cycles and register accesses with the words it must read and the counters that the card's
// stats must show; and the chip's state across processes: a process killed in the middle of
// loading the write buffer leaves the chip loading for the next one, which only the reset
// puts back.
#include <string>
#include <vector>

#include "sim_fixture.h"

using simtest::SimTest;
using simtest::smallCard;

namespace {

constexpr uint32_t B = 0x40000; // a 128 KiB block of the 8 MiB card

struct Op {
    enum class Kind { Write, Read, Poll, Reset, Ctrl, DataRead };
    Kind kind;
    uint32_t address = 0;
    uint32_t value = 0;
    uint32_t times = 1;
};

Op w(uint32_t address, uint16_t data) {
    return {Op::Kind::Write, address, data};
}
// A read cycle that must give `value`.
Op r(uint32_t address, uint16_t value) {
    return {Op::Kind::Read, address, value};
}
Op poll(uint32_t address, uint32_t times, uint16_t value) {
    return {Op::Kind::Poll, address, value, times};
}
Op reset() {
    return {Op::Kind::Reset};
}
// A FLASH_CTRL write with its read-back.
Op ctrl(uint32_t value) {
    return {Op::Kind::Ctrl, 0, value};
}
// A 16-bit read of FLASH_DATA.
Op data() {
    return {Op::Kind::DataRead};
}

struct Chip {
    uint64_t sequenceErrors = 0;
    uint64_t whileBusy = 0;
    uint64_t overprogrammed = 0;
    uint64_t violations = 0;
};

struct WindowCase {
    const char* name;
    std::string flash; // [card.flash] keys beyond the size
    std::string faults;
    std::vector<Op> ops;
    Chip counts;
};

std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Op> kUnlockErase = {w(B, 0x60),       w(B, 0xD0), w(B, 0x20), w(B, 0xD0),
                                      poll(B, 3, 0x7E), r(B, 0x80), w(B, 0x50), w(B, 0xFF)};

const WindowCase kCases[] = {
    {"ReadArrayDuringBusyDoesNotStopTheErase",
     "",
     "",
     {w(B, 0x60), w(B, 0xD0), w(B, 0x40), w(B, 0x0000), w(B, 0xFF), r(B, 0x0000), w(B, 0x20),
      w(B, 0xD0), r(B, 0x7E), w(B, 0xFF), poll(B, 2, 0x7E), r(B, 0x80), w(B, 0xFF), r(B, 0xFFFF)},
     {0, 1, 0, 0}},
    {"StatusBitsOneToSixAreAllSetWhileBusy",
     "",
     "",
     kUnlockErase + std::vector<Op>{w(B, 0xE8), r(B, 0x80), w(B, 0), w(B, 0x1234), w(B, 0xD0),
                                    poll(B, 2, 0x7E), r(B, 0x80), w(B, 0xFF), r(B, 0x1234)},
     {0, 0, 0, 0}},
    {"NeverReadyEraseStaysBusyUntilTheReset",
     "",
     "erase_never_ready = [0x40000]\n",
     {w(B, 0x60), w(B, 0xD0), w(B, 0x20), w(B, 0xD0), poll(B, 100, 0x7E), w(B, 0x50), w(B, 0xFF),
      w(B, 0x20), w(B, 0xD0), poll(B, 100, 0x7E), reset(), r(B, 0xFFFF), r(B + 0xFFFE, 0xFFFF),
      r(B + 0x10000, 0x0000), r(B + 0x1FFFE, 0x0000), w(B, 0x70), r(B, 0x80)},
     {0, 4, 0, 0}},
    {"ResetReturnsToReadArrayWithEveryBlockLocked",
     "",
     "",
     {w(B, 0x60), w(B, 0xD0), w(B, 0x42), r(B, 0xB0), reset(), r(B, 0xFFFF), w(B, 0x20), w(B, 0xD0),
      r(B, 0xA2)},
     {1, 0, 0, 0}},
    {"WriteToBufferRefusedAfterAnError",
     "",
     "erase_error = [0x40000]\n",
     {w(B, 0x60), w(B, 0xD0), w(B, 0x20), w(B, 0xD0), poll(B, 3, 0x7E), r(B, 0xA0), w(B, 0xE8),
      r(B, 0xA0), w(B, 0x50), w(B, 0xE8), r(B, 0x80), w(B, 0), w(B, 0x1234), w(B, 0xD0),
      poll(B, 2, 0x7E), r(B, 0x80), w(B, 0xFF), r(B, 0x1234)},
     {1, 0, 0, 0}},
    {"CommandOutOfSequenceCountedOnce", "", "", {w(B, 0x20), w(B, 0xFF), r(B, 0xB0)}, {1, 0, 0, 0}},
    {"CommandWhileBusyCountedOnce",
     "",
     "",
     kUnlockErase + std::vector<Op>{w(B, 0x20), w(B, 0xD0), w(B, 0x70), w(B, 0x50),
                                    poll(B, 3, 0x7E), r(B, 0x80)},
     {0, 1, 0, 0}},
    {"OverprogramCountedOncePerBit",
     "",
     "",
     {w(B, 0x60), w(B, 0xD0), w(B, 0x40), w(B, 0x0F0F), w(B, 0x40), w(B, 0xF0FF), w(B, 0xFF),
      r(B, 0x000F)},
     {0, 0, 8, 0}},
    {"SelectRaisedWithTheReadStrobe",
     "",
     "",
     {ctrl(0x06000000), ctrl(0x36000000), data(), ctrl(0x16000000), ctrl(0x06000000), ctrl(0)},
     {0, 0, 0, 1}},
    {"FlashDataReadWithoutTheReadStrobe",
     "",
     "",
     {ctrl(0x16000000), data(), ctrl(0x06000000), ctrl(0)},
     {0, 0, 0, 1}},
    // The identifier mode's device code: that of the flash type, or of device_code.
    {"DeviceCodeOfTheDefaultType",
     "",
     "",
     {w(B, 0x90), r(0x0, 0x0089), r(0x2, 0x891C), r(B + 4, 0x0001), w(B, 0xFF), r(0x0, 0xFFFF)},
     {0, 0, 0, 0}},
    {"DeviceCodeOfAnotherType",
     "type = \"28F640P30T\"\n",
     "",
     {w(0x0, 0x90), r(0x2, 0x8817), w(0x0, 0xFF)},
     {0, 0, 0, 0}},
    {"DeviceCodeOfAnUnknownType",
     "type = \"MX29GL128\"\n",
     "",
     {w(0x0, 0x90), r(0x0, 0x0089), r(0x2, 0x0000), w(0x0, 0xFF)},
     {0, 0, 0, 0}},
    {"DeviceCodeGivenApart",
     "type = \"28F640P30T\"\ndevice_code = 0x1234\n",
     "",
     {w(0x0, 0x90), r(0x2, 0x1234), w(0x0, 0xFF)},
     {0, 0, 0, 0}},
    // A chip that takes the query command for one it does not know still answers its
    // identifier; its query reads give the status of the refused command.
    {"NoQueryKeepsTheIdentifier",
     "",
     "no_query = true\n",
     {w(B, 0x90), r(0x0, 0x0089), r(0x2, 0x891C), w(B, 0xFF), w(0x0, 0x98), r(0x20, 0x00B0),
      w(0x0, 0x50), w(0x0, 0xFF), r(0x0, 0xFFFF)},
     {1, 0, 0, 0}},
    // The query gives the chip's own size and layout, whatever the driver reports.
    {"QueryGivesTheChipNotTheDriversReport",
     "reported_size = 0x1000000\nreported_parameter_blocks = \"top\"\nword_program_us = 128\n",
     "",
     {w(0x0, 0x98), r(0x20, 'Q'), r(0x3E, 7), r(0x4E, 23), r(0x58, 2), r(0x5A, 3), r(0x5E, 0x80),
      r(0x62, 62), r(0x68, 2), w(0x0, 0xFF)},
     {0, 0, 0, 0}},
    {"FlashDataReadTwiceUnderOneStrobe",
     "",
     "",
     {ctrl(0x16000000), ctrl(0x36000000), data(), data(), ctrl(0x16000000), ctrl(0x06000000),
      ctrl(0)},
     {0, 0, 0, 1}},
};

class ChipThroughWindow : public SimTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ChipThroughWindow, ReadsAndCounts) {
    const WindowCase& c = GetParam();
    configure("[[card]]\n[card.flash]\nsize = 0x800000\nerase_busy = 3\nprogram_busy = 2\n" +
              c.flash + (c.faults.empty() ? "" : "[card.faults]\n" + c.faults));
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    for (size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        SCOPED_TRACE("op " + std::to_string(i));
        switch (op.kind) {
        case Op::Kind::Write:
            simtest::writeCycle(pWindow, op.address, static_cast<uint16_t>(op.value));
            break;
        case Op::Kind::Read:
        case Op::Kind::Poll:
            for (uint32_t n = 0; n < op.times; ++n) {
                ASSERT_EQ(simtest::readCycle(pWindow, op.address), op.value) << "read " << n;
            }
            break;
        case Op::Kind::Reset:
            simtest::controllerReset(pWindow);
            break;
        case Op::Kind::Ctrl:
            simtest::write32(pWindow, FLASH_CTRL, op.value);
            break;
        case Op::Kind::DataRead:
            torvenSimRead16(pWindow, FLASH_DATA);
            break;
        }
    }
    TORVEN_Close(hCard);
    const std::string stats = "\n" + read("card0.stats");
    for (const auto& [key, value] :
         {std::pair<const char*, uint64_t>{"chip_sequence_errors", c.counts.sequenceErrors},
          {"commands_while_busy", c.counts.whileBusy},
          {"overprogrammed_bits", c.counts.overprogrammed},
          {"protocol_violations", c.counts.violations}}) {
        EXPECT_NE(stats.find("\n" + std::string(key) + ": " + std::to_string(value) + "\n"),
                  std::string::npos)
            << key << " should be " << value << " in" << stats;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ChipThroughWindow, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the chip's state across processes ----------------------------------------------------

// What a process that finds the chip as a killed process left it does first.
struct NextProcessCase {
    const char* name;
    bool reset;          // the controller reset before the first command, as kalvex makes it
    uint16_t firstRead;  // a read cycle at B before any command
    uint16_t afterErase; // B after the utility's erase sequence and wait
    Chip counts;
};

const NextProcessCase kNextProcess[] = {
    // Still loading: reads give the status, ready; the utility's erase commands are taken as
    // the three missing data words and its confirm starts that program, whose end the wait
    // takes for the erase's: the block is not erased, and B holds the AND of the words.
    {"WithoutResetTheCommandsAreTakenAsData",
     false,
     0x80,
     0x1111 & 0x50 & 0xFF & 0x60,
     {0, 2, 0, 0}},
    {"AfterTheResetTheEraseIsAnErase", true, 0xFFFF, 0xFFFF, {0, 0, 0, 0}},
};

class NextProcess : public SimTest, public ::testing::WithParamInterface<NextProcessCase> {};

TEST_P(NextProcess, FindsTheChipStillLoading) {
    const NextProcessCase& c = GetParam();
    configure(smallCard() + "erase_busy = 3\nprogram_busy = 2\n");
    // Unlock, write-to-buffer, a count of four words, one data word: then killed.
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(
        testsupport::siblingProgram("sim_lock_holder"),
        {"0", "--cycles", "40000=60", "40000=d0", "40000=e8", "40000?", "40000=3", "40000=1111"}));
    ASSERT_EQ(holder.readLine(), "open 0");
    holder.kill();
    holder.wait();

    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    if (c.reset) {
        simtest::controllerReset(pWindow);
    }
    EXPECT_EQ(simtest::readCycle(pWindow, B), c.firstRead);
    for (uint16_t command : {0x50, 0xFF, 0x60, 0xD0, 0x20, 0xD0}) {
        simtest::writeCycle(pWindow, B, command);
    }
    uint16_t status = 0;
    int reads = 0;
    do {
        status = simtest::readCycle(pWindow, B);
    } while (!(status & 0x80) && ++reads < 100);
    EXPECT_EQ(status, 0x80) << "either way the wait ends as if the erase passed";
    simtest::writeCycle(pWindow, B, 0x50);
    simtest::writeCycle(pWindow, B, 0xFF);
    EXPECT_EQ(simtest::readCycle(pWindow, B), c.afterErase);
    EXPECT_EQ(simtest::readCycle(pWindow, B + 0x1FFFE), 0xFFFF);
    TORVEN_Close(hCard);
    const std::string stats = "\n" + read("card0.stats");
    EXPECT_NE(stats.find("\ncommands_while_busy: " + std::to_string(c.counts.whileBusy) + "\n"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("\nchip_sequence_errors: 0\n"), std::string::npos) << stats;
}

INSTANTIATE_TEST_SUITE_P(Cases, NextProcess, ::testing::ValuesIn(kNextProcess),
                         [](const auto& info) { return std::string(info.param.name); });

// The driver reports the size and the layout that reported_size and reported_parameter_blocks
// give, and checks locations and [card.fail]'s `at` against them; the chip and its flash file
// keep their own.
TEST_F(SimTest, TheDriverReportsWhatCardsTomlSaysInsteadOfTheChip) {
    configure("[[card]]\n[card.flash]\nsize = 0x800000\nparameter_blocks = \"bottom\"\n"
              "reported_size = 0x1000000\nreported_parameter_blocks = \"top\"\n"
              "[card.fail]\nflash_block_info = { at = 0xFF0000 }\n");
    TORVEN_HANDLE hCard = open();
    TORVEN_FLASH_INFO flash{};
    EXPECT_EQ(TORVEN_GetFlashInfoW(hCard, 0, &flash), 0u);
    EXPECT_EQ(flash.Size, 0x1000000u);
    TORVEN_FLASH_BLOCK_INFO block{};
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x8000, &block), 0u);
    EXPECT_EQ(block.BlockStart, 0x0u);
    EXPECT_EQ(block.BlockLength, 0x20000u);
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0xFE8000, &block), 0u);
    EXPECT_EQ(block.BlockStart, 0xFE8000u);
    EXPECT_EQ(block.BlockLength, 0x8000u);
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0xFF0000, &block), 263u);
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x1000000, &block),
              TORVEN_SIM_STATUS_INVALID_ARGUMENT);
    TORVEN_Close(hCard);
    EXPECT_EQ(testsupport::readFile(file("card0.flash")).size(), 0x800000u);
    const testsupport::RunResult show = torvensim({"show"});
    EXPECT_EQ(show.out, "card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), flash 28F256P30B "
                        "0x800000 bytes, parameter blocks bottom, windows 4, dma engines 2, "
                        "reported size 0x1000000 bytes, reported parameter blocks top\n");
    configure("[[card]]\n[card.flash]\nsize = 0x800000\ndevice_code = 0x8919\n");
    EXPECT_EQ(torvensim({"show"}).out,
              "card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), flash 28F256P30B 0x800000 "
              "bytes, parameter blocks bottom, windows 4, dma engines 2, device code 0x8919\n");
}

// torvensim power-cycle does what the reset does, from outside, and says what it abandoned.
TEST_F(SimTest, PowerCycleAbandonsWhatAKilledProcessLeftRunning) {
    configure(smallCard() + "erase_busy = 3\nprogram_busy = 2\n");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"40000=60", "40000=d0", "40000=e8", "40000?", "40000=3", "40000=1111"},
         "power-cycled card 0: dropped a write buffer being loaded of the block at 0x40000\n"},
        {{"40000=60", "40000=d0", "40000=20", "40000=d0"},
         "power-cycled card 0: abandoned an erase of the block at 0x40000\n"},
        {{}, "power-cycled card 0: nothing was running\n"},
    };
    for (const auto& [cycles, line] : cases) {
        SCOPED_TRACE(line);
        std::vector<std::string> args = {"0", "--cycles"};
        args.insert(args.end(), cycles.begin(), cycles.end());
        testsupport::BackgroundProcess holder;
        ASSERT_TRUE(holder.start(testsupport::siblingProgram("sim_lock_holder"), args));
        ASSERT_EQ(holder.readLine(), "open 0");
        holder.kill();
        holder.wait();
        const testsupport::RunResult result = torvensim({"power-cycle", "--card", "0"});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, line);
        EXPECT_EQ(result.err, "");
    }
    // After the abandoned erase: its block's first half erased, its second half 0x0000, every
    // block locked, read-array mode.
    const testsupport::RunResult dump =
        torvensim({"dump", "--card", "0", "--address", "0x4fffe", "--length", "4"});
    EXPECT_EQ(dump.out, "0004fffe: ff ff 00 00\n");
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    EXPECT_EQ(simtest::readCycle(pWindow, B), 0xFFFF);
    simtest::writeCycle(pWindow, B, 0x20);
    simtest::writeCycle(pWindow, B, 0xD0);
    EXPECT_EQ(simtest::readCycle(pWindow, B), 0xA2);
    TORVEN_Close(hCard);
}

// A chip state file left by another build, or of another card, is never misread: the chip
// starts at power-up and sim.log says so.
TEST_F(SimTest, AStaleChipStateStartsAtPowerUp) {
    configure(smallCard());
    dir_.writeFile("card0.chip", std::string(100, '\x5a'));
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    EXPECT_EQ(simtest::readCycle(pWindow, B), 0xFFFF);
    simtest::writeCycle(pWindow, B, 0x70); // status mode, kept in the state file
    TORVEN_Close(hCard);
    EXPECT_EQ(read("sim.log"), "torven-sim: card 0: " + file("card0.chip") +
                                   " is not a chip state of this simulator: the chip starts at "
                                   "power-up\n");

    torvenSimReset(); // the library lets go of the mapping
    std::string state = testsupport::readFile(file("card0.chip"));
    ASSERT_GT(state.size(), 16u);
    state[8] ^= 1; // the size field of the header
    dir_.writeFile("card0.chip", state);
    pWindow = window(hCard = open());
    EXPECT_EQ(simtest::readCycle(pWindow, B), 0xFFFF) << "read-array mode again";
    TORVEN_Close(hCard);
    EXPECT_NE(read("sim.log").find("card0.chip does not fit this card's chip: the chip starts "
                                   "at power-up\n"),
              std::string::npos)
        << read("sim.log");
}

} // namespace
