// kalvexall end to end: whole runs over simulated hosts of several cards, checked by the
// flash of every card, each card's log against the model of a solo kalvex run, the whole
// output, the report's JSON lines and the simulator's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform_hash.h"
#include "scenario_support.h"

#if defined(_WIN32)
// windows.h first: tlhelp32.h needs its types.
#include <windows.h>

#include <tlhelp32.h>
#else
#include <csignal>
#include <cstdlib>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace scenario;
namespace fs = std::filesystem;

#if defined(_WIN32)
const char kSep[] = "\\\\";
#else
const char kSep[] = "/";
#endif

std::string sha256Of(const std::string& bytes) {
    uint8_t digest[32];
    EXPECT_TRUE(platformSha256(bytes.data(), bytes.size(), digest));
    wchar_t text[65];
    platformSha256Text(digest, text);
    return std::string(text, text + 64);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

Card plainCard(uint32_t serial) {
    Card card;
    card.serial = serial;
    return card;
}

class KalvexallTest : public FlashRunTest {
  protected:
    testsupport::RunResult runAll(const std::vector<std::string>& args,
                                  const std::string& name = "kalvexall") const {
        testsupport::RunResult r = testsupport::runProcess(program(name), args, kalvexOptions());
        r.out = testsupport::normalizeOutput(r.out);
        r.err = testsupport::normalizeOutput(r.err);
        return r;
    }

    std::string work(const std::string& name) const {
        return (fs::path(workDir()) / fs::u8path(name)).u8string();
    }

    // The report's lines, each parsed; a line that is no JSON object fails the test.
    std::vector<nlohmann::json> report(const std::string& name) const {
        std::vector<nlohmann::json> records;
        for (const std::string& line : lines(testsupport::readFile(work(name)))) {
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            EXPECT_TRUE(record.is_object()) << line;
            records.push_back(record);
        }
        return records;
    }

    // The summary line of one card, seconds and log time matched as any.
    static std::string summaryPattern(uint32_t serial, const std::string& verdict,
                                      const std::string& logs = "logs", uint32_t model = 0x101) {
        return format("Card %u \\(model 0x%x, Flash 0x800000 - 0xffffff\\): ", serial, model) +
               verdict + ", [0-9]+\\.[0-9] s, log " + logs + kSep + std::to_string(serial) +
               "-[0-9]{8}T[0-9]{6}Z\\.log";
    }

    // Every field of one record, and the values that do not depend on the run.
    void expectRecord(const nlohmann::json& r, uint32_t serial, const std::string& image,
                      const std::string& verdict) const {
        for (const char* key : {"start",
                                "end",
                                "host",
                                "kalvexall_version",
                                "kalvex_version",
                                "serial",
                                "model",
                                "model_name",
                                "bridge_build_date",
                                "bridge_build_registers",
                                "flash_type",
                                "half",
                                "half_range",
                                "image",
                                "image_path",
                                "size",
                                "sha256",
                                "verdict",
                                "exit_status",
                                "data_errors",
                                "seconds",
                                "log"}) {
            EXPECT_TRUE(r.contains(key)) << serial << ": no " << key;
        }
        EXPECT_EQ(r.value("serial", 0u), serial);
        EXPECT_EQ(r.value("verdict", ""), verdict) << serial;
        EXPECT_EQ(r.value("image", ""), "image.bin");
        EXPECT_EQ(fs::u8path(r.value("image_path", "")),
                  fs::canonical(fs::u8path(work("image.bin"))));
        EXPECT_EQ(r.value("size", 0u), image.size());
        EXPECT_EQ(r.value("sha256", ""), sha256Of(image));
        EXPECT_EQ(r.value("half", ""), "default");
        EXPECT_EQ(r.value("half_range", ""), "0x800000 - 0xffffff");
        const std::regex iso("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z");
        EXPECT_TRUE(std::regex_match(r.value("start", ""), iso)) << r.dump();
        EXPECT_TRUE(std::regex_match(r.value("end", ""), iso)) << r.dump();
        EXPECT_LE(r.value("start", ""), r.value("end", ""));
        EXPECT_EQ(r.value("kalvexall_version", ""), "1.0.0");
        EXPECT_FALSE(r.value("host", "").empty());
    }
};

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
    EXPECT_EQ(out.back(), "16 of 16 card(s) PASSED");
    std::map<uint32_t, std::vector<std::string>> events;
    for (size_t i = 1; i + 17 < out.size(); ++i) {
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

    const std::vector<nlohmann::json> records = report("r.jsonl");
    ASSERT_EQ(records.size(), 16u);
    for (uint32_t i = 0; i < 16; ++i) {
        const nlohmann::json& rec = records[i];
        const Expected e = expectRun(cards[i], kDefaultStart, image, before(i));
        expectRecord(rec, 2000 + i, image, "PASSED");
        EXPECT_EQ(rec.value("exit_status", 1), 0);
        EXPECT_EQ(rec.value("data_errors", 1), 0);
        EXPECT_EQ(rec.value("model", ""), "0x101");
        EXPECT_EQ(rec.value("flash_type", ""), "28F128P30T");
        EXPECT_EQ(rec.value("bridge_build_date", ""), "18/12/2026 09:30:15");
        EXPECT_EQ(rec.value("bridge_build_registers", ""), "0x18122026_09301500");
        // The log is kalvex's output byte for byte (Windows line ends from a Windows kalvex).
        const std::string log = testsupport::readFile(work(rec.value("log", "")));
        EXPECT_EQ(testsupport::normalizeOutput(log), e.out) << 2000 + i;
        EXPECT_TRUE(sameFlash(dumpFlash(i), e.flash)) << 2000 + i;
        expectChipCounts(i);
    }
}

// A mixed host: an erase fault inside the image, a card held by another process, a model that
// kalvex refuses, a card whose open fails, and one that passes.
TEST_F(KalvexallTest, MixedHost) {
    Card faulty = plainCard(1000);
    faulty.faults = {{Fault::Kind::EraseError, 0x800000}};
    Card held = plainCard(1001);
    Card other = plainCard(1002);
    other.model = 0x999;
    Card failing = plainCard(1003);
    // The kalvex of this card probes it for its serial number (the first open) and then fails
    // to open it.
    failing.extraToml = "[card.fail]\nopen = { status = 263, call = 2 }\n";
    Card good = plainCard(1004);
    const std::vector<Card> cards = {faulty, held, other, failing, good};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x30000, 9);
    writeImage("image.bin", image);

    testsupport::BackgroundProcess holder;
    testsupport::RunOptions options = kalvexOptions();
    ASSERT_TRUE(holder.start(program("card_holder"), {"1"}, options));
    ASSERT_EQ(holder.readLine(), "open");

    testsupport::RunResult r = runAll({"/report", "r.jsonl", "/logs", "logs", "image.bin"});
    holder.closeStdin();
    holder.wait();
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);

    const Expected eFaulty = expectRun(faulty, kDefaultStart, image, before(0));
    ASSERT_EQ(eFaulty.result, -1);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(eFaulty.out, m,
                                  std::regex("\\*\\*\\* FAILED with (0x[0-9a-f]+) data error")));
    const std::string count = m[1];
    const std::string openLine = "*** Failed to open card with index 0: Hardware error";

    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "Card 2: serial 1002, model 0x999 (not supported by kalvex): not chosen");
    EXPECT_EQ(out[1], "Writing image.bin (0x30000 bytes, SHA-256 " + sha256Of(image) +
                          ") into Flash 0x800000 - 0xffffff of 4 card(s)");
    EXPECT_EQ(out.back(), "1 of 4 card(s) PASSED");
    const std::vector<std::string> verdicts = {
        "FAILED with " + count + " data error\\(s\\)", "in use",
        "\\*\\*\\* Failed to open card with index 0: Hardware error", "PASSED"};
    const uint32_t serials[] = {1000, 1001, 1003, 1004};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::regex_match(out[out.size() - 5 + i],
                                     std::regex(summaryPattern(serials[i], verdicts[i]))))
            << out[out.size() - 5 + i];
    }
    for (const std::string& event :
         {std::string("Card 1000: FAILED with ") + count + " data error(s)",
          std::string("Card 1001: *** Failed to open card with index 0: Device is in use by "
                      "another process"),
          std::string("Card 1001: in use"), "Card 1003: " + openLine,
          std::string("Card 1004: PASSED")}) {
        EXPECT_NE(std::find(out.begin(), out.end(), event), out.end()) << event << "\n" << r.out;
    }

    const std::vector<nlohmann::json> records = report("r.jsonl");
    ASSERT_EQ(records.size(), 4u);
    expectRecord(records[0], 1000, image, "FAILED with " + count + " data error(s)");
    EXPECT_EQ(records[0].value("exit_status", 0), -1);
    EXPECT_EQ(records[0].value("data_errors", 0ull), std::stoull(count, nullptr, 16));
    expectRecord(records[1], 1001, image, "in use");
    EXPECT_EQ(records[1].value("exit_status", 0), -2);
    EXPECT_TRUE(records[1]["data_errors"].is_null());
    EXPECT_TRUE(records[1]["flash_type"].is_null());
    expectRecord(records[2], 1003, image, openLine);
    EXPECT_EQ(records[2].value("exit_status", 0), -2);
    expectRecord(records[3], 1004, image, "PASSED");

    EXPECT_TRUE(sameFlash(dumpFlash(0), eFaulty.flash));
    EXPECT_TRUE(sameFlash(dumpFlash(1), before(1))) << "the held card";
    EXPECT_TRUE(sameFlash(dumpFlash(2), before(2))) << "the card kalvex does not support";
    EXPECT_TRUE(sameFlash(dumpFlash(3), before(3))) << "the card that does not open";
    EXPECT_TRUE(sameFlash(dumpFlash(4), expectRun(good, kDefaultStart, image, before(4)).flash));
}

