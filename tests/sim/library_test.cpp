// The simulated driver library's own logic, in this process: configuration and its errors,
// defaults, the default folder, handles, [card.fail], health, status texts, trace and stats.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"

using simtest::SimTest;
using simtest::smallCard;

namespace {

// ---- configuration errors -----------------------------------------------------------------

struct ConfigErrorCase {
    // Becomes the suffix of the generated test name through the lambda passed to
    // INSTANTIATE_TEST_SUITE_P, so it has to be unique in the table and hold nothing but
    // characters that GoogleTest accepts in a parameter name.
    const char* name;
    // The complete contents of cards.toml for the case. The line number that opens `message`
    // counts the lines of this string from 1, so adding a line in front of the offending key means
    // raising that number too.
    const char* toml;
    const char* message; // after "<file>:"
};

// Key paths count cards from 0, so an error below the second [[card]] is expected as card[1]. The
// upper bound of a location follows the flash size: with size 0x800000 the highest one is
// 0x7fffff, and 0x800000 itself is the smallest value out of range. Where reported_size is given,
// the bound for `at` comes from that instead. In SlowEraseTwiceInOneBlock the two addresses differ
// but fall in the same 128 KiB block, 0x820000 to 0x83ffff, which is why the second is rejected as
// a duplicate.
const ConfigErrorCase kConfigErrors[] = {
    {"MalformedToml", "[[card]]\nserial 1000\n",
     "2: key serial 1000: malformed TOML: missing key-value separator `=`"},
    {"DuplicateKey", "[[card]]\nserial = 1\nserial = 2\n",
     "3: key serial: malformed TOML: value (\"serial\") already exists."},
    {"UnknownKey", "[[card]]\nserial = 1\nserail = 2\n", "3: key card[0].serail: unknown key"},
    {"UnknownTopLevelKey", "cards = 1\n", "1: key (top level).cards: unknown key"},
    {"UnknownTable", "[[card]]\n[card.flahs]\nsize = 1\n", "2: key card[0].flahs: unknown key"},
    {"WrongType", "[[card]]\nserial = \"1000\"\n",
     "2: key card[0].serial: expected an integer, found a string"},
    {"WrongTypeInSecondCard", "[[card]]\n[[card]]\nwindows = true\n",
     "3: key card[1].windows: expected an integer, found a boolean"},
    {"CardNotAnArray", "[card]\nserial = 1\n",
     "1: key card: expected an array of tables ([[card]]), found a table"},
    {"SizeNotPowerOfTwo", "[[card]]\n[card.flash]\nsize = 0x1800000\n",
     "3: key card[0].flash.size: must be a power of two from 0x800000 (8 MiB) to 0x4000000 "
     "(64 MiB), found 0x1800000"},
    {"SizeTooLarge", "[[card]]\n[card.flash]\nsize = 0x8000000\n",
     "3: key card[0].flash.size: must be a power of two from 0x800000 (8 MiB) to 0x4000000 "
     "(64 MiB), found 0x8000000"},
    {"SizeTooSmall", "[[card]]\n[card.flash]\nsize = 0x400000\n",
     "3: key card[0].flash.size: must be a power of two from 0x800000 (8 MiB) to 0x4000000 "
     "(64 MiB), found 0x400000"},
    {"ParameterBlocks", "[[card]]\n[card.flash]\nparameter_blocks = \"middle\"\n",
     "3: key card[0].flash.parameter_blocks: must be \"none\", \"bottom\" or \"top\", found "
     "\"middle\""},
    {"ReportedSizeNotPowerOfTwo", "[[card]]\n[card.flash]\nreported_size = 0x1800000\n",
     "3: key card[0].flash.reported_size: must be a power of two from 0x800000 (8 MiB) to "
     "0x4000000 (64 MiB), found 0x1800000"},
    {"ReportedParameterBlocks", "[[card]]\n[card.flash]\nreported_parameter_blocks = 1\n",
     "3: key card[0].flash.reported_parameter_blocks: expected a string, found an integer"},
    {"DeviceCodeAbove16Bits", "[[card]]\n[card.flash]\ndevice_code = 0x10000\n",
     "3: key card[0].flash.device_code: out of range: must be from 0 to 0xffff"},
    // `at` is a location that the driver is asked for: inside the size that it reports.
    {"FailAtOutsideTheReportedSize",
     "[[card]]\n[card.flash]\nsize = 0x1000000\nreported_size = 0x800000\n[card.fail]\n"
     "flash_block_info = { at = 0x800000 }\n",
     "6: key card[0].fail.flash_block_info.at: out of range: must be from 0 to 0x7fffff"},
    {"EraseTimeNotPowerOfTwo", "[[card]]\n[card.flash]\nerase_ms = 1000\n",
     "3: key card[0].flash.erase_ms: must be a power of two from 1 to 65536, found 1000"},
    {"ProgramTimeZero", "[[card]]\n[card.flash]\nword_program_us = 0\n",
     "3: key card[0].flash.word_program_us: must be a power of two from 1 to 65536, found 0"},
    {"SerialAbove32Bits", "[[card]]\nserial = 0x100000000\n",
     "2: key card[0].serial: out of range: must be from 0 to 0xffffffff"},
    {"IntegerBeyond64Bits", "[[card]]\nserial = 99999999999999999999\n",
     "2: key card[0].serial: out of range: must be from 0 to 0xffffffff"},
    {"Negative", "[[card]]\nmodel = -1\n",
     "2: key card[0].model: out of range: must be from 0 to 0xffffffff"},
    {"TypeTooLong", "[[card]]\n[card.flash]\ntype = \"0123456789012345678901234567890123\"\n",
     "3: key card[0].flash.type: too long: at most 31 UTF-16 units"},
    {"FailUnknownFunction", "[[card]]\n[card.fail]\nreset = 263\n",
     "3: key card[0].fail.reset: unknown key"},
    {"FailAtOnlyForBlockInfo", "[[card]]\n[card.fail]\ncard_info = { status = 263, at = 0 }\n",
     "3: key card[0].fail.card_info.at: unknown key"},
    {"FailCallZero", "[[card]]\n[card.fail]\nflash_info = { call = 0 }\n",
     "3: key card[0].fail.flash_info.call: calls count from 1"},
    {"FailRecordWithStatus",
     "[[card]]\n[card.fail]\nflash_block_info = { status = 263, length = 0 }\n",
     "3: key card[0].fail.flash_block_info.status: a record given by start or length is "
     "returned with status 0"},
    {"FailRecordOnlyForBlockInfo", "[[card]]\n[card.fail]\nflash_info = { length = 0 }\n",
     "3: key card[0].fail.flash_info.length: unknown key"},
    {"FailSizeWithStatus", "[[card]]\n[card.fail]\nflash_info = { status = 263, size = 1 }\n",
     "3: key card[0].fail.flash_info.status: a record given by size is returned with status 0"},
    {"FailSizeOnlyForFlashInfo", "[[card]]\n[card.fail]\nflash_block_info = { size = 1 }\n",
     "3: key card[0].fail.flash_block_info.size: unknown key"},
    {"PowerCutNotATable", "[[card]]\n[card.fail]\npower_cut = 5000\n",
     "3: key card[0].fail.power_cut: expected an inline table, found an integer"},
    {"PowerCutAtZero", "[[card]]\n[card.fail]\npower_cut = { at = 0, card = \"on\" }\n",
     "3: key card[0].fail.power_cut.at: register accesses count from 1"},
    {"PowerCutAtAnotherPoint",
     "[[card]]\n[card.fail]\npower_cut = { at = \"flash\", card = \"on\" }\n",
     "3: key card[0].fail.power_cut.at: must be a register access, from 1, or \"flash_file\", "
     "found \"flash\""},
    {"PowerCutWithoutAt", "[[card]]\n[card.fail]\npower_cut = { card = \"off\" }\n",
     "3: key card[0].fail.power_cut.at: missing: the register access of the cut, from 1"},
    {"PowerCutWithoutCard", "[[card]]\n[card.fail]\npower_cut = { at = 7 }\n",
     "3: key card[0].fail.power_cut.card: missing: \"on\" or \"off\""},
    {"PowerCutCardNeitherOnNorOff",
     "[[card]]\n[card.fail]\npower_cut = { at = 7, card = \"Off\" }\n",
     "3: key card[0].fail.power_cut.card: must be \"on\" or \"off\", found \"Off\""},
    {"PowerCutCardNotAString", "[[card]]\n[card.fail]\npower_cut = { at = 7, card = false }\n",
     "3: key card[0].fail.power_cut.card: expected a string, found a boolean"},
    {"PowerCutUnknownKey",
     "[[card]]\n[card.fail]\npower_cut = { at = 7, card = \"on\", call = 1 }\n",
     "3: key card[0].fail.power_cut.call: unknown key"},
    {"FailStatusZero", "[[card]]\n[card.fail]\nopen = 0\n",
     "3: key card[0].fail.open: the status of a failure cannot be 0"},
    {"FailAtOutsideFlash",
     "[[card]]\n[card.flash]\nsize = 0x800000\n[card.fail]\n"
     "flash_block_info = { at = 0x800000 }\n",
     "5: key card[0].fail.flash_block_info.at: out of range: must be from 0 to 0x7fffff"},
    {"FaultOutsideFlash",
     "[[card]]\n[card.flash]\nsize = 0x800000\n[card.faults]\nlocked = [0x800000]\n",
     "5: key card[0].faults.locked: out of range: must be from 0 to 0x7fffff"},
    {"StuckMaskTooWide",
     "[[card]]\n[card.faults]\nstuck_bits = [{ at = 0x10, mask = 0x10000, value = 0 }]\n",
     "3: key card[0].faults.stuck_bits.mask: out of range: must be from 0 to 0xffff"},
    {"HealthFlagNotBoolean", "[[card]]\n[card.health]\nerror = 1\n",
     "3: key card[0].health.error: expected a boolean, found an integer"},
    {"TimingUnknown", "[[card]]\n[card.flash]\ntiming = \"seconds\"\n",
     "3: key card[0].flash.timing: must be \"counts\" or \"clock\", found \"seconds\""},
    {"TimingNotAString", "[[card]]\n[card.flash]\ntiming = 1\n",
     "3: key card[0].flash.timing: expected a string, found an integer"},
    {"ReadLatencyAboveAMillisecond", "[[card]]\n[card.bus]\nread_ns = 1000001\n",
     "3: key card[0].bus.read_ns: out of range: must be from 0 to 0xf4240"},
    {"UnknownBusKey", "[[card]]\n[card.bus]\nlatency = 1\n",
     "3: key card[0].bus.latency: unknown key"},
    {"SlowEraseWithoutTime", "[[card]]\n[card.faults]\nslow_erase = [{ at = 0x820000 }]\n",
     "3: key card[0].faults.slow_erase: each entry needs at and ms"},
    {"SlowEraseOutsideFlash",
     "[[card]]\n[card.flash]\nsize = 0x800000\n[card.faults]\n"
     "slow_erase = [{ at = 0x800000, ms = 1 }]\n",
     "5: key card[0].faults.slow_erase.at: out of range: must be from 0 to 0x7fffff"},
    {"SlowEraseTimeAbove32Bits",
     "[[card]]\n[card.faults]\nslow_erase = [{ at = 0, ms = 0x100000000 }]\n",
     "3: key card[0].faults.slow_erase.ms: out of range: must be from 0 to 0xffffffff"},
    {"SlowEraseTwiceInOneBlock",
     "[[card]]\n[card.faults]\nslow_erase = [{ at = 0x820000, ms = 1 }, "
     "{ at = 0x83fffe, ms = 2 }]\n",
     "3: key card[0].faults.slow_erase: a second entry for the block at 0x820000"},
    {"SlowEraseUnknownKey", "[[card]]\n[card.faults]\nslow_erase = [{ at = 0, ms = 1, s = 2 }]\n",
     "3: key card[0].faults.slow_erase.s: unknown key"},
};

// Joins the SimTest helpers (configure, file, read) with one row of kConfigErrors per test
// instance. It adds no state, so what a case depends on is its row and the fixture.
class ConfigError : public SimTest, public ::testing::WithParamInterface<ConfigErrorCase> {};

// A configuration error belongs to the whole file and not to one card: opens by different calls,
// with different arguments and for different indexes must give the same status, while the log
// receives the message a single time.
TEST_P(ConfigError, IsLoggedWithFileLineAndKeyAndEveryOpenFails) {
    configure(GetParam().toml);
    // The message from the table starts with the line number, so the colon added here completes
    // the usual "file:line: text" form. The comparison below is for equality with the whole log,
    // so a second line or a missing newline fails the test as well.
    const std::string line = "torven-sim: invalid configuration: " + file("cards.toml") + ":" +
                             GetParam().message + "\n";
    // Starts as null so that the check after the first open can show that a failed open leaves no
    // handle behind.
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_Open(0, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    EXPECT_EQ(hCard, nullptr);
    EXPECT_EQ(TORVEN_OpenEx(0, 1, 0, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    // No row describes eight cards, so index 7 would give TORVEN_STATUS_NO_DEVICE if the file were
    // valid. Getting the configuration status shows that the file is judged before the index.
    EXPECT_EQ(TORVEN_OpenEx(7, 0, 0, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    // Reported once per load of the configuration.
    EXPECT_EQ(read("sim.log"), line);
    // The three failed opens must not have left an entry in the library's count of open handles.
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

// The lambda names each instance after its row, so a failure shows up as the case name and not as
// a position in the table that would shift when rows are inserted.
INSTANTIATE_TEST_SUITE_P(Table, ConfigError, ::testing::ValuesIn(kConfigErrors),
                         [](const auto& info) { return std::string(info.param.name); });

// The check needs a second process, because its standard error can be captured separately from
// that of the test program. The expected path shows that the child reads the same cards.toml that
// configure() wrote here.
TEST_F(SimTest, ConfigErrorGoesToStderrOfTheOpeningProcess) {
    configure("[[card]]\nserail = 1\n");
    const testsupport::RunResult result = testsupport::runProcess(
        testsupport::siblingProgram("sim_lock_holder"), {"0"}, testsupport::RunOptions{});
    // The helper prints the status of its open in decimal: 515 is 0x203, the status whose text
    // says that the simulator configuration is invalid.
    EXPECT_EQ(testsupport::normalizeOutput(result.out), "open 515\n");
    EXPECT_EQ(testsupport::normalizeOutput(result.err),
              "torven-sim: invalid configuration: " + file("cards.toml") +
                  ":2: key card[0].serail: unknown key\n");
}

TEST_F(SimTest, SeveralErrorsAreListedInLineOrder) {
    configure("[[card]]\nserial = \"x\"\n[card.flash]\nsize = 3\n[[card]]\nbogus = 1\n");
    const std::string lead = "torven-sim: invalid configuration: " + file("cards.toml");
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_Open(1, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    EXPECT_EQ(read("sim.log"),
              lead + ":2: key card[0].serial: expected an integer, found a string\n" + lead +
                  ":4: key card[0].flash.size: must be a power of two from 0x800000 (8 MiB) to "
                  "0x4000000 (64 MiB), found 0x3\n" +
                  lead + ":6: key card[1].bogus: unknown key\n");
}

// A failed load must not stick: once configure() has put a valid file in place, the next open in
// the same process reads it and succeeds, with no further step by the caller.
TEST_F(SimTest, FixedConfigurationIsReadAfterReset) {
    configure("[[card]]\nserial = \"x\"\n");
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_Open(0, &hCard), TORVEN_SIM_STATUS_INVALID_CONFIG);
    configure(smallCard());
    EXPECT_EQ(TORVEN_Open(0, &hCard), 0u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
}

// ---- defaults and configured values -------------------------------------------------------

TEST_F(SimTest, CardWithoutKeysHasTheDefaults) {
    // Fixes the values that a bare [[card]] stands for. Other tests and users' files that leave
    // keys out depend on them, so a changed default has to be changed here too.
    configure("[[card]]\n");
    TORVEN_HANDLE hCard = open();
    TORVEN_CARD_INFO card;
    // Filling the structure with 0xAB makes a field that the call forgets to write show up as
    // 0xABABABAB. With zero filling, the check that Reserved04 is 0 would pass even if the library
    // never touched it.
    std::memset(&card, 0xAB, sizeof card);
    ASSERT_EQ(TORVEN_GetCardInfo(hCard, &card), 0u);
    EXPECT_EQ(card.SerialNumber, 1000u);
    EXPECT_EQ(card.Model, 0x101u);
    EXPECT_EQ(card.NumDmaEngine, 2u);
    EXPECT_EQ(card.NumWindow, 4u);
    EXPECT_EQ(card.Reserved04, 0u);

    TORVEN_FLASH_INFO flash;
    std::memset(&flash, 0xAB, sizeof flash);
    ASSERT_EQ(TORVEN_GetFlashInfoW(hCard, 0, &flash), 0u);
    EXPECT_EQ(std::u16string(flash.TypeName), u"28F256P30B");
    EXPECT_EQ(flash.Size, 0x2000000u);

    // Bottom parameter blocks: four of 32 KiB, then 128 KiB blocks.
    const std::vector<std::pair<uint64_t, TORVEN_FLASH_BLOCK_INFO>> blocks = {
        {0x0, {0x0, 0x8000, {}}},
        {0x17FFF, {0x10000, 0x8000, {}}},
        {0x20000, {0x20000, 0x20000, {}}},
        {0x820001, {0x820000, 0x20000, {}}},
        {0x1FFFFFF, {0x1FE0000, 0x20000, {}}},
    };
    // The locations are chosen at the edges of blocks. 0x17FFF is the last byte of the third 32
    // KiB block, which starts at 0x10000; 0x820001 is one past a block start and must be rounded
    // down; 0x1FFFFFF is the last byte of the chip, since 0x1FE0000 + 0x20000 = 0x2000000.
    for (const auto& [location, expected] : blocks) {
        TORVEN_FLASH_BLOCK_INFO block{};
        ASSERT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, location, &block), 0u) << location;
        EXPECT_EQ(block.BlockStart, expected.BlockStart) << location;
        EXPECT_EQ(block.BlockLength, expected.BlockLength) << location;
    }

    TORVEN_DEVICE_STATUS status;
    std::memset(&status, 0xAB, sizeof status);
    // Starts nonzero so that reading 0 afterwards proves that the call wrote it.
    uint32_t bError = 7;
    ASSERT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, &bError), 0u);
    EXPECT_EQ(bError, 0u);
    // The OR of the three counters is 0 only if each of them is 0, so one check covers them all.
    EXPECT_EQ(status.WindowErrors | status.DmaErrors | status.DirectMasterErrors, 0u);
    EXPECT_EQ(status.ModelSpecificErrors, 0u);

    void* pWindow = window(hCard);
    // Offset 0x0C gives the value of the build_time key and offset 0x08 that of build_date, as the
    // test with configured values shows. Here neither key is set, so these are the defaults.
    EXPECT_EQ(torvenSimRead32(pWindow, 0x0C), 0x09301500u);
    EXPECT_EQ(torvenSimRead32(pWindow, 0x08), 0x18122026u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);

    // The flash file was created erased at the configured size.
    const std::string contents = testsupport::readFile(file("card0.flash"));
    // The size has to be asserted before the contents: std::all_of is true for an empty range, so
    // a missing or empty file would otherwise pass as fully erased.
    ASSERT_EQ(contents.size(), 0x2000000u);
    // The cast is needed because plain char may be signed; a byte of 0xFF would then compare as -1
    // and not equal 0xFF.
    EXPECT_TRUE(std::all_of(contents.begin(), contents.end(),
                            [](char c) { return static_cast<unsigned char>(c) == 0xFF; }));
}

// The configured card is the second one, after a bare [[card]], so the test also shows that keys
// are bound to the [[card]] above them and that index 1 selects it. The values differ from the
// defaults, so a key that was ignored would be noticed.
TEST_F(SimTest, ConfiguredValuesAreReported) {
    configure("[[card]]\n[[card]]\nserial = 0xFFFFFFFF\nmodel = 0x111\nwindows = 0\n"
              "dma_engines = 9\nbuild_date = 0x01022033\nbuild_time = 0x23595900\n"
              "[card.flash]\ntype = \"S29GL-\u00b5\"\nsize = 0x800000\n"
              "parameter_blocks = \"top\"\n"
              "[card.health]\nerror = true\nwindow_errors = 0x5\ndma_errors = 2\n"
              "direct_master_errors = 3\nmodel_specific_errors = 0xFFFFFFFF00000001\n");
    TORVEN_HANDLE hCard = open(1);
    TORVEN_CARD_INFO card{};
    ASSERT_EQ(TORVEN_GetCardInfo(hCard, &card), 0u);
    // The largest serial that the configuration accepts; one more is the SerialAbove32Bits error
    // in the table above.
    EXPECT_EQ(card.SerialNumber, 0xFFFFFFFFu);
    EXPECT_EQ(card.Model, 0x111u);
    EXPECT_EQ(card.NumDmaEngine, 9u);
    // The count is passed on as configured and has no effect on mapping: window(hCard) further
    // down still gives a usable window on this card that reports none.
    EXPECT_EQ(card.NumWindow, 0u);
    TORVEN_FLASH_INFO flash{};
    ASSERT_EQ(TORVEN_GetFlashInfoW(hCard, 0, &flash), 0u);
    // The last character is outside ASCII, so the check covers the conversion from the text of the
    // configuration file to the UTF-16 units of TypeName.
    EXPECT_EQ(std::u16string(flash.TypeName), u"S29GL-\u00b5");
    EXPECT_EQ(flash.Size, 0x800000u);
    // Top parameter blocks: 128 KiB blocks, then four of 32 KiB at the end.
    TORVEN_FLASH_BLOCK_INFO block{};
    // The four 32 KiB blocks fill the last 0x20000 bytes, from 0x7E0000. 0x7DFFFF is therefore the
    // last byte of the last 128 KiB block, which starts at 0x7C0000, and 0x7F9000 below falls in
    // the final small block, 0x7F8000 to 0x7FFFFF.
    ASSERT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x7DFFFF, &block), 0u);
    EXPECT_EQ(block.BlockStart, 0x7C0000u);
    EXPECT_EQ(block.BlockLength, 0x20000u);
    ASSERT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x7F9000, &block), 0u);
    EXPECT_EQ(block.BlockStart, 0x7F8000u);
    EXPECT_EQ(block.BlockLength, 0x8000u);

