// kalvexall: the /cards and /models lists, options given twice, what the runner reads from
// kalvex's and kalvexread verify's output (fed as it comes through a pipe, in pieces that split
// lines anywhere), text that no encoder takes, the view's cut, counts and frames on consoles of
// any height, and the command that
// repeats a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "command_line.h"
#include "follow.h"
#include "report.h"
#include "summary.h"
#include "test_support.h"
#include "text.h"
#include "view.h"

namespace {

// One row of the table below. `serials` is compared when `bValid` is true; a rejected text leaves
// it empty, since the list handed to the parser is then checked against its preset value instead.
// `name` only labels a failure.
struct SerialCase {
    const char* name;
    const wchar_t* text;
    bool bValid;
    std::vector<uint32_t> serials;
};

// Serials are plain decimal numbers joined by single commas. A blank, a sign, a hex prefix,
// another separator or an entry with no digits rejects the whole text, so a mistyped list never
// selects part of the cards.
TEST(KalvexallSerials, ListsAndMalformedTexts) {
    // The two large values sit on either side of the 32-bit limit: 4294967295 is 2^32 - 1 and is
    // taken, while 4294967296 would wrap to 0 in a uint32_t and so must be refused instead of
    // naming card 0. The order of "1000,1001,7" is kept; the parser does not sort.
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
        // The list starts with 99, a value that stands in no row, so three outcomes can be told
        // apart: replaced by the parsed serials, left alone on a refusal, or wrongly cleared or
        // half filled. For "1000,,1001" the 1000 before the empty entry must not show up here. For
        // a valid text the 99 must be gone, which shows that the parser replaces the list and does
        // not append to it.
        std::vector<uint32_t> serials = {99};
        EXPECT_EQ(kalvexallParseSerials(c.text, &serials), c.bValid) << c.name;
        if (c.bValid) {
            EXPECT_EQ(serials, c.serials) << c.name;
        } else {
            EXPECT_EQ(serials, std::vector<uint32_t>{99}) << c.name << ": left as it was";
        }
    }
}

// Same shape as the serials' row: `models` counts only for a valid text, and stays empty for one
// that must be refused.
struct ModelsCase {
    const char* name;
    const wchar_t* text;
    bool bValid;
    std::vector<uint32_t> models;
};

