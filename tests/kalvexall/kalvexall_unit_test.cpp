// kalvexall: the /cards list and what the runner reads from kalvex's output, fed as it comes
// through a pipe (in pieces that split lines anywhere).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kalvexall.h"

namespace {

struct SerialCase {
    const char* name;
    const wchar_t* text;
    bool bValid;
    std::vector<uint32_t> serials;
};

// One bad entry refuses the whole text, even when valid numbers come before it. 4294967295 is the
// largest value that 32 bits hold, so the next number up must be refused rather than wrap to 0.
TEST(KalvexallSerials, ListsAndMalformedTexts) {
    const SerialCase cases[] = {
        {"one", L"1000", true, {1000}},
        {"three", L"1000,1001,7", true, {1000, 1001, 7}},
        {"largest", L"4294967295", true, {4294967295u}},
        {"too large", L"4294967296", false, {}},
        {"empty", L"", false, {}},
        {"empty entry", L"1000,,1001", false, {}},
        {"trailing comma", L"1000,", false, {}},
        {"leading comma", L",1000", false, {}},
        {"blank", L"1000, 1001", false, {}},
        {"sign", L"+1000", false, {}},
        {"hex", L"0x3e8", false, {}},
        {"semicolon", L"1000;1001", false, {}},
    };
    for (const SerialCase& c : cases) {
        // The 99 put in beforehand shows both rules: a valid list replaces what the vector held
        // instead of adding to it, and a refused one leaves it untouched.
        std::vector<uint32_t> serials = {99};
        EXPECT_EQ(kalvexallParseSerials(c.text, &serials), c.bValid) << c.name;
        if (c.bValid) {
            EXPECT_EQ(serials, c.serials) << c.name;
        } else {
            EXPECT_EQ(serials, std::vector<uint32_t>{99}) << c.name << ": left as it was";
        }
    }
}

// A whole kalvex run's output, fed in pieces of every size from 1 to 7 bytes.
const char kPassedRun[] = "Current bridge build date: 18/12/2026 09:30:15 (0x18122026_09301500)\n"
                          "Flash type is 28F128P30T, 16384(0x4000) kiB\n"
                          "Erasing Flash 0x800000 - 0xffffff...\n"
                          "0x800000\r0xc00000\r"
                          "Programming Flash 0x800000 - 0x820000...\n"
                          "0x800000\r0x820000\r"
                          "Verifying Flash 0x800000 - 0x820000...\n"
                          "0x800000\r0x810000\r"
                          "PASSED             \n";

// The last piece is cut to what is left of the text. The piece size must not be 0, or the loop
// would never advance.
KalvexallFollower feedAll(const std::string& text, size_t piece) {
    KalvexallFollower f;
    for (size_t at = 0; at < text.size(); at += piece) {
        f.feed(text.data() + at, std::min(piece, text.size() - at));
    }
    return f;
}

// Pieces of one byte split every line and number, so the follower has to keep unfinished text
// between calls. The progress values that end in "\r" must not show up as events, and the blanks
// that pad "PASSED" are dropped.
TEST(KalvexallFollower, PassedRunInAnyPieces) {
    for (size_t piece = 1; piece <= 7; ++piece) {
        KalvexallFollower f = feedAll(kPassedRun, piece);
        EXPECT_TRUE(f.bPassed) << piece;
        EXPECT_FALSE(f.bFailed) << piece;
        EXPECT_EQ(f.buildDate, "18/12/2026 09:30:15") << piece;
        EXPECT_EQ(f.buildRegisters, "0x18122026_09301500") << piece;
        EXPECT_EQ(f.flashType, "28F128P30T") << piece;
        EXPECT_EQ(f.firstError, "") << piece;
        EXPECT_EQ(f.pass, KALVEXALL_VERIFY) << piece;
        EXPECT_EQ(f.events, (std::vector<std::string>{"erasing 0x800000 - 0xffffff",
                                                      "programming 0x800000 - 0x820000",
                                                      "verifying 0x800000 - 0x820000", "PASSED"}))
            << piece;
    }
}

TEST(KalvexallFollower, PercentOfThePass) {
    KalvexallFollower f = feedAll("Erasing Flash 0x800000 - 0xffffff...\n", 64);
    EXPECT_EQ(f.percent(), 0u);
    f.feed("0xc00000\r", 9);
    // 0xc00000 is 0x400000 bytes into a pass of 0x800000 bytes, which is half of it.
    EXPECT_EQ(f.percent(), 50u);
    f.feed("0xfe0000\r", 9);
    // 0x7e0000 of 0x800000 bytes is 98.4 percent, rounded down.
    EXPECT_EQ(f.percent(), 98u);
    // A value outside the pass (a wrong line) never gives more than 100 or wraps below 0.
    f.feed("0x1000000\r0x100\r", 16);
    // Both values came in one piece and the later one counts: 0x100 lies below the start of the
    // pass, so it gives 0.
    EXPECT_EQ(f.percent(), 0u);
    // A new pass line replaces the range. 0x800002 is past the end of this one and is held at 100;
    // against the erase range it would still give 0.
    f.feed("Programming Flash 0x800000 - 0x800001...\n0x800002\r", 50);
    EXPECT_EQ(f.percent(), 100u);
}

// The block erase message lacks the leading "*** ", so it is not taken as the first error. Of the
// three lines that have it, only the first is kept and listed as an event.
TEST(KalvexallFollower, FailedRunAndFirstErrorLine) {
    const std::string failed = "Erasing Flash 0x800000 - 0xffffff...\n"
                               "Block erase failed at 0x00800000, status 0xa0\n"
                               "Verifying Flash 0x800000 - 0x80ffff...\n"
                               "*** expected 0x12 actual 0x34 index 0x800000\n"
                               "*** more errors\n"
                               "*** FAILED with 0x1a2b data error(s)\n";
    KalvexallFollower f = feedAll(failed, 3);
    EXPECT_FALSE(f.bPassed);
    EXPECT_TRUE(f.bFailed);
    // The count in the closing line is read as hexadecimal: 0x1a2b is 6699 errors.
    EXPECT_EQ(f.dataErrors, 0x1a2bu);
    EXPECT_EQ(f.firstError, "*** expected 0x12 actual 0x34 index 0x800000");
    EXPECT_EQ(f.events, (std::vector<std::string>{"erasing 0x800000 - 0xffffff",
                                                  "verifying 0x800000 - 0x80ffff",
                                                  "*** expected 0x12 actual 0x34 index 0x800000"}));

    // A run that ends before it verifies: its first "*** " line, Windows line ends too.
    KalvexallFollower open =
        feedAll("*** Failed to open card with index 0: Device is in use by another process\r\n", 5);
    // The expected text has no "\r", so the Windows line end must be removed whole, although
    // pieces of 5 bytes may split it.
    EXPECT_EQ(open.firstError,
              "*** Failed to open card with index 0: Device is in use by another process");
    // An error line alone is no verdict: both flags stay false, unlike after the "*** FAILED with"
    // line above.
    EXPECT_FALSE(open.bFailed);
    EXPECT_FALSE(open.bPassed);

    // "PASSED" only as kalvex prints it: not inside another line.
    KalvexallFollower other = feedAll("PASSED is not a verdict here\n", 4);
    EXPECT_FALSE(other.bPassed);
}

} // namespace