// What is refused before any card is written: one line, exit -1, every flash as it was, no
// log folder and no report.
TEST_F(KalvexallTest, RefusedBeforeAnyWrite) {
    Card other = plainCard(1002);
    other.model = 0x999;
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001), other}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    writeImage("image.txt", patternBytes(0x1000, 3));
    writeImage("empty.bin", "");
    writeImage("large.bin", std::string(0x800001, '\x5a'));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {"serial not on the host",
         {"/cards", "1000,1234", "image.bin"},
         "*** Card with serial number 1234 is not on this host"},
        {"serial twice",
         {"/cards", "1001,1000,1001", "image.bin"},
         "*** Serial number 1001 is listed twice in /cards"},
        {"malformed list",
         {"/cards", "1000;1001", "image.bin"},
         "*** /cards must be serial numbers separated by commas, as 1000,1001: 1000;1001"},
        {"empty entry",
         {"/cards", "1000,,1001", "image.bin"},
         "*** /cards must be serial numbers separated by commas, as 1000,1001: 1000,,1001"},
        {"model kalvex refuses",
         {"/cards", "1002", "image.bin"},
         "*** Card with serial number 1002 is a model 0x999, which kalvex does not support"},
        {"option after the file",
         {"image.bin", "+failsafe"},
         "*** Unexpected parameter after the file name: +failsafe (options go before the file)"},
        {"second file",
         {"image.bin", "other.bin"},
         "*** Unexpected parameter after the file name: other.bin (options go before the file)"},
        {"not .bin", {"image.txt"}, "*** Specified file does not have .bin file extension"},
        {"missing", {"missing.bin"}, "*** Failed to load bitstream missing.bin: File not found"},
        {"empty",
         {"empty.bin"},
         "*** Bitstream empty.bin is empty: kalvex would erase the Flash half and write nothing"},
        {"larger than a half",
         {"large.bin"},
         "*** Bitstream large.bin is too large: 0x800001 bytes, the Flash half holds 0x800000"},
    };
    for (const Case& c : cases) {
        testsupport::RunResult r = runAll(c.args);
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << c.name;
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-logs")))) << c.name;
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-report.jsonl")))) << c.name;
    }
    // A report that cannot be opened for appending: before any log or write.
    testsupport::RunResult r = runAll({"/report", "no-folder/r.jsonl", "image.bin"});
    // The system's text follows (Windows words it in its own way).
    EXPECT_EQ(r.out.rfind("*** Failed to open the report no-folder/r.jsonl for appending: ", 0), 0u)
        << r.out;