// Models are the reverse of serials in their notation: each entry needs its own 0x prefix, so
// "257" is refused although it equals 0x101, and "0x101,103" is refused for its second entry. The
// prefix and the digits may be in either case.
TEST(KalvexallModels, ListsAndMalformedTexts) {
    // 0xffffffff is the largest value that 32 bits hold; 0x100000000 would wrap to 0 and is
    // refused. "0x" has a prefix and no digit, and "0x10g" has digits followed by something else,
    // so both check that an entry is read to its end and is not just begun well.
    const ModelsCase cases[] = {
        {"one", L"0x101", true, {0x101}},
        {"two", L"0x101,0x103", true, {0x101, 0x103}},
        {"either case", L"0X10a,0x10B", true, {0x10A, 0x10B}},
        {"largest", L"0xffffffff", true, {0xFFFFFFFFu}},
        {"too large", L"0x100000000", false, {}},
        {"decimal", L"257", false, {}},
        {"second without 0x", L"0x101,103", false, {}},
        {"0x alone", L"0x", false, {}},
        {"empty", L"", false, {}},
        {"empty entry", L"0x101,,0x103", false, {}},
        {"trailing comma", L"0x101,", false, {}},
        {"blank", L"0x101, 0x103", false, {}},
        {"not a digit", L"0x10g", false, {}},
        {"semicolon", L"0x101;0x103", false, {}},
    };
    for (const ModelsCase& c : cases) {
        // Preset as in the serials' test: 99 must survive a refused text and must be gone after a
        // valid one.
        std::vector<uint32_t> models = {99};
        EXPECT_EQ(kalvexallParseModels(c.text, &models), c.bValid) << c.name;
        if (c.bValid) {
            EXPECT_EQ(models, c.models) << c.name;
        } else {
            EXPECT_EQ(models, std::vector<uint32_t>{99}) << c.name << ": left as it was";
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

// Feeds the text to a new follower in chunks of `piece` bytes and returns the follower with what
// it has gathered. `piece` must be above 0, or the loop would not advance. A caller can go on
// feeding the returned follower, as the percent test does.
KalvexallFollower feedAll(const std::string& text, size_t piece) {
    KalvexallFollower f;
    for (size_t at = 0; at < text.size(); at += piece) {
        // The last chunk is what is left, so 10 bytes with a piece of 7 go in as 7 and 3. The
        // length is passed with the pointer and a chunk is not ended by a null character, so the
        // follower has to go by the length.
        f.feed(text.data() + at, std::min(piece, text.size() - at));
    }
    return f;
}

// With a piece of 1 each line arrives split at every byte, and the other sizes move the splits to
// different places in the text, so the follower has to keep an unfinished line between two feeds.
// Each size must end in the same state as any other.
TEST(KalvexallFollower, PassedRunInAnyPieces) {
    for (size_t piece = 1; piece <= 7; ++piece) {
        KalvexallFollower f = feedAll(kPassedRun, piece);
        EXPECT_TRUE(f.bPassed) << piece;
        EXPECT_FALSE(f.bFailed) << piece;
        // The build line is taken apart: the date and time go to one field and the text in the
        // brackets to another, without the brackets.
        EXPECT_EQ(f.buildDate, "18/12/2026 09:30:15") << piece;
        EXPECT_EQ(f.buildRegisters, "0x18122026_09301500") << piece;
        EXPECT_EQ(f.flashType, "28F128P30T") << piece;
        EXPECT_EQ(f.firstError, "") << piece;
        // PASSED does not reset the pass: the follower still names the last pass that was
        // announced.
        EXPECT_EQ(f.pass, KALVEXALL_VERIFY) << piece;
        // An event of a pass is its heading in short form, in lower case and without "Flash" and
        // the three dots. The progress values, which end in a carriage return, give no event, nor
        // do the build and Flash type lines. PASSED has lost the blanks that pad it.
        EXPECT_EQ(f.events, (std::vector<std::string>{"erasing 0x800000 - 0xffffff",
                                                      "programming 0x800000 - 0x820000",
                                                      "verifying 0x800000 - 0x820000", "PASSED"}))
            << piece;
    }
}

// The percentage is the value's distance from the start of the pass over the length of the pass,
// cut to a whole number. One follower goes through the whole test, so each step builds on the pass
// and the value set by the steps before it.
TEST(KalvexallFollower, PercentOfThePass) {
    KalvexallFollower f = feedAll("Erasing Flash 0x800000 - 0xffffff...\n", 64);
    EXPECT_EQ(f.percent(), 0u);
    EXPECT_FALSE(f.bProgress) << "no value of the pass yet";
    // Nine bytes: eight characters and the carriage return that completes the value. 0xc00000 is
    // 0x400000 past the start, half of the pass's 0x7fffff, hence 50. The next value, 0xfe0000, is
    // 0x7e0000 past it, which is 98.4 percent and shows as 98.
    f.feed("0xc00000\r", 9);
    EXPECT_EQ(f.percent(), 50u);
    EXPECT_TRUE(f.bProgress);
    f.feed("0xfe0000\r", 9);
    EXPECT_EQ(f.percent(), 98u);
    // A value outside the pass (a wrong line) never gives more than 100 or wraps below 0.
    f.feed("0x1000000\r0x100\r", 16);
    // Both values came in one feed, so this sees the last one, 0x100, which lies below the start
    // 0x800000. An unsigned subtraction would wrap there to a huge distance; the result has to be
    // 0.
    EXPECT_EQ(f.percent(), 0u);
    // A pass whose end is just 1 past its start, so that the next value overshoots it clearly:
    // 0x800002 is 2 past the start, which would be 200 percent without the limit of 100.
    const std::string pass = "Programming Flash 0x800000 - 0x800001...\n";
    f.feed(pass.data(), pass.size());
    // The flag belongs to the pass and not to the run: the heading of a new pass clears it,
    // although the pass before had shown values.
    EXPECT_FALSE(f.bProgress) << "a new pass has no value yet";
    f.feed("0x800002\r", 9);
    EXPECT_EQ(f.percent(), 100u);
    EXPECT_TRUE(f.bProgress);
}

// Two kinds of first line are kept apart. The erase error has no "*** " in front and so does not
// become `firstError`, yet it is an event as the first flash error. The expected/actual line is
// the first with the prefix, so it is both `firstError` and an event. The "*** " lines after it
// add no event, the verdict line included.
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
    // The count in the verdict line is read as hexadecimal: 0x1a2b is 6699 errors.
    EXPECT_EQ(f.dataErrors, 0x1a2bu);
    EXPECT_EQ(f.firstError, "*** expected 0x12 actual 0x34 index 0x800000");
    EXPECT_EQ(f.events, (std::vector<std::string>{"erasing 0x800000 - 0xffffff",
                                                  "Block erase failed at 0x00800000, status 0xa0",
                                                  "verifying 0x800000 - 0x80ffff",
                                                  "*** expected 0x12 actual 0x34 index 0x800000"}));

    // A run that ends before it verifies: its first "*** " line, Windows line ends too.
    KalvexallFollower open =
        feedAll("*** Failed to open card with index 0: Device is in use by another process\r\n", 5);
    // The text ends in a carriage return and a line feed; neither may stay in the kept line, and
    // the pair must not make the follower replace it with an empty one.
    EXPECT_EQ(open.firstError,
              "*** Failed to open card with index 0: Device is in use by another process");
    // A "*** " line alone does not make a failed run. `bFailed` needs the line with the FAILED
    // verdict, so a kalvex that stopped before it leaves both flags false, and its end has to be
    // judged by how the process ended.
    EXPECT_FALSE(open.bFailed);
    EXPECT_FALSE(open.bPassed);

    // "PASSED" only as kalvex prints it: not inside another line.
    KalvexallFollower other = feedAll("PASSED is not a verdict here\n", 4);
    EXPECT_FALSE(other.bPassed);
}

// kalvexread +erased verify's output as an audit follows it: its passes, its verdict lines.
TEST(KalvexallFollower, VerifyOfAnAudit) {
    // Shared start of the audits below: the build and type lines, the heading of the image's pass
    // and one progress value. It ends in a carriage return, not a line feed, so whatever a case
    // appends begins a new line.
    const std::string header = "Current bridge build date: 18/12/2026 09:30:15 "
                               "(0x18122026_09301500)\n"
                               "Flash type is 28F128P30T, 16384(0x4000) kiB\n"
                               "Verifying Flash 0x800000 - 0x80ffff...\n"
                               "0x800000\r";
    // The second pass has a heading that starts like the verify one. The words "is erased" make it
    // a pass of its own, KALVEXALL_ERASED_CHECK, with its own range and event text.
    const std::string erased = "Verifying Flash 0x810000 - 0xffffff is erased...\n"
                               "0x810000\r0xc00000\r";
    for (size_t piece = 1; piece <= 5; ++piece) {
        KalvexallFollower f = feedAll(header + erased + "MATCH              \r\n", piece);
        EXPECT_TRUE(f.bMatch) << piece;
        // MATCH sets its own flag. PASSED and FAILED are verdicts of a write, so neither of their
        // flags may follow from an audit's output.
        EXPECT_FALSE(f.bDiffers || f.bNotErased || f.bPassed || f.bFailed) << piece;
        EXPECT_EQ(f.firstDifference, "") << piece;
        EXPECT_EQ(f.flashType, "28F128P30T") << piece;
        EXPECT_EQ(f.pass, KALVEXALL_ERASED_CHECK) << piece;
        EXPECT_EQ(f.passStart, 0x810000u) << piece;
        EXPECT_EQ(f.passEnd, 0xFFFFFFu) << piece;
        // 0xc00000 is 0x3f0000 past the start 0x810000, and the pass is 0x7effff long: 4128768 of
        // 8323071 is 49.6 percent. The expected 49 shows that the fraction is dropped and not
        // rounded.
        EXPECT_EQ(f.percent(), 49u) << piece;
        // The MATCH verdict is no event here, unlike the PASSED of a write: the two pass headings
        // are all that is listed.
        EXPECT_EQ(f.events, (std::vector<std::string>{"verifying 0x800000 - 0x80ffff",
                                                      "checking erased 0x810000 - 0xffffff"}))
            << piece;
    }

    // An audit can find both faults, so the two flags and their counts are kept side by side and
    // neither hides the other. The counts are hexadecimal: 0x3 is 3 and 0x1a is 26.
    KalvexallFollower both =
        feedAll(header + "*** expected 0x12 actual 0x34 index 0x80012a\n" + erased +
                    "*** expected 0xff actual 0x00 index 0x900000\n"
                    "*** DIFFERS in 0x3 byte(s)\n"
                    "*** NOT ERASED in 0x1a byte(s) past the image\n"
                    "*** First difference at 0x80012b\n",
                3);
    EXPECT_FALSE(both.bMatch);
    EXPECT_TRUE(both.bDiffers);
    EXPECT_EQ(both.differences, 3u);
    EXPECT_TRUE(both.bNotErased);
    EXPECT_EQ(both.notErased, 0x1au);
    // The text gives 0x80012a in its first "expected" line and 0x80012b in its "First difference"
    // line. The two differ so that the test can tell which line the address was read from: it is
    // the second, while `firstError` still keeps the first.
    EXPECT_EQ(both.firstDifference, "0x80012b");
    EXPECT_EQ(both.firstError, "*** expected 0x12 actual 0x34 index 0x80012a");

    // Only the image's bytes differ; a MATCH inside another line is none.
    KalvexallFollower image = feedAll(header + "*** DIFFERS in 0x10 byte(s)\nMATCHES nothing\n", 4);
    // 0x10 bytes differ, and no erased pass was announced, so the pass stays at KALVEXALL_VERIFY
    // and nothing is said about the rest of the Flash. "MATCHES nothing" begins with the verdict's
    // letters but is a longer line, so it does not count as MATCH.
    EXPECT_TRUE(image.bDiffers);
    EXPECT_FALSE(image.bNotErased);
    EXPECT_FALSE(image.bMatch);
    EXPECT_EQ(image.pass, KALVEXALL_VERIFY);
}

// Every flash error line of the passes, with the address and status as kalvex printed them,
// whatever the pieces; the first one is an event of the plain view (once, even when it is the
// first "*** " line too). A line that only begins like one keeps its text without values.
TEST(KalvexallFollower, FlashErrorLines) {
    // Six lines are flash errors: two erase errors and two write errors in full, then one of each
    // kind that only begins that way, the first with text after its status and the second with no
    // digit after 0x. Some errors follow a progress value directly, so a carriage return has to
    // end a line as a line feed does.
    const std::string run = "Erasing Flash 0x800000 - 0xffffff...\n"
                            "0x800000\r0x820000\rBlock erase failed at 0x00820000, status 0xa0\n"
                            "0x840000\rBlock erase failed at 0x00840000, status 0x180\n"
                            "Programming Flash 0x800000 - 0x80ffff...\n"
                            "0x800000\r*** Buffered write failed, Flash status 0x90\r\n"
                            "*** Buffered write timed out, Flash status 0x7e\n"
                            "Block erase failed at 0x0082, status 0xa0 and more\n"
                            "*** Buffered write failed, Flash status 0x\n"
                            "Verifying Flash 0x800000 - 0x80ffff...\n"
                            "0x800000\rPASSED             \n";
    // Sizes 1, 2 and 5 split the lines in different places; 64 is longer than each line here, so
    // one feed can hold several whole lines and the beginning of another.
    for (size_t piece : {1u, 2u, 5u, 64u}) {
        KalvexallFollower f = feedAll(run, piece);
        // An ASSERT, because the loop below indexes six entries and would read past the end of a
        // shorter list.
        ASSERT_EQ(f.flashErrors.size(), 6u) << piece;
        // An erase error has an address and a status; a write error has a status alone, so its
        // address is empty. The values stay text exactly as printed: "0x00820000" keeps its
        // leading zeros. The two malformed lines are still counted, with both values empty, so
        // that an error is not lost because its form is unexpected.
        const KALVEXALL_FLASH_ERROR expected[] = {
            {"Block erase failed at 0x00820000, status 0xa0", "0x00820000", "0xa0"},
            {"Block erase failed at 0x00840000, status 0x180", "0x00840000", "0x180"},
            {"*** Buffered write failed, Flash status 0x90", "", "0x90"},
            {"*** Buffered write timed out, Flash status 0x7e", "", "0x7e"},
            {"Block erase failed at 0x0082, status 0xa0 and more", "", ""},
            {"*** Buffered write failed, Flash status 0x", "", ""},
        };
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_EQ(f.flashErrors[i].line, expected[i].line) << piece << " " << i;
            EXPECT_EQ(f.flashErrors[i].address, expected[i].address) << piece << " " << i;
            EXPECT_EQ(f.flashErrors[i].status, expected[i].status) << piece << " " << i;
        }
        // Flash errors do not clear `bPassed`: the follower reports what kalvex printed, and
        // weighing the two against each other is left to the settling of the card's end.
        EXPECT_TRUE(f.bPassed) << piece;
        EXPECT_EQ(f.firstError, "*** Buffered write failed, Flash status 0x90") << piece;
        // Two errors out of six appear. The first erase error is there as the first flash error of
        // the run. The first write error is there for another reason, as the first "*** " line.
        // The errors after them stay in `flashErrors` and out of the events.
        EXPECT_EQ(f.events,
                  (std::vector<std::string>{"erasing 0x800000 - 0xffffff",
                                            "Block erase failed at 0x00820000, status 0xa0",
                                            "programming 0x800000 - 0x80ffff",
                                            "*** Buffered write failed, Flash status 0x90",
                                            "verifying 0x800000 - 0x80ffff", "PASSED"}))
            << piece;
    }
    // A first flash error that is the first "*** " line too shows once.
    KalvexallFollower write = feedAll("Programming Flash 0x800000 - 0x80ffff...\n"
                                      "*** Buffered write failed, Flash status 0x90\n",
                                      3);
    EXPECT_EQ(write.events, (std::vector<std::string>{"programming 0x800000 - 0x80ffff",
                                                      "*** Buffered write failed, Flash status "
                                                      "0x90"}));
    // Before the passes there is no flash error (such a text is no line of kalvex's passes).
    KalvexallFollower early = feedAll("Block erase failed at 0x00820000, status 0xa0\n", 7);
    EXPECT_TRUE(early.flashErrors.empty());
}

// How a card's kalvex ended, settled once as it ended: what its record (result, verdict, exit
// status, flash errors, log) and the summary's words say of it.
TEST(KalvexallVerdict, EndSettledOnce) {
    // The failed erase at 0x00820000 lies beyond the verified range, which ends at 0x80ffff. That
    // is how a run can print PASSED and still have a flash error.
    const std::string passedWithEraseError = "Erasing Flash 0x800000 - 0xffffff...\n"
                                             "Block erase failed at 0x00820000, status 0xa0\n"
                                             "Verifying Flash 0x800000 - 0x80ffff...\n"
                                             "PASSED             \n";
    // Two write errors and a FAILED verdict together: the summary has to name both the data errors
    // and the first of the flash errors.
    const std::string failedWithWriteErrors = "Programming Flash 0x800000 - 0x80ffff...\n"
                                              "*** Buffered write failed, Flash status 0x90\n"
                                              "*** Buffered write timed out, Flash status 0x7e\n"
                                              "Verifying Flash 0x800000 - 0x80ffff...\n"
                                              "*** FAILED with 0x10 data error(s)\n";
    // Output that stops in the middle of a pass, with no verdict and no error line, so the result
    // can come from nothing but how the process ended.
    const std::string erasing = "Erasing Flash 0x800000 - 0xffffff...\n0x800000\r";
    // One way for a kalvex to end, and what the record and the summary must say of it.
    // `bRunnerEnded` and `bInterrupted` differ: the first says that the runner ended this card's
    // process, the second that the run as a whole was interrupted, which can be true for a card
    // that finished on its own.
    struct Case {
        const char* name;
        bool bRunnerEnded;  // the runner ended it (the interrupt came while it ran)
        bool bExited;       // it exited, with `code`
        int code;           // or the signal that ended it
        bool bInterrupted;  // the run had been interrupted when it ended
        std::string output; // what kalvex printed
        const char* result;
        const char* verdict;  // the record's
        const wchar_t* words; // the summary's
        bool bExitStatus;     // the record has an exit status (`code`)
        size_t flashErrors;
    };
#if defined(_WIN32)
    // Windows has no signal to show that a process was ended from outside: it looks like a normal
    // exit with the status given to TerminateProcess. With the runner's mark on the card and no
    // verdict in the output, an exit status of 1 is therefore taken as the runner's end, and the
    // record leaves the status out.
    const Case runnersTerminate = {"ended by the runner: TerminateProcess's exit status 1",
                                   true,
                                   true,
                                   1,
                                   true,
                                   erasing,
                                   "interrupted",
                                   "interrupted",
                                   L"interrupted",
                                   false,
                                   0};
#else
    // The same input as on Windows with another outcome. A process killed on Linux reports a
    // signal, so an exit with status 1 is the program's own even if the runner had marked the
    // card: it counts as failed, and the record keeps the status.
    const Case runnersTerminate = {"an exit status 1 of its own (no runner's end on Linux)",
                                   true,
                                   true,
                                   1,
                                   true,
                                   erasing,
                                   "failed",
                                   "ended with exit status 1 and no verdict",
                                   L"ended with exit status 1 and no verdict",
                                   true,
                                   0};
#endif
    // The rows fix which fact wins. A verdict that kalvex printed before it exited beats the
    // interrupt, so a card that passed just in time stays passed. Flash errors beat both PASSED
    // and FAILED as the result, while the record's verdict keeps kalvex's own words. An end by the
    // runner's signal beats flash errors, though they are still listed. A signal 9 that nobody in
    // the run sent is an abnormal end.
    const Case cases[] = {
        {"ended by the runner: SIGKILL", true, false, 9, true, erasing, "interrupted",
         "interrupted", L"interrupted", false, 0},
        runnersTerminate,
        {"passed just before the runner's end", true, true, 0, true,
         "Verifying Flash 0x800000 - 0x80ffff...\nPASSED             \n", "passed", "PASSED",
         L"PASSED", true, 0},
        {"killed before the interrupt", false, false, 9, false, erasing, "ended_abnormally",
         "ended by signal 9 (Killed)", L"ended by signal 9 (Killed)", false, 0},
        {"ended by the Ctrl-C that interrupted the run", false, false, 2, true, erasing,
         "interrupted", "interrupted", L"interrupted", false, 0},
#if !defined(_WIN32)
        // The terminal's Ctrl-C reached the kalvex before the runner took its own.
        {"ended by a Ctrl-C that the runner has not taken yet", false, false, 2, false, erasing,
         "interrupted", "interrupted", L"interrupted", false, 0},
#endif
        {"exited by itself while the run was interrupted", false, true, -1, true,
         failedWithWriteErrors, "flash_errors", "FAILED with 0x10 data error(s)",
         L"FAILED with 0x10 data error(s), and 2 flash error(s), the first: *** Buffered write "
         L"failed, Flash status 0x90",
         true, 2},
        {"PASSED with an erase that failed past the image", false, true, 0, false,
         passedWithEraseError, "flash_errors", "PASSED",
         L"PASSED by kalvex, but 1 flash error(s): Block erase failed at 0x00820000, status 0xa0",
         true, 1},
        {"flash errors, then the runner's end", true, false, 9, true,
         "Erasing Flash 0x800000 - 0xffffff...\nBlock erase failed at 0x00800000, status 0xa0\n",
         "interrupted", "interrupted", L"interrupted", false, 1},
    };
    // Left at its defaults and shared by all the cards here; the fields checked below do not come
    // from the run.
    KALVEXALL_RUN run;
    for (const Case& c : cases) {
        // A new card for each row, since the follower inside it gathers output and would carry the
        // verdict and the errors of one row into the next.
        CARD_RUN card;
        card.bStarted = true;
        card.bInterrupted = c.bRunnerEnded;
        card.childEnd.bExited = c.bExited;
        card.childEnd.code = c.code;
        // The words for the cause are filled in by hand in the form the verdict takes over: code 9
        // gives "signal 9 (Killed)", which the verdict shows as "ended by signal 9 (Killed)". An
        // exit has no cause text. The table uses no signals but 9 and 2, so two names are enough.
        card.childEnd.cause = c.bExited ? L""
                                        : L"signal " + std::to_wstring(c.code) +
                                              (c.code == 9 ? L" (Killed)" : L" (Interrupt)");
        // The output goes in before the end is settled, because the result depends on it: the same
        // exit status 0 is passed or flash_errors according to the lines that were read.
        card.follow.feed(c.output.data(), c.output.size());
        kalvexallSettleEnd(&card, c.bInterrupted);
        const nlohmann::ordered_json record = kalvexallRecord(run, card, false);
        EXPECT_EQ(record.value("result", ""), c.result) << c.name;
        EXPECT_EQ(record.value("verdict", ""), c.verdict) << c.name;
        EXPECT_EQ(kalvexallVerdict(card), c.words) << c.name;
        if (c.bExitStatus) {
            EXPECT_EQ(record["exit_status"], c.code) << c.name;
        } else {
            // The key has to be there with a null value. `record` is const, so looking a key up
            // cannot add it, and the library requires that it exists.
            EXPECT_TRUE(record["exit_status"].is_null()) << c.name;
        }
        // A card whose kalvex ran has an array even when it is empty, which says that no error was
        // seen. Null is kept for cards about which nothing can be said.
        ASSERT_TRUE(record["flash_errors"].is_array()) << c.name;
        EXPECT_EQ(record["flash_errors"].size(), c.flashErrors) << c.name;
        EXPECT_TRUE(record["log_complete"].is_null()) << c.name << ": no log";
    }

    // The record's flash errors, each with its line, address and status as printed.
    CARD_RUN card;
    card.bStarted = true;
    card.childEnd.bExited = true;
    const std::string twoErrors = "Erasing Flash 0x800000 - 0xffffff...\n"
                                  "Block erase failed at 0x00820000, status 0xa0\n"
                                  "Programming Flash 0x800000 - 0x80ffff...\n"
                                  "*** Buffered write failed, Flash status 0x90\n"
                                  "Verifying Flash 0x800000 - 0x80ffff...\n"
                                  "PASSED             \n";
    card.follow.feed(twoErrors.data(), twoErrors.size());
    card.logPath = L"/logs/1000.log";
    kalvexallSettleEnd(&card, false);
    nlohmann::ordered_json record = kalvexallRecord(run, card, false);
    // The comparison is with the dumped text, so it also fixes the order of the keys, which an
    // ordered_json keeps as they were inserted. The write error has no address, and the record
    // says so with null and not with an empty string.
    EXPECT_EQ(record["flash_errors"].dump(),
              "[{\"line\":\"Block erase failed at 0x00820000, status 0xa0\",\"address\":"
              "\"0x00820000\",\"status\":\"0xa0\"},{\"line\":\"*** Buffered write failed, Flash "
              "status 0x90\",\"address\":null,\"status\":\"0x90\"}]");
    EXPECT_EQ(record["data_errors"], 0);
    // The card has a log path and no failure was noted, so the log counts as complete. Without a
    // path the field is null, as in the rows above.
    EXPECT_EQ(record["log_complete"], true);
    // Set after the end was settled, and the next record shows it: the state of the log is read
    // anew for each record and is not part of what was settled.
    card.bLogFailed = true;
    EXPECT_EQ(kalvexallRecord(run, card, false)["log_complete"], false);
    // A start record says neither yet; a card that no kalvex ran for has no flash errors.
    record = kalvexallRecord(run, card, true);
    EXPECT_TRUE(record["flash_errors"].is_null());
    EXPECT_TRUE(record["log_complete"].is_null());
    // `fixed` gives the card its result in advance, without a process or a settled end. Its flash
    // errors are null, because an empty array would claim that a kalvex had run without any.
    CARD_RUN skipped;
    skipped.fixed = KALVEXALL_SKIPPED;
    EXPECT_TRUE(kalvexallRecord(run, skipped, false)["flash_errors"].is_null());
    // The error text alone makes the card not_started; neither `bStarted` nor a settled end is
    // needed. Its log is judged by itself: the path is set and no write to it failed, so it is
    // complete although no kalvex ran.
    CARD_RUN notStarted;
    notStarted.startError = L"No such file or directory";
    notStarted.logPath = L"/logs/1001.log";
    record = kalvexallRecord(run, notStarted, false);
    EXPECT_EQ(record.value("result", ""), "not_started");
    EXPECT_TRUE(record["flash_errors"].is_null());
    EXPECT_EQ(record["log_complete"], true);
}

// Looks for an option with a value that is given more than once, where one value would silently
// replace the other. The name comes back without its sign, so /cards and -cards are the same
// option.
TEST(KalvexallCommandLine, OptionGivenTwice) {
    struct Case {
        std::vector<const wchar_t*> args;
        const wchar_t* repeated;
    };
    // The scan has to know which options take a value. In "/tag /cards /cards 1000" the first
    // /cards is the tag's text, so the option itself is there once. The scan ends at a lone '-' or
    // at the first word that is neither an option nor a value, since what follows belongs to the
    // image argument. Booleans may be repeated.
    const Case cases[] = {
        {{L"/cards", L"1000", L"image.bin"}, nullptr},
        {{L"/cards", L"1000", L"/cards", L"1001", L"image.bin"}, L"cards"},
        {{L"/cards", L"1000", L"+failsafe", L"-cards", L"1001", L"image.bin"}, L"cards"},
        {{L"/tag", L"/cards", L"/cards", L"1000", L"image.bin"}, nullptr}, // a value
        {{L"/logs", L"a", L"/report", L"r", L"/logs", L"b", L"image.bin"}, L"logs"},
        {{L"/cards", L"1000", L"-", L"/cards", L"1001"}, nullptr},         // after the lone '-'
        {{L"/cards", L"1000", L"image.bin", L"/cards", L"1001"}, nullptr}, // after the value
        {{L"/expect", L"ab", L"+audit", L"/expect", L"cd", L"image.bin"}, L"expect"},
        {{L"/models", L"0x101", L"/cards", L"1", L"/models", L"0x103", L"image.bin"}, L"models"},
        {{L"+audit", L"-audit", L"image.bin"}, nullptr}, // a boolean: the last one holds
    };
    for (const Case& c : cases) {
        // The program's name takes the first place, as in main's argument list. No null pointer
        // follows the last word here, so the count is the only limit for the reading.
        std::vector<const wchar_t*> argv = {L"kalvexall"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const wchar_t* got = kalvexallRepeatedOption(int(argv.size()), argv.data());
        if (c.repeated == nullptr) {
            EXPECT_EQ(got, nullptr) << argv.size();
        } else {
            // An ASSERT, so that a missing name ends the test with its own message before the
            // strings are compared.
            ASSERT_NE(got, nullptr) << argv.size();
            EXPECT_STREQ(got, c.repeated);
        }
    }
}

// Text that no encoder takes becomes '?', in wide text and in UTF-8, and never throws.
TEST(KalvexallText, UnencodableBecomesQuestionMark) {
    // Grows to four units, 'a', a bad one, 'b' and another bad one, on either width of wchar_t, so
    // both platforms share the expected "a?b?". A valid character between the bad ones shows that
    // reading goes on after the first.
    std::wstring bad = L"a";
#if WCHAR_MAX <= 0xFFFF
    // With 16-bit wchar_t a surrogate is wrong only when it has no partner. The 'b' between the
    // two halves keeps them from forming a pair, so each becomes its own '?'.
    bad += wchar_t(0xD800); // a lone high surrogate
    bad += L"b";
    bad += wchar_t(0xDC00);                                       // a lone low surrogate
    const std::wstring pair = {wchar_t(0xD83D), wchar_t(0xDE00)}; // U+1F600
#else
    // With 32-bit wchar_t each unit is a whole code point, so the bad values are one past the
    // Unicode range and a surrogate, which is no character by itself in this form.
    bad += wchar_t(0x110000); // beyond U+10FFFF
    bad += L"b";
    bad += wchar_t(0xD800);
    const std::wstring pair = {wchar_t(0x1F600)};
#endif
    EXPECT_EQ(kalvexallPrintable(bad), L"a?b?");
    EXPECT_EQ(kalvexallUtf8(bad), "a?b?");
    // U+1F600 is two units in 16-bit wide text and one in 32-bit, but the same four bytes in
    // UTF-8. An encoder that took the two halves one by one would give two question marks instead.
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
        // Both functions get the same bytes, so a log or record in UTF-8 and the wide text on the
        // console agree on where the bad bytes were.
        EXPECT_EQ(kalvexallValidUtf8(c.bytes), c.utf8) << c.name;
        EXPECT_EQ(kalvexallWide(c.bytes), c.wide) << c.name;
    }
}

TEST(KalvexallView, CutToTheWidth) {
    // A width of 0 means unknown, and nothing is cut.
    EXPECT_EQ(kalvexallCut(L"Card 1000: PASSED, 1.0 s", 0), L"Card 1000: PASSED, 1.0 s");
    EXPECT_EQ(kalvexallCut(L"Card 1000: PASSED, 1.0 s", 25), L"Card 1000: PASSED, 1.0 s");
    // The text has 24 characters. On 25 columns it stays whole; on 24 it loses its last one,
    // because the last column is kept free: a line that fills it could make the console wrap and
    // upset the count of rows that drawing over a frame relies on. A width of 1 therefore leaves
    // nothing.
    EXPECT_EQ(kalvexallCut(L"Card 1000: PASSED, 1.0 s", 24), L"Card 1000: PASSED, 1.0 ");
    EXPECT_EQ(kalvexallCut(L"Card", 1), L"");
}

// Results with a count of 0 are left out, so no cards at all give an empty text. The parts follow
// a fixed order of the results and not the order in which the counts were set.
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
    // An audit's: what the cards hold comes first.
    unsigned audit[KALVEXALL_RESULT_COUNT] = {};
    audit[KALVEXALL_HOLDS] = 3;
    audit[KALVEXALL_DIFFERS] = 1;
    audit[KALVEXALL_NOT_OPENED] = 1;
    audit[KALVEXALL_SKIPPED] = 2;
    EXPECT_EQ(kalvexallBreakdown(audit), L"3 HOLDS, 1 DIFFERS, 1 not opened, 2 skipped");
}

