// kalvexall end to end, its records: every card's start and final record and its log against
// the model of a solo kalvex run and the flash of every card; the image's bytes as read at the
// start whatever becomes of the file; flash errors that kalvex's verdict does not count; logs
// undone when one cannot be made; the report kept whole on a full disk; logs on a full disk;
// a log header of a long image path; names that no encoder takes.
#include "kalvexall_support.h"

#include <ctime>
#include <fstream>
#include <map>
#include <set>

#if !defined(_WIN32)
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#endif

namespace {

using namespace kalvexall_e2e;

// Sixteen cards, all PASSED: each flash as the model of one kalvex run on it, each log
// byte for byte that run's output, the plain view's events, the summary and sixteen records.
TEST_F(KalvexallTest, SixteenCardsAllPassed) {
    std::vector<Card> cards;
    for (uint32_t i = 0; i < 16; ++i) {
        cards.push_back(plainCard(2000 + i));
    }
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x20001, 5);
    writeImage("image.bin", image);

    testsupport::RunResult r = runAll({"/report", "r.jsonl", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "control sequences into a pipe";
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 18u) << r.out;
    EXPECT_EQ(out.front(), "Writing image.bin (0x20001 bytes, SHA-256 " + sha256Of(image) +
                               ") into Flash 0x800000 - 0xffffff of 16 card(s)");
    EXPECT_EQ(out.back(), "16 PASSED of 16 card(s)");
    std::map<uint32_t, std::vector<std::string>> events;
    for (size_t i = 2; i + 17 < out.size(); ++i) {
        const std::regex event("Card ([0-9]+): (.*)");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(out[i], m, event)) << out[i];
        events[uint32_t(std::stoul(m[1]))].push_back(m[2]);
    }
    const std::vector<std::string> each = {"erasing 0x800000 - 0xffffff",
                                           "programming 0x800000 - 0x820000",
                                           "verifying 0x800000 - 0x820000", "PASSED"};
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(events[2000 + i], each) << 2000 + i;
        EXPECT_TRUE(std::regex_match(out[out.size() - 17 + i],
                                     std::regex(summaryPattern(2000 + i, "PASSED"))))
            << out[out.size() - 17 + i];
    }

    // Sixteen start records first, then one final record per card, all of one run.
    const std::vector<nlohmann::json> all = report("r.jsonl");
    ASSERT_EQ(all.size(), 32u);
    EXPECT_EQ(out[1], runLine(all[0].value("run", ""), "r.jsonl", "logs"));
    const std::vector<nlohmann::json> records = finals("r.jsonl");
    ASSERT_EQ(records.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ(all[i].value("result", ""), "started");
        EXPECT_EQ(all[i].value("index", 99u), i);
        EXPECT_EQ(all[i].value("serial", 0u), 2000 + i);
        EXPECT_TRUE(all[i]["end"].is_null());
        EXPECT_TRUE(all[i]["tag"].is_null());
        EXPECT_EQ(all[i].value("run", ""), all[0].value("run", ""));
        EXPECT_EQ(all[16 + i].value("run", ""), all[0].value("run", ""));
        EXPECT_EQ(all[i].value("log", ""), records[i].value("log", ""));
        // What the run and the card are, as the final record says it.
        for (const char* key :
             {"host", "kalvexall_version", "kalvex_version", "model", "model_name", "half",
              "half_range", "image", "image_path", "size", "sha256"}) {
            EXPECT_EQ(all[i][key], records[i][key]) << i << ": " << key;
        }
        EXPECT_EQ(all[i].value("verdict", ""), "started");
        EXPECT_TRUE(all[i]["stage"].is_null());
        EXPECT_TRUE(all[i]["exit_status"].is_null());
        EXPECT_TRUE(all[i]["seconds"].is_null());
    }
    for (uint32_t i = 0; i < 16; ++i) {
        const nlohmann::json& rec = records[i];
        const Expected e = expectRun(cards[i], kDefaultStart, image, before(i));
        expectRecord(rec, 2000 + i, image, "PASSED");
        EXPECT_EQ(rec.value("result", ""), "passed");
        EXPECT_EQ(rec.value("index", 99u), i);
        EXPECT_EQ(rec.value("exit_status", 1), 0);
        EXPECT_EQ(rec.value("data_errors", 1), 0);
        EXPECT_EQ(rec.value("model", ""), "0x101");
        EXPECT_EQ(rec.value("flash_type", ""), "28F128P30T");
        EXPECT_EQ(rec.value("bridge_build_date", ""), "18/12/2026 09:30:15");
        EXPECT_EQ(rec.value("bridge_build_registers", ""), "0x18122026_09301500");
        // The log holds kalvex's output byte for byte (Windows line ends from a Windows kalvex).
        expectLog(rec, e.out, "PASSED", "0");
        EXPECT_TRUE(sameFlash(dumpFlash(i), e.flash)) << 2000 + i;
        expectChipCounts(i);
    }
}

