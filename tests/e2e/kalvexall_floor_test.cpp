// kalvexall end to end, the floor's view: `kalvexall report` over the report that real runs
// of a simulated host wrote (a card that failed its erase, then written again), whole lines
// built from the records themselves; its CSV and page written whole beside a report that is
// never touched; names that are not ASCII in the system's own separators; a report read while
// another kalvexall holds its lock; the command line's refusals.
#include "kalvexall_support.h"

#include <fstream>

namespace {

using namespace kalvexall_e2e;

#if defined(_WIN32)
const char kDirSep[] = "\\";
#else
const char kDirSep[] = "/";
#endif

// The record's text of a field, "" for null.
std::string field(const nlohmann::json& r, const char* key) {
    return r[key].is_string() ? r[key].get<std::string>() : std::string();
}

// The image's path as the command gives it: the test's folders have no blank or quote in
// them, so it stands as it is, after a lone '-' when it begins as an option does (Linux).
std::string imagePathOf(const nlohmann::json& r) {
    const std::string path = field(r, "image_path");
    return path[0] == '/' ? "- " + path : path;
}

class FloorReportTest : public KalvexallTest {
  protected:
    // Three cards, the first failing its first erase; one run of all, then the failed card
    // written again once its fault is gone. The records of both runs in r.jsonl.
    void writeTwice() {
        Card faulty = plainCard(4100);
        faulty.faults = {{Fault::Kind::EraseError, 0x800000}};
        cards_ = {faulty, plainCard(4101), plainCard(4102)};
        ASSERT_NO_FATAL_FAILURE(setCards(cards_));
        image_ = patternBytes(0x10000, 3);
        writeImage("image.bin", image_);
        const testsupport::RunResult first =
            runAll({"/report", "r.jsonl", "/logs", "logs", "image.bin"});
        ASSERT_EQ(first.exitCode, testsupport::expectedExitCode(-1)) << first.out;
        firstRecords_ = report("r.jsonl");
        cards_[0].faults.clear();
        rewriteCards(cards_);
        const testsupport::RunResult again =
            runAll({"/cards", "4100", "/report", "r.jsonl", "/logs", "logs", "image.bin"});
        ASSERT_EQ(again.exitCode, 0) << again.out;
    }