// Builds a card that is still running. Each pass but the starting one is given a progress value,
// so a card that erases at 0 percent can be told from one that has shown nothing yet.
KALVEXALL_VIEW_CARD writing(uint32_t serial, KALVEXALL_PASS pass, unsigned percent,
                            double seconds) {
    KALVEXALL_VIEW_CARD card;
    card.serial = serial;
    card.pass = pass;
    card.bProgress = pass != KALVEXALL_STARTING;
    card.percent = percent;
    card.seconds = seconds;
    return card;
}

// Builds a card that has ended. Its pass and its 100 percent are what a finished run leaves
// behind; the frame must go by `bEnded` and show the verdict instead of them.
KALVEXALL_VIEW_CARD ended(uint32_t serial, KALVEXALL_RESULT result, const wchar_t* verdict,
                          double seconds) {
    KALVEXALL_VIEW_CARD card;
    card.serial = serial;
    card.bEnded = true;
    card.result = result;
    card.verdict = verdict;
    card.pass = KALVEXALL_VERIFY;
    card.percent = 100;
    card.seconds = seconds;
    return card;
}

// `count` cards from serial 1000 on, all still erasing.
std::vector<KALVEXALL_VIEW_CARD> allErasing(uint32_t count) {
    std::vector<KALVEXALL_VIEW_CARD> cards;
    for (uint32_t i = 0; i < count; ++i) {
        cards.push_back(writing(1000 + i, KALVEXALL_ERASE, 10, 2.0));
    }
    return cards;
}