    TORVEN_DEVICE_STATUS status{};
    uint32_t bError = 0;
    ASSERT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, &bError), 0u);
    EXPECT_NE(bError, 0u);
    EXPECT_EQ(status.WindowErrors, 5u);
    EXPECT_EQ(status.DmaErrors, 2u);
    EXPECT_EQ(status.DirectMasterErrors, 3u);
    // Both halves of the 64-bit value are nonzero and different, so a value cut to 32 bits or with
    // its halves swapped would not match.
    EXPECT_EQ(status.ModelSpecificErrors, 0xFFFFFFFF00000001ull);

    void* pWindow = window(hCard);
    EXPECT_EQ(torvenSimRead32(pWindow, 0x0C), 0x23595900u);
    EXPECT_EQ(torvenSimRead32(pWindow, 0x08), 0x01022033u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
    // The flash file carries the index of the card in its name and has the size configured for
    // that card, not the default size that the first card would get.
    EXPECT_EQ(testsupport::readFile(file("card1.flash")).size(), 0x800000u);
}

// With two cards the valid indexes are 0 and 1, so 2 is the first one refused and 0xFFFFFFFF the
// largest possible. Both ways of opening must agree and leave the handle null.
TEST_F(SimTest, IndexAtOrPastTheCardsIsNoDevice) {
    configure(smallCard() + smallCard());
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_OpenEx(2, 1, 0, &hCard), TORVEN_STATUS_NO_DEVICE);
    EXPECT_EQ(TORVEN_Open(0xFFFFFFFF, &hCard), TORVEN_STATUS_NO_DEVICE);
    EXPECT_EQ(hCard, nullptr);
    // An empty file is a valid configuration with no cards, so the result is the missing device
    // and not a configuration error. It is also not replaced by the default card, which is what
    // happens when the folder has to be created.
    configure("");
    EXPECT_EQ(TORVEN_OpenEx(0, 0, 0, &hCard), TORVEN_STATUS_NO_DEVICE);
}