#if !defined(_WIN32)
    EXPECT_EQ(r.out, "*** Failed to open the report no-folder/r.jsonl for appending: No such "
                     "file or directory\n");
#endif
    EXPECT_EQ(lines(r.out).size(), 1u);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-logs"))));
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
        EXPECT_FALSE(fs::exists(fs::u8path(simFile("card" + std::to_string(i) + ".stats"))))
            << "card " << i << " was used";
    }
}

// +failsafe: kalvex's +failsafe for every card, the failsafe half in the flash, the summary
// and the records; /cards chooses exactly the cards listed, in their order.
TEST_F(KalvexallTest, FailsafeHalfOfListedCards) {
    const std::vector<Card> cards = {plainCard(1000), plainCard(1001), plainCard(1002)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x10401, 29);
    writeImage("image.bin", image);
    testsupport::RunResult r =
        runAll({"/cards", "1002,1000", "+failsafe", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 4u) << r.out;
    EXPECT_EQ(out.front(), "Writing image.bin (0x10401 bytes, SHA-256 " + sha256Of(image) +
                               ") into Flash 0x0 - 0x7fffff of 2 card(s)");
    for (size_t i = 0; i < 2; ++i) {
        const uint32_t serial = i == 0 ? 1002 : 1000;
        EXPECT_TRUE(std::regex_match(
            out[out.size() - 3 + i],
            std::regex(format("Card %u \\(model 0x101, Flash 0x0 - 0x7fffff\\): PASSED, "
                              "[0-9]+\\.[0-9] s, log logs",
                              serial) +
                       kSep + std::to_string(serial) + "-[0-9]{8}T[0-9]{6}Z\\.log")))
            << out[out.size() - 3 + i];
    }
    EXPECT_EQ(out.back(), "2 of 2 card(s) PASSED");
    const std::vector<nlohmann::json> records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value("serial", 0u), 1002u);
    EXPECT_EQ(records[1].value("serial", 0u), 1000u);
    for (const nlohmann::json& rec : records) {
        EXPECT_EQ(rec.value("half", ""), "failsafe");
        EXPECT_EQ(rec.value("half_range", ""), "0x0 - 0x7fffff");
        EXPECT_EQ(rec.value("verdict", ""), "PASSED");
    }
    EXPECT_TRUE(
        sameFlash(dumpFlash(0), expectRun(cards[0], kFailsafeStart, image, before(0)).flash));
    EXPECT_TRUE(sameFlash(dumpFlash(1), before(1))) << "not listed";
    EXPECT_TRUE(
        sameFlash(dumpFlash(2), expectRun(cards[2], kFailsafeStart, image, before(2)).flash));
}

