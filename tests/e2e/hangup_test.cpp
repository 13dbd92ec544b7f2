// Hang-ups: a signal that a program was started to ignore (nohup's SIGHUP, SIGINT for a job in
// the background of a shell without job control) stays ignored by kalvexall and by each kalvex
// it starts, and by kalvex alone; kalvexread dump, hung up, removes its temporary file unless
// it ignores SIGHUP. On Windows: the console close, logoff and shutdown handler waits for the
// runner's records.
//
// The moment of each signal is certain: the program is started in a process group of its own,
// the whole group is stopped (SIGSTOP) while it is certainly in the middle of its work (a slow
// erase of every block, a slow read), every process of it is seen stopped, and only then is
// the signal sent to the group, which then goes on (SIGCONT).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_fixture.h"
#include "process_table.h"
#include "test_support.h"

#if defined(_WIN32)
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_console_event.h"
#include "platform_process.h"
#else
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#endif

namespace {

#if !defined(_WIN32)

namespace fs = std::filesystem;

// Two cards whose erase takes half a million status reads in each of the 64 blocks of the
// half: a second or more for each card (ten under the address sanitizer), against the moment
// between the line that says the erase began and the stop.
std::string slowCards() {
    std::string toml;
    for (int serial : {1000, 1001}) {
        toml += "[[card]]\nserial = " + std::to_string(serial) +
                "\nmodel = 0x101\nwindows = 4\ndma_engines = 2\nbuild_date = 0x18122026\n"
                "build_time = 0x09301500\n[card.flash]\ntype = \"28F256P30B\"\nsize = 0x2000000\n"
                "parameter_blocks = \"bottom\"\nerase_busy = 500000\nprogram_busy = 2\n"
                "buffer_busy = 0\n";
    }
    return toml;
}

// The processes of a process group, with their state letter ('T' when stopped).
std::vector<std::pair<pid_t, char>> groupMembers(pid_t group) {
    std::vector<std::pair<pid_t, char>> out;
    for (const ProcessEntry& process : processTable()) {
        if (process.group == group) {
            out.emplace_back(process.pid, process.state);
        }
    }
    return out;
}

// Stops every process of the group and waits until each is seen stopped; the number of them.
size_t stopGroup(pid_t group) {
    ::kill(-group, SIGSTOP);
    for (int i = 0; i < 3000; ++i) {
        const std::vector<std::pair<pid_t, char>> members = groupMembers(group);
        if (!members.empty() && std::all_of(members.begin(), members.end(),
                                            [](const auto& m) { return m.second == 'T'; })) {
            return members.size();
        }
        usleep(10000);
    }
    return 0;
}

// Stopped, then `sig` to the whole group, then on again; the number of processes stopped.
size_t signalStoppedGroup(pid_t group, int sig) {
    const size_t stopped = stopGroup(group);
    ::kill(-group, sig);
    ::kill(-group, SIGCONT);
    return stopped;
}

class HangupTest : public e2e::KalvexTest {
  protected:
    testsupport::RunOptions options(bool bIgnore, int sig) const {
        testsupport::RunOptions o;
        o.env = {{"TORVEN_SIM_DIR", simDir()}, {"LC_ALL", "C.UTF-8"}};
        o.workDir = workDir();
        o.ownProcessGroup = true;
        if (bIgnore) {
            o.ignoredSignals = {sig};
        }
        return o;
    }

