// kalvexall end to end: whole runs over simulated hosts of several cards, checked by the
// flash of every card, each card's log against the model of a solo kalvex run, the whole
// output, the report's JSON lines and the simulator's counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform_hash.h"
#include "process_table.h"
#include "scenario_support.h"

#if defined(_WIN32)
// windows.h first: tlhelp32.h needs its types.
#include <windows.h>

#include <tlhelp32.h>
#else
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace scenario;
namespace fs = std::filesystem;

#if defined(_WIN32)
// Two backslashes, because this text is put into regular expressions, where the pair matches the
// single backslash of a Windows path. It is no path separator for building file names.
const char kSep[] = "\\\\";
#else
const char kSep[] = "/";
#endif

// The digest text is copied without its terminator, one character at a time; narrowing from
// wchar_t loses nothing for hex digits. A failed hash is reported but does not stop the test.
std::string sha256Of(const std::string& bytes) {
    uint8_t digest[32];
    EXPECT_TRUE(platformSha256(bytes.data(), bytes.size(), digest));
    wchar_t text[65];
    platformSha256Text(digest, text);
    return std::string(text, text + 64);
}

// The line end closing the text adds no empty entry: "a\nb\n" gives two lines, while "a\n\nb"
// gives three with an empty one between. Empty text gives an empty vector, so callers check the
// size before they index from the end.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

// Everything but the serial number keeps the defaults of Card, and the expectations below lean on
// those defaults, such as model 0x101 and flash type 28F128P30T. A test that needs another model
// or a fault changes the returned card before setCards.
Card plainCard(uint32_t serial) {
    Card card;
    card.serial = serial;
    return card;
}

class KalvexallTest : public FlashRunTest {
  protected:
    testsupport::RunResult runAll(const std::vector<std::string>& args,
                                  const std::string& name = "kalvexall",
                                  const std::string& tempFolder = "") const {
        testsupport::RunOptions options = kalvexOptions();
        if (!tempFolder.empty()) {
            // The folder of the run's private copy of the image.
            for (const char* var : {"TMPDIR", "TMP", "TEMP"}) {
                options.env.emplace_back(var, tempFolder);
            }
        }
        testsupport::RunResult r = testsupport::runProcess(program(name), args, options);
        r.out = testsupport::normalizeOutput(r.out);
        r.err = testsupport::normalizeOutput(r.err);
        return r;
    }

    // Joins a relative name to the runs' working folder, which is how a log path taken from a
    // report record is turned into a file that the test can read.
    std::string work(const std::string& name) const {
        return (fs::path(workDir()) / fs::u8path(name)).u8string();
    }

    // The report's lines, each parsed; a line that is no JSON object fails the test.
    std::vector<nlohmann::json> report(const std::string& name) const {
        std::vector<nlohmann::json> records;
        for (const std::string& line : lines(testsupport::readFile(work(name)))) {
            // With exceptions off, a malformed line becomes a discarded value. That fails the
            // check below, yet the value is still added, so the number of records stays the number
            // of lines in the report.
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            EXPECT_TRUE(record.is_object()) << line;
            records.push_back(record);
        }
        return records;
    }