// A kalvex that prints PASSED and then fails to close its card ends with -1: the card is no
// pass, and the run's exit status says so.
TEST_F(KalvexallTest, PassedThenFailedCloseIsNoPass) {
    Card card = plainCard(1000);
    card.extraToml = "[card.fail]\nclose = 263\n";
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x1000, 7);
    writeImage("image.bin", image);
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    const std::string closeLine = "*** Failed to close the card: Hardware error";
    EXPECT_NE(std::find(out.begin(), out.end(), "Card 1000: PASSED"), out.end()) << r.out;
    EXPECT_NE(std::find(out.begin(), out.end(), "Card 1000: " + closeLine), out.end()) << r.out;
    EXPECT_TRUE(std::regex_match(out[out.size() - 2],
                                 std::regex(summaryPattern(1000, "\\*\\*\\* Failed to close the "
                                                                 "card: Hardware error"))))
        << out[out.size() - 2];
    EXPECT_EQ(out.back(), "0 of 1 card(s) PASSED");
    const std::vector<nlohmann::json> records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    expectRecord(records[0], 1000, image, closeLine);
    EXPECT_EQ(records[0].value("exit_status", 0), -1);
}

// Every chosen card held by another process: no kalvex opened its card, and the run ends with
// kalvex's -2; the card is untouched.
TEST_F(KalvexallTest, NoCardOpenedEndsWithMinusTwo) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    const std::string image = patternBytes(0x1000, 7);
    writeImage("image.bin", image);
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(program("card_holder"), {"0"}, kalvexOptions()));
    ASSERT_EQ(holder.readLine(), "open");
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"});
    holder.closeStdin();
    holder.wait();
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-2)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_TRUE(std::regex_match(out[out.size() - 2], std::regex(summaryPattern(1000, "in use"))))
        << out[out.size() - 2];
    EXPECT_EQ(out.back(), "0 of 1 card(s) PASSED");
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
}