// One frame: the cards in their given order, the rows of the console (0 when unknown, which sets
// no limit) and the lines expected, the run line last.
struct FrameCase {
    const char* name;
    std::vector<KALVEXALL_VIEW_CARD> cards;
    unsigned rows;
    std::vector<std::wstring> lines;
};

// A frame never has more lines than the console has rows less one, the row of the cursor below
// it: every card when they fit; otherwise the cards still running first, then those that did
// not pass, then those that passed (in the cards' order), a line for the rest and the run line.
TEST(KalvexallView, FrameFitsTheRows) {
    const KALVEXALL_VIEW_CARD passed0 = ended(1000, KALVEXALL_PASSED, L"PASSED", 1.0);
    const KALVEXALL_VIEW_CARD failed1 =
        ended(1001, KALVEXALL_FAILED, L"FAILED with 0x2 data error(s)", 1.5);
    // 3.25 seconds show as 3.2 in the expected lines, and the 0.04 of the starting card below as
    // 0.0: the times have one decimal.
    const KALVEXALL_VIEW_CARD erasing2 = writing(1002, KALVEXALL_ERASE, 45, 3.25);
    const KALVEXALL_VIEW_CARD passed3 = ended(1003, KALVEXALL_PASSED, L"PASSED", 1.0);
    const KALVEXALL_VIEW_CARD inUse4 = ended(1004, KALVEXALL_IN_USE, L"in use", 0.1);
    const KALVEXALL_VIEW_CARD starting5 = writing(1005, KALVEXALL_STARTING, 0, 0.04);
    const KALVEXALL_VIEW_CARD verifying6 = writing(1006, KALVEXALL_VERIFY, 99, 12.0);
    const KALVEXALL_VIEW_CARD programming7 = writing(1007, KALVEXALL_PROGRAM, 0, 7.0);
    const std::vector<KALVEXALL_VIEW_CARD> eight = {passed0, failed1,   erasing2,   passed3,
                                                    inUse4,  starting5, verifying6, programming7};
    // Four ended cards split into 2, 1 and 1. The other four count as writing, the one that is
    // only starting among them.
    const std::wstring eightRunLine =
        L"8 card(s): 4 ended, 2 PASSED, 1 FAILED, 1 in use; 4 writing, 41 s";
    // An audit: its kalvexread prints no progress value to a pipe, so its passes show none.
    KALVEXALL_VIEW_CARD holds0 = ended(1000, KALVEXALL_HOLDS, L"HOLDS the image", 1.0);
    KALVEXALL_VIEW_CARD differs1 = ended(
        1001, KALVEXALL_DIFFERS, L"DIFFERS at 0x800000: 0x3 byte(s) of the image differ", 1.0);
    KALVEXALL_VIEW_CARD checking2 = writing(1002, KALVEXALL_ERASED_CHECK, 0, 3.0);
    KALVEXALL_VIEW_CARD verifying3 = writing(1003, KALVEXALL_VERIFY, 0, 0.5);
    // Goes through pointers so that the cards themselves change, and has to run before the table
    // below, which copies them. With `bAudit` set the run line says "auditing" instead of
    // "writing"; without progress the passes show no percentage.
    for (KALVEXALL_VIEW_CARD* pCard : {&holds0, &differs1, &checking2, &verifying3}) {
        pCard->bAudit = true;
        pCard->bProgress = false;
    }
    // With R rows, R - 1 lines may be drawn and one is the run line, so R - 2 cards fit. If there
    // are more, one line goes to the rest and R - 3 cards are shown. Eight cards on 8 rows: the 4
    // running ones and the failed one are chosen, then drawn in the cards' order, so 1001 comes
    // first; 3 are left for the rest. Two cards on 3 rows leave R - 3 = 0, and the run line stands
    // alone.
    const FrameCase cases[] = {
        {"every card fits",
         {passed0, erasing2},
         24,
         {L"Card 1000: PASSED, 1.0 s", L"Card 1002: erasing 45%, 3.2 s",
          L"2 card(s): 1 ended, 1 PASSED; 1 writing, 41 s"}},
        {"rows unknown",
         eight,
         0,
         {L"Card 1000: PASSED, 1.0 s", L"Card 1001: FAILED with 0x2 data error(s), 1.5 s",
          L"Card 1002: erasing 45%, 3.2 s", L"Card 1003: PASSED, 1.0 s",
          L"Card 1004: in use, 0.1 s", L"Card 1005: starting, 0.0 s",
          L"Card 1006: verifying 99%, 12.0 s", L"Card 1007: programming 0%, 7.0 s", eightRunLine}},
        {"the cards and the run line fill all but the last row",
         {passed0, failed1, erasing2},
         5,
         {L"Card 1000: PASSED, 1.0 s", L"Card 1001: FAILED with 0x2 data error(s), 1.5 s",
          L"Card 1002: erasing 45%, 3.2 s",
          L"3 card(s): 2 ended, 1 PASSED, 1 FAILED; 1 writing, 41 s"}},
        {"one card too many: the running ones, then the rest",
         {passed0, failed1, erasing2, starting5},
         5,
         {L"Card 1002: erasing 45%, 3.2 s", L"Card 1005: starting, 0.0 s",
          L"... and 2 more: 1 PASSED, 1 FAILED",
          L"4 card(s): 2 ended, 1 PASSED, 1 FAILED; 2 writing, 41 s"}},
        {"every running card, then those that did not pass",
         eight,
         8,
         {L"Card 1001: FAILED with 0x2 data error(s), 1.5 s", L"Card 1002: erasing 45%, 3.2 s",
          L"Card 1005: starting, 0.0 s", L"Card 1006: verifying 99%, 12.0 s",
          L"Card 1007: programming 0%, 7.0 s", L"... and 3 more: 2 PASSED, 1 in use",
          eightRunLine}},
        {"fewer rows than running cards: the first of them",
         eight,
         5,
         {L"Card 1002: erasing 45%, 3.2 s", L"Card 1005: starting, 0.0 s",
          L"... and 6 more: 2 PASSED, 1 FAILED, 1 in use, 2 writing", eightRunLine}},
        {"twelve cards on eight rows",
         allErasing(12),
         8,
         {L"Card 1000: erasing 10%, 2.0 s", L"Card 1001: erasing 10%, 2.0 s",
          L"Card 1002: erasing 10%, 2.0 s", L"Card 1003: erasing 10%, 2.0 s",
          L"Card 1004: erasing 10%, 2.0 s", L"... and 7 more: 7 writing",
          L"12 card(s): 0 ended; 12 writing, 41 s"}},
        {"four rows: one card and the rest",
         allErasing(5),
         4,
         {L"Card 1000: erasing 10%, 2.0 s", L"... and 4 more: 4 writing",
          L"5 card(s): 0 ended; 5 writing, 41 s"}},
        {"three rows: one card fits",
         allErasing(1),
         3,
         {L"Card 1000: erasing 10%, 2.0 s", L"1 card(s): 0 ended; 1 writing, 41 s"}},
        {"three rows: no room for a card and the rest",
         allErasing(2),
         3,
         {L"2 card(s): 0 ended; 2 writing, 41 s"}},
        {"two rows", allErasing(1), 2, {L"1 card(s): 0 ended; 1 writing, 41 s"}},
        {"one row", allErasing(3), 1, {L"3 card(s): 0 ended; 3 writing, 41 s"}},
        {"an audit",
         {holds0, differs1, checking2, verifying3},
         24,
         {L"Card 1000: HOLDS the image, 1.0 s",
          L"Card 1001: DIFFERS at 0x800000: 0x3 byte(s) of the image differ, 1.0 s",
          L"Card 1002: checking erased, 3.0 s", L"Card 1003: verifying, 0.5 s",
          L"4 card(s): 2 ended, 1 HOLDS, 1 DIFFERS; 2 auditing, 41 s"}},
        {"an audit on a short console: the cards that do not hold it before those that do",
         {holds0, differs1, checking2, verifying3},
         5,
         {L"Card 1002: checking erased, 3.0 s", L"Card 1003: verifying, 0.5 s",
          L"... and 2 more: 1 HOLDS, 1 DIFFERS",
          L"4 card(s): 2 ended, 1 HOLDS, 1 DIFFERS; 2 auditing, 41 s"}},
        {"an audit's rest still auditing",
         {checking2, verifying3, holds0},
         3 + 1,
         {L"Card 1002: checking erased, 3.0 s", L"... and 2 more: 1 HOLDS, 1 auditing",
          L"3 card(s): 1 ended, 1 HOLDS; 2 auditing, 41 s"}},
    };
    for (const FrameCase& c : cases) {
        EXPECT_EQ(kalvexallFrame(c.cards, 41.0, c.rows), c.lines) << c.name;
    }
}