// ---- the default folder -------------------------------------------------------------------

class DefaultFolder : public ::testing::Test {
  protected:
    // The library is reset first, while the environment and the temporary folder are still those
    // of the test. home_ is a member and is destroyed only after TearDown, so the library has let
    // go of its files by the time the folder goes.
    void TearDown() override {
        torvenSimReset();
        for (const char* name : {"XDG_STATE_HOME", "HOME", "LOCALAPPDATA"}) {
            const auto saved = std::find_if(saved_.begin(), saved_.end(),
                                            [&](const auto& s) { return s.first == name; });
            // The iterator is used without a check against end() because SetUp stored an entry for
            // each of the same three names; a name added to one list has to be added to the other.
            // An empty saved value is restored by passing nullptr, so a variable that was absent
            // does not come back as an empty one.
            testsupport::setEnv(name, saved->second.empty() ? nullptr : saved->second.c_str());
        }
    }
    // Saves the variables that the tests change, then takes away TORVEN_SIM_DIR so that the
    // default folder is looked up at all. The reset comes last, so the next open starts from this
    // environment and not from something loaded by an earlier test.
    void SetUp() override {
        for (const char* name : {"XDG_STATE_HOME", "HOME", "LOCALAPPDATA"}) {
            const char* value = std::getenv(name);
            // A null result of getenv cannot be put in a std::string, so an unset variable is
            // stored as the empty string.
            saved_.emplace_back(name, value != nullptr ? value : "");
        }
        testsupport::setEnv("TORVEN_SIM_DIR", nullptr);
        torvenSimReset();
    }

