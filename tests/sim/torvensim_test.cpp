// torvensim: its commands on a simulator folder, their whole output and their errors.
#include <string>
#include <vector>

#include "sim_fixture.h"

using simtest::SimTest;

namespace {

// Runs the torvensim program on the test's own folder and compares its output, often whole, with
// the expected text. Successful commands go through ok, while the error and help tests look at the
// exit status and both streams themselves. Several tests also use the library in this process on
// the same folder, which shows that tool and library agree on the files; they close their handle
// before torvensim needs the card.
class Torvensim : public SimTest {
  protected:
    // Runs torvensim and expects exit status 0 and nothing on stderr.
    std::string ok(const std::vector<std::string>& args) {
        const testsupport::RunResult result = torvensim(args);
        // These checks are not fatal, so the output is still returned and the caller's comparison
        // reports it too.
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.err, "");
        return result.out;
    }
};

TEST_F(Torvensim, InitMakesTheCardsThatShowLists) {
    // Card 7 lies beyond the three cards made below, so init has to clear state by kind of file
    // and not just for the cards it creates.
    dir_.writeFile("card7.flash", "old");
    dir_.writeFile("card0.stats", "old");
    dir_.writeFile("card1.chip", "old");
    dir_.writeFile("sim.log", "old\n");
    dir_.writeFile("notes.txt", "mine");
    // Lists give one value per card and may mix decimal and hex: 0x3ea is serial 1002.
    EXPECT_EQ(ok({"init", "--cards", "3", "--serial", "1000,1001,0x3ea", "--model",
                  "0x101,0x111,0x104", "--size", "0x1000000"}),
              "initialised " + dir_.path() + " with 3 cards\n");
    // Model 0x104 has no known name, yet the card is made and listed as unsupported instead of
    // being refused.
    EXPECT_EQ(ok({"show"}),
              "card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), flash 28F256P30B 0x1000000 "
              "bytes, parameter blocks bottom, windows 4, dma engines 2\n"
              "card 1: serial 1001, model 0x111 (Maple-8 PCIe x8), flash 28F256P30B 0x1000000 "
              "bytes, parameter blocks bottom, windows 4, dma engines 2\n"
              "card 2: serial 1002, model 0x104 (unsupported), flash 28F256P30B 0x1000000 "
              "bytes, parameter blocks bottom, windows 4, dma engines 2\n");
    // The old state is gone, other files stay.
    EXPECT_EQ(testsupport::readFile(file("card7.flash")), "");
    EXPECT_EQ(testsupport::readFile(file("card0.stats")), "");
    EXPECT_EQ(testsupport::readFile(file("card1.chip")), "");
    EXPECT_EQ(testsupport::readFile(file("sim.log")), "");
    EXPECT_EQ(testsupport::readFile(file("notes.txt")), "mine");
    // The library reads the same cards.
    TORVEN_HANDLE hCard = open(2);
    TORVEN_CARD_INFO card{};
    EXPECT_EQ(TORVEN_GetCardInfo(hCard, &card), 0u);
    EXPECT_EQ(card.SerialNumber, 1002u);
    // The library opens the unsupported model as well and reports its number unchanged.
    EXPECT_EQ(card.Model, 0x104u);
    TORVEN_FLASH_INFO flash{};
    EXPECT_EQ(TORVEN_GetFlashInfoW(hCard, 0, &flash), 0u);
    EXPECT_EQ(flash.Size, 0x1000000u);
    TORVEN_Close(hCard);
}

