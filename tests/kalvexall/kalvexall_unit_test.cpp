// kalvexall: the /cards list, options given twice, what the runner reads from kalvex's output
// (fed as it comes through a pipe, in pieces that split lines anywhere), text that no encoder
// takes, the view's cut and counts, and the command that repeats a run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "follow.h"
#include "summary.h"
#include "text.h"
#include "view.h"

namespace {

struct SerialCase {
    const char* name;
    const wchar_t* text;
    bool bValid;
    std::vector<uint32_t> serials;
};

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

KalvexallFollower feedAll(const std::string& text, size_t piece) {
    KalvexallFollower f;
    for (size_t at = 0; at < text.size(); at += piece) {
        f.feed(text.data() + at, std::min(piece, text.size() - at));
    }
    return f;
}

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
    EXPECT_EQ(f.percent(), 50u);
    f.feed("0xfe0000\r", 9);
    EXPECT_EQ(f.percent(), 98u);
    // A value outside the pass (a wrong line) never gives more than 100 or wraps below 0.
    f.feed("0x1000000\r0x100\r", 16);
    EXPECT_EQ(f.percent(), 0u);
    f.feed("Programming Flash 0x800000 - 0x800001...\n0x800002\r", 50);
    EXPECT_EQ(f.percent(), 100u);
}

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
    EXPECT_EQ(f.dataErrors, 0x1a2bu);
    EXPECT_EQ(f.firstError, "*** expected 0x12 actual 0x34 index 0x800000");
    EXPECT_EQ(f.events, (std::vector<std::string>{"erasing 0x800000 - 0xffffff",
                                                  "verifying 0x800000 - 0x80ffff",
                                                  "*** expected 0x12 actual 0x34 index 0x800000"}));

    // A run that ends before it verifies: its first "*** " line, Windows line ends too.
    KalvexallFollower open =
        feedAll("*** Failed to open card with index 0: Device is in use by another process\r\n", 5);
    EXPECT_EQ(open.firstError,
              "*** Failed to open card with index 0: Device is in use by another process");
    EXPECT_FALSE(open.bFailed);
    EXPECT_FALSE(open.bPassed);

    // "PASSED" only as kalvex prints it: not inside another line.
    KalvexallFollower other = feedAll("PASSED is not a verdict here\n", 4);
    EXPECT_FALSE(other.bPassed);
}

TEST(KalvexallCommandLine, OptionGivenTwice) {
    struct Case {
        std::vector<const wchar_t*> args;
        const wchar_t* repeated;
    };
    const Case cases[] = {
        {{L"/cards", L"1000", L"image.bin"}, nullptr},
        {{L"/cards", L"1000", L"/cards", L"1001", L"image.bin"}, L"cards"},
        {{L"/cards", L"1000", L"+failsafe", L"-cards", L"1001", L"image.bin"}, L"cards"},
        {{L"/tag", L"/cards", L"/cards", L"1000", L"image.bin"}, nullptr}, // a value
        {{L"/logs", L"a", L"/report", L"r", L"/logs", L"b", L"image.bin"}, L"logs"},
        {{L"/cards", L"1000", L"-", L"/cards", L"1001"}, nullptr},         // after the lone '-'
        {{L"/cards", L"1000", L"image.bin", L"/cards", L"1001"}, nullptr}, // after the value
    };
    for (const Case& c : cases) {
        std::vector<const wchar_t*> argv = {L"kalvexall"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const wchar_t* got = kalvexallRepeatedOption(int(argv.size()), argv.data());
        if (c.repeated == nullptr) {
            EXPECT_EQ(got, nullptr) << argv.size();
        } else {
            ASSERT_NE(got, nullptr) << argv.size();
            EXPECT_STREQ(got, c.repeated);
        }
    }
}

// Text that no encoder takes becomes '?', in wide text and in UTF-8, and never throws.
TEST(KalvexallText, UnencodableBecomesQuestionMark) {
    std::wstring bad = L"a";
#if WCHAR_MAX <= 0xFFFF
    bad += wchar_t(0xD800); // a lone high surrogate
    bad += L"b";
    bad += wchar_t(0xDC00);                                       // a lone low surrogate
    const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)}; // U+1F600
#else
    bad += wchar_t(0x110000); // beyond U+10FFFF
    bad += L"b";
    bad += wchar_t(0xD800);
    const std::wstring pair = {wchar_t(0x1F600)};