// Two cards of one serial number: kalvex /sn cannot tell them apart, so nothing is written,
// whether every card is chosen or the serial is listed.
TEST_F(KalvexallTest, TwoCardsOfOneSerialRefused) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001), plainCard(1000)}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"image.bin"},
          std::vector<std::string>{"/cards", "1000", "image.bin"}}) {
        testsupport::RunResult r = runAll(args);
        EXPECT_EQ(r.out, "*** Serial number 1000 is on 2 cards of this host: kalvex /sn cannot "
                         "tell them apart\n");
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-logs"))));
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-report.jsonl"))));
    }
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
    }
}

// A log file that cannot be made for one card (every name of its second taken): nothing is
// written, and the logs already made for the other cards are removed again.
TEST_F(KalvexallTest, LogNotMadeRemovesTheOthers) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    fs::create_directory(fs::u8path(work("logs")));
    // Every name card 1001's log can take over the next few seconds.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    for (std::time_t t = now; t < now + 6; ++t) {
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

// The usage screen, whole, and a missing image: nothing probed or written.
TEST_F(KalvexallTest, UsageScreen) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    const std::string usage =
        "kalvexall " KALVEX_PROJECT_VERSION "\n"
        "Usage: kalvexall [option ...] <.BIN file>\n"
        "\n"
        "<.BIN file> = image that every chosen card gets (.BIN)\n"
        "\n"
        "      Option     Type       Default  Meaning\n"
        "\n"
        " /h /? /help                         Show this help\n"
        "      /cards   string                serial numbers of the cards, S,S,... (all)\n"
        " -/+failsafe  boolean         FALSE  program failsafe image\n"
        "     /report   string                file that gets one JSON line per card "
        "(kalvex-report.jsonl)\n"
        "       /logs   string                folder of the cards' log files (kalvex-logs)\n";
    testsupport::RunResult r = runAll({"/?"});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    r = runAll({});
    EXPECT_EQ(r.out, "Too few parameters supplied. Use kalvexall /? to get help.\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
}

