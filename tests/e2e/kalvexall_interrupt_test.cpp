// kalvexall end to end, interruption and signals: a card's kalvex killed, the runner
// interrupted (SIGINT, SIGTERM) or killed while cards are certainly in their erase, an audit
// interrupted while its cards certainly read; the records and logs that are left, and the rerun
// that recovers every card.
#include "kalvexall_support.h"

#if !defined(_WIN32)
#include <csignal>
#include <cstring>
#include <fstream>
#include <unistd.h>
#endif

namespace {

using namespace kalvexall_e2e;
#if defined(_WIN32)
using kalvexall_e2e::pid_t;
#endif

// A card's kalvex killed in the middle of its erase: "ended by signal" (on Windows ended with
// an exception's code, as a crash would), its log readable while it is written, and a rerun
// passes.
TEST_F(KalvexallTest, ChildKilledThenRerun) {
    std::vector<Card> cards = {stuckCard(1000)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x800000, 13);
    writeImage("image.bin", image);
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(
        runner.start(program("kalvexall"), {"/logs", "logs", "image.bin"}, kalvexOptions()));
    std::string out;
    ASSERT_TRUE(readUntil(runner, "Card 1000: erasing 0x800000 - 0xffffff", &out)) << out;
    // Read by another program while it is written (on Windows too).
    const std::string log = testsupport::readFile(logOf(work("logs"), 1000));
    EXPECT_EQ(log.rfind("kalvexall: run ", 0), 0u) << log;
    EXPECT_NE(log.find("Erasing Flash 0x800000 - 0xffffff"), std::string::npos) << log;
    const std::vector<pid_t> children = childrenOf(runner.pid());
    ASSERT_EQ(children.size(), 1u);
    crash(children[0]);
    out += readRest(runner);
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;
    EXPECT_NE(out.find(std::string("Card 1000: ") + kCrashed + "\n"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out,
        std::regex(summaryPattern(1000, std::regex_replace(kCrashed, std::regex("[()]"), "\\$&")))))
        << out;
    std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("verdict", ""), kCrashed);
    EXPECT_EQ(records[0].value("result", ""), "ended_abnormally");
    EXPECT_EQ(records[0].value("stage", ""), "erase");
    EXPECT_TRUE(records[0]["exit_status"].is_null());
    EXPECT_EQ(records[0]["log_complete"], true);
    // Its end line starts a line of its own after kalvex's last progress value ("0x...\r").
    const std::string ended = testsupport::readFile(records[0].value("log", ""));
    const size_t at = ended.rfind("kalvexall: ");
    ASSERT_NE(at, std::string::npos) << ended;
    EXPECT_EQ(ended.substr(at - 1, 1), "\n") << ended.substr(at - 16);
    EXPECT_EQ(ended.substr(at).rfind(
                  std::string("kalvexall: ") + kCrashed + ", exit status none, ended ", 0),
              0u)
        << ended.substr(at);

    const std::vector<std::string> cut = unstick(cards);
    testsupport::RunResult again = runAll({"/logs", "logs", "image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(cards[0], kDefaultStart, image, cut[0]).flash));
    records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 4u) << "the report is appended to, never rewritten";
    EXPECT_EQ(records[3].value("verdict", ""), "PASSED");
    EXPECT_NE(records[3].value("run", ""), records[0].value("run", "")) << "a new run id";
}

// What a killed run leaves in the temporary folder (its private copy of the image) the next
// run removes; the copy of a run that is alive (the runner of card 1001, certainly in its
// erase) stays, and so does a folder of another user.
TEST_F(KalvexallTest, CopiesOfKilledRunsRemoved) {
    ASSERT_NO_FATAL_FAILURE(setCards({stuckCard(1000), stuckCard(1001), plainCard(1002)}));
    const std::string image = patternBytes(0x2000, 47);
    writeImage("image.bin", image);
    const std::string temp = work("tmp");
    fs::create_directory(fs::u8path(temp));
    testsupport::RunOptions options = kalvexOptions();
    for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
        options.env.emplace_back(var, temp);
    }
    const auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(fs::u8path(temp))) {
            names.push_back(entry.path().filename().u8string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };

    testsupport::BackgroundProcess killed;
    ASSERT_TRUE(killed.start(program("kalvexall"), {"/cards", "1000", "image.bin"}, options));
    std::string out;
    ASSERT_TRUE(readUntil(killed, "Card 1000: erasing 0x800000 - 0xffffff", &out)) << out;
    const std::vector<std::string> left = copies();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind("kalvexall-", 0), 0u) << left[0];
    EXPECT_EQ(testsupport::readFile((fs::u8path(temp) / left[0] / "image.bin").u8string()), image);
    killed.kill();
    EXPECT_EQ(copies(), left) << "a killed run removes nothing";

    std::vector<std::string> others;
