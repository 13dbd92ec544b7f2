// kalvexall end to end, the live view on a terminal (a pty): one line per card and one for the
// whole run, redrawn in place and cut to the terminal's width.
#include "kalvexall_support.h"

namespace {

using namespace kalvexall_e2e;

#if !defined(_WIN32)
// On a terminal: the live view, one line per card and one for the whole run, redrawn in place.
TEST_F(KalvexallTest, LiveViewOnTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x200000, 19));
    const testsupport::RunResult r =
        testsupport::runOnTerminal(program("kalvexall"), {"image.bin"}, kalvexOptions(), 100);
    const std::string& out = r.out;
    EXPECT_EQ(r.exitCode, 0) << out;
    // Each redraw goes up over the two card lines and the run line and clears each before it
    // is written.
    EXPECT_NE(out.find("\x1b[3A"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2KCard 100[01]: (starting|(erasing|programming|verifying) "
                        "[0-9]+%), [0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\r\x1b\\[2KCard 1001: PASSED, [0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2K2 card\\(s\\): [0-2] ended(, [12] PASSED)?; [0-2] writing, "
                        "[0-9]+ s\r\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2K2 card\\(s\\): 2 ended, 2 PASSED; 0 writing, [0-9]+ s\r\n")))
        << out;
    EXPECT_NE(out.find("\r\n2 PASSED of 2 card(s)\r\n"), std::string::npos) << out;
    // No plain event lines on a terminal.
    EXPECT_EQ(out.find("Card 1000: erasing 0x800000"), std::string::npos) << out;
}

// On a terminal, as in a pipe: a wait for the report's lock (held by the test as another
// kalvexall would hold it) says after a second what it waits for, before the live view, and
// the run goes on once the lock comes.
TEST_F(KalvexallTest, LockWaitOnTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    const std::string image = patternBytes(0x1000, 23);
    writeImage("image.bin", image);
    ReportLock lock(work("kalvex-report.jsonl"));
    ASSERT_TRUE(lock.locked());
    const std::string waiting = waitingLine("kalvex-report.jsonl") + "\r\n";
    const testsupport::RunResult r = testsupport::runOnTerminal(
        program("kalvexall"), {"image.bin"}, kalvexOptions(), 200, [&](const std::string& sofar) {
            if (sofar.find(waiting) != std::string::npos) {
                lock.release();
            }
        });
    const std::string& out = r.out;
    EXPECT_EQ(r.exitCode, 0) << out;
    const std::string run = report("kalvex-report.jsonl").at(0).value("run", "");
    EXPECT_EQ(out.rfind("Writing image.bin (0x1000 bytes, SHA-256 " + sha256Of(image) +
                            ") into Flash 0x800000 - 0xffffff of 1 card(s)\r\n" +
                            runLine(run, "kalvex-report.jsonl", "kalvex-logs") + "\r\n" + waiting,
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("\r\n1 PASSED of 1 card(s)\r\n"), std::string::npos) << out;
}

// On a terminal of 60 columns with a verdict wider than that: every redrawn line is cut to
// the width, so no line wraps and each redraw lands on the rows of the one before.
TEST_F(KalvexallTest, LiveViewFitsANarrowTerminal) {
    Card closing = plainCard(1001);
    closing.extraToml = "[card.fail]\nclose = 263\n";
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), closing}));
    writeImage("image.bin", patternBytes(0x100000, 19));
    const testsupport::RunResult r =
        testsupport::runOnTerminal(program("kalvexall"), {"image.bin"}, kalvexOptions(), 60);
    const std::string& out = r.out;
    EXPECT_EQ(r.exitCode, 255) << out;
    size_t redraws = 0;
    for (size_t at = out.find("\x1b["); at != std::string::npos; at = out.find("\x1b[", at + 1)) {
        if (out.compare(at, 4, "\x1b[2K") == 0) {
            const size_t end = out.find("\r\n", at);
            ASSERT_NE(end, std::string::npos);
            EXPECT_LE(end - at - 4, 59u) << out.substr(at + 4, end - at - 4);
        } else {
            EXPECT_EQ(out.compare(at, 4, "\x1b[3A"), 0) << out.substr(at, 8);
            ++redraws;
        }
    }
    EXPECT_GT(redraws, 0u) << out;
    EXPECT_NE(out.find("\x1b[2KCard 1001: *** Failed to close the card: Hardware error, "),
              std::string::npos)
        << out;
    // The summary after the view is whole.
    EXPECT_NE(out.find("\r\n1 PASSED, 1 FAILED of 2 card(s)\r\n"), std::string::npos) << out;
}
#endif

} // namespace