// Flash errors in kalvex's passes: an erase that fails past the image's end (kalvex says
// PASSED, and the block keeps the old image's bytes), a buffered write that fails and one that
// times out (kalvex says FAILED). None of them is a pass on the line: each record keeps
// kalvex's verdict beside its flash error lines, the summary and the count line say it, the
// run ends with -1, and the last line writes those cards again.
TEST_F(KalvexallTest, FlashErrorsAreNoPass) {
    std::vector<Card> cards = {plainCard(1000), plainCard(1001), plainCard(1002), plainCard(1003)};
    cards[0].faults = {{Fault::Kind::EraseError, 0x820000}};
    cards[1].faults = {{Fault::Kind::ProgramError, 0x800100}};
    cards[2].faults = {{Fault::Kind::BufferNeverReady, 0x800000}};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x10000, 61);
    writeImage("image.bin", image);
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;

    struct Want {
        std::string line, address, status;
    };
    const Want wants[] = {
        {"Block erase failed at 0x00820000, status 0xa0", "0x00820000", "0xa0"},
        {"*** Buffered write failed, Flash status 0x90", "", "0x90"},
        {"*** Buffered write timed out, Flash status 0x7e", "", "0x7e"},
    };
    std::vector<Expected> expected;
    std::vector<std::string> words; // the summary's verdict of each card
    for (size_t i = 0; i < 4; ++i) {
        expected.push_back(expectRun(cards[i], kDefaultStart, image, before(i)));
        std::smatch m;
        const bool bFailed = std::regex_search(
            expected[i].out, m, std::regex("\\*\\*\\* FAILED with (0x[0-9a-f]+) data error"));
        ASSERT_EQ(bFailed, i == 1 || i == 2) << expected[i].out;
        const std::string verdict =
            bFailed ? "FAILED with " + m[1].str() + " data error(s)" : std::string("PASSED");
        words.push_back(i == 3   ? verdict
                        : i == 0 ? "PASSED by kalvex, but 1 flash error(s): " + wants[i].line
                                 : verdict + ", and 1 flash error(s): " + wants[i].line);
        EXPECT_NE(expected[i].out.find(i < 3 ? wants[i].line + "\n" : "PASSED"), std::string::npos)
            << expected[i].out;
    }
    // The erase that failed left the old image's bytes past the new one's end.
    EXPECT_EQ(expected[0].flash.substr(0x820000, 0x20000), before(0).substr(0x820000, 0x20000));
    EXPECT_NE(before(0).substr(0x820000, 0x20000), std::string(0x20000, '\xff'));

    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 6u) << r.out;
    for (size_t i = 0; i < 4; ++i) {
        const std::string escaped = std::regex_replace(words[i], std::regex("[()*]"), "\\$&");
        EXPECT_TRUE(std::regex_match(out[out.size() - 6 + i],
                                     std::regex(summaryPattern(1000 + uint32_t(i), escaped))))
            << out[out.size() - 6 + i];
        EXPECT_NE(
            std::find(out.begin(), out.end(),
                      format("Card %u: ", 1000 + unsigned(i)) + (i < 3 ? wants[i].line : "PASSED")),
            out.end())
            << "the plain view shows the first flash error line\n"
            << r.out;
        if (i < 3) {
            EXPECT_NE(std::find(out.begin(), out.end(),
                                format("Card %u: ", 1000 + unsigned(i)) + words[i]),
                      out.end())
                << r.out;
        }
    }
    EXPECT_EQ(out[out.size() - 2], "1 PASSED, 3 with flash errors of 4 card(s)");
    EXPECT_EQ(out.back(), rerunLine("/cards 1000,1001,1002 /logs logs image.bin"));

    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const nlohmann::json& rec = records[i];
        const std::string verdict = words[i].substr(0, words[i].find(i == 0 ? " by" : ", and"));
        expectRecord(rec, 1000 + uint32_t(i), image, verdict);
        EXPECT_EQ(rec.value("result", ""), i == 3 ? "passed" : "flash_errors") << i;
        EXPECT_EQ(rec.value("exit_status", 1), i == 1 || i == 2 ? -1 : 0) << i;
        if (i == 3) {
            EXPECT_EQ(rec["flash_errors"], nlohmann::json::array());
            EXPECT_TRUE(rec["stage"].is_null());
        } else {
            EXPECT_EQ(rec.value("stage", ""), "verify") << "kalvex went through its passes";
            ASSERT_EQ(rec["flash_errors"].size(), 1u) << rec.dump();
            const nlohmann::json& error = rec["flash_errors"][0];
            EXPECT_EQ(error.value("line", ""), wants[i].line);
            EXPECT_EQ(error["address"], wants[i].address.empty()
                                            ? nlohmann::json()
                                            : nlohmann::json(wants[i].address));
            EXPECT_EQ(error["status"], wants[i].status);
        }
        EXPECT_EQ(rec.value("data_errors", 1ull),
                  i == 0 || i == 3 ? 0ull : std::stoull(verdict.substr(12), nullptr, 16));
        expectLog(rec, expected[i].out, std::regex_replace(words[i], std::regex("[()*]"), "\\$&"),
                  i == 1 || i == 2 ? "-1" : "0");
        EXPECT_TRUE(sameFlash(dumpFlash(i), expected[i].flash)) << i;
    }
}