TEST_F(Torvensim, InitDefaultsAndDirOption) {
    // A second folder, so that --dir can be told apart from the TORVEN_SIM_DIR that the fixture
    // has set.
    testsupport::TempDir other;
    EXPECT_EQ(ok({"init", "--dir", other.path(), "--cards", "2"}),
              "initialised " + other.path() + " with 2 cards\n");
    // What init fills in when only the number of cards is given: the same model and a 32 MiB flash
    // for both. Serials count up from 1000.
    const std::string line = ", model 0x101 (Alder-4 PCIe x4), flash 28F256P30B 0x2000000 "
                             "bytes, parameter blocks bottom, windows 4, dma engines 2\n";
    // The option is taken before the subcommand here and after it above.
    EXPECT_EQ(ok({"--dir", other.path(), "show"}),
              "card 0: serial 1000" + line + "card 1: serial 1001" + line);
    // The folder named by the environment was left alone.
    EXPECT_EQ(testsupport::readFile(file("cards.toml")), "");
}

TEST_F(Torvensim, LoadThenDumpAsHexAndToAFile) {
    ok({"init", "--cards", "1", "--size", "0x800000"});
    std::string bytes;
    // The bytes run from 0xa0 to 0xb3, all different, so a shifted or swapped byte would show.
    for (int i = 0; i < 20; ++i) {
        bytes += static_cast<char>(0xA0 + i);
    }
    dir_.writeFile("in.bin", bytes);
    // 0x7fffec plus 20 is 0x800000, so the load ends exactly at the end of the flash and must be
    // accepted.
    EXPECT_EQ(ok({"load", "--card", "0", "--address", "0x7FFFEC", file("in.bin")}),
              "loaded 20 bytes into card 0 at 0x7fffec\n");
    // Rows hold 16 bytes counted from the requested address, not from a multiple of 16: the first
    // starts at 0x7fffe8 and the second at 0x7ffff8. The four leading ff bytes lie before the
    // loaded data.
    EXPECT_EQ(ok({"dump", "--card", "0", "--address", "0x7fffe8", "--length", "24"}),
              "007fffe8: ff ff ff ff a0 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab\n"
              "007ffff8: ac ad ae af b0 b1 b2 b3\n");
    // 8388588 is 0x7fffec in decimal. With --out the bytes go to the file unformatted and stdout
    // stays empty.
    EXPECT_EQ(ok({"dump", "--card", "0", "--address", "8388588", "--length", "20", "--out",
                  file("out.bin")}),
              "");
    EXPECT_EQ(testsupport::readFile(file("out.bin")), bytes);
    // Loading overwrites, as an earlier erase and program would have left it.
    dir_.writeFile("zero.bin", std::string(2, '\0'));
    ok({"load", "--card", "0", "--address", "0x7fffec", file("zero.bin")});
    dir_.writeFile("ff.bin", std::string(1, '\xff'));
    // This turns a byte just loaded as 00 back into ff, which programming alone cannot do because
    // it only clears bits. The first byte keeps its 00 and the third its a2.
    ok({"load", "--card", "0", "--address", "0x7fffed", file("ff.bin")});
    EXPECT_EQ(ok({"dump", "--card", "0", "--address", "0x7fffec", "--length", "3"}),
              "007fffec: 00 ff a2\n");
}

TEST_F(Torvensim, DumpOfACardNeverUsedIsErasedAndCreatesNothing) {
    ok({"init", "--cards", "1"});
    // The last byte of the default 32 MiB flash, read before any flash file exists.
    EXPECT_EQ(ok({"dump", "--card", "0", "--address", "0x1ffffff", "--length", "1"}),
              "01ffffff: ff\n");
    // An empty result stands for no file here: dump must answer from the erased state without
    // creating one.
    EXPECT_EQ(testsupport::readFile(file("card0.flash")), "");
}

TEST_F(Torvensim, StatsShowsTheLastFinishedUse) {
    configure(simtest::smallCard());
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    simtest::readCycle(pWindow, 0);
    // The close finishes the use, and the stats are those of finished uses, so it has to come
    // before the command.
    TORVEN_Close(hCard);
    // One read cycle makes six register writes, each read back, and one read of the data register:
    // 6 writes and 7 reads. No flash command is sent, so the command and program counters stay 0.
    EXPECT_EQ(ok({"stats", "--card", "0"}), "register_writes: 6\n"
                                            "register_reads: 7\n"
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
                                            "chip_busy_ns: 0\n");
}