    // Opens card 0 of the folder that the environment names: it is created with the default
    // card.
    void expectCreatedAt(const std::string& folder) {
        // This open has to create the folder, its configuration and the flash file by itself,
        // since the tests prepare nothing but the home folder. A failed ASSERT here leaves this
        // helper but not the test that called it, which is why the tests make the call their last
        // statement.
        TORVEN_HANDLE hCard = nullptr;
        ASSERT_EQ(TORVEN_Open(0, &hCard), 0u);
        TORVEN_CARD_INFO card{};
        EXPECT_EQ(TORVEN_GetCardInfo(hCard, &card), 0u);
        EXPECT_EQ(card.SerialNumber, 1000u);
        EXPECT_EQ(TORVEN_Close(hCard), 0u);
        const std::string toml = testsupport::readFile(folder + "/cards.toml");
        // The leading newline makes sure that [[card]] starts a line of the generated file and is
        // not part of a comment. The serial and model written there are the same as the defaults
        // of a card without keys.
        EXPECT_NE(toml.find("\n[[card]]\nserial = 1000\nmodel = 0x101\n"), std::string::npos)
            << toml;
        // Read after the close. The size is the default of 32 MiB, as for a card that has no flash
        // table.
        EXPECT_EQ(testsupport::readFile(folder + "/card0.flash").size(), 0x2000000u);
    }

    // A folder of its own for each test, so no files of an earlier run can be found and the user's
    // real state folder is left alone.
    testsupport::TempDir home_;
    // Pairs of variable name and value as they were before the test, with an empty value for a
    // variable that was not set.
    std::vector<std::pair<std::string, std::string>> saved_;
};

#if defined(_WIN32)
TEST_F(DefaultFolder, IsTorvenSimInLocalAppData) {
    testsupport::setEnv("LOCALAPPDATA", home_.path().c_str());
    expectCreatedAt(home_.path() + "/torven-sim");
}
#else
// HOME names a folder that does not exist, so the test fails if the library falls back to it
// although XDG_STATE_HOME is usable. The "state" folder below the temporary one is not made by the
// test, so it has to be created on the way.
TEST_F(DefaultFolder, IsTorvenSimInXdgStateHome) {
    testsupport::setEnv("XDG_STATE_HOME", (home_.path() + "/state").c_str());
    testsupport::setEnv("HOME", "/nonexistent");
    expectCreatedAt(home_.path() + "/state/torven-sim");
}

// Without XDG_STATE_HOME the folder is $HOME/.local/state/torven-sim. None of its three levels is
// prepared by the test, so the open has to create the whole chain.
TEST_F(DefaultFolder, IsLocalStateInHomeWithoutXdgStateHome) {
    testsupport::setEnv("XDG_STATE_HOME", nullptr);
    testsupport::setEnv("HOME", home_.path().c_str());
    expectCreatedAt(home_.path() + "/.local/state/torven-sim");
}

// A relative XDG_STATE_HOME names no folder of the user's: it is passed over for HOME.
TEST_F(DefaultFolder, IsLocalStateInHomeWhenXdgStateHomeIsRelative) {
    // If the value were followed, the files would appear below the current directory and the
    // checks under HOME would find nothing.
    testsupport::setEnv("XDG_STATE_HOME", "state");
    testsupport::setEnv("HOME", home_.path().c_str());
    expectCreatedAt(home_.path() + "/.local/state/torven-sim");
}
#endif

// ---- handles and arguments ----------------------------------------------------------------

// Every call on a handle, with valid other arguments.
std::vector<TORVEN_STATUS> callEveryFunction(TORVEN_HANDLE hCard) {
    // The arguments are the ones a working card accepts: flash chip 0, and window 2 from offset 0
    // with length 0x1000. A status other than 0 can therefore be put down to the handle or to a
    // configured failure. The handle is closed by the last call, so the caller must not use it
    // again.
    TORVEN_CARD_INFO card{};
    TORVEN_FLASH_INFO flash{};
    TORVEN_FLASH_BLOCK_INFO block{};
    TORVEN_DEVICE_STATUS status{};
    uint32_t bError = 0;
    void* pWindow = nullptr;
    // The elements of a braced list are evaluated from left to right, which a function's arguments
    // would not guarantee, so the calls run in the order written. Close has to stay last, or the
    // calls after it would meet a closed handle. FailCase::call holds positions in this list, and
    // the tests expect seven results, so both change with it.
    return {
        TORVEN_GetCardInfo(hCard, &card),
        TORVEN_MapWindow(hCard, 2, 0, 0x1000, &pWindow),
        TORVEN_GetFlashInfoW(hCard, 0, &flash),
        TORVEN_GetFlashBlockInfo(hCard, 0, 0, &block),
        TORVEN_GetDeviceStatus(hCard, 0, &status, &bError),
        TORVEN_ClearDeviceErrors(hCard),
        TORVEN_Close(hCard),
    };
}