// A log file that cannot be made for one card (every name of its second taken): nothing is
// written, and the logs already made for the other cards are removed again.
TEST_F(KalvexallTest, LogNotMadeRemovesTheOthers) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    fs::create_directory(fs::u8path(work("logs")));
    // Every name card 1001's log can take in the 12 seconds after the last of them is made:
    // the seconds are made again from the clock until none is missing, so that a slow machine
    // (99 files a second take seconds under wine) never leaves the run a free name.
    std::set<std::time_t> made;
    for (bool bMissing = true; bMissing;) {
        bMissing = false;
        const std::time_t now =
            std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        for (std::time_t t = now; t < now + 12; ++t) {
            if (!made.insert(t).second) {
                continue;
            }
            bMissing = true;
            std::tm parts = {};
#if defined(_WIN32)
            gmtime_s(&parts, &t);
#else
            gmtime_r(&t, &parts);
#endif
            char stamp[32];
            std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
            for (int n = 1; n < 100; ++n) {
                const std::string name =
                    std::string("1001-") + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".log";
                std::ofstream(fs::u8path(work("logs")) / name);
            }
        }
    }
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"});
    EXPECT_TRUE(std::regex_match(r.out, std::regex("\\*\\*\\* Failed to create the log file logs" +
                                                   std::string(kSep) +
                                                   "1001-[0-9]{8}T[0-9]{6}Z-99\\.log: a file of "
                                                   "that name exists\n")))
        << r.out;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    for (const auto& entry : fs::directory_iterator(fs::u8path(work("logs")))) {
        EXPECT_NE(entry.path().filename().u8string().rfind("1000-", 0), 0u)
            << entry.path().u8string() << " left behind";
    }
    // The report was opened first (so it can take the records), but got none.
    EXPECT_TRUE(report("kalvex-report.jsonl").empty());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
    }
}