// With the clock on, the counted accesses give the use's time: 6 writes and 7 reads of one
// read cycle at 2 us and 0.5 us; nothing ran on the chip.
TEST_F(Torvensim, StatsAndShowWithTheClockOn) {
    // The slow erase addresses lie inside their blocks on purpose. With the parameter blocks at
    // the top, 0x7fc000 falls in the 32 KiB block at 0x7f8000, and 0x20001 in the 128 KiB block at
    // 0x20000; show prints those block starts.
    configure("[[card]]\n[card.flash]\nsize = 0x800000\nparameter_blocks = \"top\"\n"
              "timing = \"clock\"\nerase_ms = 2048\nbuffer_program_us = 4096\n"
              "word_program_us = 128\n[card.bus]\nread_ns = 2000\nwrite_ns = 500\n"
              "[card.faults]\nslow_erase = [{ at = 0x7fc000, ms = 9000 }, "
              "{ at = 0x20001, ms = 0 }]\n");
    TORVEN_HANDLE hCard = open();
    simtest::readCycle(window(hCard), 0);
    TORVEN_Close(hCard);
    const std::string stats = ok({"stats", "--card", "0"});
    // 6 writes of 500 ns and 7 reads of 2000 ns make 3000 + 14000 = 17000 ns. The leading newline
    // ties the match to the start of a line.
    EXPECT_NE(stats.find("\nsimulated_ns: 17000\nchip_busy_ns: 0\n"), std::string::npos) << stats;
    // The clock settings are listed only when the clock is on, and a slow erase of 0 ms is still
    // shown as an entry.
    EXPECT_EQ(ok({"show"}),
              "card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), flash 28F256P30B 0x800000 "
              "bytes, parameter blocks top, windows 4, dma engines 2, clock: read 2000 ns, "
              "write 500 ns, erase 2048 ms, buffered program 4096 us, word program 128 us, slow "
              "erase 0x7f8000 9000 ms, slow erase 0x20000 0 ms\n");
}

struct ErrorCase {
    // Becomes part of the test's name, so it must be unique in the table and made of letters and
    // digits.
    const char* name;
    // The argument "three.bin" is replaced by the path of a 3-byte file in the test's folder.
    std::vector<std::string> args;
    std::string err; // "@" stands for the simulator folder, "#" for its cards.toml
};

// Combines the fixture with a table row, so each row runs with its own folder and freshly
// configured card.
class TorvensimError : public Torvensim, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(TorvensimError, IsOneLineOnStderrAndExitStatus1) {
    // Every row meets the same state: one card, number 0, with an 8 MiB flash and no recorded use.
    // Expected texts such as "1 configured" and 0x800000 depend on it.
    configure(simtest::smallCard());
    dir_.writeFile("three.bin", "abc");
    std::vector<std::string> args = GetParam().args;
    for (std::string& arg : args) {
        // The table is built without knowledge of the test's temporary folder, so the path can be
        // filled in only here, in a copy of the arguments.
        if (arg == "three.bin") {
            arg = file(arg);
        }
    }
    const testsupport::RunResult result = torvensim(args);
    std::string expected = GetParam().err;
    for (const auto& [mark, text] : {std::pair<char, std::string>{'@', dir_.path()},
                                     std::pair<char, std::string>{'#', file("cards.toml")}}) {
        // Only the first occurrence of each mark is replaced, so an expected text can use a mark
        // once.
        const size_t at = expected.find(mark);
        if (at != std::string::npos) {
            expected.replace(at, 1, text);
        }
    }
    EXPECT_EQ(result.exitCode, 1);
    // A failing command must not leave partial output behind, for instance when a dump runs past
    // the end.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, expected);
}