    // The final records (every result but "started"), in the order of the cards' indices.
    std::vector<nlohmann::json> finals(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& record : report(name)) {
            if (record.value("result", "") != "started") {
                out.push_back(record);
            }
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const nlohmann::json& a, const nlohmann::json& b) {
                             return a.value("index", 0u) < b.value("index", 0u);
                         });
        return out;
    }

    // The start records, in the order of the report.
    std::vector<nlohmann::json> starts(const std::string& name) const {
        std::vector<nlohmann::json> out;
        for (const nlohmann::json& record : report(name)) {
            if (record.value("result", "") == "started") {
                out.push_back(record);
            }
        }
        return out;
    }

    // The line that names the run's report and log folder.
    std::string placesLine(const std::string& reportName, const std::string& logs) const {
        return "Report " + fs::weakly_canonical(fs::u8path(work(reportName))).u8string() +
               ", logs " + fs::weakly_canonical(fs::u8path(work(logs))).u8string();
    }

    // After a run that was cut short: the stuck cards become plain ones, each chip reset as by
    // a power cycle; returns each flash as the cut left it.
    std::vector<std::string> unstick(std::vector<Card>& cards) {
        std::vector<std::string> cut;
        for (size_t i = 0; i < cards.size(); ++i) {
            cards[i].faults.clear();
            EXPECT_EQ(torvensim({"power-cycle", "--card", std::to_string(i)}).exitCode, 0);
            cut.push_back(dumpFlash(i));
        }
        rewriteCards(cards);
        return cut;
    }

    // The summary line of one card, seconds and log time matched as any.
    static std::string summaryPattern(uint32_t serial, const std::string& verdict,
                                      const std::string& logs = "logs", uint32_t model = 0x101) {
        // The verdict and the log folder go into the pattern as they are, so a caller must escape
        // characters such as * and ( in a verdict. The range is that of the default half; a
        // failsafe run needs a pattern of its own. The log's time stamp is matched by shape alone.
        return format("Card %u \\(model 0x%x, Flash 0x800000 - 0xffffff\\): ", serial, model) +
               verdict + ", [0-9]+\\.[0-9] s, log " + logs + kSep + std::to_string(serial) +
               "-[0-9]{8}T[0-9]{6}Z\\.log";
    }

    // A time "YYYY-MM-DDTHH:MM:SS.mmmZ" as seconds since 1970 (days counted from the civil
    // date, so that a run over a midnight or a month's end reads right).
    static double isoSeconds(const std::string& iso) {
        int y = 0, m = 0, d = 0, hour = 0, minute = 0;
        double second = 0;
        if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%lfZ", &y, &m, &d, &hour, &minute, &second) !=
            6) {
            return -1e12;
        }
        y -= m <= 2 ? 1 : 0;
        const int era = (y >= 0 ? y : y - 399) / 400;
        const int yoe = y - era * 400;
        const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
        const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
        const double days = double(era) * 146097 + doe - 719468;
        return days * 86400 + hour * 3600 + minute * 60 + second;
    }

    // Every field of one record, and the values that do not depend on the run.
    void expectRecord(const nlohmann::json& r, uint32_t serial, const std::string& image,
                      const std::string& verdict) const {
        for (const char* key : {"run",
                                "result",
                                "stage",
                                "index",
                                "tag",
                                "start",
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
        EXPECT_EQ(r.value("kalvex_version", ""), "1.0.0");
        // The seconds are those from the start to the end of its kalvex (both read as it
        // started and as it ended; each time is kept to the millisecond).
        ASSERT_TRUE(r["seconds"].is_number()) << r.dump();
        EXPECT_NEAR(r.value("seconds", -1.0),
                    isoSeconds(r.value("end", "")) - isoSeconds(r.value("start", "")), 0.005)
            << r.dump();
        EXPECT_FALSE(r.value("host", "").empty());
        EXPECT_TRUE(std::regex_match(r.value("run", ""), std::regex("[0-9a-f]{32}"))) << r.dump();
        EXPECT_TRUE(fs::u8path(r.value("log", "")).is_absolute()) << r.dump();
        EXPECT_TRUE(fs::exists(fs::u8path(r.value("log", "")))) << r.dump();
        EXPECT_EQ(r.value("result", "") == "passed", r["stage"].is_null()) << r.dump();
    }

    // A log: kalvexall's header lines of the card, kalvex's output byte for byte, and the end
    // line of the verdict and the exit status.
    void expectLog(const nlohmann::json& r, const std::string& body, const std::string& verdict,
                   const std::string& status) const {
        std::vector<std::string> all =
            lines(testsupport::normalizeOutput(testsupport::readFile(r.value("log", ""))));
        ASSERT_GE(all.size(), 6u) << r.dump();
        EXPECT_EQ(all[0], "kalvexall: run " + r.value("run", ""));
        EXPECT_EQ(all[1], format("kalvexall: card %u, index %u, model 0x101 (",
                                 r.value("serial", 0u), r.value("index", 0u)) +
                              r.value("model_name", "") + ")");
        EXPECT_EQ(all[2], "kalvexall: image " + r.value("image_path", "") + ", " +
                              format("0x%x bytes, SHA-256 ", r.value("size", 0u)) +
                              r.value("sha256", ""));
        EXPECT_EQ(all[3], "kalvexall: Flash half " + r.value("half", "") + ", " +
                              r.value("half_range", ""));
        EXPECT_TRUE(std::regex_match(all[4], std::regex("kalvexall: host " + r.value("host", "") +
                                                        ", kalvexall 1\\.0\\.0, started "
                                                        "[-0-9T:.Z]+")))
            << all[4];
        size_t first = 5;
        if (!r["tag"].is_null()) {
            EXPECT_EQ(all[5], "kalvexall: tag " + r.value("tag", ""));
            first = 6;
        }
        std::string middle;
        for (size_t i = first; i + 1 < all.size(); ++i) {
            middle += all[i] + "\n";
        }
        EXPECT_EQ(middle, body);
        EXPECT_TRUE(
            std::regex_match(all.back(), std::regex("kalvexall: " + verdict + ", exit status " +
                                                    status + ", ended [-0-9T:.Z]+")))
            << all.back();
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
    EXPECT_EQ(out[1], placesLine("r.jsonl", "logs"));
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

// A mixed host: an erase fault inside the image, a card held by another process, a model that
// kalvex refuses, a card whose open fails, and one that passes. Every card of the host has a
// record; the run fails for the card that could not be opened, and one line gives the command
// that writes the cards that did not pass again.
TEST_F(KalvexallTest, MixedHost) {
    Card faulty = plainCard(1000);
    faulty.faults = {{Fault::Kind::EraseError, 0x800000}};
    Card held = plainCard(1001);
    Card other = plainCard(1002);
    other.model = 0x999;
    Card failing = plainCard(1003);
    failing.extraToml = "[card.fail]\nopen = 263\n";
    Card good = plainCard(1004);
    const std::vector<Card> cards = {faulty, held, other, failing, good};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x30000, 9);
    writeImage("image.bin", image);

    testsupport::BackgroundProcess holder;
    testsupport::RunOptions options = kalvexOptions();
    ASSERT_TRUE(holder.start(program("card_holder"), {"1"}, options));
    ASSERT_EQ(holder.readLine(), "open");

    testsupport::RunResult r =
        runAll({"/report", "r.jsonl", "/logs", "logs", "/tag", "WO 4711", "image.bin"});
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

    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 10u) << r.out;
    EXPECT_EQ(out[0], "Card 2: serial 1002, model 0x999 (not supported by kalvex): not chosen");
    EXPECT_EQ(out[1], "Card 3: not chosen: Hardware error");
    EXPECT_EQ(out[2], "Writing image.bin (0x30000 bytes, SHA-256 " + sha256Of(image) +
                          ") into Flash 0x800000 - 0xffffff of 3 card(s)");
    EXPECT_EQ(out[3], placesLine("r.jsonl", "logs"));
    const std::vector<std::string> verdicts = {"FAILED with " + count + " data error\\(s\\)",
                                               "in use", "PASSED"};
    const uint32_t serials[] = {1000, 1001, 1004};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(std::regex_match(out[out.size() - 6 + i],
                                     std::regex(summaryPattern(serials[i], verdicts[i]))))
            << out[out.size() - 6 + i];
    }
    EXPECT_EQ(out[out.size() - 3], "Card index 3: not opened: Hardware error");
    EXPECT_EQ(out[out.size() - 2],
              "1 PASSED, 1 FAILED, 1 in use, 1 not opened, 1 skipped of 5 card(s)");
    EXPECT_EQ(out.back(), "To write the cards that did not pass again: kalvexall /cards 1000,1001 "
                          "/report r.jsonl /logs logs /tag \"WO 4711\" image.bin");
    for (const std::string& event :
         {std::string("Card 1000: FAILED with ") + count + " data error(s)",
          std::string("Card 1001: *** Failed to open card with index 1: Device is in use by "
                      "another process"),
          std::string("Card 1001: in use"), std::string("Card 1004: PASSED")}) {
        EXPECT_NE(std::find(out.begin(), out.end(), event), out.end()) << event << "\n" << r.out;
    }

    // The start records of the three cards to write, the records of the two left alone, and
    // the final records of the three.
    const std::vector<nlohmann::json> all = report("r.jsonl");
    ASSERT_EQ(all.size(), 8u);
    ASSERT_EQ(starts("r.jsonl").size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i].value("result", ""), "started") << "the start records come first";
    }
    for (const nlohmann::json& rec : all) {
        EXPECT_EQ(rec.value("run", ""), all[0].value("run", ""));
        EXPECT_EQ(rec.value("tag", ""), "WO 4711");
    }
    const std::vector<nlohmann::json> records = finals("r.jsonl");
    ASSERT_EQ(records.size(), 5u);
    expectRecord(records[0], 1000, image, "FAILED with " + count + " data error(s)");
    EXPECT_EQ(records[0].value("result", ""), "failed");
    EXPECT_EQ(records[0].value("stage", ""), "verify");
    EXPECT_EQ(records[0].value("exit_status", 0), -1);
    EXPECT_EQ(records[0].value("data_errors", 0ull), std::stoull(count, nullptr, 16));
    expectLog(records[0], eFaulty.out, "FAILED with " + count + " data error\\(s\\)", "-1");
    expectRecord(records[1], 1001, image, "in use");
    EXPECT_EQ(records[1].value("result", ""), "in_use");
    EXPECT_EQ(records[1].value("stage", ""), "before_erase");
    EXPECT_EQ(records[1].value("exit_status", 0), -2);
    EXPECT_TRUE(records[1]["data_errors"].is_null());
    EXPECT_TRUE(records[1]["flash_type"].is_null());
    EXPECT_EQ(records[2].value("index", 0u), 2u);
    EXPECT_EQ(records[2].value("serial", 0u), 1002u);
    EXPECT_EQ(records[2].value("model", ""), "0x999");
    EXPECT_EQ(records[2].value("result", ""), "skipped");
    EXPECT_TRUE(records[2]["stage"].is_null());
    EXPECT_TRUE(records[2]["log"].is_null());
    EXPECT_TRUE(records[2]["exit_status"].is_null());
    EXPECT_EQ(records[3].value("index", 0u), 3u);
    EXPECT_TRUE(records[3]["serial"].is_null());
    EXPECT_EQ(records[3].value("result", ""), "not_opened");
    EXPECT_EQ(records[3].value("verdict", ""), "Hardware error");
    EXPECT_TRUE(records[3]["log"].is_null());
    EXPECT_TRUE(records[3]["stage"].is_null()) << "kalvexall never gave it to a kalvex";
    // The two cards left alone start and end as the run starts.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(records[i].value("start", ""), all[0].value("start", "")) << i;
        EXPECT_EQ(records[i].value("end", ""), all[0].value("start", "")) << i;
        EXPECT_TRUE(records[i]["seconds"].is_null()) << i;
    }
    expectRecord(records[4], 1004, image, "PASSED");
    EXPECT_EQ(records[4].value("result", ""), "passed");

    EXPECT_TRUE(sameFlash(dumpFlash(0), eFaulty.flash));
    EXPECT_TRUE(sameFlash(dumpFlash(1), before(1))) << "the held card";
    EXPECT_TRUE(sameFlash(dumpFlash(2), before(2))) << "the card kalvex does not support";
    EXPECT_TRUE(sameFlash(dumpFlash(3), before(3))) << "the card that does not open";
    EXPECT_TRUE(sameFlash(dumpFlash(4), expectRun(good, kDefaultStart, image, before(4)).flash));

    // The command of the last line writes exactly those cards again.
    testsupport::RunResult again = runAll({"/cards", "1000,1001", "/report", "r.jsonl", "/logs",
                                           "logs", "/tag", "WO 4711", "image.bin"});
    EXPECT_EQ(lines(again.out).at(lines(again.out).size() - 2), "1 PASSED, 1 FAILED of 2 card(s)")
        << again.out;
    EXPECT_TRUE(sameFlash(dumpFlash(1), expectRun(held, kDefaultStart, image, before(1)).flash));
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
        {"/cards twice",
         {"/cards", "1000", "+failsafe", "-cards", "1001", "image.bin"},
         "*** Option /cards is given twice: give it once (/cards with every serial number, "
         "S,S,...)"},
        {"/report twice",
         {"/report", "a.jsonl", "/report", "b.jsonl", "image.bin"},
         "*** Option /report is given twice: give it once (/cards with every serial number, "
         "S,S,...)"},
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
#if defined(_WIN32)
    // The records never go to the system's Windows folder (where an elevated prompt starts).
    wchar_t windows[MAX_PATH + 1] = {};
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
    const std::string folder = fs::path(windows).u8string();
    const std::pair<std::vector<std::string>, std::string> places[] = {
        {{"/report", folder + "\\kalvex-test-r.jsonl", "image.bin"},
         "*** The report " + folder + "\\kalvex-test-r.jsonl is in the Windows folder " + folder +
             ": change to a work folder first, or give /report and /logs\n"},
        {{"/logs", folder + "\\System32\\kalvex-test-logs", "image.bin"},
         "*** The log folder " + folder + "\\System32\\kalvex-test-logs is in the Windows folder " +
             folder + ": change to a work folder first, or give /report and /logs\n"},
    };
    for (const auto& [args, line] : places) {
        testsupport::RunResult r = runAll(args);
        EXPECT_EQ(r.out, line);
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    }
    EXPECT_FALSE(fs::exists(fs::u8path(folder + "\\kalvex-test-r.jsonl")));
    EXPECT_FALSE(fs::exists(fs::u8path(folder + "\\System32\\kalvex-test-logs")));