    // Reads lines until one begins with `prefix`; every line read goes to *pOut.
    static bool readUntil(testsupport::BackgroundProcess& p, const std::string& prefix,
                          std::string* pOut) {
        for (std::string line = p.readLine(120); !line.empty(); line = p.readLine(120)) {
            *pOut += line + "\n";
            if (line.rfind(prefix, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    static std::string readRest(testsupport::BackgroundProcess& p) {
        std::string out;
        for (std::string line = p.readLine(120); !line.empty(); line = p.readLine(120)) {
            out += line + "\n";
        }
        return out;
    }

    std::set<std::string> workFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::u8path(workDir()))) {
            names.insert(entry.path().filename().u8string());
        }
        return names;
    }

    // The verdict of each serial's last record in the report (its final record, after any
    // record of its start).
    std::map<long, std::string> verdicts(const std::string& report) const {
        std::map<long, std::string> out;
        std::istringstream lines(testsupport::readFile(workDir() + "/" + report));
        for (std::string line; std::getline(lines, line);) {
            const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.contains("verdict") && record["verdict"].is_string()) {
                out[record.value("serial", -1L)] = record["verdict"].get<std::string>();
            }
        }
        return out;
    }
};

// A hang-up (or a terminal's SIGINT) to the process group of a kalvexall that was started to
// ignore it, while both cards are erasing: every card PASSED, exit 0. Started without the
// signal ignored, a hang-up ends every card as an interrupt does.
TEST_F(HangupTest, KalvexallKeepsAnIgnoredSignalIgnored) {
    const struct {
        int sig;
        bool bIgnored;
    } cases[] = {{SIGHUP, true}, {SIGINT, true}, {SIGHUP, false}};
    writeConfig(slowCards());
    writeImage("image.bin", std::string(0x20000, '\x5a'));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + (c.bIgnored ? ", ignored" : ""));
        const std::string report =
            "r" + std::to_string(c.sig) + std::to_string(c.bIgnored) + ".jsonl";
        testsupport::BackgroundProcess runner;
        ASSERT_TRUE(runner.start(program("kalvexall"), {"/report", report, "image.bin"},
                                 options(c.bIgnored, c.sig)));
        std::string out;
        // Both cards' erase lines, in the order the cards come to them.
        while (out.find("Card 1000: erasing") == std::string::npos ||
               out.find("Card 1001: erasing") == std::string::npos) {
            ASSERT_TRUE(readUntil(runner, "Card 100", &out)) << out;
        }
        // The runner and both kalvex, every one still at work. A hang-up that is not ignored
        // goes to the runner alone, so that the runner, not the signal, ends each kalvex.
        const pid_t group = pid_t(runner.pid());
        EXPECT_EQ(stopGroup(group), 3u);
        ::kill(c.bIgnored ? -group : group, c.sig);
        ::kill(-group, SIGCONT);
        out += readRest(runner);
        const int code = runner.wait();
        const std::map<long, std::string> records = verdicts(report);
        if (c.bIgnored) {
            EXPECT_EQ(code, testsupport::expectedExitCode(0)) << out;
            EXPECT_EQ(out.find("nterrupted"), std::string::npos) << out;
            EXPECT_EQ(records, (std::map<long, std::string>{{1000, "PASSED"}, {1001, "PASSED"}}))
                << out;
        } else {
            EXPECT_EQ(code, testsupport::expectedExitCode(-1)) << out;
            ASSERT_EQ(records.size(), 2u) << out;
            for (const auto& [serial, verdict] : records) {
                EXPECT_EQ(verdict, "interrupted") << serial;
            }
        }
    }
}

// The reader of kalvexall's output goes away while both cards are erasing (a closed terminal, a
// pager quit): the runner goes on, every card PASSES and its record is written.
TEST_F(HangupTest, KalvexallOutlivesTheReaderOfItsOutput) {
    writeConfig(slowCards());
    writeImage("image.bin", std::string(0x20000, '\x5a'));
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(runner.start(program("kalvexall"), {"/report", "r.jsonl", "image.bin"},
                             options(false, SIGPIPE)));
    std::string out;
    while (out.find("Card 1000: erasing") == std::string::npos ||
           out.find("Card 1001: erasing") == std::string::npos) {
        ASSERT_TRUE(readUntil(runner, "Card 100", &out)) << out;
    }
    runner.closeStdout();
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(0)) << out;
    EXPECT_EQ(verdicts("r.jsonl"),
              (std::map<long, std::string>{{1000, "PASSED"}, {1001, "PASSED"}}));
}

// kalvex alone, started to ignore SIGHUP, hung up while it erases: it goes on and PASSES.
TEST_F(HangupTest, KalvexKeepsAnIgnoredHangupIgnored) {
    writeConfig(slowCards());
    writeImage("image.bin", std::string(0x20000, '\x5a'));
    testsupport::BackgroundProcess kalvex;
    ASSERT_TRUE(
        kalvex.start(program("kalvex"), {"/sn", "1000", "image.bin"}, options(true, SIGHUP)));
    std::string out;
    ASSERT_TRUE(readUntil(kalvex, "Erasing Flash", &out)) << out;
    EXPECT_EQ(signalStoppedGroup(pid_t(kalvex.pid()), SIGHUP), 1u);
    out += readRest(kalvex);
    EXPECT_EQ(kalvex.wait(), testsupport::expectedExitCode(0)) << out;
    // The last line, after the progress values that each overwrite the one before.
    std::string last = out.substr(out.rfind('\r') + 1);
    last.erase(last.find_last_not_of(" \n") + 1);
    EXPECT_EQ(last, "PASSED") << out;
}