#if !defined(_WIN32)
    // A folder of another user, its lock free: not this user's to remove (root may chown).
    if (geteuid() == 0) {
        const std::string other = temp + "/kalvexall-other";
        fs::create_directory(other);
        std::ofstream(other + "/lock");
        std::ofstream(other + "/image.bin") << image;
        for (const std::string& name : {other + "/lock", other + "/image.bin", other}) {
            ASSERT_EQ(chown(name.c_str(), 4321, 4321), 0) << name;
        }
        others.push_back("kalvexall-other");
    }
#endif
    testsupport::BackgroundProcess live;
    ASSERT_TRUE(live.start(program("kalvexall"), {"/cards", "1001", "image.bin"}, options));
    out.clear();
    ASSERT_TRUE(readUntil(live, "Card 1001: erasing 0x800000 - 0xffffff", &out)) << out;
    std::vector<std::string> alive = copies();
    for (const std::string& name : others) {
        alive.erase(std::remove(alive.begin(), alive.end(), name), alive.end());
    }
    ASSERT_EQ(alive.size(), 1u) << "the killed run's copy is removed";
    EXPECT_NE(alive[0], left[0]);

    // A run to its end beside the live one removes only its own copy.
    testsupport::RunResult r = runAll({"/cards", "1002", "image.bin"}, "kalvexall", temp);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    std::vector<std::string> expected = alive;
    expected.insert(expected.end(), others.begin(), others.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(copies(), expected);
    EXPECT_EQ(testsupport::readFile((fs::u8path(temp) / alive[0] / "image.bin").u8string()), image);
    live.kill();
}

