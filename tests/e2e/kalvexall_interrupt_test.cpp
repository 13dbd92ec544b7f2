// kalvexall end to end, interruption and signals: a card's kalvex killed, the runner
// interrupted (SIGINT, SIGTERM) or killed while cards are certainly in their erase; the records
// and logs that are left, and the rerun that recovers every card.
#include "kalvexall_support.h"

#if !defined(_WIN32)
#include <csignal>
#include <fstream>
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
#endif

} // namespace