#endif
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
    testsupport::RunResult r = runAll({"/cards", "1002,1000", "+failsafe", "/logs", "logs", "/tag",
                                       "line 3 / anna", "image.bin"});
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
    EXPECT_EQ(out.back(), "2 PASSED of 2 card(s)");
    const std::vector<nlohmann::json> all = report("kalvex-report.jsonl");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].value("serial", 0u), 1002u);
    EXPECT_EQ(all[1].value("serial", 0u), 1000u);
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value("serial", 0u), 1000u);
    EXPECT_EQ(records[1].value("serial", 0u), 1002u);
    for (const nlohmann::json& rec : all) {
        EXPECT_EQ(rec.value("tag", ""), "line 3 / anna");
        EXPECT_EQ(rec.value("half", ""), "failsafe");
    }
    for (const nlohmann::json& rec : records) {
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
    const std::string temp = work("temp");
    fs::create_directory(fs::u8path(temp));
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"}, "kalvexall", temp);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    EXPECT_TRUE(fs::is_empty(fs::u8path(temp))) << "the run's copy of the image is left behind";
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    const std::string closeLine = "*** Failed to close the card: Hardware error";
    EXPECT_NE(std::find(out.begin(), out.end(), "Card 1000: PASSED"), out.end()) << r.out;
    EXPECT_NE(std::find(out.begin(), out.end(), "Card 1000: " + closeLine), out.end()) << r.out;
    EXPECT_TRUE(std::regex_match(out[out.size() - 3],
                                 std::regex(summaryPattern(1000, "\\*\\*\\* Failed to close the "
                                                                 "card: Hardware error"))))
        << out[out.size() - 3];
    EXPECT_EQ(out[out.size() - 2], "1 FAILED of 1 card(s)");
    EXPECT_EQ(out.back(), "To write the cards that did not pass again: kalvexall /cards 1000 /logs "
                          "logs image.bin");
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    expectRecord(records[0], 1000, image, closeLine);
    EXPECT_EQ(records[0].value("result", ""), "failed");
    EXPECT_EQ(records[0].value("stage", ""), "verify");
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
    EXPECT_TRUE(std::regex_match(out[out.size() - 3], std::regex(summaryPattern(1000, "in use"))))
        << out[out.size() - 3];
    EXPECT_EQ(out[out.size() - 2], "1 in use of 1 card(s)");
    EXPECT_EQ(out.back(),
              "To write the cards that did not pass again: kalvexall /cards 1000 /logs logs "
              "image.bin");
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
}