// One write per frame: up over the frame before, each line cleared and cut to the width, and
// the rows below a shorter frame cleared.
TEST(KalvexallView, DrawOverTheFrameBefore) {
    // Starts before the first draw and is read after the last, so the expected text holds all
    // three frames in a row, with the cursor moves between them.
    testsupport::StdoutCapture capture;
    const std::vector<std::wstring> three = {L"Card 1000: erasing 1%, 0.1 s",
                                             L"Card 1001: starting, 0.1 s",
                                             L"2 card(s): 0 ended; 2 writing, 0 s"};
    // The arguments are the lines, the number of lines of the frame before and the width. The
    // result is the number of lines drawn, which the next call needs as its second argument to
    // find the top again. With 0 lines before, nothing moves up.
    EXPECT_EQ(kalvexallDraw(three, 0, 0), 3u);
    // A width of 20 leaves 19 characters of each line: "Card 1000: erasing 1%, 0.1 s" ends after
    // the blank behind "erasing". The cut keeps the frame at three console rows, so that moving up
    // by 3 lands on its first line.
    EXPECT_EQ(kalvexallDraw(three, 3, 20), 3u);
    // Goes up 3 and writes a single line, so two old lines remain below; the clear to the end of
    // the screen removes them. The result is 1 and not 3, as the cursor now stands one line below
    // the top.
    EXPECT_EQ(kalvexallDraw({L"2 card(s): 0 ended; 2 writing, 0 s"}, 3, 0), 1u);
    EXPECT_EQ(testsupport::normalizeOutput(capture.finish()),
              "\r\x1b[2KCard 1000: erasing 1%, 0.1 s\n"
              "\r\x1b[2KCard 1001: starting, 0.1 s\n"
              "\r\x1b[2K2 card(s): 0 ended; 2 writing, 0 s\n"
              "\x1b[3A"
              "\r\x1b[2KCard 1000: erasing \n"
              "\r\x1b[2KCard 1001: starting\n"
              "\r\x1b[2K2 card(s): 0 ended;\n"
              "\x1b[3A"
              "\r\x1b[2K2 card(s): 0 ended; 2 writing, 0 s\n"
              "\x1b[J");
}

