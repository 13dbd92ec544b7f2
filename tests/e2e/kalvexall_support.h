// kalvexall end to end, what its test files share: the fixture that runs kalvexall over a
// simulated host and reads its report and logs, a card that stays in its erase, the children
// of a process, the lock of the report held as another kalvexall would hold it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scenario_support.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace kalvexall_e2e {

using namespace scenario;
namespace fs = std::filesystem;

#if defined(_WIN32)
const char kSep[] = "\\\\";
#else
const char kSep[] = "/";
#endif

// The SHA-256 of the bytes as sha256sum prints it, by the system's hash.
std::string sha256Of(const std::string& bytes);

// The text's lines, without their newlines.
std::vector<std::string> lines(const std::string& text);

// A card of the default kind with the serial number.
Card plainCard(uint32_t serial);

// kalvexall run over a simulated host in the test's working folder, and its report and logs
// read back.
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

    // The summary's last line: the command that writes the cards that did not pass again,
    // naming the program by the path that the test started it by (a path of plain characters,
    // which every shell takes bare), then `words`.
    static std::string rerunLine(const std::string& words,
                                 const std::string& path = program("kalvexall")) {
        EXPECT_EQ(path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                         "0123456789_.:/\\-"),
                  std::string::npos)
            << "the build folder's path needs quoting: " << path;
        return "To write the cards that did not pass again: " + path + " " + words;
    }

    // An audit's last line: the write of the cards that do not hold the image, as rerunLine.
    static std::string auditRerunLine(const std::string& words,
                                      const std::string& path = program("kalvexall")) {
        const std::string line = rerunLine(words, path);
        return "To write the cards that do not hold the image: " + line.substr(line.find(": ") + 2);
    }

    // A word of plain characters and blanks as the rerun line quotes it: in double quotes for
    // cmd.exe, in single quotes for a POSIX shell.
    static std::string quotedWord(const std::string& word) {
#if defined(_WIN32)
        return "\"" + word + "\"";
#else
        return "'" + word + "'";
#endif
    }

    // The line that names the run by its id (the `run` of its records), its report and its log
    // folder.
    std::string runLine(const std::string& run, const std::string& reportName,
                        const std::string& logs) const {
        return "Run " + run + ": report " +
               fs::weakly_canonical(fs::u8path(work(reportName))).u8string() + ", logs " +
               fs::weakly_canonical(fs::u8path(work(logs))).u8string();
    }

    // The line of a run that waits for the report's lock, which another process holds.
    std::string waitingLine(const std::string& reportName) const {
        return "Waiting for the report " +
               fs::weakly_canonical(fs::u8path(work(reportName))).u8string() +
               ": another kalvexall is appending to it";
    }

    // Starts kalvexall with `args` while the test holds the lock of the report `reportName`
    // (a ReportLock), and reads its output into *pOut until it says that it waits for that
    // lock: a moment at which it has started no kalvex. False when it does not get there.
    bool startWaiting(testsupport::BackgroundProcess& runner, const std::vector<std::string>& args,
                      const std::string& reportName, std::string* pOut) const;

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

    // Every field of one record, and the values that do not depend on the run; `job` is
    // "audit" for the records of +audit.
    void expectRecord(const nlohmann::json& r, uint32_t serial, const std::string& image,
                      const std::string& verdict, const std::string& job = "write") const {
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
                                "log",
                                "job",
                                "expected_sha256",
                                "flash_errors",
                                "log_complete",
                                "first_difference"}) {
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
        const std::string result = r.value("result", "");
        EXPECT_EQ(result == "passed" || result == "holds", r["stage"].is_null()) << r.dump();
        EXPECT_EQ(r.value("job", ""), job) << r.dump();
        EXPECT_EQ(result == "differs", r["first_difference"].is_string()) << r.dump();
        // An audit's kalvexread is no kalvex: it writes nothing and prints no flash error.
        EXPECT_EQ(r["flash_errors"].is_array(), job == "write") << r.dump();
        EXPECT_EQ(r["log_complete"], true) << r.dump();
    }

    // A log: kalvexall's header lines of the card, kalvex's output byte for byte, and the end
    // line of the verdict and the exit status.
    void expectLog(const nlohmann::json& r, const std::string& body, const std::string& verdict,
                   const std::string& status) const {
        std::vector<std::string> all =
            lines(testsupport::normalizeOutput(testsupport::readFile(r.value("log", ""))));
        ASSERT_GE(all.size(), 6u) << r.dump();
        EXPECT_EQ(all[0], "kalvexall: run " + r.value("run", ""));
        EXPECT_EQ(all[1], format("kalvexall: card %u, index %u, model ", r.value("serial", 0u),
                                 r.value("index", 0u)) +
                              r.value("model", "") + " (" + r.value("model_name", "") + ")");
        EXPECT_EQ(all[2], "kalvexall: image " + r.value("image_path", "") + ", " +
                              format("0x%x bytes, SHA-256 ", r.value("size", 0u)) +
                              r.value("sha256", ""));
        EXPECT_EQ(all[3], "kalvexall: Flash half " + r.value("half", "") + ", " +
                              r.value("half_range", ""));
        EXPECT_TRUE(std::regex_match(all[4], std::regex("kalvexall: host " + r.value("host", "") +
                                                        ", kalvexall 1\\.0\\.0, started "
                                                        "[-0-9T:.Z]+")))
            << all[4];
        // The tag, the expected digest and the audit, each when the run has it.
        size_t first = 5;
        std::vector<std::string> more;
        if (!r["tag"].is_null()) {
            more.push_back("kalvexall: tag " + r.value("tag", ""));
        }
        if (!r["expected_sha256"].is_null()) {
            more.push_back("kalvexall: expected SHA-256 " + r.value("expected_sha256", ""));
        }
        if (r.value("job", "") == "audit") {
            more.push_back("kalvexall: audit: kalvexread verifies the image and the erased rest "
                           "of the half, writing nothing");
        }
        for (const std::string& line : more) {
            ASSERT_GT(all.size(), first + 1) << r.dump();
            EXPECT_EQ(all[first++], line);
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

#if defined(_WIN32)
// A process id as the system gives it (a file that uses it names it with a using-declaration:
// the C runtime has a pid_t of its own).
using pid_t = DWORD;
#endif

// The children of a process, from a snapshot of the system's processes (Windows: its kalvex
// processes only) or from /proc.
std::vector<pid_t> childrenOf(long parent);

// Ends the process as a crash would: with an access violation's exit code (Windows), with
// SIGKILL (Linux).
void crash(pid_t pid);

// The verdict of a card whose kalvex was ended by crash().
extern const char kCrashed[];

// Reads the runner's lines until one equals `line`; false when its output ends first.
bool readUntil(testsupport::BackgroundProcess& p, const std::string& line, std::string* pAll);

// The rest of the runner's lines, up to the end of its output.
std::string readRest(testsupport::BackgroundProcess& p);

// A card that stays in its erase for minutes: no block of the half ever finishes its erase
// (kalvex waits its maximum for each), so a test can end or interrupt it at a certain moment.
Card stuckCard(uint32_t serial);

// The name of the one log in the folder whose name begins with the serial.
std::string logOf(const std::string& folder, uint32_t serial);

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

} // namespace kalvexall_e2e
