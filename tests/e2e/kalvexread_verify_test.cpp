// kalvexread verify end to end: kalvex's verify pass over a file and a half, its differences
// listed as kalvex lists them, its verdict, and its refusals; with +erased the rest of the half
// against erased bytes, and where the first difference is.
#include "kalvexread_support.h"

#include <algorithm>

namespace {

using namespace kalvexread_e2e;

// The file `name` of the half from `start` of card 0 (`card`), with `change` applied to it.
ReadCase verifies(std::string name, Card card, uint32_t start, uint32_t length,
                  void (*change)(std::string&) = nullptr) {
    const std::string flash = preloadBytes(card, 0);
    std::string file = flash.substr(start, length);
    if (card.model == 0x111) {
        file = reverseBits(file);
    }
    if (change != nullptr) {
        change(file);
    }
    Cycles cycles;
    const std::string out = verifyRun(card, start, file, flash, &cycles);
    std::vector<std::string> args = {"verify", "image.bin"};
    if (start == kFailsafeStart) {
        args.insert(args.begin(), "+failsafe");
    }
    const int result = out.find("MATCH") != std::string::npos ? 0 : -1;
    return {std::move(name), {card}, args, {{"image.bin", file}}, out, result, 0, cycles};
}

// The rows of verify in the table of runs with a card (ReadCommands).
std::vector<ReadCase> verifyReadCases() {
    const Card top = chip(Blocks::Top);
    const Card bottom = chip(Blocks::Bottom);
    const Card small = chip(Blocks::Bottom, 0x800000);
    const Card overReported = with(small, 1000, 0x101, "reported_size = 0x2000000\n");
    Card asReported = overReported;
    asReported.size = 0x2000000;
    const std::string chipTooSmall =
        "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before the chosen "
        "half 0x800000 - 0xffffff\n";
    const std::string unsupported = refusalLines();

    std::vector<ReadCase> cases = {

        // verify: kalvex's verify pass, and its verdict.
        verifies("VerifyEqual", top, kDefaultStart, 0x100),
        verifies("VerifyOddLength", top, kDefaultStart, 0x101),
        verifies("VerifyOneByteOff", top, kDefaultStart, 0x100,
                 [](std::string& f) { f[0x41] = char(f[0x41] ^ 0x10); }),
        verifies("VerifyLastOddByteOff", top, kDefaultStart, 0x101,
                 [](std::string& f) { f[0x100] = char(~f[0x100]); }),
        // Twelve differences in the first block (ten listed, then one line for the other two)
        // and one in the second: the limit counts per piece.
        verifies("VerifyDifferencesInTwoBlocks", bottom, kFailsafeStart, 0x8010,
                 [](std::string& f) {
                     for (size_t i = 0; i < 12; ++i) {
                         f[0x100 + 3 * i] = char(f[0x100 + 3 * i] + 1);
                     }
                     f[0x8001] = char(f[0x8001] ^ 0x80);
                 }),
        // Exactly ten differences in a piece are all listed, with no line for the rest;
        // eleven list ten and one more.
        verifies("VerifyTenDifferencesListsAll", top, kDefaultStart, 0x100,
                 [](std::string& f) {
                     for (size_t i = 0; i < 10; ++i) {
                         f[0x10 + 5 * i] = char(f[0x10 + 5 * i] ^ 0x01);
                     }
                 }),
        verifies("VerifyElevenDifferencesListsTen", top, kDefaultStart, 0x100,
                 [](std::string& f) {
                     for (size_t i = 0; i < 11; ++i) {
                         f[0x10 + 5 * i] = char(f[0x10 + 5 * i] ^ 0x01);
                     }
                 }),
        verifies("VerifyBitReversedModel", with(top, 1000, 0x111), kDefaultStart, 0x1001),
        {"VerifyLargerThanAHalf",
         {top},
         {"verify", "big.bin"},
         {{"big.bin", std::string(0x800001, '\x5a')}},
         header(top) + "*** Bitstream big.bin is too large: 0x800001 bytes, the Flash half holds "
                       "0x800000\n",
         -1,
         0,
         Cycles{}},
        {"VerifyEmptyFile",
         {top},
         {"verify", "empty.bin"},
         {{"empty.bin", ""}},
         header(top) + "*** Bitstream empty.bin is empty: there is nothing to compare\n",
         -1,
         0,
         Cycles{}},
        {"VerifyMissingFile",
         {top},
         {"verify", "none.bin"},
         {},
         header(top) + "*** Failed to load bitstream none.bin: File not found\n",
         -1,
         0,
         Cycles{}},
        {"VerifyWrongName",
         {top},
         {"verify", "image.bi"},
         {{"image.bi", "ab"}},
         "*** Specified file does not have .bin file extension\n",
         -1,
         0,
         std::nullopt},
        {"VerifyUnsupportedModel",
         {with(top, 1000, 0x100)},
         {"verify", "a.bin"},
         {{"a.bin", "ab"}},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"VerifyChipEndsBeforeTheHalf",
         {overReported},
         {"verify", "a.bin"},
         {{"a.bin", "ab"}},
         header(asReported) + chipTooSmall,
         -1,
         0,
         kQueryCheck},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ::testing::ValuesIn(verifyReadCases()), readCaseName);

// A whole half that differs in every byte: ten lines and one more line for each block, not a
// line for each byte.
TEST_F(KalvexreadRun, VerifyOfAHalfThatDiffersEverywhereIsShort) {
    if (trappedRuns()) {
        GTEST_SKIP() << "a whole half through the trapped window: the untrapped run has it";
    }
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    std::string file = before(0).substr(kDefaultStart, kHalfBytes);
    for (char& c : file) {
        c = char(~c);
    }
    writeImage("image.bin", file);
    const testsupport::RunResult r = runKalvexread({"verify", "image.bin"});
    Cycles cycles;
    EXPECT_EQ(r.out, verifyRun(card, kDefaultStart, file, before(0), &cycles));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    const size_t blocks = eraseBlockCount(card, kDefaultStart);
    const size_t lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_LE(lines, 3 + 11 * blocks + 1) << "header, 11 lines per block, verdict";
    EXPECT_NE(r.out.find("*** DIFFERS in 0x800000 byte(s)\n"), std::string::npos);
    expectReadOnly(0, cycles);
    expectFlashAsBefore(1);
}

// verify +erased: the image against the half and the rest of the half against erased bytes,
// on a half that kalvex would leave so (the image, then 0xFF to the half's end) with the
// case's changes; the whole output, the verdict and the first difference by the test's own
// account, and nothing changed.
struct ErasedCase {
    const char* name;
    Card card;
    uint32_t start;
    uint32_t size;
    std::vector<std::pair<uint32_t, uint8_t>> changes; // flash address, byte
};

void PrintTo(const ErasedCase& c, std::ostream* os) {
    *os << c.name;
}

class VerifyErased : public KalvexreadRun, public ::testing::WithParamInterface<ErasedCase> {};

TEST_P(VerifyErased, Run) {
    const ErasedCase& c = GetParam();
    if (trappedRuns()) {
        GTEST_SKIP() << "a whole half through the trapped window: the untrapped run has it";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({c.card}));
    const std::string file = patternBytes(c.size, 13);
    const std::string image = c.card.model == 0x111 ? reverseBits(file) : file;
    std::string flash = before(0);
    flash.replace(c.start, kHalfBytes, image + std::string(kHalfBytes - c.size, '\xff'));
    for (const auto& [address, byte] : c.changes) {
        flash[address] = char(byte);
    }
    writeImage("flash.dat", flash);
    ASSERT_EQ(
        torvensim({"load", "--card", "0", "--address", "0", workDir() + "/flash.dat"}).exitCode, 0);
    writeImage("image.bin", file);
    std::vector<std::string> args = {"+erased", "verify", "image.bin"};
    if (c.start == kFailsafeStart) {
        args.insert(args.begin(), "+failsafe");
    }
    const testsupport::RunResult r = runKalvexread(args);
    Cycles cycles;
    const std::string out = verifyRun(c.card, c.start, file, flash, &cycles, false, true);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.changes.empty() ? 0 : -1));
    expectReadOnly(0, cycles);
    expectReadArray(0, flash);
    EXPECT_TRUE(sameFlash(dumpFlash(0), flash));
}