#endif
    EXPECT_EQ(kalvexallPrintable(bad), L"a?b?");
    EXPECT_EQ(kalvexallUtf8(bad), "a?b?");
    EXPECT_EQ(kalvexallUtf8(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(kalvexallPrintable(pair), pair);
    EXPECT_EQ(kalvexallUtf8(L"\u00e9\u20ac"), "\xC3\xA9\xE2\x82\xAC");
    // Invalid UTF-8: a lone continuation byte, an overlong form, a surrogate, a code point
    // beyond U+10FFFF, a cut sequence.
    EXPECT_EQ(kalvexallValidUtf8("a\x80"
                                 "b\xC0\xAF"
                                 "c\xED\xA0\x80"
                                 "d\xF4\x90\x80\x80"
                                 "e\xE2\x82"),
              "a?b??c???d????e??");
    EXPECT_EQ(kalvexallValidUtf8("\xC3\xA9 ok"), "\xC3\xA9 ok");
    EXPECT_EQ(kalvexallWide("\xC3\xA9\xFF"), L"\u00e9?");
}

// UTF-8 from a child's output or the system, byte by byte: each byte that begins no valid
// sequence is one '?', in the valid UTF-8 and in the wide text, and what follows it is read
// again from the next byte.
TEST(KalvexallText, InvalidUtf8ByteByByte) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string utf8;
        std::wstring wide;
    };
    const Case cases[] = {
        {"empty", "", "", L""},
        {"lone continuation bytes", "\x80\xBF", "??", L"??"},
        {"leads of overlong two-byte forms", "\xC0\x80\xC1\xBF", "????", L"????"},
        {"overlong three-byte form", "\xE0\x80\x80", "???", L"???"},
        {"overlong four-byte form", "\xF0\x80\x80\x80", "????", L"????"},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", "??????", L"??????"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "????", L"????"},
        {"leads that no code point has", "\xF5\xF8\xFE\xFF", "????", L"????"},
        {"cut at the end", "a\xE2\x82", "a??", L"a??"},
        {"cut by a plain byte",
         "\xE2\x82"
         "A",
         "??A", L"??A"},
        {"cut four-byte form before a valid one", "\xF0\x9F\x98\xC3\xA9", "???\xC3\xA9",
         L"???\u00e9"},
        {"valid forms of each length", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", L"A\u00e9\u20ac\U0001F600"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kalvexallValidUtf8(c.bytes), c.utf8) << c.name;
        EXPECT_EQ(kalvexallWide(c.bytes), c.wide) << c.name;
    }
}

TEST(KalvexallView, CutToTheWidth) {
    EXPECT_EQ(kalvexallCut(L"Card 1000: PASSED, 1.0 s", 0), L"Card 1000: PASSED, 1.0 s");
    EXPECT_EQ(kalvexallCut(L"Card 1000: PASSED, 1.0 s", 25), L"Card 1000: PASSED, 1.0 s");
    EXPECT_EQ(kalvexallCut(L"Card 1000: PASSED, 1.0 s", 24), L"Card 1000: PASSED, 1.0 ");
    EXPECT_EQ(kalvexallCut(L"Card", 1), L"");
}

TEST(KalvexallView, Breakdown) {
    unsigned counts[KALVEXALL_RESULT_COUNT] = {};
    EXPECT_EQ(kalvexallBreakdown(counts), L"");
    counts[KALVEXALL_PASSED] = 10;
    counts[KALVEXALL_FAILED] = 1;
    counts[KALVEXALL_IN_USE] = 1;
    EXPECT_EQ(kalvexallBreakdown(counts), L"10 PASSED, 1 FAILED, 1 in use");
    counts[KALVEXALL_PASSED] = 0;
    counts[KALVEXALL_ENDED_ABNORMALLY] = 2;
    counts[KALVEXALL_SKIPPED] = 3;
    EXPECT_EQ(kalvexallBreakdown(counts), L"1 FAILED, 1 in use, 2 ended abnormally, 3 skipped");
}

TEST(KalvexallSummary, RepeatCommand) {
    KALVEXALL_GIVEN given;
    given.pImage = L"release.bin";
    EXPECT_EQ(kalvexallRepeatCommand(given, {4101, 4103}),
              L"kalvexall /cards 4101,4103 release.bin");
    given.bFailsafe = true;
    given.pReport = L"r.jsonl";
    given.pLogs = L"my logs";
    given.pTag = L"WO \"7\"";
    given.pImage = L"-release 2.bin";
    EXPECT_EQ(kalvexallRepeatCommand(given, {4101}),
              L"kalvexall /cards 4101 +failsafe /report r.jsonl /logs \"my logs\" /tag "
              L"\"WO \\\"7\\\"\" - \"-release 2.bin\"");
    given = KALVEXALL_GIVEN();
    given.pImage = L"/abs/release.bin";
    EXPECT_EQ(kalvexallRepeatCommand(given, {1}), L"kalvexall /cards 1 - /abs/release.bin");
}

} // namespace