// Covers four kinds of handle that are not open: null, one already closed, one that was still open
// when the library was reset, and a pointer that no open gave out. Each must be refused by each
// function, and the refusal must not disturb the handle opened afterwards.
TEST_F(SimTest, HandlesThatAreNotOpenAreRefused) {
    configure(smallCard());
    TORVEN_HANDLE closed = open();
    ASSERT_EQ(TORVEN_Close(closed), 0u);
    TORVEN_HANDLE beforeReset = open();
    torvenSimReset();
    const std::vector<TORVEN_STATUS> refused(7, TORVEN_SIM_STATUS_INVALID_HANDLE);
    // Supplies a valid address that was not handed out by the library. The handle has to be
    // recognised as unknown from its value.
    int dummy = 0;
    for (TORVEN_HANDLE hCard :
         {TORVEN_HANDLE(nullptr), closed, beforeReset, static_cast<TORVEN_HANDLE>(&dummy)}) {
        EXPECT_EQ(callEveryFunction(hCard), refused) << hCard;
    }
    // An open handle passes every call.
    EXPECT_EQ(callEveryFunction(open()), std::vector<TORVEN_STATUS>(7, 0u));
    // No close is written out here because callEveryFunction closes what it is given, and the
    // reset removed the handle in beforeReset from the count.
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

// Apart from the null pointer or the one unsupported value, the arguments in each call are
// acceptable, so each refusal can be traced to a single cause.
TEST_F(SimTest, NullOutPointersAndUnsupportedArgumentsAreRefused) {
    configure(smallCard());
    EXPECT_EQ(TORVEN_Open(0, nullptr), TORVEN_SIM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(TORVEN_OpenEx(0, 0, 0, nullptr), TORVEN_SIM_STATUS_INVALID_ARGUMENT);
    TORVEN_HANDLE other = nullptr;
    // Differs from an accepted call in the third argument alone: 0 is accepted in the other tests,
    // 1 is not.
    EXPECT_EQ(TORVEN_OpenEx(0, 0, 1, &other), TORVEN_SIM_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(other, nullptr);

    TORVEN_HANDLE hCard = open();
    TORVEN_FLASH_INFO flash{};
    TORVEN_FLASH_BLOCK_INFO block{};
    TORVEN_DEVICE_STATUS status{};
    uint32_t bError = 0;
    void* pWindow = nullptr;
    const TORVEN_STATUS refused = TORVEN_SIM_STATUS_INVALID_ARGUMENT;
    EXPECT_EQ(TORVEN_GetCardInfo(hCard, nullptr), refused);
    EXPECT_EQ(TORVEN_GetFlashInfoW(hCard, 0, nullptr), refused);
    EXPECT_EQ(TORVEN_GetFlashInfoW(hCard, 1, &flash), refused);
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0, nullptr), refused);
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 1, 0, &block), refused);
    // The small card's chip has 0x800000 bytes, so this is the first location past its end. The
    // location after it, 0x800000000, has 32 zero low bits: cut to 32 bits it would become
    // location 0 and be accepted by mistake.
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x800000, &block), refused);
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x800000000ull, &block), refused);
    EXPECT_EQ(TORVEN_GetDeviceStatus(hCard, 0, nullptr, &bError), refused);
    EXPECT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, nullptr), refused);
    EXPECT_EQ(TORVEN_GetDeviceStatus(hCard, 1, &status, &bError), refused);

    struct Mapping {
        uint32_t window;
        uint64_t offset;
        uint64_t length;
    };
    // Starting from the accepted mapping of window 2, offset 0 and length 0x1000, each entry
    // changes one value: another window, an offset that is a whole page or just 4 bytes, and a
    // length one byte short or twice as long. A partial mapping is refused like one that is too
    // large.
    for (const Mapping& m :
         {Mapping{0, 0, 0x1000}, Mapping{3, 0, 0x1000}, Mapping{2, 0x1000, 0x1000},
          Mapping{2, 4, 0x1000}, Mapping{2, 0, 0xFFF}, Mapping{2, 0, 0x2000}}) {
        EXPECT_EQ(TORVEN_MapWindow(hCard, m.window, m.offset, m.length, &pWindow), refused)
            << m.window << " " << m.offset << " " << m.length;
    }
    EXPECT_EQ(TORVEN_MapWindow(hCard, 2, 0, 0x1000, nullptr), refused);
    // None of the refused mappings may have written the out pointer.
    EXPECT_EQ(pWindow, nullptr);
    // The last valid location, one below the refused 0x800000. It also shows that the handle still
    // works after the long run of refused calls.
    ASSERT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x7FFFFF, &block), 0u);
    EXPECT_EQ(block.BlockStart, 0x7E0000u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
}

// Interleaves two cards on purpose: the number in each line must come from the handle's card and
// not from the most recent open. Refused calls have to appear as well, with the status they
// returned.
TEST_F(SimTest, TraceListsEveryCallWithCardAndStatus) {
    configure(smallCard() + smallCard());
    TORVEN_HANDLE first = open(0);
    TORVEN_HANDLE second = nullptr;
    ASSERT_EQ(TORVEN_OpenEx(1, 1, 0, &second), 0u);
    TORVEN_HANDLE none = nullptr;
    // An open that fails still leaves a line, with the index that was asked for, since there is no
    // handle to take a card from.
    TORVEN_OpenEx(2, 0, 0, &none);
    TORVEN_CARD_INFO card{};
    TORVEN_FLASH_INFO flash{};
    TORVEN_FLASH_BLOCK_INFO block{};
    TORVEN_DEVICE_STATUS status{};
    uint32_t bError = 0;
    void* pWindow = nullptr;
    TORVEN_GetCardInfo(second, &card);
    TORVEN_MapWindow(first, 2, 0, 0x1000, &pWindow);
    TORVEN_GetFlashInfoW(first, 0, &flash);
    TORVEN_GetFlashBlockInfo(first, 0, 0x620000, &block);
    TORVEN_GetFlashBlockInfo(first, 0, 0x800000, &block);
    TORVEN_GetDeviceStatus(first, 0, &status, &bError);
    TORVEN_ClearDeviceErrors(first);
    TORVEN_Close(second);
    // The handle is gone by now, so the library cannot tell which card it belonged to: the line
    // shows "?" and 512, which is 0x200, the invalid handle status.
    TORVEN_Close(second);
    // This call takes no handle and leaves no line, as the end of the expected text shows.
    TORVEN_GetStatusStringW(0, 1);
    // A line holds the function, the card and the status in decimal. OpenEx adds its second
    // argument and GetFlashBlockInfo its location in hexadecimal, so 0x800000 can be seen to be
    // the refused one, with 513 (0x201).
    EXPECT_STREQ(torvenSimTrace(), "Open 0 -> 0\n"
                                   "OpenEx 1 1 -> 0\n"
                                   "OpenEx 2 0 -> 261\n"
                                   "GetCardInfo 1 -> 0\n"
                                   "MapWindow 0 -> 0\n"
                                   "GetFlashInfo 0 -> 0\n"
                                   "GetFlashBlockInfo 0 0x620000 -> 0\n"
                                   "GetFlashBlockInfo 0 0x800000 -> 513\n"
                                   "GetDeviceStatus 0 -> 0\n"
                                   "ClearDeviceErrors 0 -> 0\n"
                                   "Close 1 -> 0\n"
                                   "Close ? -> 512\n");
    EXPECT_EQ(torvenSimOpenHandleCount(), 1u);
    // Clearing drops the text but not the handles: the close that follows is still traced as card
    // 0.
    torvenSimClearTrace();
    EXPECT_STREQ(torvenSimTrace(), "");
    TORVEN_Close(first);
    EXPECT_STREQ(torvenSimTrace(), "Close 0 -> 0\n");
}