// Two cards of one serial number: kalvex /sn cannot tell them apart, so nothing is written,
// whether every card is chosen or the serial is listed.
TEST_F(KalvexallTest, TwoCardsOfOneSerialRefused) {
    // The two equal serial numbers are not neighbours in the table, so finding them takes more
    // than comparing each card with the next.
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001), plainCard(1000)}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    // The first call chooses all cards, the second names the serial number once. The second is not
    // the case of a number listed twice in /cards, and it must give the message about the host's
    // cards.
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
        // The Microsoft function takes the result first and the time second, the reverse of
        // gmtime_r. Both give UTC, which the Z in the log names calls for.
        gmtime_s(&parts, &t);
#else
        gmtime_r(&t, &parts);
#endif
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
        // The first name of a second has no number and the others go from -2 to -99. With all of
        // them taken, the error must name -99, the last one tried.
        for (int n = 1; n < 100; ++n) {
            const std::string name =
                std::string("1001-") + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".log";
            // Opening a temporary output stream is enough to create the file; it stays empty and
            // is closed at once.
            std::ofstream(fs::u8path(work("logs")) / name);
        }
    }
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"});
    // Card 1000 comes first in the table and its names are free, so its log has been made by the
    // time card 1001 fails. That is the log whose removal is checked below.
    EXPECT_TRUE(std::regex_match(r.out, std::regex("\\*\\*\\* Failed to create the log file logs" +
                                                   std::string(kSep) +
                                                   "1001-[0-9]{8}T[0-9]{6}Z-99\\.log: a file of "
                                                   "that name exists\n")))
        << r.out;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    for (const auto& entry : fs::directory_iterator(fs::u8path(work("logs")))) {
        // A result other than 0 means that the name does not start with "1000-". The files made by
        // this test start with "1001-" and are expected to stay.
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
        "       /logs   string                folder of the cards' log files (kalvex-logs)\n"
        "        /tag   string                text put in every record (work order, operator)\n";
    testsupport::RunResult r = runAll({"/?"});
    EXPECT_EQ(r.out, usage);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    r = runAll({});
    EXPECT_EQ(r.out, "Too few parameters supplied. Use kalvexall /? to get help.\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
}

// Without /cards the unsupported card is dropped from the choice, which leaves nothing to write.
// The output is compared whole: unlike in MixedHost, the line saying that a card was not chosen
// does not appear, and the error stands alone.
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
    ASSERT_EQ(out.size(), 8u) << r.out;
    EXPECT_TRUE(std::regex_match(out[2], std::regex("Card 1000: " + why))) << out[2];
    EXPECT_TRUE(std::regex_match(out[4], std::regex(summaryPattern(1000, why)))) << out[4];
    EXPECT_TRUE(std::regex_match(out[5], std::regex(summaryPattern(1001, why)))) << out[5];
    EXPECT_EQ(out[6], "2 not started of 2 card(s)");
    EXPECT_EQ(out[7], "To write the cards that did not pass again: kalvexall /cards 1000,1001 "
                      "/logs logs image.bin");
    for (const nlohmann::json& rec : finals("kalvex-report.jsonl")) {
        EXPECT_EQ(rec.value("result", ""), "not_started");
        EXPECT_EQ(rec.value("stage", ""), "before_erase");
        EXPECT_TRUE(rec["exit_status"].is_null());
    }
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
    EXPECT_EQ(lines(r.out).back(), "2 PASSED of 2 card(s)");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(
            sameFlash(dumpFlash(i), expectRun(cards[i], kDefaultStart, image, before(i)).flash));
        expectChipCounts(i);
    }
}

