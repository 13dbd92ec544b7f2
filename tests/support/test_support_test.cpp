// Tests of test_support, with support_child as the program under its control.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "test_support.h"

using namespace testsupport;

namespace {

// The child program has to sit in the same folder as the running test executable, because its path
// is built from there.
std::string child() {
    return siblingProgram("support_child");
}

// Replaces "\r\n" in both streams, so one expected text serves Linux and Windows. A test that
// counts raw bytes has to call runProcess directly.
RunResult runChild(const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunResult result = runProcess(child(), args, options);
    result.out = normalizeOutput(result.out);
    result.err = normalizeOutput(result.err);
    return result;
}

// The non-ASCII literal is split after \xBC because a hex escape takes in every hex digit that
// follows, and the "c" of "cher" is one.
TEST(RunProcess, ArgumentsArriveUnchanged) {
    // Blanks, quotes and backslashes in every position that the Windows quoting rules treat
    // differently, an empty argument, a '%' and non-ASCII text.
    const std::vector<std::string> args = {"plain",
                                           "",
                                           "two words",
                                           "tab\there",
                                           "\"quoted\"",
                                           "a\\b",
                                           "trail\\",
                                           "trail space\\",
                                           "\\\"",
                                           "\\\\\"x",
                                           "50%_b\xC3\xBC"
                                           "cher.bin",
                                           "/index",
                                           "-"};
    // The first argument selects what the child does; here it prints each later argument in
    // brackets on its own line. The brackets make an empty argument visible as "[]" and show
    // blanks at either end.
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    RunResult result = runChild(all);
    std::string expected;
    for (const std::string& arg : args) {
        expected += "[" + arg + "]\n";
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
}

TEST(RunProcess, StdoutAndStderrApartWithExitCodes) {
    for (int code : {0, 1, -1, -2}) {
        RunResult result = runChild({"exit", std::to_string(code)});
        EXPECT_EQ(result.out, "out\n") << code;
        EXPECT_EQ(result.err, "err\n") << code;
        EXPECT_EQ(result.exitCode, expectedExitCode(code)) << code;
        EXPECT_FALSE(result.timedOut);
    }
}

TEST(RunProcess, BothPipesFullDoNotStall) {
    // Far more than a pipe holds, on both streams at once.
    RunResult result = runChild({"flood", "8000"});
    ASSERT_EQ(result.exitCode, 0);
    // The last line is 9 bytes long with its "\n", so finding it at size - 9 means that the stream
    // ends with it and nothing was cut off.
    EXPECT_EQ(result.out.rfind("out 7999\n"), result.out.size() - 9);
    EXPECT_EQ(result.err.rfind("err 7999\n"), result.err.size() - 9);
}

// The reader goes away after ten bytes: the child's further writes to stdout find no reader.
// On Linux that ends it by SIGPIPE, even when this process ignores the signal; on Windows its
// writes fail and it runs on to its end.
TEST(RunProcess, StdoutIsReadUpToItsLimitThenClosed) {
    RunOptions options;
    options.stdoutLimit = 10;
#if !defined(_WIN32)
    // An ignored signal stays ignored across exec, so this checks that runProcess gives the child
    // the default action back. Otherwise its writes would merely fail with EPIPE.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
#endif
    RunResult result = runProcess(child(), {"flood", "8000"}, options);
#if !defined(_WIN32)
    signal(SIGPIPE, previous);
    EXPECT_EQ(result.exitCode, 128 + SIGPIPE);
    // Ten raw bytes: "out 0\n" is 6 and "out " is 4. On Windows "out 0\r\n" takes 7, which leaves
    // 3 for "out".
    EXPECT_EQ(result.out, "out 0\nout ");
#else
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "out 0\r\nout");
    // The limit applies to stdout alone, so a complete stderr shows that the child ran to its end.
    const std::string err = normalizeOutput(result.err);
    EXPECT_EQ(err.rfind("err 7999\n"), err.size() - 9);
#endif
}

TEST(RunProcess, EnvironmentAndWorkingFolder) {
    TempDir dir;
    RunOptions options;
    options.env = {{"KALVEX_SUPPORT_TEST", "v\xC3\xA4lue"}, {"PATH_EXTRA_ONE", "1"}};
    options.workDir = dir.path();
    EXPECT_EQ(runChild({"env", "KALVEX_SUPPORT_TEST"}, options).out, "v\xC3\xA4lue\n");
    EXPECT_EQ(runChild({"env", "KALVEX_SUPPORT_TEST"}).out, "<unset>\n");
    // The variables of this process are passed on as well.
    setEnv("KALVEX_SUPPORT_INHERITED", "yes");
    EXPECT_EQ(runChild({"env", "KALVEX_SUPPORT_INHERITED"}, options).out, "yes\n");
    // A variable of the options takes the place of this process's own.
    options.env.emplace_back("KALVEX_SUPPORT_INHERITED", "replaced");
    EXPECT_EQ(runChild({"env", "KALVEX_SUPPORT_INHERITED"}, options).out, "replaced\n");
    setEnv("KALVEX_SUPPORT_INHERITED", nullptr);

    std::string cwd = runChild({"cwd"}, options).out;
    EXPECT_EQ(std::filesystem::equivalent(std::filesystem::u8path(cwd.substr(0, cwd.size() - 1)),
                                          std::filesystem::u8path(dir.path())),
              true)
        << cwd;
}

TEST(RunProcess, MissingProgramIsReported) {
    TempDir dir;
    RunResult result = runProcess(dir.file("no-such-program"), {});
    EXPECT_EQ(result.exitCode, -1000);
}

// A child that prints more than the harness keeps, on either stream: it is killed, the test
// fails with a line that says so, and the result holds the kept part and the same line.
TEST(RunProcess, OutputBeyondItsBoundKillsTheChildAndFailsTheTest) {
    RunOptions options;
    options.outputLimit = size_t(1) << 20;
    for (const char* stream : {"out", "err"}) {
        SCOPED_TRACE(stream);
        RunResult result;
        EXPECT_NONFATAL_FAILURE(result = runProcess(child(), {"spew", stream, "16"}, options),
                                std::string("printed more than 1048576 bytes on std") + stream +
                                    " and was killed");
        const std::string& cut = std::string(stream) == "out" ? result.out : result.err;
        const std::string line = std::string("\n*** test harness: the child printed more than "
                                             "1048576 bytes on std") +
                                 stream + " and was killed\n";
        EXPECT_EQ(cut, std::string(options.outputLimit, 'x') + line);
        EXPECT_TRUE(result.outputCut);
        EXPECT_EQ(result.exitCode, 137);
    }
    // Up to the bound, all of it and nothing more.
    options.outputLimit = size_t(2) << 20;
    const RunResult whole = runProcess(child(), {"spew", "out", "2"}, options);
    EXPECT_EQ(whole.out, std::string(options.outputLimit, 'x'));
    EXPECT_FALSE(whole.outputCut);
    EXPECT_EQ(whole.exitCode, 0);
    // Unless a test says otherwise, a child may print 64 MiB on a stream and no more.
    RunResult beyond;
    EXPECT_NONFATAL_FAILURE(beyond = runProcess(child(), {"spew", "out", "65"}),
                            "printed more than 67108864 bytes on stdout and was killed");
    EXPECT_TRUE(beyond.outputCut);
    const std::string cutLine = "\n*** test harness: the child printed more than 67108864 "
                                "bytes on stdout and was killed\n";
    EXPECT_EQ(beyond.out.size(), (size_t(64) << 20) + cutLine.size());
    EXPECT_EQ(beyond.out.substr(size_t(64) << 20), cutLine);
}

TEST(BackgroundProcess, OutputBeyondItsBoundKillsTheChildAndFailsTheTest) {
    RunOptions options;
    options.outputLimit = size_t(1) << 20;
    BackgroundProcess spewing;
    ASSERT_TRUE(spewing.start(child(), {"spew", "out", "16"}, options));
    std::string line;
    EXPECT_NONFATAL_FAILURE(line = spewing.readLine(),
                            "printed more than 1048576 bytes on stdout and was killed");
    EXPECT_EQ(line, std::string(options.outputLimit, 'x'));
    EXPECT_EQ(spewing.readLine(),
              "*** test harness: the child printed more than 1048576 bytes on stdout and was "
              "killed");
    EXPECT_EQ(spewing.wait(), 137);
}

TEST(BackgroundProcess, WaitsForStdinToCloseOrIsKilled) {
    BackgroundProcess waited;
    ASSERT_TRUE(waited.start(child(), {"hold"}));
    EXPECT_EQ(waited.readLine(), "ready");
    // Must come before wait(): the child holds on until its stdin closes, and then exits with 3.
    waited.closeStdin();
    EXPECT_EQ(waited.wait(), 3);
    EXPECT_FALSE(waited.running());

    BackgroundProcess killed;
    ASSERT_TRUE(killed.start(child(), {"hold"}));
    EXPECT_EQ(killed.readLine(), "ready");
    killed.kill();
    EXPECT_FALSE(killed.running());
    // wait() may still be called after kill(); a code other than 3 shows that the child did not
    // end in its ordinary way.
    EXPECT_NE(killed.wait(), 3);
}

// A pipe filled as a reader that stopped reading leaves it: what the child writes after it
// comes once the pipe is read again, whole, with nothing of the filling.
TEST(BackgroundProcess, FilledStdoutIsReadAgainWhole) {
    RunOptions options;
    options.fillableStdout = true;
    BackgroundProcess held;
    ASSERT_TRUE(held.start(child(), {"hold", "after the filling"}, options));
    EXPECT_EQ(held.readLine(), "ready");
    ASSERT_TRUE(held.fillStdout());
    held.closeStdin();
    EXPECT_EQ(held.readLine(), "after the filling");
    EXPECT_EQ(held.readLine(), "");
    EXPECT_EQ(held.wait(), 3);
}

#if !defined(_WIN32)
// A program on a terminal: a terminal of the size given as its stdin, stdout and stderr,
// "\n" received as "\r\n", and its exit code.
TEST(TerminalProcess, RunsOnATerminalOfItsSize) {
    TerminalProcess on;
    ASSERT_TRUE(on.start("/bin/sh",
                         {"-c", "stty size; test -t 0 && test -t 2 && echo terminal; exit 4"}, {},
                         8, 33));
    EXPECT_TRUE(on.readUntil("terminal"));
    EXPECT_EQ(on.wait(), 4);
    EXPECT_EQ(on.received(), "8 33\r\nterminal\r\n");
}
#endif

TEST(TempDir, IsRemovedWithItsContents) {
    std::string path;
    {
        TempDir dir;
        path = dir.path();
        // The explicit length keeps the leading zero byte, which would otherwise end the string at
        // once. The "\r\n" would show up a text-mode conversion.
        dir.writeFile("a.bin", std::string("\0\xFF\r\n", 4));
        EXPECT_EQ(readFile(dir.file("a.bin")), std::string("\0\xFF\r\n", 4));
        std::filesystem::create_directory(std::filesystem::u8path(dir.file("sub")));
        TempDir other;
        EXPECT_NE(other.path(), path);
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(path)));
}

TEST(StdoutCapture, CollectsWhatIsWrittenToStdout) {
    StdoutCapture capture;
    printf("one\n");
    fputs("two\n", stdout);
    // finish() runs before the comparison, so stdout is already restored when a failure is
    // reported.
    EXPECT_EQ(normalizeOutput(capture.finish()), "one\ntwo\n");
    EXPECT_EQ(capture.finish(), "");
}

TEST(NormalizeOutput, KeepsLoneCarriageReturns) {
    // In "\r\r\n" the first "\r" is kept and only the pair after it becomes "\n", which leaves a
    // new "\r\n" in the result. A second pass would therefore change the text again.
    EXPECT_EQ(normalizeOutput("a\r\nb\n0x10\r0x20\r\r\nend\r"), "a\nb\n0x10\r0x20\r\nend\r");
}

} // namespace