#if !defined(_WIN32)
// SIGINT (Ctrl-C, to the runner and its kalvex processes as from a terminal) and SIGTERM (to
// the runner), while both cards are certainly in their erase: every card's kalvex ended as by
// a power cut, every record "interrupted", and one rerun recovers every card.
TEST_F(KalvexallTest, InterruptedThenRerun) {
    for (int sig : {SIGINT, SIGTERM}) {
        std::vector<Card> cards = {stuckCard(1000), stuckCard(1001)};
        ASSERT_NO_FATAL_FAILURE(setCards(cards));
        const std::string image = patternBytes(0x800000, 17);
        writeImage("image.bin", image);
        testsupport::BackgroundProcess runner;
        ASSERT_TRUE(runner.start(program("kalvexall"), {"/report", "i.jsonl", "image.bin"},
                                 kalvexOptions()));
        std::string out;
        for (const char* line :
             {"Card 1000: erasing 0x800000 - 0xffffff", "Card 1001: erasing 0x800000 - 0xffffff"}) {
            if (out.find(std::string(line) + "\n") == std::string::npos) {
                ASSERT_TRUE(readUntil(runner, line, &out)) << out;
            }
        }
        // A terminal's Ctrl-C reaches the whole process group: the kalvex processes as well.
        const std::vector<pid_t> children = childrenOf(runner.pid());
        ASSERT_EQ(children.size(), 2u);
        ::kill(pid_t(runner.pid()), sig);
        if (sig == SIGINT) {
            for (pid_t child : children) {
                ::kill(child, SIGINT);
            }
        }
        out += readRest(runner);
        EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;
        EXPECT_NE(out.find("*** Interrupted: the kalvex of every card still writing is ended\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("\n2 interrupted of 2 card(s)\n"), std::string::npos) << out;
        std::vector<nlohmann::json> records = finals("i.jsonl");
        ASSERT_EQ(records.size(), 2u) << out;
        for (const nlohmann::json& rec : records) {
            EXPECT_EQ(rec.value("verdict", ""), "interrupted") << sig;
            EXPECT_EQ(rec.value("result", ""), "interrupted") << sig;
            EXPECT_EQ(rec.value("stage", ""), "erase") << sig;
        }
        EXPECT_TRUE(childrenOf(runner.pid()).empty());
        const std::vector<std::string> cut = unstick(cards);
        testsupport::RunResult again = runAll({"/report", "i.jsonl", "image.bin"});
        EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(
                sameFlash(dumpFlash(i), expectRun(cards[i], kDefaultStart, image, cut[i]).flash));
        }
        fs::remove(fs::u8path(work("i.jsonl")));
    }
}

// An interrupt (SIGINT, SIGTERM, or SIGHUP that the runner was not started to ignore) while
// the runner waits for the report's lock, which the test holds as another kalvexall would:
// the runner says at once that it will write no card, and once the lock comes it records
// every card as never started, with its log, the summary and the rerun line. No kalvex ran:
// every card's flash is as it was and no card was used at all.
TEST_F(KalvexallTest, InterruptBeforeAnyStartLeavesEveryCard) {
    const std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x4000, 19);
    writeImage("image.bin", image);
    const std::string why = "not started: interrupted before its kalvex was started";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        fs::remove(fs::u8path(work("r.jsonl")));
        fs::remove_all(fs::u8path(work("logs")));
        testsupport::BackgroundProcess runner;
        ReportLock lock(work("r.jsonl"));
        ASSERT_TRUE(lock.locked());
        std::string out;
        ASSERT_TRUE(startWaiting(runner, {"/report", "r.jsonl", "/logs", "logs", "image.bin"},
                                 "r.jsonl", &out))
            << out;
        ::kill(pid_t(runner.pid()), sig);
        const std::string taken =
            "*** Interrupted: no card will be written; the run still waits for the report to "
            "record that";
        ASSERT_TRUE(readUntil(runner, taken, &out)) << out;
        EXPECT_TRUE(childrenOf(runner.pid()).empty());
        lock.release();
        out += readRest(runner);
        EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;

        const std::vector<nlohmann::json> all = report("r.jsonl");
        ASSERT_EQ(all.size(), 4u) << out;
        const std::vector<std::string> got = lines(out);
        ASSERT_EQ(got.size(), 10u) << out;
        EXPECT_EQ(got[0], "Writing image.bin (0x4000 bytes, SHA-256 " + sha256Of(image) +
                              ") into Flash 0x800000 - 0xffffff of 2 card(s)");
        EXPECT_EQ(got[1], runLine(all[0].value("run", ""), "r.jsonl", "logs"));
        EXPECT_EQ(got[2], waitingLine("r.jsonl"));
        EXPECT_EQ(got[3], taken);
        EXPECT_EQ(got[4], "Card 1000: " + why);
        EXPECT_EQ(got[5], "Card 1001: " + why);
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(std::regex_match(got[6 + i], std::regex(summaryPattern(1000 + i, why))))
                << got[6 + i];
        }
        EXPECT_EQ(got[8], "2 not started of 2 card(s)");
        EXPECT_EQ(got[9], rerunLine("/cards 1000,1001 /report r.jsonl /logs logs image.bin"));

        // Each card's start record, then its final one: never started, and why.
        for (uint32_t i = 0; i < 2; ++i) {
            EXPECT_EQ(all[i].value("result", ""), "started");
            const nlohmann::json& rec = all[2 + i];
            EXPECT_EQ(rec.value("serial", 0u), 1000 + i);
            EXPECT_EQ(rec.value("run", ""), all[0].value("run", ""));
            EXPECT_EQ(rec.value("result", ""), "not_started");
            EXPECT_EQ(rec.value("verdict", ""), why);
            EXPECT_TRUE(rec["exit_status"].is_null()) << rec.dump();
            EXPECT_TRUE(rec["data_errors"].is_null()) << rec.dump();
            EXPECT_EQ(rec.value("log", ""), all[i].value("log", ""));
            // The log: kalvexall's header, no output of a kalvex, and the end that says why.
            const std::vector<std::string> log = lines(testsupport::readFile(rec.value("log", "")));
            ASSERT_EQ(log.size(), 6u) << rec.dump();
            EXPECT_EQ(log[0], "kalvexall: run " + rec.value("run", ""));
            EXPECT_TRUE(std::regex_match(
                log[5], std::regex("kalvexall: " + why + ", exit status none, ended [-0-9T:.Z]+")))
                << log[5];
        }
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
            const testsupport::RunResult stats = torvensim({"stats", "--card", std::to_string(i)});
            EXPECT_NE(stats.exitCode, 0) << "card " << i << " was used:\n" << stats.out;
            EXPECT_NE(stats.err.find("no finished use of card " + std::to_string(i)),
                      std::string::npos)
                << stats.err;
        }
    }
}