#if defined(_WIN32)
using pid_t = DWORD;

// The kalvex children of a process, from a snapshot of the system's processes (wine may start
// other programs on a process's behalf, such as the desktop's for its first window).
std::vector<pid_t> childrenOf(long parent) {
    std::vector<pid_t> out;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return out;
    }
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (long(entry.th32ParentProcessID) == parent && entry.th32ProcessID != DWORD(parent) &&
            _wcsicmp(entry.szExeFile, L"kalvex.exe") == 0) {
            out.push_back(entry.th32ProcessID);
        }
    }
    CloseHandle(snapshot);
    return out;
}

// Ends the process as a crash would: with an access violation's exit code.
void crash(pid_t pid) {
    // A failed assertion returns from this helper and not from the test that called it, which goes
    // on with a recorded failure.
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    ASSERT_NE(process, nullptr);
    // The second argument becomes the exit code of the process, so the runner sees the same number
    // as after a real access violation.
    TerminateProcess(process, 0xC0000005u);
    CloseHandle(process);
}
const char kCrashed[] = "ended by exception 0xc0000005";
#else
// SIGKILL can be neither caught nor ignored, so kalvex gets no chance to finish its command or
// tidy up, much as in a power cut.
void crash(pid_t pid) {
    ::kill(pid, SIGKILL);
}
const char kCrashed[] = "ended by signal 9 (Killed)";