// ---- [card.fail] --------------------------------------------------------------------------

// Every call of one function fails with the configured status.
struct FailCase {
    // The key below [card.fail] in the configuration, used as the test name too.
    const char* key;
    int call; // index into callEveryFunction's list; -1: the open
};

// The numbers must match the order of the calls in callEveryFunction. "close" would be position 6
// and is not in the table; it has tests of its own below, because a failing close still has
// effects to check.
const FailCase kFailCases[] = {
    {"open", -1},        {"card_info", 0},        {"map_window", 1},
    {"flash_info", 2},   {"flash_block_info", 3}, {"device_status", 4},
    {"clear_errors", 5},
};

class FailPoint : public SimTest, public ::testing::WithParamInterface<FailCase> {};

// The rule gives a bare status without `call`, which means every call of that function, so the
// test goes through two rounds to tell it from a failure that happens once.
TEST_P(FailPoint, FailsEveryCallOfItsFunctionOnItsCardOnly) {
    // The text passed to smallCard stands before the second [[card]], so the rule belongs to card
    // 0. Card 1 is the same card without a rule and shows that failures do not spread.
    configure(smallCard("[card.fail]\n" + std::string(GetParam().key) + " = 0x1234\n") +
              smallCard());
    TORVEN_HANDLE hCard = nullptr;
    for (int round = 0; round < 2; ++round) {
        if (GetParam().call < 0) {
            // Failing opens are checked apart from the others, since without a handle
            // callEveryFunction has nothing to work on. Both ways of opening are governed by the
            // one key "open".
            EXPECT_EQ(TORVEN_Open(0, &hCard), 0x1234u);
            EXPECT_EQ(hCard, nullptr);
            EXPECT_EQ(TORVEN_OpenEx(0, 1, 0, &hCard), 0x1234u);
        } else {
            TORVEN_HANDLE h = open(0);
            // Exactly one position may fail. The six others, including the calls after the failing
            // one and the close, must still succeed.
            std::vector<TORVEN_STATUS> expected(7, 0u);
            expected[static_cast<size_t>(GetParam().call)] = 0x1234;
            EXPECT_EQ(callEveryFunction(h), expected);
        }
    }
    EXPECT_EQ(callEveryFunction(open(1)), std::vector<TORVEN_STATUS>(7, 0u));
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, FailPoint, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.key); });

// The rule hits the second call on the card, whichever handle makes it: a makes call 1, b makes
// call 2 and gets 263, and a again makes call 3. A count kept for each handle would let b's first
// call pass.
TEST_F(SimTest, FailCallCountsThatFunctionsCallsOverAllHandlesFromOne) {
    configure(smallCard("[card.fail]\nflash_info = { status = 263, call = 2 }\n"));
    TORVEN_HANDLE a = open();
    TORVEN_HANDLE b = open();
    TORVEN_FLASH_INFO flash{};
    EXPECT_EQ(TORVEN_GetFlashInfoW(a, 0, &flash), 0u);
    EXPECT_EQ(TORVEN_GetFlashInfoW(b, 0, &flash), 263u);
    EXPECT_EQ(TORVEN_GetFlashInfoW(a, 0, &flash), 0u);
    TORVEN_Close(a);
    TORVEN_Close(b);
    // The count goes on over the card's uses in this process, until the reset.
    a = open();
    EXPECT_EQ(TORVEN_GetFlashInfoW(a, 0, &flash), 0u);
    torvenSimReset();
    a = open();
    // The reset set the count back to zero, so this is call 1 again and the next one is call 2,
    // which fails. The variable a was opened anew because the reset also ended its old handle.
    EXPECT_EQ(TORVEN_GetFlashInfoW(a, 0, &flash), 0u);
    EXPECT_EQ(TORVEN_GetFlashInfoW(a, 0, &flash), 263u);
}

// The two ways of opening share one count: OpenEx uses up call 1 and fails, so Open is already
// call 2 and gets a usable handle.
TEST_F(SimTest, FailOpenOnItsFirstCallOnly) {
    configure(smallCard("[card.fail]\nopen = { status = 0x202, call = 1 }\n"));
    TORVEN_HANDLE hCard = nullptr;
    EXPECT_EQ(TORVEN_OpenEx(0, 1, 0, &hCard), 0x202u);
    EXPECT_EQ(TORVEN_Open(0, &hCard), 0u);
    EXPECT_EQ(TORVEN_Close(hCard), 0u);
}

// A failing close still closes the handle and ends the use: the counters are written, the
// card is free for the next open, and the handle is gone.
TEST_F(SimTest, FailCloseEndsTheUseAllTheSame) {
    configure(smallCard("[card.fail]\nclose = 0x1234\n"));
    // The first round programs a word and the second round only reads it. The word read back in
    // round two shows that the failing close kept the flash contents, and the counter of 0 shows
    // that the first use was really finished.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        TORVEN_HANDLE hCard = open();
        void* pWindow = window(hCard);
        if (round == 0) {
            EXPECT_EQ(simtest::programWord(pWindow, 0x10, 0x1234), 0x80u);
        }
        EXPECT_EQ(simtest::readCycle(pWindow, 0x10), 0x1234u);
        EXPECT_EQ(TORVEN_Close(hCard), 0x1234u);
        EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
        // The second close reports the unknown handle and not the configured 0x1234: the rule
        // applies to a card's calls, and this handle no longer leads to a card.
        EXPECT_EQ(TORVEN_Close(hCard), TORVEN_SIM_STATUS_INVALID_HANDLE);
        // The newlines at both ends tie the match to a complete line, so a count such as 10 is not
        // taken for 1.
        const std::string words =
            round == 0 ? "\nwords_programmed: 1\n" : "\nwords_programmed: 0\n";
        EXPECT_NE(read("card0.stats").find(words), std::string::npos) << read("card0.stats");
    }
    // A failure asked for by the configuration is not an event for the log.
    EXPECT_EQ(read("sim.log"), "");
}

TEST_F(SimTest, FailCloseOnItsCallOnly) {
    // Each close below belongs to a different handle, so the count has to run on across separate
    // uses of the card for the second one to fail.
    configure(smallCard("[card.fail]\nclose = { status = 263, call = 2 }\n"));
    EXPECT_EQ(TORVEN_Close(open()), 0u);
    EXPECT_EQ(TORVEN_Close(open()), 263u);
    EXPECT_EQ(TORVEN_Close(open()), 0u);
    EXPECT_EQ(torvenSimOpenHandleCount(), 0u);
}

// One rule and a sequence of lookups. The order of `calls` is part of the case, because rules with
// `call` count them as they are made.
struct BlockFailCase {
    const char* name;
    // The inline table to the right of "flash_block_info = " in [card.fail].
    const char* rule;
    std::vector<std::pair<uint64_t, TORVEN_STATUS>> calls; // location, status
};

class BlockFail : public SimTest, public ::testing::WithParamInterface<BlockFailCase> {};

// The lookups of a case run on a single handle, one after the other. EXPECT is used so that a
// wrong status does not hide those that follow.
TEST_P(BlockFail, FailsTheChosenCalls) {
    configure(smallCard("[card.fail]\nflash_block_info = " + std::string(GetParam().rule) + "\n"));
    TORVEN_HANDLE hCard = open();
    for (const auto& [location, status] : GetParam().calls) {
        TORVEN_FLASH_BLOCK_INFO block{};
        EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, location, &block), status) << location;
    }
}

