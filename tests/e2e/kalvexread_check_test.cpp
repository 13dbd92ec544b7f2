// kalvexread check end to end: what kalvex would write, or the first of kalvex's refusals, the
// release's SHA-256 of /expect, and the same verdict as kalvex where the driver's block records
// are wrong.
#include "kalvexread_support.h"

#include <cctype>

namespace {

using namespace kalvexread_e2e;

// check's look at the chip: its identifier code at word 0 (0x90, one read, read array), its
// status (0x70, one read, read array: one status read), then the query that the other
// commands make, and in the same query mode the erase block regions of the chip's table (word
// 0x2C and four words for each region: one region, or two with parameter blocks) when it
// answers "QRY".
Cycles checkCycles(Blocks blocks) {
    return Cycles{4, 2} + kQueryCheck + Cycles{0, blocks == Blocks::None ? 5u : 9u};
}
constexpr uint64_t kCheckStatusReads = 1;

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
            checkCycles(card.blocks),
            kCheckStatusReads};
}

// check with /expect `given` (the file's digest in some case): the line that says the digest
// is the expected one after the header, then as checks().
ReadCase checksExpected(std::string name, const Card& card, uint32_t size, const char* board,
                        const std::string& given) {
    ReadCase c = checks(std::move(name), card, {"/expect", given}, kDefaultStart, size, board);
    c.out.insert(header(card).size(),
                 "image.bin has the expected SHA-256 " + sha256Of(patternBytes(size, 5)) + "\n");
    return c;
}

// check with /expect of another digest than the file's: refused once the file is loaded,
// before the chip is asked anything.
ReadCase refusesDigest(std::string name, const Card& card, const std::string& file,
                       const std::string& given) {
    return {std::move(name),
            {card},
            {"/expect", given, "check", "image.bin"},
            {{"image.bin", file}},
            header(card) + "*** image.bin has SHA-256 " + sha256Of(file) + ", not the expected " +
                given + ": not the release to write\n",
            -1,
            0,
            Cycles{}};
}

std::string upper(std::string text) {
    for (char& c : text) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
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
        // /expect: the file's own bytes, in either case; for the model whose bytes kalvex
        // reverses, the digest of the file, not of the reversed bytes the half gets.
        checksExpected("CheckExpectedDigest", top, 0x100, "Alder-4 PCIe x4",
                       sha256Of(patternBytes(0x100, 5))),
        checksExpected("CheckExpectedDigestInUpperCaseOfTheBitReversedModel",
                       with(top, 1000, 0x111), 0x1001, "Maple-8 PCIe x8",
                       upper(sha256Of(patternBytes(0x1001, 5)))),
        checksExpected("CheckExpectedDigestOfAnEmptyImage", top, 0, "Alder-4 PCIe x4",
                       sha256Of("")),
        refusesDigest("CheckOtherDigest", top, patternBytes(0x100, 5),
                      sha256Of(patternBytes(0x100, 6))),
        refusesDigest("CheckDigestOfTheReversedBytes", with(top, 1000, 0x111),
                      patternBytes(0x100, 5), sha256Of(reverseBits(patternBytes(0x100, 5)))),
        refusesDigest("CheckDigestOfOneByteMore", top, patternBytes(0x100, 5),
                      sha256Of(patternBytes(0x101, 5))),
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
         checkCycles(small.blocks),
         kCheckStatusReads},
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
// are finer than the chip's blocks is taken as kalvex takes it: each chip block is erased for
// each of its records, and kalvex passes. One whose records are coarser is refused by check
// alone, with the chip's blocks that kalvex would leave unerased: kalvex passes all the same,
// and those blocks keep their old bytes. One whose record starts in the chip's block before the
// location it is asked for is refused too: kalvex's buffered writes set up there would reach
// outside that block, the chip refuses them and kalvex fails.
struct BesideKalvex {
    const char* name;
    Card card;
    std::string checkLines; // after the header
    int kalvexResult;       // kalvex's status on the same card (and check's, but for the layout)
    uint64_t kalvexErases;
    uint32_t imageSize = 0x100;
    uint32_t keptFrom = 0; // the chip's blocks from here to keptTo keep their old bytes
    uint32_t keptTo = 0;
};