TEST_F(KalvexallTest, HostWithoutCardToWrite) {
    Card other = plainCard(1002);
    other.model = 0x999;
    ASSERT_NO_FATAL_FAILURE(setCards({other}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    testsupport::RunResult r = runAll({"image.bin"});
    EXPECT_EQ(r.out, "*** No card to write: the host has no card of a model that kalvex "
                     "supports\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
}

// kalvexall starts the kalvex beside it and nothing else: a copy without one reports the start
// failure per card with the system's text, and writes nothing.
TEST_F(KalvexallTest, NoKalvexBeside) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    testsupport::TempDir alone;
#if defined(_WIN32)
    const char* const files[] = {"kalvexall.exe", "torven.dll"};
#else
    const char* const files[] = {"kalvexall", "libtorven.so"};
#endif
    for (const char* name : files) {
        fs::copy_file(fs::u8path(testsupport::executableDir()) / name,
                      fs::u8path(alone.path()) / name);
    }
    testsupport::RunResult r =
        testsupport::runProcess((fs::u8path(alone.path()) / files[0]).u8string(),
                                {"/logs", "logs", "image.bin"}, kalvexOptions());
    r.out = testsupport::normalizeOutput(r.out);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
#if defined(_WIN32)
    const std::string why = "kalvex could not be started: [^,]+";
#else
    const std::string why = "kalvex could not be started: No such file or directory";
#endif
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_TRUE(std::regex_match(out[1], std::regex("Card 1000: " + why))) << out[1];
    EXPECT_TRUE(std::regex_match(out[3], std::regex(summaryPattern(1000, why)))) << out[3];
    EXPECT_TRUE(std::regex_match(out[4], std::regex(summaryPattern(1001, why)))) << out[4];
    EXPECT_EQ(out[5], "0 of 2 card(s) PASSED");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
    }
}

// The trapped window: direct/kalvexall starts direct/kalvex beside it.
TEST_F(KalvexallTest, TrappedWindow) {
    if (!fs::exists(fs::u8path(program("direct/kalvexall")))) {
        GTEST_SKIP() << "no trapped window on this platform";
    }
    const std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x20401, 11);
    writeImage("image.bin", image);
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"}, "direct/kalvexall");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(lines(r.out).back(), "2 of 2 card(s) PASSED");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            sameFlash(dumpFlash(i), expectRun(cards[i], kDefaultStart, image, before(i)).flash));
        expectChipCounts(i);
    }
}

#if defined(_WIN32)
using pid_t = DWORD;

// The children of a process, from a snapshot of the system's processes.
std::vector<pid_t> childrenOf(long parent) {
    std::vector<pid_t> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (long(entry.th32ParentProcessID) == parent && entry.th32ProcessID != DWORD(parent)) {
            out.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return out;
}

// Ends the process as a crash would: with an access violation's exit code.
void crash(pid_t pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    TerminateProcess(process, 0xC0000005u);
    CloseHandle(process);
}
const char kCrashed[] = "ended by exception 0xc0000005";
#else
void crash(pid_t pid) {
    ::kill(pid, SIGKILL);
}
const char kCrashed[] = "ended by signal 9 (Killed)";

// The children of a process, from /proc.
std::vector<pid_t> childrenOf(long parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) {
            out.push_back(pid_t(std::stol(name)));
        }
    }
    return out;
}

#endif

// Reads the runner's lines until one equals `line`; false when its output ends first.
bool readUntil(testsupport::BackgroundProcess& p, const std::string& line, std::string* pAll) {
    for (;;) {
        std::string got = p.readLine(60);
        if (got.empty() && !p.running()) {
            return false;
        }
        *pAll += got + "\n";
        if (got == line) {
            return true;
        }
        if (got.empty()) {
            return false;
        }
    }
}

std::string readRest(testsupport::BackgroundProcess& p) {
    std::string all;
    for (std::string got = p.readLine(60); !got.empty(); got = p.readLine(60)) {
        all += got + "\n";
    }
    return all;
}

// A card's kalvex killed in the middle of its write: "ended by signal" (on Windows ended with
// an exception's code, as a crash would), and a rerun passes.
TEST_F(KalvexallTest, ChildKilledThenRerun) {
    const std::vector<Card> cards = {plainCard(1000)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x800000, 13);
    writeImage("image.bin", image);
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(
        runner.start(program("kalvexall"), {"/logs", "logs", "image.bin"}, kalvexOptions()));
    std::string out;
    ASSERT_TRUE(readUntil(runner, "Card 1000: programming 0x800000 - 0xffffff", &out)) << out;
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
    std::vector<nlohmann::json> records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("verdict", ""), kCrashed);
    EXPECT_TRUE(records[0]["exit_status"].is_null());

    const std::string cut = dumpFlash(0);
    testsupport::RunResult again = runAll({"/logs", "logs", "image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(cards[0], kDefaultStart, image, cut).flash));
    records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u) << "the report is appended to, never rewritten";
    EXPECT_EQ(records[1].value("verdict", ""), "PASSED");
}

