// The programs as a Windows operator starts them (Windows only): a program alone in a console
// of its own (a double click, a file dropped on it) keeps its last lines on the screen and asks
// for Enter before the window closes; in a console that a shell shares, or with its output in
// a file, it ends at once.
#include "kalvexall_support.h"

#if defined(_WIN32)

namespace kalvexall_e2e {
namespace {

const char kPrompt[] = "Press Enter to close this window";
const char kNotBin[] = "*** Specified file does not have .bin file extension";

class WindowsStationTest : public KalvexallTest {};

// The console_host's report of one run: the screen's lines, whether it waited, its status.
TEST_F(WindowsStationTest, PromptBeforeTheWindowClosesOnlyInAConsoleOfItsOwn) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    const std::string status =
        "--- exit status " + std::to_string(testsupport::expectedExitCode(-1));
    struct Case {
        const char* program;
        const char* how;
        std::string screen;
    };
    const Case cases[] = {
        {"kalvex", "alone", std::string(kNotBin) + "\n" + kPrompt + "\n--- waits\n"},
        {"kalvexall", "alone", std::string(kNotBin) + "\n" + kPrompt + "\n--- waits\n"},
        {"kalvexread", "alone",
         std::string("*** Unknown command: image.txt (list, id, dump, verify, check or sum)\n") +
             kPrompt + "\n--- waits\n"},
        {"kalvex", "shared", std::string(kNotBin) + "\n--- ended\n"},
        {"kalvexall", "shared", std::string(kNotBin) + "\n--- ended\n"},
        {"kalvex", "to-file", "--- ended\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.how);
        std::vector<std::string> args = {"run", c.how};
        if (std::string(c.how) == "to-file") {
            args.push_back(work("out.txt"));
        }
        args.push_back(program(c.program));
        args.push_back("image.txt");
        testsupport::RunResult r =
            testsupport::runProcess(program("console_host"), args, kalvexOptions());
        EXPECT_EQ(testsupport::normalizeOutput(r.out), c.screen + status + "\n");
        if (std::string(c.how) == "to-file") {
            EXPECT_EQ(testsupport::normalizeOutput(testsupport::readFile(work("out.txt"))),
                      std::string(kNotBin) + "\n");
        }
    }
}

} // namespace
} // namespace kalvexall_e2e

#endif