// `at` selects the block that contains it, so 0x620010 fails everything from 0x620000 to 0x63FFFF
// and nothing beside it. Together with `call`, only lookups in that block count: in
// CallCountsOnlyTheCallsInTheBlock, 0x620000 is the first, 0x600000 and 0x640000 are passed over,
// 0x630000 is the second and fails, and the last lookup is the third and succeeds. Near the bottom
// of the chip the selected block is a 32 KiB one, 0x8000 to 0xFFFF.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockFail,
    ::testing::Values(
        BlockFailCase{
            "AtFailsTheWholeBlockOnly",
            "{ status = 265, at = 0x620010 }",
            {{0x600000, 0}, {0x620000, 265}, {0x63FFFF, 265}, {0x640000, 0}, {0x620010, 265}}},
        BlockFailCase{"AtInAParameterBlock",
                      "{ status = 265, at = 0x8000 }",
                      {{0x7FFF, 0}, {0x8000, 265}, {0xFFFF, 265}, {0x10000, 0}}},
        BlockFailCase{
            "CallCountsOnlyTheCallsInTheBlock",
            "{ status = 265, at = 0x620000, call = 2 }",
            {{0x620000, 0}, {0x600000, 0}, {0x640000, 0}, {0x630000, 265}, {0x620000, 0}}},
        BlockFailCase{"CallWithoutAtCountsEveryCall",
                      "{ status = 263, call = 3 }",
                      {{0x0, 0}, {0x20000, 0}, {0x40000, 263}, {0x0, 0}}},
        BlockFailCase{"StatusDefaultsToHardwareError", "{ at = 0 }", {{0x0, 263}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A record that cannot be right, returned with status 0 by the chosen calls; the other calls
// give the true block.
struct BlockRecordCase {
    const char* name;
    const char* rule;
    // Where the second lookup is made; it need not be the start of a block.
    uint64_t location;
    uint64_t start; // what the call returns
    uint64_t length;
};

// GoogleTest finds this by the argument's type and uses it to print the parameter. Without it the
// structure would be shown as raw bytes, pointers included, which tell a reader nothing and can
// differ between runs.
void PrintTo(const BlockRecordCase& c, std::ostream* os) {
    *os << c.name;
}

class BlockRecord : public SimTest, public ::testing::WithParamInterface<BlockRecordCase> {};

// The lookup at 0x600000 does two jobs. It shows that a call not chosen by the rule gets the true
// block, and it uses up call 1, so that a rule with `call = 2` applies to the second lookup.
// Removing it would break the BothOnTheSecondCall case.
TEST_P(BlockRecord, ReturnsTheRecordWithStatusZero) {
    const BlockRecordCase& c = GetParam();
    configure(smallCard("[card.fail]\nflash_block_info = " + std::string(c.rule) + "\n"));
    TORVEN_HANDLE hCard = open();
    TORVEN_FLASH_BLOCK_INFO block{};
    ASSERT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x600000, &block), 0u);
    EXPECT_EQ(block.BlockStart, 0x600000u);
    EXPECT_EQ(block.BlockLength, 0x20000u);
    ASSERT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, c.location, &block), 0u);
    EXPECT_EQ(block.BlockStart, c.start);
    EXPECT_EQ(block.BlockLength, c.length);
}

// A value that the rule leaves out is taken from the true block: LengthZeroAt keeps the start
// 0x620000 for a lookup at 0x630000, and StartAt keeps the length 0x20000. In the third case start
// plus length passes the end of 64 bits, since 0xFFFFFFFFFFFFF000 + 0x2000 wraps round to 0x1000,
// which gives callers a record whose end lies before its start.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockRecord,
    ::testing::Values(BlockRecordCase{"LengthZeroAt", "{ length = 0, at = 0x620000 }", 0x630000,
                                      0x620000, 0},
                      BlockRecordCase{"StartAt", "{ start = 0x640000, at = 0x620000 }", 0x620000,
                                      0x640000, 0x20000},
                      BlockRecordCase{"BothOnTheSecondCall",
                                      "{ start = 0xFFFFFFFFFFFFF000, length = 0x2000, "
                                      "call = 2 }",
                                      0x620000, 0xFFFFFFFFFFFFF000, 0x2000}),
    [](const auto& info) { return std::string(info.param.name); });

// flash_info = { size = S }: the chosen calls report that Size, the others the chip's; the
// chip, its blocks and their records keep the true size.
TEST_F(SimTest, FlashInfoReportsTheGivenSizeOnTheChosenCall) {
    configure(smallCard("[card.fail]\nflash_info = { size = 0x200000000, call = 2 }\n"));
    TORVEN_HANDLE hCard = open();
    // Expected sizes of calls 1, 2 and 3. The false size has 32 zero low bits, so a caller or
    // library that cut it to 32 bits would see 0.
    const uint64_t sizes[] = {0x800000, 0x200000000, 0x800000};
    for (const uint64_t size : sizes) {
        TORVEN_FLASH_INFO flash{};
        ASSERT_EQ(TORVEN_GetFlashInfoW(hCard, 0, &flash), 0u);
        EXPECT_EQ(flash.Size, size);
    }
    TORVEN_FLASH_BLOCK_INFO block{};
    // Lookups are still limited by the true size of 0x800000, although the second call has just
    // claimed a far larger chip.
    EXPECT_EQ(TORVEN_GetFlashBlockInfo(hCard, 0, 0x800000, &block),
              TORVEN_SIM_STATUS_INVALID_ARGUMENT);
}

// ---- health -------------------------------------------------------------------------------

TEST_F(SimTest, ClearDeviceErrorsClearsForTheRestOfTheProcess) {
    // The model-specific value lies entirely above the low 32 bits, so losing the upper half would
    // show as 0.
    configure(smallCard("[card.health]\nerror = true\nwindow_errors = 0x20\n"
                        "model_specific_errors = 0x100000000\n"));
    TORVEN_DEVICE_STATUS status{};
    uint32_t bError = 0;
    TORVEN_HANDLE hCard = open();
    ASSERT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, &bError), 0u);
    EXPECT_EQ(bError, 1u);
    EXPECT_EQ(status.WindowErrors, 0x20u);
    EXPECT_EQ(status.ModelSpecificErrors, 0x100000000ull);
    ASSERT_EQ(TORVEN_ClearDeviceErrors(hCard), 0u);
    // Closing and opening again between the clear and the check shows that the cleared state
    // belongs to the card within this process and not to the handle.
    TORVEN_Close(hCard);
    hCard = open();
    ASSERT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, &bError), 0u);
    EXPECT_EQ(bError, 0u);
    EXPECT_EQ(status.WindowErrors, 0u);
    EXPECT_EQ(status.ModelSpecificErrors, 0u);
    // A new process (here: after the reset) sees the configured state again.
    torvenSimReset();
    hCard = open();
    ASSERT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, &bError), 0u);
    EXPECT_EQ(bError, 1u);
}

// A configured failure takes the place of the clear and does not just change its result, so the
// error flag must still be set afterwards.
TEST_F(SimTest, FailingClearLeavesTheErrors) {
    configure(smallCard("[card.health]\nerror = true\n[card.fail]\nclear_errors = 263\n"));
    TORVEN_DEVICE_STATUS status{};
    uint32_t bError = 0;
    TORVEN_HANDLE hCard = open();
    EXPECT_EQ(TORVEN_ClearDeviceErrors(hCard), 263u);
    ASSERT_EQ(TORVEN_GetDeviceStatus(hCard, 0, &status, &bError), 0u);
    EXPECT_EQ(bError, 1u);
}

// ---- status texts -------------------------------------------------------------------------