    std::vector<Card> cards_;
    std::string image_;
    std::vector<nlohmann::json> firstRecords_;
};

// The final record of the card in the records.
nlohmann::json finalOf(const std::vector<nlohmann::json>& records, uint32_t serial,
                       size_t nth = 0) {
    for (const nlohmann::json& r : records) {
        if (r.value("serial", 0u) == serial && r.value("result", "") != "started" && nth-- == 0) {
            return r;
        }
    }
    ADD_FAILURE() << "no final record of " << serial;
    return nlohmann::json::object();
}

std::string slowestPattern(const nlohmann::json& r) {
    return "    " + field(r, "host") + ", card " + std::to_string(r.value("serial", 0u)) +
           " \\(model 0x101\\): [0-9]+\\.[0-9]{3} s, " + field(r, "end") + ", log " +
           std::regex_replace(field(r, "log"), std::regex("[\\\\.^$|()\\[\\]{}*+?]"), "\\$&");
}

TEST_F(FloorReportTest, TheFloorsViewOfARackWrittenAgain) {
    ASSERT_NO_FATAL_FAILURE(writeTwice());
    const std::vector<nlohmann::json> records = report("r.jsonl");
    ASSERT_EQ(records.size(), 8u);
    const nlohmann::json failed = finalOf(firstRecords_, 4100);
    // Its erase printed a flash error line: never a pass, whatever kalvex's verdict.
    ASSERT_EQ(field(failed, "result"), "flash_errors") << failed.dump();

    // After the first run: the failed card is to be written again, with the command.
    testsupport::TempDir first;
    first.writeFile("first.jsonl", testsupport::readFile(work("r.jsonl")).substr(0, [&] {
        std::string all = testsupport::readFile(work("r.jsonl"));
        size_t at = 0;
        for (int i = 0; i < 6; ++i) {
            at = all.find('\n', at) + 1;
        }
        return at;
    }()));
    // A lone "-" ends the options: an absolute name on Linux begins with "/".
    testsupport::RunResult r = runAll({"report", "-", first.file("first.jsonl")});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out = lines(r.out);
    const std::string head = "Image " + sha256Of(image_) + " (65536 bytes), as image.bin";
    ASSERT_GE(out.size(), 12u) << r.out;
    EXPECT_EQ(out[0], "Floor report of 1 file(s): 6 record(s), 0 line(s) that are not records");
    EXPECT_EQ(out[1], "");
    EXPECT_EQ(out[2], head);
    EXPECT_EQ(out[3], "  Writes: 1 run(s), 3 card(s), first-pass yield 66.6 % (2 of 3), final "
                      "yield 66.6 % (2 of 3), retries 0");
    EXPECT_EQ(out[4], "  Cards to write again: 1");
    EXPECT_EQ(out[5], "    " + field(failed, "host") + ", card 4100: flash_errors at " +
                          field(failed, "stage") + ": " + field(failed, "verdict") + ", " +
                          field(failed, "end") + ", log " + field(failed, "log"));
    EXPECT_EQ(out[6], "    To write them again on " + field(failed, "host") +
                          ": kalvexall /cards 4100 " + imagePathOf(failed));
    EXPECT_EQ(out[7], "  Times of passed writes:");
    EXPECT_TRUE(std::regex_match(
        out[8], std::regex("    Model 0x101 \\(Alder-4 PCIe x4\\): 2 write\\(s\\), median "
                           "[0-9]+\\.[0-9]{3} s, slowest [0-9]+\\.[0-9]{3} s")))
        << out[8];
    EXPECT_EQ(out[9], "  Slowest cards:");
    EXPECT_EQ(out.size(), 12u) << r.out;

    // After the rerun, with the CSV and the page: every card passed in the end.
    r = runAll({"report", "/csv", "cards.csv", "/html", "floor.html", "r.jsonl"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    out = lines(r.out);
    ASSERT_EQ(out.size(), 13u) << r.out;
    EXPECT_EQ(out[0], "Floor report of 1 file(s): 8 record(s), 0 line(s) that are not records");
    EXPECT_EQ(out[2], head);
    EXPECT_EQ(out[3], "  Writes: 2 run(s), 3 card(s), first-pass yield 66.6 % (2 of 3), final "
                      "yield 100.0 % (3 of 3), retries 1");
    EXPECT_EQ(out[4], "  Cards to write again: none");
    EXPECT_EQ(out[5], "  Times of passed writes:");
    EXPECT_TRUE(std::regex_match(out[6], std::regex("    Model 0x101 \\(Alder-4 PCIe x4\\): 3 "
                                                    "write\\(s\\), median [0-9]+\\.[0-9]{3} s, "
                                                    "slowest [0-9]+\\.[0-9]{3} s")))
        << out[6];
    EXPECT_EQ(out[7], "  Slowest cards:");
    // The three cards, each once, slowest first.
    std::vector<uint32_t> serials;
    for (size_t i = 8; i < 11; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out[i], m, std::regex("card ([0-9]+) ")));
        const uint32_t serial = uint32_t(std::stoul(m[1]));
        serials.push_back(serial);
        const nlohmann::json rec = finalOf(records, serial, serial == 4100 ? 1 : 0);
        EXPECT_TRUE(std::regex_match(out[i], std::regex(slowestPattern(rec)))) << out[i];
        if (i > 8) {
            EXPECT_GE(std::stod(out[i - 1].substr(out[i - 1].find("): ") + 3)),
                      std::stod(out[i].substr(out[i].find("): ") + 3)));
        }
    }
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<uint32_t>{4100, 4101, 4102}));
    EXPECT_EQ(out[11], "Rows written to cards.csv: 3 card(s)");
    EXPECT_EQ(out[12], "Page written to floor.html");

    // The CSV: the header and a row per card, the rerun card's from its second run.
    const std::vector<std::string> csv = lines(testsupport::readFile(work("cards.csv")));
    ASSERT_EQ(csv.size(), 4u);
    EXPECT_EQ(csv[0].substr(0, 20), "\xEF\xBB\xBFrun,result,stage,");
    for (size_t i = 1; i < 4; ++i) {
        const nlohmann::json rec = finalOf(records, uint32_t(4099 + i), i == 1 ? 1 : 0);
        EXPECT_EQ(csv[i].substr(0, 40), field(rec, "run") + ",passed,") << csv[i];
        EXPECT_EQ(csv[i].substr(csv[i].size() - (i == 1 ? 9 : 8)),
                  i == 1 ? ",2,false\r" : ",1,true\r")
            << csv[i];
    }
    const std::string page = testsupport::readFile(work("floor.html"));
    EXPECT_EQ(page.substr(0, 15), "<!DOCTYPE html>");
    EXPECT_NE(page.find("</html>"), std::string::npos);
    // Nothing else was left in the working folder: no temporary file of the two.
    for (const auto& entry : fs::directory_iterator(fs::u8path(workDir()))) {
        const std::string name = entry.path().filename().u8string();
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
}

