// kalvexread sum end to end: the SHA-256 of the image that kalvex wrote, found again in the
// half, and its refusals.
#include "kalvexread_support.h"

#include <algorithm>

namespace {

using namespace kalvexread_e2e;

// An image written with kalvex, then its sum: the digest of the image file's first `covered`
// bytes, which sum must find again in the half (given `/length`, or up to the last byte that is
// not erased).
struct SumCase {
    std::string name;
    Card card;
    std::vector<std::string> options; // before "sum"; "+failsafe" for the failsafe half
    std::string image;
    std::optional<uint32_t> length; // /length, else the half up to its last byte not erased
    uint32_t covered;               // the bytes of the image that the digest covers
    const char* digest = nullptr;   // a published one, in place of the system's hash of them
    bool trapped = false;           // run in trapped runs too (a short /length)
};

void PrintTo(const SumCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<SumCase> sumCases() {
    // An odd length across the end of a 128 kiB block, ending in a byte that is not erased.
    std::string image = patternBytes(0x20801, 21);
    image.back() = '\x5a';
    const uint32_t size = uint32_t(image.size());
    const std::string erasedEnd = image + std::string(0x11, '\xff');
    const Card top = chip(Blocks::Top);
    const Card reversed = with(chip(Blocks::Bottom), 1000, 0x111);
    return {
        {"WithLength", top, {}, image, size, size},
        {"WithoutLength", top, {}, image, std::nullopt, size},
        {"BitReversedModelWithLength", reversed, {"+failsafe"}, image, size, size, nullptr, true},
        {"BitReversedModelWithoutLength", reversed, {"+failsafe"}, image, std::nullopt, size},
        // Erased bytes at the image's end: /length counts them, the form without leaves them out.
        {"ImageEndingInErasedBytesWithLength",
         top,
         {},
         erasedEnd,
         uint32_t(erasedEnd.size()),
         uint32_t(erasedEnd.size())},
        {"ImageEndingInErasedBytesWithoutLength", top, {}, erasedEnd, std::nullopt, size},
        // The published test vector of "abc", through kalvex and the flash.
        {"PublishedVector",
         top,
         {},
         "abc",
         std::nullopt,
         3,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // An empty image leaves the half erased: the digest of no bytes, or of erased ones.
        {"ErasedHalf",
         top,
         {},
         "",
         std::nullopt,
         0,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"ErasedHalfWithLength",
         reversed,
         {"+failsafe"},
         "",
         0x10,
         0,
         "5ac6a5945f16500911219129984ba8b387a06f24fe383ce4e81a73294065461b",
         true},
    };
}

class Sums : public KalvexreadRun, public ::testing::WithParamInterface<SumCase> {};

TEST_P(Sums, OfTheImageThatKalvexWrote) {
    const SumCase& c = GetParam();
    if (trappedRuns() && !c.trapped) {
        GTEST_SKIP() << "the untrapped run has it";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({c.card}));
    const bool bFailsafe = !c.options.empty() && c.options[0] == "+failsafe";
    const uint32_t start = bFailsafe ? kFailsafeStart : kDefaultStart;
    writeImage("image.bin", c.image);
    std::vector<std::string> write = {"image.bin"};
    if (bFailsafe) {
        write.insert(write.begin(), "+failsafe");
    }
    ASSERT_EQ(runAccessorKalvex(write).exitCode, testsupport::expectedExitCode(0));
    const std::string flash = dumpFlash(0);

    std::vector<std::string> args = c.options;
    if (c.length) {
        args.insert(args.end(), {"/length", format("0x%x", *c.length)});
    }
    args.push_back("sum");
    const testsupport::RunResult r = runKalvexread(args);

    const uint32_t read = c.length ? *c.length : kHalfBytes;
    // What the digest covers: the image's bytes, then erased ones up to /length.
    const std::string covered =
        c.image.substr(0, c.covered) + std::string(read - std::min(read, c.covered), '\xff');
    const uint32_t bytes = c.length ? *c.length : c.covered;
    const std::string digest = c.digest != nullptr ? c.digest : sha256Of(covered.substr(0, bytes));
    Cycles cycles = kQueryCheck;
    std::string out = header(c.card) +
                      format("Reading Flash 0x%x - 0x%x...\n", start, start + read - 1) +
                      progressOf(c.card, start, read, &cycles);
    out += bytes == 0 ? format("%s  Flash 0x%x - 0x%x is erased (0x0 bytes)\n", digest.c_str(),
                               start, start + kHalfBytes - 1)
                      : format("%s  Flash 0x%x - 0x%x (0x%x bytes)\n", digest.c_str(), start,
                               start + bytes - 1, bytes);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, cycles);
    expectReadArray(0, flash);
    EXPECT_TRUE(sameFlash(dumpFlash(0), flash));
}

INSTANTIATE_TEST_SUITE_P(Table, Sums, ::testing::ValuesIn(sumCases()),
                         [](const ::testing::TestParamInfo<SumCase>& info) {
                             return info.param.name;
                         });

// The rows of sum in the table of runs with a card (ReadCommands).
std::vector<ReadCase> sumReadCases() {
    const Card top = chip(Blocks::Top);
    const Card small = chip(Blocks::Bottom, 0x800000);
    const std::string unsupported = refusalLines();

    std::vector<ReadCase> cases = {
        {"SumUnsupportedModel",
         {with(top, 1000, 0x10E)},
         {"sum"},
         {},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"SumFlashTooSmallForTheHalf",
         {small},
         {"/length", "0x10", "sum"},
         {},
         header(small) +
             "*** Flash of 8192 kiB is too small for the Flash half 0x800000 - 0xffffff\n",
         -1,
         0,
         Cycles{}},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ::testing::ValuesIn(sumReadCases()), readCaseName);

} // namespace