// The same interrupt before an audit's start: no card will be audited, every card's record
// says that its kalvexread was never started, and the last line writes them.
TEST_F(KalvexallTest, InterruptBeforeAnAuditStartsLeavesEveryCard) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x4000, 19));
    const std::string why = "not started: interrupted before its kalvexread was started";
    testsupport::BackgroundProcess runner;
    ReportLock lock(work("r.jsonl"));
    ASSERT_TRUE(lock.locked());
    std::string out;
    ASSERT_TRUE(
        startWaiting(runner, {"+audit", "/report", "r.jsonl", "image.bin"}, "r.jsonl", &out))
        << out;
    ::kill(pid_t(runner.pid()), SIGTERM);
    ASSERT_TRUE(readUntil(runner,
                          "*** Interrupted: no card will be audited; the run still waits for the "
                          "report to record that",
                          &out))
        << out;
    lock.release();
    out += readRest(runner);
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;
    const std::vector<std::string> got = lines(out);
    ASSERT_GE(got.size(), 2u) << out;
    EXPECT_EQ(got[got.size() - 2], "2 not started of 2 card(s)");
    EXPECT_EQ(got.back(), auditRerunLine("/cards 1000,1001 /report r.jsonl image.bin"));
    const std::vector<nlohmann::json> records = finals("r.jsonl");
    ASSERT_EQ(records.size(), 2u) << out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].value("verdict", ""), why);
        EXPECT_EQ(records[i].value("result", ""), "not_started");
        EXPECT_EQ(records[i].value("stage", ""), "before_verify");
        EXPECT_EQ(records[i].value("job", ""), "audit");
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
    }
}

// A card's kalvex killed and its record written, then the runner interrupted while the other
// card is certainly in its erase: the killed card is "ended_abnormally" in its record and in
// the summary and the count line alike, the other "interrupted" with no exit status; each
// log's end line starts a line of its own after kalvex's last progress value.
TEST_F(KalvexallTest, KilledThenInterruptedSaysWhatTheRecordSays) {
    std::vector<Card> cards = {stuckCard(1000), stuckCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    writeImage("image.bin", patternBytes(0x20000, 19));
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(
        runner.start(program("kalvexall"), {"/logs", "logs", "image.bin"}, kalvexOptions()));
    std::string out;
    for (const char* line :
         {"Card 1000: erasing 0x800000 - 0xffffff", "Card 1001: erasing 0x800000 - 0xffffff"}) {
        if (out.find(std::string(line) + "\n") == std::string::npos) {
            ASSERT_TRUE(readUntil(runner, line, &out)) << out;
        }
    }
    const std::vector<pid_t> children = childrenOf(runner.pid());
    ASSERT_EQ(children.size(), 2u);
    crash(children[0]);
    // Its final record, on disk before the interrupt comes.
    std::vector<nlohmann::json> records;
    while (records.empty() && runner.running()) {
        records = finals("kalvex-report.jsonl");
        usleep(20000);
    }
    ASSERT_EQ(records.size(), 1u) << out;
    const uint32_t killed = records[0].value("serial", 0u);
    const uint32_t other = killed == 1000 ? 1001 : 1000;
    EXPECT_EQ(records[0].value("result", ""), "ended_abnormally");
    ::kill(pid_t(runner.pid()), SIGINT);
    out += readRest(runner);
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex(summaryPattern(killed, "ended by signal 9 \\(Killed\\)"))))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(summaryPattern(other, "interrupted")))) << out;
    EXPECT_NE(out.find("\n1 interrupted, 1 ended abnormally of 2 card(s)\n"), std::string::npos)
        << out;
    records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (const nlohmann::json& rec : records) {
        const bool bKilled = rec.value("serial", 0u) == killed;
        EXPECT_EQ(rec.value("result", ""), bKilled ? "ended_abnormally" : "interrupted");
        EXPECT_EQ(rec.value("verdict", ""), bKilled ? kCrashed : "interrupted");
        EXPECT_TRUE(rec["exit_status"].is_null()) << rec.dump();
        EXPECT_EQ(rec.value("stage", ""), "erase");
        const std::string log = testsupport::readFile(rec.value("log", ""));
        const size_t at = log.rfind("kalvexall: ");
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.substr(at - 2, 2), "\r\n") << "after the progress value, a line end";
        EXPECT_EQ(log.substr(at).rfind(
                      "kalvexall: " + rec.value("verdict", "") + ", exit status none, ended ", 0),
                  0u)
            << log.substr(at);
    }
}