// The command that writes the cards again: the program as it was started, /cards, the options
// as given and the image, a lone '-' before an image name that looks like an option.
TEST(KalvexallSummary, RepeatWords) {
    // With no program set, the name falls back to kalvexall; an empty name does the same further
    // down.
    KALVEXALL_GIVEN given;
    given.pImage = L"release.bin";
    EXPECT_EQ(kalvexallRepeatWords(given, {4101, 4103}),
              (std::vector<std::wstring>{L"kalvexall", L"/cards", L"4101,4103", L"release.bin"}));
    given.pProgram = L"./build/kalvexall";
    given.bFailsafe = true;
    given.pReport = L"r.jsonl";
    given.pLogs = L"my logs";
    given.pTag = L"WO 7";
    // The image begins with '-', so a lone '-' has to come before it, or the repeated command
    // would read it as an option. The options come in a fixed order, whatever order they were
    // given in.
    given.pImage = L"-release 2.bin";
    EXPECT_EQ(kalvexallRepeatWords(given, {4101}),
              (std::vector<std::wstring>{L"./build/kalvexall", L"/cards", L"4101", L"+failsafe",
                                         L"/report", L"r.jsonl", L"/logs", L"my logs", L"/tag",
                                         L"WO 7", L"-", L"-release 2.bin"}));
    // Assigning a new object drops all the options of the case before; setting only the fields
    // needed here would let them leak into the expected words.
    given = KALVEXALL_GIVEN();
    given.pProgram = L"";
    // An absolute path begins with '/', which is also an option's sign, so it gets the lone '-'
    // too.
    given.pImage = L"/abs/release.bin";
    EXPECT_EQ(
        kalvexallRepeatWords(given, {1}),
        (std::vector<std::wstring>{L"kalvexall", L"/cards", L"1", L"-", L"/abs/release.bin"}));
    // The release guard stays as given; an audit is repeated as the write of its cards.
    given = KALVEXALL_GIVEN();
    // No word for the audit appears in the expected command. The cards listed are those to be
    // written, and a repeated audit would only read them again. The expected value and the models
    // are passed on unchanged.
    given.bAudit = true;
    given.pExpect = L"2960D9BA076BAA52DDF769F12DC188AB6EC1D265D67F2C34FE7CAA5A44227443";
    given.pModels = L"0x101,0x103";
    given.pTag = L"WO 7";
    given.pImage = L"release.bin";
    EXPECT_EQ(kalvexallRepeatWords(given, {4101, 4102}),
              (std::vector<std::wstring>{
                  L"kalvexall", L"/cards", L"4101,4102", L"/tag", L"WO 7", L"/expect",
                  L"2960D9BA076BAA52DDF769F12DC188AB6EC1D265D67F2C34FE7CAA5A44227443", L"/models",
                  L"0x101,0x103", L"release.bin"}));
    // Words of only plain characters stay bare; the others as the README shows them.
    EXPECT_EQ(kalvexallShellLine({L"kalvexall", L"/cards", L"1,2", L"+failsafe", L"a-b_c.bin"}),
              L"kalvexall /cards 1,2 +failsafe a-b_c.bin");
#if defined(_WIN32)
    // After a quote inside, a caret goes inside cmd.exe's quoting too: Windows' cmd.exe would
    // take it as an escape outside it, wine's keeps it, so the paste below cannot show it.
    EXPECT_EQ(kalvexallShellLine({L"\"a^b"}), L"\"\\\"a\"^b");
    // The word has a quote in it, after which cmd.exe and the C runtime disagree on what is
    // quoted. The & gets quotes of its own, which put it inside for cmd.exe, while the C runtime
    // just closes and opens its quoting around it. The last backslash of the log directory is
    // doubled, because a single one would escape the closing quote.
    EXPECT_EQ(kalvexallShellLine({L"/tag", L"it's \"x & y", L"/logs", L"C:\\st logs\\"}),
              L"/tag \"it's \\\"x \"&\" y\" /logs \"C:\\st logs\\\\\"");
#else
    // Nothing is special between single quotes, so the backslash at the end is not doubled and the
    // double quote and & stay as they are. A single quote cannot stand inside them: the quoting is
    // closed, an escaped quote is added and the quoting is opened again.
    EXPECT_EQ(kalvexallShellLine({L"/tag", L"it's \"x & y", L"/logs", L"st logs\\"}),
              L"/tag 'it'\\''s \"x & y' /logs 'st logs\\'");
#endif
}