TEST(StatusText, EveryStatusHasItsText) {
    // Besides the known statuses, the list holds values next to or between them: 1, 260, 0x20E and
    // 0xFFFFFFFF. These must give the fallback text with the number in lower-case hexadecimal,
    // without leading zeros. A status added to the library needs a row here, and 0x20E would then
    // stop being an unknown one.
    const std::vector<std::pair<TORVEN_STATUS, std::wstring>> texts = {
        {0, L"Success"},
        {259, L"Insufficient memory"},
        {261, L"No such device"},
        {262, L"File not found"},
        {263, L"Hardware error"},
        {265, L"I/O error"},
        {0x200, L"Invalid handle"},
        {0x201, L"Invalid argument"},
        {0x202, L"Device is in use by another process"},
        {0x203, L"Simulator configuration is invalid (see sim.log)"},
        {0x204, L"Simulator file access denied (see sim.log)"},
        {0x205, L"Simulator file is not a regular file (see sim.log)"},
        {0x206, L"Simulator file is a symbolic link (see sim.log)"},
        {0x207, L"Simulator flash file has the wrong size (see sim.log)"},
        {0x208, L"No space left for a simulator file (see sim.log)"},
        {0x209, L"Simulator file cannot be used (see sim.log)"},
        {0x20A, L"Simulator flash file was removed or replaced while in use (see sim.log)"},
        {0x20B, L"Handle is open for probing only"},
        {1, L"Unknown status 0x1"},
        {260, L"Unknown status 0x104"},
        {0x20C, L"Simulator file has other links (see sim.log)"},
        {0x20D, L"Register window's fault handler was replaced (see sim.log)"},
        {0x20E, L"Unknown status 0x20e"},
        {0xFFFFFFFF, L"Unknown status 0xffffffff"},
    };
    for (const auto& [status, text] : texts) {
        // The second argument makes no difference to the text. The results are copied into
        // std::wstring so that the characters are compared and not the pointers.
        EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(status, 1)), text) << status;
        EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(status, 0)), text) << status;
    }
}

// ---- counters -----------------------------------------------------------------------------

TEST_F(SimTest, LastCloseWritesTheUsesCounters) {
    // Two handles on one card make up a single use. The work is done through the second, which is
    // closed first, so the counters must outlive the handle that caused them.
    configure(smallCard());
    TORVEN_HANDLE first = open();
    TORVEN_HANDLE second = open();
    void* pWindow = window(second);
    EXPECT_EQ(simtest::programWord(pWindow, 0x10, 0x1234), 0x80u);
    EXPECT_EQ(simtest::readCycle(pWindow, 0x10), 0x1234u);
    TORVEN_Close(second);
    // Nothing has been written yet, because the first handle keeps the use going.
    EXPECT_EQ(read("card0.stats"), "");
    // The totals add up from the cycles described below: 5 x 7 + 2 x 6 = 47 writes, and 5 x 7
    // read-backs plus 2 x (6 + 1) = 49 reads. A change to the number of register accesses in
    // programWord or readCycle changes these figures.
    TORVEN_Close(first);
    // Five write cycles (7 writes, 7 read-backs) and two read cycles (6 writes, 6 read-backs,
    // one data read); the status read is the one in status mode.
    EXPECT_EQ(read("card0.stats"), "register_writes: 47\n"
                                   "register_reads: 49\n"
                                   "status_reads: 1\n"
                                   "erases: 0\n"
                                   "buffered_programs: 0\n"
                                   "words_programmed: 1\n"
                                   "protocol_violations: 0\n"
                                   "chip_sequence_errors: 0\n"
                                   "commands_while_busy: 0\n"
                                   "overprogrammed_bits: 0\n"
                                   "lock_commands: 1\n"
                                   "simulated_ns: 0\n"
                                   "chip_busy_ns: 0\n");
    // The next use counts from zero; the chip kept the word.
    pWindow = window(first = open());
    EXPECT_EQ(simtest::readCycle(pWindow, 0x10), 0x1234u);
    TORVEN_Close(first);
    // This use made one read cycle: 6 writes, their 6 read-backs and the data read. The file holds
    // these numbers alone, so it is replaced for each use and not added to.
    EXPECT_EQ(read("card0.stats"), "register_writes: 6\n"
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
    EXPECT_EQ(read("sim.log"), "");
}

TEST_F(SimTest, ProtocolViolationsAreCountedAndLogged) {
    configure(smallCard());
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    torvenSimWrite32(pWindow, 0x40, 0); // no read-back
    // The first write is found to be a violation when this one arrives without a read in between.
    // Nothing follows this one, so it is found by the close, which makes two.
    torvenSimWrite32(pWindow, 0x40, 0);
    TORVEN_Close(hCard); // the second write is still waiting for its read-back
    const std::string stats = read("card0.stats");
    EXPECT_NE(stats.find("\nprotocol_violations: 2\n"), std::string::npos) << stats;
    const std::string log = read("sim.log");
    // rfind with position 0 can match only at the start of the string, so this is a test for a
    // prefix. The wording after the value is left open.
    EXPECT_EQ(log.rfind("card 0: protocol violation: write not read back at once: offset 0x40 "
                        "value 0x00000000",
                        0),
              0u)
        << log;
    // One line for each of the two violations, and nothing else in the log.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
}

// The window that MapWindow gave out stays safe to use after the close: each access is a
// counted, logged violation that does nothing, reads give 0, and the next open of the card
// gets the same window, working again.
TEST_F(SimTest, AccessesThroughAClosedWindowDoNothingAndAreCounted) {
    configure(smallCard());
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    // Sets the page register to a nonzero value while the card is open, so that the 0 read after
    // the close cannot be the register's real contents.
    simtest::write32(pWindow, FLASH_PAGE, 0x00820000);
    TORVEN_Close(hCard);
    EXPECT_EQ(torvenSimRead32(pWindow, FLASH_PAGE), 0u);
    torvenSimWrite16(pWindow, FLASH_DATA, 0x1234);
    torvenSimReset(); // adds them to the stats of the use
    const std::string stats = read("card0.stats");
    // The single write made before the close. The 16-bit write made afterwards is counted as a
    // violation and not as a register write. There is no newline in front because this is the
    // first line of the file.
    EXPECT_NE(stats.find("register_writes: 1\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\nprotocol_violations: 2\n"), std::string::npos) << stats;
    EXPECT_EQ(
        read("sim.log"),
        "card 0: protocol violation: 32-bit read at offset 0x44 after the card was closed\n"
        "card 0: protocol violation: 16-bit write at offset 0x48 after the card was closed\n");
    hCard = open();
    // The address stays the same even though the library was closed and reset in between, so a
    // pointer kept from the earlier use becomes valid again with the new open.
    EXPECT_EQ(window(hCard), pWindow);
    EXPECT_EQ(torvenSimRead32(pWindow, BRIDGE_BUILD_DATE), 0x18122026u);
    TORVEN_Close(hCard);
}

// A program that stores straight through the accessor form's window address, past the
// accessors, reaches 4 KiB of its own and never the bridge behind them.
TEST_F(SimTest, StoresPastTheAccessorsReachNothing) {
    configure(smallCard());
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    auto* pBytes = static_cast<volatile uint8_t*>(pWindow);
    // Covers the whole mapping with 1024 aligned stores, so each register offset that the
    // accessors use is hit. The pointer is volatile so that the compiler carries out the stores
    // although nothing reads them.
    for (uint32_t offset = 0; offset < 0x1000; offset += 4) {
        *reinterpret_cast<volatile uint32_t*>(pBytes + offset) = 0xFFFFFFFF;
    }
    // The word is still in its erased state, and the read cycle through the accessors works as
    // usual after the stores.
    EXPECT_EQ(simtest::readCycle(pWindow, 0x10), 0xFFFFu);
    TORVEN_Close(hCard);
    const std::string stats = read("card0.stats");
    // These are the figures of one read cycle. None of the 1024 stores was counted, and although
    // none was read back, there is no protocol violation either.
    EXPECT_NE(stats.find("register_writes: 6\nregister_reads: 7\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("\nprotocol_violations: 0\n"), std::string::npos) << stats;
}

} // namespace