// A station's report under names that are not ASCII, named with the system's separators and
// read while another kalvexall holds its lock, with a torn last line as a crash leaves it.
TEST_F(FloorReportTest, NamesThatAreNotAsciiAndAReportBeingWritten) {
    ASSERT_NO_FATAL_FAILURE(writeTwice());
    const std::string folder = "B\xc3\xa4nk \xc3\xbc";
    fs::create_directory(fs::u8path(work(folder)));
    const std::string name = folder + kDirSep + "Station-\xc3\x96.jsonl";
    const std::string bytes = testsupport::readFile(work("r.jsonl")) + "{\"run\":\"12";
    { std::ofstream(fs::u8path(work(name)), std::ios::binary) << bytes; }
    ReportLock lock(work(name));
    ASSERT_TRUE(lock.locked());
    const testsupport::RunResult r = runAll({"report", "/tag", "none", name});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_EQ(out.size(), 4u) << r.out;
    EXPECT_EQ(out[0], "Floor report of 1 file(s): 8 record(s), 1 line(s) that are not records");
    EXPECT_EQ(out[1], "*** " + name + " line 9: not a record: cut short (a torn write)");
    EXPECT_EQ(out[2], "Chosen: records tag \"none\": 0 of 8 record(s)");
    EXPECT_EQ(out[3], "No records of a card to report");
#if defined(_WIN32)
    // Its full name in the form that names a share's long paths too ("\\?\UNC\...").
    const std::string full = "\\\\?\\" + fs::absolute(fs::u8path(work(name))).u8string();
    const testsupport::RunResult longName = runAll({"report", full});
    EXPECT_EQ(longName.exitCode, 0) << longName.out;
    const std::vector<std::string> longOut = lines(longName.out);
    ASSERT_GE(longOut.size(), 2u) << longName.out;
    EXPECT_EQ(longOut[1], "*** " + full + " line 9: not a record: cut short (a torn write)");
#endif
    lock.release();
    EXPECT_EQ(testsupport::readFile(work(name)), bytes);
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;
    std::string first; // the first line
    size_t lines;      // lines printed in all
};

TEST_F(FloorReportTest, TheCommandLinesRefusals) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(4100)}));
    writeImage("r.jsonl", "");
    fs::create_directory(fs::u8path(work("logs")));
    const std::string refusedTime =
        "*** /since must be a time in ISO 8601, as 2026-12-19 or 2026-12-19T08:00:00Z: ";
    const Refusal cases[] = {
        {"no file: the usage", {"report"}, "kalvexall report " KALVEX_PROJECT_VERSION, 14},
        {"help", {"report", "/h"}, "kalvexall report " KALVEX_PROJECT_VERSION, 14},
        {"a time that is not ISO 8601",
         {"report", "/since", "yesterday", "r.jsonl"},
         refusedTime + "yesterday",
         1},
        {"a date that does not exist",
         {"report", "/since", "2026-02-30", "r.jsonl"},
         refusedTime + "2026-02-30",
         1},
        {"an empty window",
         {"report", "/since", "2026-12-02", "/until", "2026-12-01T23:00-01:00", "r.jsonl"},
         "*** /until 2026-12-02T00:00:00.000Z is not later than /since 2026-12-02T00:00:00.000Z: "
         "no record could be chosen",
         1},
        {"a digest too short",
         {"report", "/image", "2960d9ba", "r.jsonl"},
         "*** /image must be a SHA-256 of 64 hexadecimal digits: 2960d9ba",
         1},
        {"an option twice",
         {"report", "/tag", "a", "/tag", "b", "r.jsonl"},
         "*** Option /tag is given twice: give it once",
         1},
        {"an option after the files",
         {"report", "r.jsonl", "/csv", "x.csv"},
         "*** /csv comes after a report file: give the options first, as kalvexall report /csv "
         "... REPORT.jsonl...",
         1},
        {"a file that is not there",
         {"report", "r.jsonl", "missing.jsonl"},
         "*** Cannot read the report missing.jsonl: No such file or directory",
         1},
        {"a folder", {"report", "logs"}, "*** Cannot read the report logs: it is a folder", 1},
        {"the CSV over a report",
         {"report", "/csv", "r.jsonl", "r.jsonl"},
         "*** /csv r.jsonl is one of the report files: give another name",
         1},
        {"the page over a report",
         {"report", "/html", "./r.jsonl", "r.jsonl"},
         "*** /html ./r.jsonl is one of the report files: give another name",
         1},
        {"one file for both",
         {"report", "/csv", "out", "/html", "out", "r.jsonl"},
         "*** /csv and /html name the same file out: give each its own",
         1},
        {"a CSV in no folder",
         {"report", "/csv", "none/x.csv", "r.jsonl"},
         "Floor report of 1 file(s): 0 record(s), 0 line(s) that are not records",
         3},
    };
    for (const Refusal& c : cases) {
        const testsupport::RunResult r = runAll(c.args);
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << c.name << "\n" << r.out;
        const std::vector<std::string> out = lines(r.out);
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out[0], c.first) << c.name;
        EXPECT_EQ(out.size(), c.lines) << c.name << "\n" << r.out;
        EXPECT_EQ(r.err, "") << c.name;
    }
    const std::vector<std::string> usage = lines(runAll({"report"}).out);
    ASSERT_GE(usage.size(), 2u);
    EXPECT_EQ(usage[1], "Usage: kalvexall report [option ...] <REPORT.jsonl>");
    const std::vector<std::string> noFolder =
        lines(runAll({"report", "/csv", "none/x.csv", "r.jsonl"}).out);
    ASSERT_EQ(noFolder.size(), 3u);
    EXPECT_EQ(noFolder[1], "No records of a card to report");
    EXPECT_EQ(noFolder[2], "*** Cannot write none/x.csv: its folder does not exist");
    EXPECT_EQ(testsupport::readFile(work("r.jsonl")), "");
}

} // namespace