// kalvexread dump hung up (or terminated, or interrupted) in the middle of its read (the trapped
// window makes it slow): the temporary file goes with it and it ends as the signal ends a
// process. Started to ignore SIGHUP (nohup), it goes on and saves the file.
TEST_F(HangupTest, DumpRemovesItsTemporaryFileOnAHangup) {
    const std::string slow = program("direct/kalvexread");
    if (!fs::exists(fs::u8path(slow))) {
        GTEST_SKIP() << "needs the trapped build";
    }
    writeConfig(slowCards());
    const std::pair<int, bool> cases[] = {
        {SIGHUP, false}, {SIGHUP, true}, {SIGTERM, false}, {SIGINT, false}};
    for (const auto& [sig, bIgnored] : cases) {
        SCOPED_TRACE(std::string(strsignal(sig)) + (bIgnored ? ", ignored" : ", not ignored"));
        testsupport::BackgroundProcess dump;
        // A whole half through the trap takes minutes, a 64 KiB piece about a second.
        std::vector<std::string> args = {"dump", "backup.bin"};
        if (bIgnored) {
            args.insert(args.begin(), {"/length", "0x10000"});
        }
        ASSERT_TRUE(dump.start(slow, args, options(bIgnored, sig)));
        std::string out;
        ASSERT_TRUE(readUntil(dump, "Reading Flash", &out)) << out;
        const pid_t group = pid_t(dump.pid());
        ASSERT_EQ(stopGroup(group), 1u);
        // In the middle of it: the temporary file is there, the file of the name is not.
        const std::set<std::string> during = workFiles();
        ASSERT_EQ(during.size(), 1u);
        ASSERT_EQ(during.begin()->rfind("~", 0), 0u) << *during.begin();
        ::kill(-group, sig);
        ::kill(-group, SIGCONT);
        out += readRest(dump);
        if (bIgnored) {
            EXPECT_EQ(dump.wait(), testsupport::expectedExitCode(0)) << out;
            EXPECT_EQ(workFiles(), std::set<std::string>{"backup.bin"});
            EXPECT_EQ(testsupport::readFile(workDir() + "/backup.bin").size(), 0x10000u);
        } else {
            EXPECT_EQ(dump.wait(), 128 + sig) << out;
            EXPECT_EQ(workFiles(), std::set<std::string>{});
        }
        fs::remove(fs::u8path(workDir() + "/backup.bin"));
    }
}

#else

// The console handler as Windows calls it (wine sends no console close, logoff or shutdown
// event, so the handler is called here directly). A Ctrl-C only sets the flag; a close, a
// logoff or a shutdown waits for the runner's records: for platformInterruptHandled, or, when
// it never comes, for its bound, under Windows' own limit.
TEST(ConsoleEvents, CloseWaitsForTheRecordsOfTheInterruptedCards) {
    using Clock = std::chrono::steady_clock;
    platformCatchInterrupt();
    ASSERT_FALSE(platformInterrupted());

    Clock::time_point begun = Clock::now();
    EXPECT_TRUE(platformOnConsoleEvent(CTRL_C_EVENT));
    EXPECT_TRUE(platformInterrupted());
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(PLATFORM_CONSOLE_CLOSE_WAIT_MS));

    // Nobody says the records are on disk: the handler returns at its bound, not before.
    begun = Clock::now();
    EXPECT_TRUE(platformOnConsoleEvent(CTRL_CLOSE_EVENT));
    const auto waited = Clock::now() - begun;
    EXPECT_GE(waited, std::chrono::milliseconds(PLATFORM_CONSOLE_CLOSE_WAIT_MS - 100));
    EXPECT_LT(waited, std::chrono::milliseconds(5000 + 2000));

    // The runner says so while the handler waits: it returns after that, and only then.
    std::atomic<bool> bHandled{false};
    std::atomic<bool> bReturnedBeforeHandled{false};
    std::thread handler([&] {
        platformOnConsoleEvent(CTRL_LOGOFF_EVENT);
        bReturnedBeforeHandled = !bHandled;
    });
    bHandled = true;
    platformInterruptHandled();
    handler.join();
    EXPECT_FALSE(bReturnedBeforeHandled);

    // Once said, a later shutdown event returns at once.
    begun = Clock::now();
    EXPECT_TRUE(platformOnConsoleEvent(CTRL_SHUTDOWN_EVENT));
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(PLATFORM_CONSOLE_CLOSE_WAIT_MS));
}

#endif

} // namespace