void PrintTo(const BesideKalvex& c, std::ostream* os) {
    *os << c.name;
}

std::vector<BesideKalvex> besideKalvexCases() {
    const Card top = chip(Blocks::Top);
    const auto failing = [&](const std::string& rule) {
        return with(top, 1000, 0x101, "[card.fail]\nflash_block_info = " + rule + "\n");
    };
    const std::string ready = "kalvex would write image.bin, 0x100 (256) bytes, into the default "
                              "half 0x800000 - 0xffffff of card 0 (serial 1000, model 0x101, "
                              "Alder-4 PCIe x4)\nREADY\n";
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
         with(top, 1000, 0x101, "[card.fail]\ncard_info = { status = 263, call = 4 }\n"), ready, 0,
         67},
        // The last 128 KiB reported as one block: kalvex erases its first 32 KiB only.
        {"RecordsCoarserThanTheChipsBlocks",
         with(top, 1000, 0x101, "reported_parameter_blocks = \"none\"\n"),
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xffffff, the chip 0xfe0000 "
         "- 0xfe7fff: kalvex would leave the chip's block(s) 0xfe8000 - 0xffffff (3) unerased\n"
         "*** kalvex erases the chip's block at each location that it asks the driver for: 3 of "
         "the chip's 67 block(s) in the half would keep their old bytes\n",
         0, 64, 0x100, 0xfe8000, 0x1000000},
        // Four records of 32 KiB over the chip's last block: it is erased four times.
        {"RecordsFinerThanTheChipsBlocks",
         with(chip(Blocks::Bottom), 1000, 0x101, "reported_parameter_blocks = \"top\"\n"), ready, 0,
         67},
        // The record for 0x820000 starts 32 KiB before it, in the chip's block 0x800000 -
        // 0x81ffff, where kalvex's buffered writes for 0x820000 on are set up.
        {"RecordStartsInTheBlockBefore",
         failing("{ start = 0x818000, length = 0x28000, at = 0x820000 }"),
         "*** Flash block at 0x820000: the driver reports 0x818000 - 0x83ffff: kalvex would "
         "program 0x820000 - 0x83ffff with buffered writes set up in the chip's block 0x800000 - "
         "0x81ffff, and the chip refuses those that reach outside it\n",
         -1, 67, 0x40000},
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
    const std::string image = patternBytes(c.imageSize, 5);
    writeImage("image.bin", image);
    const testsupport::RunResult r = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(r.out, header(c.card) + c.checkLines);
    EXPECT_EQ(r.err, "");
    const bool bReady = c.checkLines.find("READY\n") != std::string::npos;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(bReady ? 0 : -1));
    expectReadOnly(0, checkCycles(c.card.blocks), kCheckStatusReads);
    expectReadArray(0, before(0));
    expectFlashAsBefore(1);

    const testsupport::RunResult k = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(k.exitCode, testsupport::expectedExitCode(c.kalvexResult)) << k.out;
    EXPECT_EQ(statsValue(stats(0), "erases"), std::optional<uint64_t>(c.kalvexErases));
    const std::string flash = dumpFlash(0);
    // kalvex's last line, after its last progress value.
    const size_t lastStart = k.out.find_last_of("\r\n", k.out.size() - 2) + 1;
    const std::string last = k.out.substr(lastStart);
    if (c.kalvexResult != 0) {
        // A refusal of the erase pass is kalvex's own line; one of the program pass ends in a
        // verify that fails.
        if (c.checkLines.find("Flash block information") != std::string::npos) {
            EXPECT_EQ(last, c.checkLines);
        } else {
            EXPECT_EQ(last.rfind("*** FAILED with ", 0), 0u) << last;
        }
        return;
    }
    // PASSED, with the half holding the image where check said READY, and the blocks that
    // check named still holding their old bytes where it refused.
    EXPECT_EQ(last, "PASSED             \n");
    std::string expected = before(0);
    expected.replace(kDefaultStart, kHalfBytes,
                     image + std::string(kHalfBytes - image.size(), '\xff'));
    if (c.keptTo != 0) {
        expected.replace(c.keptFrom, c.keptTo - c.keptFrom,
                         before(0).substr(c.keptFrom, c.keptTo - c.keptFrom));
    }
    EXPECT_TRUE(sameFlash(flash, expected));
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