// The children of a process, from /proc.
std::vector<pid_t> childrenOf(long parent) {
    std::vector<pid_t> out;
    for (const ProcessEntry& process : processTable()) {
        if (process.parent == parent) {
            out.push_back(process.pid);
        }
    }
    return out;
}

#endif

// Reads the runner's lines until one equals `line`; false when its output ends first.
bool readUntil(testsupport::BackgroundProcess& p, const std::string& line, std::string* pAll) {
    for (;;) {
        // An empty result ends the reading whether or not the process still runs, so the wait
        // cannot go on for ever. All that was read, the wanted line included, is collected in
        // *pAll for the failure message and later searches.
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
    // Stops at the first empty result, by the same rule as readUntil. It is called once the child
    // or the runner has been told to end, so what it returns is the closing part of the output.
    for (std::string got = p.readLine(60); !got.empty(); got = p.readLine(60)) {
        all += got + "\n";
    }
    return all;
}

// A card that stays in its erase for minutes: no block of the half ever finishes its erase
// (kalvex waits its maximum for each), so a test can end or interrupt it at a certain moment.
Card stuckCard(uint32_t serial) {
    Card card = plainCard(serial);
    for (uint32_t at = 0x800000; at < 0x1000000; at += 0x20000) {
        card.faults.push_back({Fault::Kind::EraseNeverReady, at});
    }
    return card;
}

// The name of the one log in the folder whose name begins with the serial.
std::string logOf(const std::string& folder, uint32_t serial) {
    for (const auto& entry : fs::directory_iterator(fs::u8path(folder))) {
        if (entry.path().filename().u8string().rfind(std::to_string(serial) + "-", 0) == 0) {
            return entry.path().u8string();
        }
    }
    return "";
}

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

    const std::vector<std::string> cut = unstick(cards);
    testsupport::RunResult again = runAll({"/logs", "logs", "image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(cards[0], kDefaultStart, image, cut[0]).flash));
    records = report("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 4u) << "the report is appended to, never rewritten";
    EXPECT_EQ(records[3].value("verdict", ""), "PASSED");
    EXPECT_NE(records[3].value("run", ""), records[0].value("run", "")) << "a new run id";
}

// Holds the lock that every kalvexall takes to append to the report, as another kalvexall of
// the host appending its records would.
class ReportLock {
  public:
    explicit ReportLock(const std::string& name) {
#if defined(_WIN32)
        file_ = CreateFileW(fs::u8path(name).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
        OVERLAPPED at = {};
        at.Offset = 0xFFFFFFFF;
        at.OffsetHigh = 0x7FFFFFFF;
        bLocked_ = file_ != INVALID_HANDLE_VALUE &&
                   LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
#else
        fd_ = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        bLocked_ = fd_ >= 0 && flock(fd_, LOCK_EX) == 0;
#endif
    }
    ~ReportLock() {
        release();
    }
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;
    bool locked() const {
        return bLocked_;
    }
    void release() {
#if defined(_WIN32)
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
            file_ = INVALID_HANDLE_VALUE;
        }
#else
        if (fd_ >= 0) {
            close(fd_);
            fd_ = -1;
        }
#endif
    }

  private:
#if defined(_WIN32)
    HANDLE file_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
    bool bLocked_ = false;
};

#if !defined(_WIN32)
// True once the process waits for a lock of a file (the kernel's list of locks shows it
// blocked); false when it ends first.
bool waitsForTheLock(testsupport::BackgroundProcess& p) {
    const std::string waiter = "-> FLOCK  ADVISORY  WRITE " + std::to_string(p.pid()) + " ";
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(p.pid()) + "/stat");
        std::string pid, name, state;
        if (!(stat >> pid >> name >> state) || state == "Z") {
            return false;
        }
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
            if (line.find(waiter) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
#endif

// The image replaced by another, or truncated, after kalvexall read it and before any kalvex
// read it: kalvexall is held at its start records (another run holds the report's lock), so
// no kalvex has started when the file changes. Every card gets the bytes that kalvexall read
// and hashed, and each record's size and SHA-256 are those of what its card holds.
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
        ASSERT_TRUE(runner.start(program("kalvexall"), {"/report", "r.jsonl", "image.bin"},
                                 kalvexOptions()));
        std::string out;
        ASSERT_TRUE(readUntil(runner, placesLine("r.jsonl", "kalvex-logs"), &out)) << out;
#if !defined(_WIN32)
        ASSERT_TRUE(waitsForTheLock(runner)) << "the report's lock not taken\n" << out;
#endif
        EXPECT_TRUE(childrenOf(runner.pid()).empty()) << "a kalvex started before its record";
        writeImage("image.bin", changed);
        lock.release();
        out += readRest(runner);
        EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(0)) << out;
        const std::vector<nlohmann::json> records = finals("r.jsonl");
        ASSERT_EQ(records.size(), 2u) << out;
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
        ASSERT_TRUE(runner.start(program("kalvexall"),
                                 {"/report", "r.jsonl", "/logs", "logs", "image.bin"},
                                 kalvexOptions()));
        std::string out;
        ASSERT_TRUE(readUntil(runner, placesLine("r.jsonl", "logs"), &out)) << out;
        ASSERT_TRUE(waitsForTheLock(runner)) << out;
        cards[0].serial = 1010;
        cards[1].serial = 1011;
        rewriteCards(cards);
    }
    const std::vector<std::string> out = lines(readRest(runner));
    EXPECT_EQ(runner.wait(), testsupport::expectedExitCode(-2));
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "2 not opened of 2 card(s)");
    EXPECT_EQ(out.back(), "To write the cards that did not pass again: kalvexall /cards 1000,1001 "
                          "/report r.jsonl /logs logs image.bin");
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

// Image names as operators give them: after a lone '-' a name that begins with '-' or '+' or
// (on Linux) an absolute one, and a name with blanks; each is written and recorded as given.
TEST_F(KalvexallTest, ImageNamesAsGiven) {
    const Card card = plainCard(1000);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string absolute = work("abs image.bin");
    struct Case {
        std::string file;
        std::vector<std::string> args;
        std::string recorded;
    };
    const Case cases[] = {
        {"-minus.bin", {"-", "-minus.bin"}, "-minus.bin"},
        {"+plus.bin", {"-", "+plus.bin"}, "+plus.bin"},
        {"release 2.bin", {"release 2.bin"}, "release 2.bin"},
#if defined(_WIN32)
        {"abs image.bin", {absolute}, absolute},
#else
        {"abs image.bin", {"-", absolute}, absolute},
#endif
    };
    uint32_t seed = 43;
    for (const Case& c : cases) {
        const std::string image = patternBytes(0x1000 + seed, seed);
        ++seed;
        writeImage(c.file, image);
        const std::string cut = dumpFlash(0);
        std::vector<std::string> args = {"/report", "n.jsonl"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        testsupport::RunResult r = runAll(args);
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << c.file << "\n" << r.out;
        EXPECT_EQ(lines(r.out).at(0), format("Writing %s (0x%x bytes, SHA-256 ", c.recorded.c_str(),
                                             unsigned(image.size())) +
                                          sha256Of(image) +
                                          ") into Flash 0x800000 - 0xffffff of 1 card(s)");
        const std::vector<nlohmann::json> records = finals("n.jsonl");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().value("image", ""), c.recorded);
        EXPECT_EQ(fs::u8path(records.back().value("image_path", "")),
                  fs::canonical(fs::u8path(work(c.file))));
        EXPECT_EQ(records.back().value("sha256", ""), sha256Of(image));
        EXPECT_TRUE(sameFlash(dumpFlash(0), expectRun(card, kDefaultStart, image, cut).flash))
            << c.file;
        fs::remove(fs::u8path(work("n.jsonl")));
    }
}

// A host of 300 cards, all of a model kalvex refuses but the last (index 299, past kalvex's
// own serial search): kalvexall writes that card (kalvex /index with /sn) and records the
// others as skipped, without touching them. A host of 1,024 cards whose cards but the first
// fail their open: list walks it whole and says that it stopped at its bound; kalvexall writes
// the first and records every other as not opened.
TEST_F(KalvexallTest, HostOfManyCards) {
    std::vector<Card> cards;
    for (uint32_t i = 0; i < 300; ++i) {
        cards.push_back(plainCard(5000 + i));
        cards.back().model = i == 299 ? 0x101 : 0x999;
    }
    // Written without preloading any flash: a probe creates no file of a card.
    std::ofstream(fs::u8path(simFile("cards.toml")), std::ios::binary) << cardsToml(cards);
    const std::string image = patternBytes(0x1000, 47);
    writeImage("image.bin", image);
    const std::string erased(cards[0].size, '\xff');
    auto flashOf = [&](size_t card) {
        const std::string dumped = work("dump.dat");
        EXPECT_EQ(torvensim({"dump", "--card", std::to_string(card), "--address", "0", "--length",
                             std::to_string(cards[0].size), "--out", dumped})
                      .exitCode,
                  0);
        return testsupport::readFile(dumped);
    };

    testsupport::RunResult r = runAll({"image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 303u);
    EXPECT_EQ(out[0], "Card 0: serial 5000, model 0x999 (not supported by kalvex): not chosen");
    EXPECT_EQ(out[299], "Writing image.bin (0x1000 bytes, SHA-256 " + sha256Of(image) +
                            ") into Flash 0x800000 - 0xffffff of 1 card(s)");
    EXPECT_EQ(out.back(), "1 PASSED, 299 skipped of 300 card(s)");
    std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 300u);
    EXPECT_EQ(records[17].value("result", ""), "skipped");
    EXPECT_EQ(records[299].value("result", ""), "passed");
    EXPECT_EQ(records[299].value("index", 0u), 299u);
    EXPECT_EQ(records[299].value("serial", 0u), 5299u);
    EXPECT_TRUE(sameFlash(flashOf(299), expectRun(cards[299], kDefaultStart, image, erased).flash));
    for (size_t i : {0, 17, 255, 298}) {
        EXPECT_FALSE(fs::exists(fs::u8path(simFile("card" + std::to_string(i) + ".flash")))) << i;
    }

    cards.assign(1024, plainCard(6000));
    for (size_t i = 1; i < cards.size(); ++i) {
        cards[i].extraToml = "[card.fail]\nopen = 263\n";
    }
    std::ofstream(fs::u8path(simFile("cards.toml")), std::ios::binary) << cardsToml(cards);
    const testsupport::RunResult list =
        testsupport::runProcess(program("kalvexread"), {"list"}, kalvexOptions());
    const std::vector<std::string> listed = lines(testsupport::normalizeOutput(list.out));
    ASSERT_EQ(listed.size(), 1026u) << list.out;
    EXPECT_EQ(listed[1023], "Card 1023: Hardware error");
    EXPECT_EQ(listed[1024], "1024 card(s) found");
    EXPECT_EQ(listed[1025], "*** Stopped after card index 1023: a card at a higher index, if "
                            "any, is not listed");
    fs::remove(fs::u8path(work("kalvex-report.jsonl")));
    r = runAll({"image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    out = lines(r.out);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1022], "Card 1023: not chosen: Hardware error");
    EXPECT_EQ(out.back(), "1 PASSED, 1023 not opened of 1024 card(s)");
    EXPECT_EQ(out[out.size() - 2], "Card index 1023: not opened: Hardware error");
    records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1024u);
    EXPECT_EQ(records[0].value("result", ""), "passed");
    EXPECT_EQ(records[1023].value("result", ""), "not_opened");
    EXPECT_EQ(records[1023].value("index", 0u), 1023u);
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

// kalvexall on a terminal (a pty here) of `columns` columns: its whole output and its exit
// status.
std::string runOnTerminal(const std::string& path, const testsupport::RunOptions& options,
                          unsigned short columns, int* pStatus) {
    int master = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) {
        return "";
    }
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
    waitpid(pid, pStatus, 0);
    return out;
}

// On a terminal: the live view, one line per card and one for the whole run, redrawn in place.
TEST_F(KalvexallTest, LiveViewOnTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x200000, 19));
    int status = 0;
    const std::string out = runOnTerminal(program("kalvexall"), kalvexOptions(), 100, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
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

// On a terminal of 60 columns with a verdict wider than that: every redrawn line is cut to
// the width, so no line wraps and each redraw lands on the rows of the one before.
TEST_F(KalvexallTest, LiveViewFitsANarrowTerminal) {
    Card closing = plainCard(1001);
    closing.extraToml = "[card.fail]\nclose = 263\n";
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), closing}));
    writeImage("image.bin", patternBytes(0x100000, 19));
    int status = 0;
    const std::string out = runOnTerminal(program("kalvexall"), kalvexOptions(), 60, &status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255) << out;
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