const ErasedCase kErasedCases[] = {
    {"HoldsTheImageAndNothingElse", chip(Blocks::Top), kDefaultStart, 0x10000, {}},
    {"AByteOfTheImageDiffers", chip(Blocks::Top), kDefaultStart, 0x10000, {{0x800041, 0x00}}},
    {"ABytePastTheImageIsNotErased", chip(Blocks::Top), kDefaultStart, 0x10000, {{0xFF8003, 0x7F}}},
    // The first difference is the image's, though the line past it comes in an earlier block.
    {"BothAndTheFirstIsInTheImage",
     chip(Blocks::Bottom),
     kFailsafeStart,
     0x20000,
     {{0x1FFFE, 0x00}, {0x20000, 0xFE}, {0x7FFFFF, 0x00}}},
    // The image's last byte is the high byte of a word whose low byte kalvex leaves erased.
    {"OddLengthHoldsTheImage", chip(Blocks::Top), kDefaultStart, 0x101, {}},
    {"OddLengthLowByteOfTheLastWordNotErased",
     chip(Blocks::Top),
     kDefaultStart,
     0x101,
     {{0x800101, 0x00}}},
    {"OddLengthEndingAtABlock", chip(Blocks::Bottom), kFailsafeStart, 0x7FFF, {{0x7FFF, 0x12}}},
    // Ten differences of a piece are listed, the rest in one line, in each block.
    {"ManyBytesPastTheImage",
     chip(Blocks::Bottom),
     kFailsafeStart,
     0x100,
     {{0x200, 0},
      {0x202, 0},
      {0x204, 0},
      {0x206, 0},
      {0x208, 0},
      {0x20a, 0},
      {0x20c, 0},
      {0x20e, 0},
      {0x210, 0},
      {0x212, 0},
      {0x214, 0},
      {0x216, 0},
      {0x8000, 0}}},
    {"BitReversedModel", with(chip(Blocks::Top), 1000, 0x111), kDefaultStart, 0x1001, {}},
    // An image of the whole half leaves nothing to be erased.
    {"ImageOfTheWholeHalf", chip(Blocks::Top), kDefaultStart, kHalfBytes, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, VerifyErased, ::testing::ValuesIn(kErasedCases),
                         [](const ::testing::TestParamInfo<ErasedCase>& info) {
                             return std::string(info.param.name);
                         });

// A half that kalvex did not write: the pattern of the whole half, the image its first bytes;
// everything past the image differs, listed per block in a few lines.
TEST_F(KalvexreadRun, VerifyErasedOfAHalfNeverErased) {
    if (trappedRuns()) {
        GTEST_SKIP() << "a whole half through the trapped window: the untrapped run has it";
    }
    const Card card = chip(Blocks::Bottom);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string file = before(0).substr(kDefaultStart, 0x4001);
    writeImage("image.bin", file);
    const testsupport::RunResult r = runKalvexread({"+erased", "verify", "image.bin"});
    Cycles cycles;
    EXPECT_EQ(r.out, verifyRun(card, kDefaultStart, file, before(0), &cycles, false, true));
    EXPECT_NE(r.out.find("*** First difference at 0x804001\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    expectReadOnly(0, cycles);
    expectFlashAsBefore(1);
}

} // namespace