#if !defined(_WIN32)
// SIGINT (Ctrl-C, to the runner and its kalvex processes as from a terminal) and SIGTERM (to
// the runner): every card's kalvex ended as by a power cut, every record "interrupted", and one
// rerun recovers every card.
TEST_F(KalvexallTest, InterruptedThenRerun) {
    for (int sig : {SIGINT, SIGTERM}) {
        const std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
        ASSERT_NO_FATAL_FAILURE(setCards(cards));
        const std::string image = patternBytes(0x800000, 17);
        writeImage("image.bin", image);
        testsupport::BackgroundProcess runner;
        ASSERT_TRUE(runner.start(program("kalvexall"), {"/report", "i.jsonl", "image.bin"},
                                 kalvexOptions()));
        std::string out;
        ASSERT_TRUE(readUntil(runner, "Card 1000: programming 0x800000 - 0xffffff", &out)) << out;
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
        std::vector<nlohmann::json> records = report("i.jsonl");
        ASSERT_EQ(records.size(), 2u) << out;
        for (const nlohmann::json& rec : records) {
            EXPECT_EQ(rec.value("verdict", ""), "interrupted") << sig;
        }
        EXPECT_TRUE(childrenOf(runner.pid()).empty());
        const std::string cut0 = dumpFlash(0);
        const std::string cut1 = dumpFlash(1);
        testsupport::RunResult again = runAll({"/report", "i.jsonl", "image.bin"});
        EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
        EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(cards[0], kDefaultStart, image, cut0).flash));
        EXPECT_TRUE(sameFlash(dumpFlash(1), expectRun(cards[1], kDefaultStart, image, cut1).flash));
        fs::remove(fs::u8path(work("i.jsonl")));
    }
}

// A killed runner takes its kalvex processes with it (as a power cut would end them), rather
// than leave them writing unwatched; one rerun recovers the cards.
TEST_F(KalvexallTest, RunnerKilledThenRerun) {
    const std::vector<Card> cards = {plainCard(1000), plainCard(1001)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x800000, 23);
    writeImage("image.bin", image);
    testsupport::BackgroundProcess runner;
    ASSERT_TRUE(runner.start(program("kalvexall"), {"image.bin"}, kalvexOptions()));
    std::string out;
    ASSERT_TRUE(readUntil(runner, "Card 1000: programming 0x800000 - 0xffffff", &out)) << out;
    const std::vector<pid_t> children = childrenOf(runner.pid());
    ASSERT_EQ(children.size(), 2u);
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
    const std::string cut0 = dumpFlash(0);
    const std::string cut1 = dumpFlash(1);
    EXPECT_FALSE(sameFlash(cut0, expectRun(cards[0], kDefaultStart, image, before(0)).flash))
        << "ended before its write was done";
    testsupport::RunResult again = runAll({"image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(cards[0], kDefaultStart, image, cut0).flash));
    EXPECT_TRUE(sameFlash(dumpFlash(1), expectRun(cards[1], kDefaultStart, image, cut1).flash));
    const std::vector<nlohmann::json> records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u) << "the killed run wrote no record, the rerun one per card";
}

// On a terminal (a pty here): the live view, one line per card redrawn in place.
TEST_F(KalvexallTest, LiveViewOnTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x200000, 19));
    const std::string path = program("kalvexall");
    const testsupport::RunOptions options = kalvexOptions();
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const auto& [name, value] : options.env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (chdir(options.workDir.c_str()) == 0) {
            execl(path.c_str(), path.c_str(), "image.bin", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        out.append(buffer, size_t(n));
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    // Each redraw goes up over the two card lines and clears each before it is written.
    EXPECT_NE(out.find("\x1b[2A"), std::string::npos) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2KCard 100[01]: (starting|(erasing|programming|verifying) "
                        "[0-9]+%), [0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_TRUE(
        std::regex_search(out, std::regex("\r\x1b\\[2KCard 1001: PASSED, [0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_NE(out.find("\r\n2 of 2 card(s) PASSED\r\n"), std::string::npos) << out;
    // No plain event lines on a terminal.
    EXPECT_EQ(out.find("Card 1000: erasing 0x800000"), std::string::npos) << out;
}
#endif

} // namespace
