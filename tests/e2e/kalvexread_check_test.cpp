// kalvexread check end to end: what kalvex would write, or the first of kalvex's refusals, and
// the same verdict as kalvex where the driver's block records are wrong.
#include "kalvexread_support.h"

namespace {

using namespace kalvexread_e2e;

// check's query: the same, and in the same query mode the erase block regions of the chip's
// table (word 0x2C and four words for each region: one region, or two with parameter blocks)
// when it answers "QRY".
Cycles checkCycles(Blocks blocks) {
    return {2, blocks == Blocks::None ? 9u : 13u};
}

// check of a file of `size` bytes on `card`, whose index is `index`: the header, the line of
// what kalvex would write, READY.
ReadCase checks(std::string name, const Card& card, std::vector<std::string> args, uint32_t start,
                uint32_t size, const char* board) {
    const std::string empty =
        size != 0 ? ""
                  : format("kalvex would erase the whole half 0x%x - 0x%x and write nothing: "
                           "image.bin is empty\n",
                           start, start + kHalfBytes - 1);
    const std::string out =
        header(card) + empty +
        format("kalvex would write image.bin, 0x%x (%u) bytes, into the %s half 0x%x - 0x%x of "
               "card 0 (serial %u, model 0x%x, %s)\n",
               size, size, start == kFailsafeStart ? "failsafe" : "default", start,
               start + kHalfBytes - 1, card.serial, card.model, board) +
        "READY\n";
    args.insert(args.end(), {"check", "image.bin"});
    return {std::move(name),
            {card},
            std::move(args),
            {{"image.bin", patternBytes(size, 5)}},
            out,
            0,
            0,
            checkCycles(card.blocks)};
}

// The rows of check in the table of runs with a card (ReadCommands).
std::vector<ReadCase> checkReadCases() {
    const Card top = chip(Blocks::Top);
    const Card bottom = chip(Blocks::Bottom);
    const Card uniform = chip(Blocks::None);
    const Card small = chip(Blocks::Bottom, 0x800000);
    const std::string unsupported = refusalLines();
    Card smallAsReported = small; // as the driver that takes it for 16 MiB reports it
    smallAsReported.size = 0x1000000;

    std::vector<ReadCase> cases = {

        // check: what kalvex would write, or the first of kalvex's refusals.
        checks("CheckReady", top, {}, kDefaultStart, 0x100, "Alder-4 PCIe x4"),
        checks("CheckReadyFailsafeHalfOfTheBitReversedModel", with(bottom, 1000, 0x111),
               {"+failsafe"}, kFailsafeStart, 0x1001, "Maple-8 PCIe x8"),
        checks("CheckReadyOnTheCardOfASerialNumber", with(uniform, 1001, 0x10D), {"/sn", "1001"},
               kDefaultStart, 0x800000, "Larch-16 PCIe x16"),
        // An empty image: kalvex erases the half and writes nothing, and check says so.
        checks("CheckReadyEmptyImageSaysTheHalfIsLeftErased", top, {}, kDefaultStart, 0,
               "Alder-4 PCIe x4"),
        {"CheckUnsupportedModel",
         {with(top, 1000, 0x104)},
         {"check", "image.bin"},
         {{"image.bin", "ab"}},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"CheckNoSuchCard",
         {top},
         {"/index", "1", "check", "image.bin"},
         {{"image.bin", "ab"}},
         "*** Failed to open card with index 1: No such device\n",
         -2,
         0,
         std::nullopt},
        {"CheckFlashTooSmallForTheHalf",
         {small},
         {"check", "image.bin"},
         {{"image.bin", "ab"}},
         header(small) +
             "*** Flash of 8192 kiB is too small for the Flash half 0x800000 - 0xffffff\n",
         -1,
         0,
         Cycles{}},
        {"CheckChipEndsBeforeTheHalf",
         {with(small, 1000, 0x101, "reported_size = 0x1000000\n")},
         {"check", "image.bin"},
         {{"image.bin", "ab"}},
         header(smallAsReported) +
             "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before the "
             "chosen half 0x800000 - 0xffffff\n",
         -1,
         0,
         checkCycles(small.blocks)},
        {"CheckImageLargerThanAHalf",
         {top},
         {"check", "big.bin"},
         {{"big.bin", std::string(0x800001, '\x5a')}},
         header(top) + "*** Bitstream big.bin is too large: 0x800001 bytes, the Flash half holds "
                       "0x800000\n",
         -1,
         0,
         Cycles{}},
        {"CheckMissingImage",
         {top},
         {"check", "none.bin"},
         {},
         header(top) + "*** Failed to load bitstream none.bin: File not found\n",
         -1,
         0,
         Cycles{}},
        {"CheckWrongName",
         {top},
         {"check", "image.bi"},
         {{"image.bi", "ab"}},
         "*** Specified file does not have .bin file extension\n",
         -1,
         0,
         std::nullopt},
    };
    // The card of the serial number is the second.
    for (ReadCase& c : cases) {
        if (c.name == "CheckReadyOnTheCardOfASerialNumber") {
            putSecond(&c, top);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ::testing::ValuesIn(checkReadCases()), readCaseName);

// check on a card whose driver answers one block record wrongly, then kalvex on the same card:
// check ends with kalvex's own line and status before its erase pass, having read no more than
// its query; kalvex then refuses with that line, after `erases` erases. A driver whose records
// are inside the half but not the chip's blocks is refused by check alone: kalvex writes by
// them and passes, with the chip's last parameter blocks never erased.
struct BesideKalvex {
    const char* name;
    Card card;
    std::string checkLines; // after the header
    int kalvexResult;       // kalvex's status on the same card (and check's, but for the layout)
    uint64_t kalvexErases;
};

void PrintTo(const BesideKalvex& c, std::ostream* os) {
    *os << c.name;
}

std::vector<BesideKalvex> besideKalvexCases() {
    const Card top = chip(Blocks::Top);
    const auto failing = [&](const std::string& rule) {
        return with(top, 1000, 0x101, "[card.fail]\nflash_block_info = " + rule + "\n");
    };
    return {
        {"RequestFailsAtTheHalfsStart", failing("{ status = 263, at = 0x800000 }"),
         "*** Failed to get Flash block information for location 0x800000: Hardware error\n", -1,
         0},
        {"RecordStartsInTheOtherHalf", failing("{ start = 0x7e0000, at = 0x800000 }"),
         "*** Flash block information for location 0x800000 is invalid: start 0x7e0000 length "
         "0x20000\n",
         -1, 0},
        {"RecordOfLengthZero", failing("{ length = 0, at = 0x800000 }"),
         "*** Flash block information for location 0x800000 is invalid: start 0x800000 length "
         "0x0\n",
         -1, 0},
        // The ninth request is for 0x900000: a record that ends where the location starts.
        {"RecordEndsAtTheLocation", failing("{ start = 0x8e0000, call = 9 }"),
         "*** Flash block information for location 0x900000 is invalid: start 0x8e0000 length "
         "0x20000\n",
         -1, 8},
        {"RecordEndsOneBytePastTheHalf", failing("{ length = 0x8001, at = 0xff8000 }"),
         "*** Flash block information for location 0xff8000 is invalid: start 0xff8000 length "
         "0x8001\n",
         -1, 66},
        {"RequestFailsInsideTheHalf", failing("{ status = 263, at = 0x900000 }"),
         "*** Failed to get Flash block information for location 0x900000: Hardware error\n", -1,
         8},
        // The card's information asked for once more than kalvex asks for it fails: neither
        // program asks for it.
        {"FourthCardInformationCallFails",
         with(top, 1000, 0x101, "[card.fail]\ncard_info = { status = 263, call = 4 }\n"),
         "kalvex would write image.bin, 0x100 (256) bytes, into the default half 0x800000 - "
         "0xffffff of card 0 (serial 1000, model 0x101, Alder-4 PCIe x4)\nREADY\n",
         0, 67},
        {"RecordsAreNotTheChipsBlocks",
         with(top, 1000, 0x101, "reported_parameter_blocks = \"none\"\n"),
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xffffff, the chip 0xfe0000 "
         "- 0xfe7fff\n"
         "*** kalvex would erase and write by the driver's block records, which are not the "
         "chip's blocks: part of the half would keep its old bytes\n",
         0, 64},
        // Four records that are not the chip's blocks: the line for the first one only.
        {"RecordsAreAnotherChipsBlocks",
         with(chip(Blocks::Bottom), 1000, 0x101, "reported_parameter_blocks = \"top\"\n"),
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xfe7fff, the chip 0xfe0000 "
         "- 0xffffff\n"
         "*** kalvex would erase and write by the driver's block records, which are not the "
         "chip's blocks: part of the half would keep its old bytes\n",
         0, 67},
    };
}

class CheckBesideKalvex : public KalvexreadRun,
                          public ::testing::WithParamInterface<BesideKalvex> {};

TEST_P(CheckBesideKalvex, SameVerdict) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const BesideKalvex& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(setCards({c.card}));
    writeImage("image.bin", patternBytes(0x100, 5));
    const testsupport::RunResult r = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(r.out, header(c.card) + c.checkLines);
    EXPECT_EQ(r.err, "");
    const bool bReady = c.checkLines.find("READY\n") != std::string::npos;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(bReady ? 0 : -1));
    expectReadOnly(0, checkCycles(c.card.blocks));
    expectReadArray(0, before(0));
    expectFlashAsBefore(1);

    const testsupport::RunResult k = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(k.exitCode, testsupport::expectedExitCode(c.kalvexResult)) << k.out;
    // kalvex ends with check's refusal, or PASSED where check said READY or refused the layout.
    const std::string last = c.kalvexResult != 0 ? c.checkLines : "PASSED             \n";
    EXPECT_TRUE(k.out.size() >= last.size() &&
                k.out.compare(k.out.size() - last.size(), std::string::npos, last) == 0)
        << k.out;
    EXPECT_EQ(statsValue(stats(0), "erases"), std::optional<uint64_t>(c.kalvexErases));
}

INSTANTIATE_TEST_SUITE_P(Table, CheckBesideKalvex, ::testing::ValuesIn(besideKalvexCases()),
                         [](const ::testing::TestParamInfo<BesideKalvex>& info) {
                             return std::string(info.param.name);
                         });

// check on a chip that answers no query still asks for the half's block records as kalvex's
// erase pass does: one that kalvex refuses is refused, not left undecided.
TEST_F(KalvexreadRun, CheckOfAChipThatAnswersNoQueryRefusesABadBlockRecord) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const Card card = with(chip(Blocks::Top), 1000, 0x101,
                           "[card.faults]\nno_query = true\n[card.fail]\nflash_block_info = { "
                           "status = 263, at = 0x900000 }\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("image.bin", patternBytes(0x100, 9));
    const testsupport::RunResult r = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(r.out, header(card) +
                         "*** The Flash chip does not answer its CFI query (0x00b0 0x00b0 0x00b0 "
                         "at word 0x10): it is busy or in the middle of a command\n"
                         "*** Failed to get Flash block information for location 0x900000: "
                         "Hardware error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    expectFlashAsBefore(1);
}

} // namespace