// A killed runner (kill -9, a crash, a power loss of the host) while card 1000 has ended and
// card 1001 is certainly in its erase: the ended card's final record and its whole log are on
// disk, the running card has its start record, every line is whole JSON; the runner takes its
// kalvex processes with it (as a power cut would end them); one rerun recovers the cards.
TEST_F(KalvexallTest, RunnerKilledThenRerun) {
    std::vector<Card> cards = {plainCard(1000), stuckCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x20000, 23);
    writeImage("image.bin", image);
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(runner.start(program("kalvexall"), {"image.bin"}, kalvexOptions()));
    std::string out;
    ASSERT_TRUE(readUntil(runner, "Card 1000: PASSED", &out)) << out;
    // Its final record follows its end; card 1001 cannot end for minutes.
    std::vector<nlohmann::json> records;
    for (int i = 0; i < 600; ++i) {
        records = finals("kalvex-report.jsonl");
        if (!records.empty()) {
            break;
        }
        usleep(50000);
    }
    ASSERT_EQ(records.size(), 1u) << out;
    const std::vector<pid_t> children = childrenOf(runner.pid());
    ASSERT_EQ(children.size(), 1u);
    runner.kill();
    for (pid_t child : children) {
        bool bGone = false;
        for (int i = 0; i < 200 && !bGone; ++i) {
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string text;
            std::getline(stat, text);
            const size_t close = text.rfind(')');
            bGone = !stat || close == std::string::npos || text.substr(close + 2, 1) == "Z";
            if (!bGone) {
                usleep(50000);
            }
        }
        EXPECT_TRUE(bGone) << "kalvex " << child << " still runs";
    }
    const std::vector<nlohmann::json> all = report("kalvex-report.jsonl");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].value("result", ""), "started");
    EXPECT_EQ(all[1].value("result", ""), "started");
    EXPECT_EQ(all[1].value("serial", 0u), 1001u);
    EXPECT_EQ(all[2].value("result", ""), "passed");
    EXPECT_EQ(all[2].value("serial", 0u), 1000u);
    expectRecord(all[2], 1000, image, "PASSED");
    expectLog(all[2], expectRun(cards[0], kDefaultStart, image, before(0)).out, "PASSED", "0");
    // The running card's log holds what its kalvex printed up to the kill.
    const std::string log1001 = testsupport::readFile(all[1].value("log", ""));
    EXPECT_NE(log1001.find("\nErasing Flash 0x800000 - 0xffffff"), std::string::npos) << log1001;

    const std::vector<std::string> cut = unstick(cards);
    EXPECT_FALSE(sameFlash(cut[1], expectRun(cards[1], kDefaultStart, image, before(1)).flash))
        << "ended before its write was done";
    testsupport::RunResult again = runAll({"image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(cards[0], kDefaultStart, image, cut[0]).flash));
    EXPECT_TRUE(sameFlash(dumpFlash(1), expectRun(cards[1], kDefaultStart, image, cut[1]).flash));
    EXPECT_EQ(report("kalvex-report.jsonl").size(), 7u) << "the rerun's two start and two final";
}

// An audit interrupted (SIGTERM) while both cards are certainly checking that their halves are
// erased: through the trapped window a half's read takes minutes. Every card's kalvexread ended,
// every record "interrupted" in the verify, nothing written, and the last line writes them.
TEST_F(KalvexallTest, AuditInterrupted) {
    if (!fs::exists(fs::u8path(program("direct/kalvexall")))) {
        GTEST_SKIP() << "no trapped window on this platform";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 29));
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(runner.start(program("direct/kalvexall"),
                             {"+audit", "/report", "a.jsonl", "image.bin"}, kalvexOptions()));
    std::string out;
    for (const char* line : {"Card 1000: checking erased 0x801000 - 0xffffff",
                             "Card 1001: checking erased 0x801000 - 0xffffff"}) {
        if (out.find(std::string(line) + "\n") == std::string::npos) {
            ASSERT_TRUE(readUntil(runner, line, &out)) << out;
        }
    }
    ASSERT_EQ(childrenOf(runner.pid()).size(), 2u);
    ::kill(pid_t(runner.pid()), SIGTERM);
    out += readRest(runner);
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-1)) << out;
    EXPECT_NE(out.find("*** Interrupted: the kalvexread of every card still being audited is "
                       "ended\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n2 interrupted of 2 card(s)\n" +
                       auditRerunLine("/cards 1000,1001 /report a.jsonl image.bin",
                                      program("direct/kalvexall")) +
                       "\n"),
              std::string::npos)
        << out;
    const std::vector<nlohmann::json> records = finals("a.jsonl");
    ASSERT_EQ(records.size(), 2u) << out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].value("result", ""), "interrupted");
        EXPECT_EQ(records[i].value("stage", ""), "verify");
        EXPECT_EQ(records[i].value("job", ""), "audit");
        EXPECT_TRUE(records[i]["first_difference"].is_null());
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
    }
    EXPECT_TRUE(childrenOf(runner.pid()).empty());
}
#endif

} // namespace