// Errors found while parsing the command line have no "torvensim: error:" prefix and add a hint
// about --help; those raised by the tool's own checks have the prefix. Both range cases end at
// 0x800001, one byte too far: 0x7fffff + 2 and 0x7ffffe + 3. The serial 0x100000000 is one more
// than 32 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, TorvensimError,
    ::testing::Values(
        ErrorCase{
            "NoCommand", {}, "A subcommand is required\nRun with --help for more information.\n"},
        ErrorCase{"MissingOption",
                  {"dump", "--card", "0", "--address", "0"},
                  "--length is required\nRun with --help for more information.\n"},
        ErrorCase{"NotANumber",
                  {"dump", "--card", "zero", "--address", "0", "--length", "1"},
                  "torvensim: error: --card: 'zero' is not a number\n"},
        ErrorCase{"NoSuchCard",
                  {"dump", "--card", "1", "--address", "0", "--length", "1"},
                  "torvensim: error: no card 1 in # (1 configured)\n"},
        ErrorCase{"DumpPastTheEnd",
                  {"dump", "--card", "0", "--address", "0x7fffff", "--length", "2"},
                  "torvensim: error: the range 0x7fffff + 0x2 lies outside the 0x800000 bytes "
                  "of card 0's flash\n"},
        ErrorCase{"LoadPastTheEnd",
                  {"load", "--card", "0", "--address", "0x7ffffe", "three.bin"},
                  "torvensim: error: the range 0x7ffffe + 0x3 lies outside the 0x800000 bytes "
                  "of card 0's flash\n"},
        ErrorCase{"PowerCycleOfNoSuchCard",
                  {"power-cycle", "--card", "1"},
                  "torvensim: error: no card 1 in # (1 configured)\n"},
        ErrorCase{"PowerCycleWithoutCard",
                  {"power-cycle"},
                  "--card is required\nRun with --help for more information.\n"},
        ErrorCase{"NoStats",
                  {"stats", "--card", "0"},
                  "torvensim: error: no finished use of card 0 is recorded in @\n"},
        ErrorCase{"InitListLength",
                  {"init", "--cards", "2", "--model", "1,2,3"},
                  "torvensim: error: --model: 3 values for 2 cards\n"},
        ErrorCase{"InitBadSize",
                  {"init", "--cards", "1", "--size", "0x300000"},
                  "torvensim: error: --size: must be a power of two from 0x800000 (8 MiB) to "
                  "0x4000000 (64 MiB)\n"},
        ErrorCase{"SerialTooLarge",
                  {"init", "--cards", "1", "--serial", "0x100000000"},
                  "torvensim: error: --serial: 0x100000000 is too large\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Torvensim, InvalidConfigurationIsReportedWithFileLineAndKey) {
    // The bad key stands on the second line of the first card, which gives ":2:" and "card[0]" in
    // the message.
    configure("[[card]]\nserial = -5\n");
    const testsupport::RunResult result = torvensim({"show"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "torvensim: error: invalid configuration: " + file("cards.toml") +
                              ":2: key card[0].serial: out of range: must be from 0 to "
                              "0xffffffff\n");
}

TEST_F(Torvensim, HelpOnEveryCommand) {
    for (const char* command : {"init", "show", "dump", "load", "stats", "power-cycle"}) {
        // Help comes before the check for required options: dump and load succeed here without a
        // card or an address.
        const testsupport::RunResult result = torvensim({command, "--help"});
        EXPECT_EQ(result.exitCode, 0) << command;
        EXPECT_NE(result.out.find(std::string("Usage: torvensim ") + command), std::string::npos)
            << result.out;
    }
    const testsupport::RunResult result = torvensim({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    // Without a subcommand, --help gives the general usage instead of the error for a missing
    // subcommand.
    EXPECT_NE(result.out.find("Usage: torvensim [OPTIONS] SUBCOMMAND"), std::string::npos)
        << result.out;
}

} // namespace