// The image replaced by another, or truncated, after kalvexall read it and before any kalvex
// read it: kalvexall is held at its start records (another run holds the report's lock), and
// says after a second what it waits for, so no kalvex has started when the file changes.
// Every card gets the bytes that kalvexall read and hashed, and each record's size and SHA-256
// are those of what its card holds.
TEST_F(KalvexallTest, ImageChangedAfterTheStartIsNotWritten) {
    for (const std::string& changed : {patternBytes(0x30000, 37), std::string()}) {
        const std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
        ASSERT_NO_FATAL_FAILURE(setCards(cards));
        const std::string image = patternBytes(0x20000, 31);
        writeImage("image.bin", image);
        fs::remove(fs::u8path(work("r.jsonl")));
        ReportLock lock(work("r.jsonl"));
        ASSERT_TRUE(lock.locked());
        testsupport::BackgroundProcess runner;
        std::string out;
        ASSERT_TRUE(startWaiting(runner, {"/report", "r.jsonl", "image.bin"}, "r.jsonl", &out))
            << out;
        EXPECT_TRUE(childrenOf(runner.pid()).empty()) << "a kalvex started before its record";
        writeImage("image.bin", changed);
        lock.release();
        out += readRest(runner);
        EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(0)) << out;
        const std::vector<nlohmann::json> records = finals("r.jsonl");
        ASSERT_EQ(records.size(), 2u) << out;
        const std::vector<std::string> got = lines(out);
        ASSERT_GE(got.size(), 3u) << out;
        EXPECT_EQ(got[0], "Writing image.bin (0x20000 bytes, SHA-256 " + sha256Of(image) +
                              ") into Flash 0x800000 - 0xffffff of 2 card(s)");
        EXPECT_EQ(got[1], runLine(records[0].value("run", ""), "r.jsonl", "kalvex-logs"));
        EXPECT_EQ(got[2], waitingLine("r.jsonl"));
        EXPECT_EQ(std::count(got.begin(), got.end(), waitingLine("r.jsonl")), 1) << out;
        for (size_t i = 0; i < 2; ++i) {
            expectRecord(records[i], 1000 + uint32_t(i), image, "PASSED");
            EXPECT_TRUE(
                sameFlash(dumpFlash(i), expectRun(cards[i], kDefaultStart, image, before(i)).flash))
                << changed.size();
        }
    }
}

#if !defined(_WIN32)
// Every chosen card swapped for another after kalvexall chose it and before its kalvex
// started (kalvexall held at its start records): no kalvex finds its card, nothing is written,
// each card is "not opened", and the run ends with kalvex's -2.
TEST_F(KalvexallTest, CardsSwappedBeforeTheirKalvex) {
    std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    writeImage("image.bin", patternBytes(0x1000, 11));
    testsupport::BackgroundProcess runner;
    {
        ReportLock lock(work("r.jsonl"));
        ASSERT_TRUE(lock.locked());
        std::string out;
        ASSERT_TRUE(startWaiting(runner, {"/report", "r.jsonl", "/logs", "logs", "image.bin"},
                                 "r.jsonl", &out))
            << out;
        cards[0].serial = 1010;
        cards[1].serial = 1011;
        rewriteCards(cards);
    }
    const std::vector<std::string> out = lines(readRest(runner));
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-2));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "2 not opened of 2 card(s)");
    EXPECT_EQ(out.back(), rerunLine("/cards 1000,1001 /report r.jsonl /logs logs image.bin"));
    const std::vector<nlohmann::json> records = finals("r.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (uint32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].value("serial", 0u), 1000 + i);
        EXPECT_EQ(records[i].value("result", ""), "not_opened");
        EXPECT_EQ(records[i].value("stage", ""), "before_erase");
        EXPECT_EQ(records[i].value("exit_status", 0), -2);
        EXPECT_EQ(records[i]
                      .value("verdict", "")
                      .rfind(format("*** Failed to open card with "
                                    "index %u: ",
                                    i),
                             0),
                  0u)
            << records[i].dump();
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
    }
}
#endif