// Awkward words, pasted: the shell gives each one back as it was (the line's first word is a
// program that prints its arguments). On Linux through dash and bash; on Windows through
// cmd.exe and the C runtime's argument rules.
TEST(KalvexallSummary, LinePastedGivesTheWordsBack) {
    // Each word tries something that a shell or an argument parser treats in its own way: the
    // empty word, which vanishes unless quoted, blanks at the ends, backslashes before a closing
    // quote, and patterns that would expand to file names. The words with "echo INJECTED" would
    // print a line of their own if their quoting broke.
    std::vector<std::wstring> words = {
        L"",
        L"plain",
        L"WO 4711 anna",
        L"it's",
        L"say \"hi\"",
        L"\"",
        L"a & b",
        L"a&b|c<d>e^f(g)h",
        L"semi; colon",
        L"back\\slash",
        L"end\\",
        L"C:\\st logs\\",
        L"\\\"quoted\\\"",
        L"\"&\"",
        L"\" & echo INJECTED \"",
        L"50% done",
        L"\u00e9t\u00e9 \u20ac",
        L"*.bin ?",
        L"tab\there",
        L"!bang",
        L"-",
        L" leading and trailing ",
        // One character of a shell's own in a word without blanks.
        L"a&b",
        L"a|b",
        L"a^b",
        L"(x)",
        L"x>y<z",
        L"a;b",
        L"\\",
        L"\\\\server\\share\\",
        L"#hash",
        L"*",
        // A quote first: cmd.exe's quoting and the C runtime's differ for what follows.
        L"\"a&b",
        L"\"a^b",
        L"\"a|b<c>d",
        L"\"a (b) c",
#if !defined(_WIN32)
        L"$HOME",
        L"`id`",
        L"~",
        L"%PATH%",
        L"$HOME ${PATH} $(echo INJECTED) `echo INJECTED`",
        L"~ ~root",
        L"'",
        L"''",
#endif
    };
    const std::string printer = testsupport::siblingProgram("support_child");
    // The program goes through the same quoting as the words, so its path may hold blanks too.
    // "args" tells the program to print what follows it.
    std::vector<std::wstring> line = {std::filesystem::u8path(printer).wstring(), L"args"};
    line.insert(line.end(), words.begin(), words.end());
    // One line in brackets for each word, so that an empty word, a blank at either end or a word
    // split in two shows in the comparison.
    std::string expected;
    for (const std::wstring& word : words) {
        expected += "[" + kalvexallUtf8(word) + "]\n";
    }
    // All the words go into a single line, so a quote left open by one of them would swallow those
    // after it and show up as well.
    const std::string text = kalvexallUtf8(kalvexallShellLine(line));
#if defined(_WIN32)
    const char* const shells[] = {"cmd.exe"};
#else
    const char* const shells[] = {"/bin/sh", "/bin/bash"};
#endif
    for (const char* shell : shells) {
        const testsupport::RunResult r = testsupport::runShellLine(shell, text);
        EXPECT_EQ(r.exitCode, 0) << shell << "\n" << text;
        EXPECT_EQ(r.out, expected) << shell << "\n" << text;
        // A shell that took part of a word as a command or a redirection would usually complain
        // here, even if the printed words happened to look right.
        EXPECT_EQ(r.err, "") << shell << "\n" << text;
    }
}

} // namespace