#if !defined(_WIN32)
// A report on a full disk (a tmpfs of 64 KiB, filled but for the rest of the report's last
// page): the records that do not fit are cut back to the last whole line, the message names
// the real cause, a report whose last line had no newline gets one first, and once there is
// space the next run's records are whole and readable.
TEST_F(KalvexallTest, FullDiskKeepsTheReportWhole) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001), plainCard(1002)}));
    writeImage("image.bin", patternBytes(0x1000, 41));
    const std::string disk = work("disk");
    fs::create_directory(fs::u8path(disk));
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (it needs root): " << strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    // A report that fills its last page: not even the start records fit, and nothing is
    // written, to the report or to a card.
    const std::string full = "{\"full\":\"" + std::string(4096 - 12, 'f') + "\"}\n";
    ASSERT_EQ(full.size(), 4096u);
    {
        std::ofstream(disk + "/r.jsonl", std::ios::binary) << full;
        const int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    }
    testsupport::RunResult refused =
        runAll({"/report", "disk/r.jsonl", "/logs", "logs", "image.bin"});
    EXPECT_EQ(refused.exitCode, testsupport::expectedExitCode(-1)) << refused.out;
    EXPECT_EQ(lines(refused.out).back(), "*** Failed to write to the report disk/r.jsonl: No space "
                                         "left on device; no card was written");
    EXPECT_EQ(testsupport::readFile(disk + "/r.jsonl"), full);
    EXPECT_TRUE(fs::is_empty(fs::u8path(work("logs")))) << "its logs are removed";
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(fs::exists(fs::u8path(simFile("card" + std::to_string(i) + ".stats"))))
            << "card " << i << " was used";
    }

    // The report's last line without its newline, and the rest of its page free.
    const std::string older = "{\"older\":1}\n{\"cut\":";
    std::ofstream(disk + "/r.jsonl", std::ios::binary | std::ios::trunc) << older;
    testsupport::RunResult r = runAll({"/report", "disk/r.jsonl", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 2u) << r.out;
    EXPECT_EQ(out[out.size() - 2], "3 PASSED of 3 card(s)") << r.out;
    EXPECT_TRUE(std::regex_match(out.back(),
                                 std::regex("\\*\\*\\* Failed to write [12] record\\(s\\) to the "
                                            "report disk/r.jsonl: No space left on device")))
        << r.out;
    std::string text = testsupport::readFile(disk + "/r.jsonl");
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::vector<std::string> got = lines(text);
    ASSERT_GE(got.size(), 5u);
    EXPECT_EQ(got[0], "{\"older\":1}");
    EXPECT_EQ(got[1], "{\"cut\":");
    for (size_t i = 2; i < got.size(); ++i) {
        EXPECT_TRUE(nlohmann::json::parse(got[i], nullptr, false).is_object()) << got[i];
    }
    const size_t before = got.size();

    fs::remove(fs::u8path(disk + "/filler"));
    r = runAll({"/report", "disk/r.jsonl", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    got = lines(testsupport::readFile(disk + "/r.jsonl"));
    ASSERT_EQ(got.size(), before + 6);
    for (size_t i = before; i < got.size(); ++i) {
        const nlohmann::json record = nlohmann::json::parse(got[i], nullptr, false);
        EXPECT_TRUE(record.is_object()) << got[i];
    }
    EXPECT_EQ(nlohmann::json::parse(got.back(), nullptr, false).value("result", ""), "passed");
}

// Logs on a full disk (a tmpfs of 64 KiB, filled): every card is written and PASSED, but no
// log holds everything, so each record says log_complete false, each summary line says the
// log is incomplete and why, and the run ends with -1.
TEST_F(KalvexallTest, LogsOnAFullDiskAreIncomplete) {
    const std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x1000, 67);
    writeImage("image.bin", image);
    const std::string disk = work("disk");
    fs::create_directory(fs::u8path(disk));
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "a small tmpfs cannot be mounted here (it needs root): " << strerror(errno);
    }
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    {
        const int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT, 0666);
        ASSERT_GE(fd, 0);
        const std::string chunk(512, 'x');
        while (write(fd, chunk.data(), chunk.size()) > 0) {
        }
        close(fd);
    }
    testsupport::RunResult r = runAll({"/logs", "disk", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 4u) << r.out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            std::regex_match(out[out.size() - 4 + i],
                             std::regex(summaryPattern(1000 + uint32_t(i), "PASSED", "disk") +
                                        " \\(incomplete: No space left on device\\)")))
            << out[out.size() - 4 + i];
    }
    EXPECT_EQ(out[out.size() - 2], "2 PASSED of 2 card(s)");
    EXPECT_EQ(out.back(),
              "*** Failed to write the whole log of 2 card(s): No space left on device");
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(records[i].value("result", ""), "passed");
        EXPECT_EQ(records[i]["log_complete"], false) << records[i].dump();
        EXPECT_TRUE(
            sameFlash(dumpFlash(i), expectRun(cards[i], kDefaultStart, image, before(i)).flash));
    }
    // With room again, the next run's logs are whole.
    fs::remove(fs::u8path(disk + "/filler"));
    r = runAll({"/logs", "disk", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    for (const nlohmann::json& rec : finals("kalvex-report.jsonl")) {
        if (rec.value("run", "") != records[0].value("run", "")) {
            EXPECT_EQ(rec["log_complete"], true) << rec.dump();
        }
    }
}

// An image of a path of 970 characters: the log's header gives it whole, and the lines after
// it stay lines of their own.
TEST_F(KalvexallTest, LongImagePathKeepsTheLogHeaderWhole) {
    const Card card = plainCard(1000);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x1000, 73);
    const std::string base = fs::canonical(fs::u8path(workDir())).u8string();
    std::string folder = base;
    const size_t length = 970 - std::string("/image.bin").size();
    ASSERT_LT(base.size() + 2, length);
    while (folder.size() < length) {
        folder += "/" + std::string(std::min<size_t>(200, length - folder.size() - 1), 'd');
    }
    fs::create_directories(fs::u8path(folder));
    const std::string path = folder + "/image.bin";
    ASSERT_EQ(path.size(), 970u);
    std::ofstream(fs::u8path(path), std::ios::binary) << image;
    testsupport::RunResult r = runAll({"/logs", "logs", "-", path});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("image_path", ""), path);
    expectLog(records[0], expectRun(card, kDefaultStart, image, before(0)).out, "PASSED", "0");
}

// A file name that no UTF-8 encoder takes (glibc reads F4 90 80 80 as a code point above
// U+10FFFF): '?' for it in the summary, the records and the log header, and the run goes on
// to its end.
TEST_F(KalvexallTest, UnencodableImageName) {
    const Card card = plainCard(1000);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x1000, 53);
    writeImage("\xF4\x90\x80\x80 image.bin", image);
    testsupport::RunResult r = runAll({"/logs", "logs", "\xF4\x90\x80\x80 image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], "Writing ? image.bin (0x1000 bytes, SHA-256 " + sha256Of(image) +
                          ") into Flash 0x800000 - 0xffffff of 1 card(s)");
    EXPECT_EQ(out.back(), "1 PASSED of 1 card(s)");
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("image", ""), "? image.bin");
    EXPECT_EQ(fs::u8path(records[0].value("image_path", "")).filename().u8string(), "? image.bin");
    EXPECT_NE(testsupport::readFile(records[0].value("log", "")).find("/? image.bin, 0x1000 bytes"),
              std::string::npos);
    EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(card, kDefaultStart, image, before(0)).flash));
}
#endif

} // namespace
