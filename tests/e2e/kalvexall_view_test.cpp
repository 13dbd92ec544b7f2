// kalvexall end to end, the view: on a terminal (a pty) one line per card and one for the whole
// run, redrawn in place, cut to the terminal's width and never taller than its rows; a
// terminal whose output is stopped (Ctrl-S) and a pipe that nobody reads hold up only the
// view: every card's end, log and record come as they would, and the view and the summary
// follow once the output goes on; a wait for the report's lock is said before the view.
#include "kalvexall_support.h"

#include <map>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace {

using namespace kalvexall_e2e;
using SystemClock = std::chrono::system_clock;

// A card whose erase pass takes about a second of the host's time (0.9 s here, several under
// the sanitizers): every block of the half erases in the family's typical 1,024 ms on its
// clock, whose reads take 250 ns, so each erase ends after some 436,000 status read cycles,
// well within the million of kalvex's wait on any host, and the card PASSES.
Card slowCard(uint32_t serial) {
    Card card = plainCard(serial);
    Clock clock;
    clock.readNs = 250;
    clock.eraseMs = 1024;
    card.clock = clock;
    return card;
}

// The whole lines of a file that is being appended to (a line still being written is left
// out).
std::vector<std::string> wholeLines(const std::string& path) {
    const std::string text = testsupport::readFile(path);
    return lines(text.substr(0, text.rfind('\n') + 1));
}

// The report's final records once it holds `count` of them; empty when it does not within
// two minutes.
std::vector<nlohmann::json> awaitFinals(const std::string& path, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<nlohmann::json> out;
        for (const std::string& line : wholeLines(path)) {
            nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
            if (record.is_object() && record.value("result", "") != "started") {
                out.push_back(record);
            }
        }
        if (out.size() >= count) {
            return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// The log's last line once the card ended ("kalvexall: PASSED, exit status 0, ended ...");
// empty while it runs.
std::string logEnd(const std::string& path) {
    const std::vector<std::string> all =
        lines(testsupport::normalizeOutput(testsupport::readFile(path)));
    return !all.empty() && all.back().find(", exit status ") != std::string::npos ? all.back() : "";
}

double secondsOf(SystemClock::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Cards 1000 and 1001 are both still being written (else holding up the output would hold up
// nothing).
void expectStillWriting(const std::string& logs) {
    for (uint32_t serial : {1000u, 1001u}) {
        ASSERT_EQ(logEnd(logOf(logs, serial)), "") << serial << " ended too soon";
    }
}

// While the runner's output is held up, cards 1000 and 1001 end as they would: both end
// records come, each log ends with its PASSED line, and each record's times are the card's own:
// its end within the time the test saw it run and its seconds from its start to its end, with
// none of the time that the output stays held up afterwards (`isoSeconds` reads a time).
void expectEndedWhileHeldUp(const std::string& report, const std::string& logs,
                            SystemClock::time_point started,
                            double (*isoSeconds)(const std::string&)) {
    const std::vector<nlohmann::json> records = awaitFinals(report, 2);
    const SystemClock::time_point seen = SystemClock::now();
    ASSERT_EQ(records.size(), 2u) << "no end record while the output was held up";
    for (uint32_t serial : {1000u, 1001u}) {
        EXPECT_TRUE(std::regex_match(logEnd(logOf(logs, serial)),
                                     std::regex("kalvexall: PASSED, exit status 0, ended .*")))
            << serial;
    }
    for (const nlohmann::json& r : records) {
        const double start = isoSeconds(r.value("start", ""));
        const double end = isoSeconds(r.value("end", ""));
        // Each time is kept to the millisecond, cut.
        EXPECT_GE(start, secondsOf(started) - 0.001) << r.dump();
        EXPECT_LE(end, secondsOf(seen)) << r.dump();
        EXPECT_NEAR(r.value("seconds", -1.0), end - start, 0.005) << r.dump();
        EXPECT_LE(r.value("seconds", -1.0), secondsOf(seen) - secondsOf(started)) << r.dump();
    }
}

// Each card's plain event lines in the order they came, by serial; a line that is no card's
// event fails the test.
std::map<uint32_t, std::vector<std::string>> eventsOf(const std::vector<std::string>& out) {
    std::map<uint32_t, std::vector<std::string>> events;
    const std::regex event("Card ([0-9]+): (.*)");
    for (const std::string& line : out) {
        std::smatch m;
        if (std::regex_match(line, m, event)) {
            events[uint32_t(std::stoul(m[1]))].push_back(m[2]);
        } else {
            ADD_FAILURE() << line;
        }
    }
    return events;
}

// Nobody reads the runner's output once both cards are being written (the pipe is full from
// then on): every card still ends, its log and its end record are on disk with the card's own
// times, and once the pipe is read again the event lines and the summary come whole.
TEST_F(KalvexallTest, UnreadOutputHoldsUpNoRecord) {
    ASSERT_NO_FATAL_FAILURE(setCards({slowCard(1000), slowCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 29));
    testsupport::RunOptions options = kalvexOptions();
    options.fillableStdout = true;
    testsupport::BackgroundProcess runner;
    const SystemClock::time_point started = SystemClock::now();
    ASSERT_TRUE(runner.start(program("kalvexall"),
                             {"/report", "r.jsonl", "/logs", "logs", "image.bin"}, options));
    // The line that says the run is alive comes after any 10 s without an event, which a slow
    // machine's erase can take: it is left out of the lines compared.
    const std::regex alive("[0-9]+ card\\(s\\) still being written after [0-9]+ s");
    auto nextLine = [&] {
        std::string line = runner.readLine(60);
        while (std::regex_match(line, alive)) {
            line = runner.readLine(60);
        }
        return line;
    };
    std::vector<std::string> out;
    while (out.size() < 3) {
        out.push_back(nextLine());
        ASSERT_NE(out.back(), "");
    }
    // The first event: the cards are being written, and none has ended (else the pipe would
    // stop nothing).
    ASSERT_TRUE(std::regex_match(out[2], std::regex("Card 100[01]: erasing 0x800000 - 0xffffff")))
        << out[2];
    ASSERT_NO_FATAL_FAILURE(expectStillWriting(work("logs")));
    ASSERT_TRUE(runner.fillStdout());

    ASSERT_NO_FATAL_FAILURE(
        expectEndedWhileHeldUp(work("r.jsonl"), work("logs"), started, &isoSeconds));

    for (std::string line = nextLine(); !line.empty(); line = nextLine()) {
        out.push_back(line);
    }
    EXPECT_EQ(runner.wait(), 0);
    ASSERT_EQ(out.size(), 2u + 8u + 3u) << testing::PrintToString(out);
    const std::vector<std::string> events(out.begin() + 2, out.begin() + 10);
    const std::vector<std::string> each = {"erasing 0x800000 - 0xffffff",
                                           "programming 0x800000 - 0x800fff",
                                           "verifying 0x800000 - 0x800fff", "PASSED"};
    EXPECT_EQ(eventsOf(events),
              (std::map<uint32_t, std::vector<std::string>>{{1000, each}, {1001, each}}));
    EXPECT_TRUE(std::regex_match(out[10], std::regex(summaryPattern(1000, "PASSED")))) << out[10];
    EXPECT_TRUE(std::regex_match(out[11], std::regex(summaryPattern(1001, "PASSED")))) << out[11];
    EXPECT_EQ(out[12], "2 PASSED of 2 card(s)");
    for (const nlohmann::json& r : finals("r.jsonl")) {
        EXPECT_EQ(r.value("result", ""), "passed") << r.dump();
    }
}

#if !defined(_WIN32)
// A terminal of `rows` rows as the view leaves it: the rows that scrolled off its top (the
// scrollback) and those on its screen. It knows what kalvexall sends ("\r", "\n", ESC [ n A,
// ESC [ 2 K, ESC [ J and printable text, which wraps at the last column) and counts the
// sequences it does not know and the moves up that the top of the screen cut short.
class Screen {
  public:
    Screen(unsigned rows, unsigned columns) : rows_(rows), columns_(columns), screen_(rows) {}

    void feed(const std::string& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            const char c = bytes[i];
            if (c == '\r') {
                column_ = 0;
            } else if (c == '\n') {
                lineFeed();
            } else if (c == '\x1b') {
                i = sequence(bytes, i);
            } else {
                put(c);
            }
        }
    }

    // Every line, the scrollback's first, a line that wrapped joined again, without its
    // trailing blanks; the empty rows at the bottom of the screen left out.
    std::vector<std::string> lines() const {
        std::vector<Row> all = scrollback_;
        all.insert(all.end(), screen_.begin(), screen_.end());
        std::vector<std::string> out;
        for (const Row& row : all) {
            if (row.bWrapped && !out.empty()) {
                out.back() += row.text;
            } else {
                out.push_back(row.text);
            }
        }
        for (std::string& line : out) {
            line.erase(line.find_last_not_of(' ') + 1);
        }
        while (!out.empty() && out.back().empty()) {
            out.pop_back();
        }
        return out;
    }

    size_t movesCutShort = 0;
    size_t tallestMove = 0;
    std::vector<std::string> unknown;

  private:
    struct Row {
        std::string text;
        bool bWrapped = false; // it goes on from the row above
    };

    void lineFeed() {
        if (row_ + 1 < rows_) {
            ++row_;
            return;
        }
        scrollback_.push_back(screen_.front());
        screen_.erase(screen_.begin());
        screen_.emplace_back();
    }

    void put(char c) {
        if (column_ == columns_) {
            column_ = 0;
            lineFeed();
            screen_[row_] = Row{"", true};
        }
        std::string& text = screen_[row_].text;
        if (text.size() <= column_) {
            text.resize(column_ + 1, ' ');
        }
        text[column_++] = c;
    }

    // The sequence that begins at `at`; the index of its last byte.
    size_t sequence(const std::string& bytes, size_t at) {
        std::smatch m;
        const std::string rest = bytes.substr(at, 16);
        if (!std::regex_search(rest, m, std::regex("^\x1b\\[([0-9]*)([A-Za-z])"))) {
            unknown.push_back(rest);
            return at;
        }
        const std::string number = m[1];
        const char command = m[2].str()[0];
        if (command == 'A' && !number.empty()) {
            const size_t n = std::stoul(number);
            tallestMove = std::max(tallestMove, n);
            movesCutShort += n > row_ ? 1 : 0;
            row_ -= std::min(n, row_);
        } else if (command == 'K' && number == "2") {
            screen_[row_] = Row{};
        } else if (command == 'J' && number.empty()) {
            screen_[row_].text.resize(std::min(screen_[row_].text.size(), column_));
            for (size_t r = row_ + 1; r < rows_; ++r) {
                screen_[r] = Row{};
            }
        } else {
            unknown.push_back(m[0]);
        }
        return at + size_t(m[0].length()) - 1;
    }

    size_t rows_;
    size_t columns_;
    std::vector<Row> screen_;
    std::vector<Row> scrollback_;
    size_t row_ = 0;
    size_t column_ = 0;
};

// Every line that the terminal holds at the end, scrollback and screen, matches its pattern in
// order: the lines before the view, the view's last frame once, the summary.
void expectRows(const Screen& screen, const std::vector<std::string>& patterns,
                const std::string& received) {
    const std::vector<std::string> rows = screen.lines();
    EXPECT_EQ(rows.size(), patterns.size()) << testing::PrintToString(rows);
    for (size_t i = 0; i < std::min(rows.size(), patterns.size()); ++i) {
        EXPECT_TRUE(std::regex_match(rows[i], std::regex(patterns[i])))
            << "row " << i << ": " << rows[i] << "\n"
            << received;
    }
    EXPECT_EQ(screen.unknown, std::vector<std::string>{});
}

// A pattern that matches exactly the text.
std::string literally(const std::string& text) {
    return std::regex_replace(text, std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&");
}

// The lines that kalvexall prints before its view on a terminal, as patterns.
std::vector<std::string> announcePatterns(unsigned cards) {
    return {"Writing image\\.bin \\(0x[0-9a-f]+ bytes, SHA-256 [0-9a-f]{64}\\) into Flash "
            "0x800000 - 0xffffff of " +
                std::to_string(cards) + " card\\(s\\)",
            "Run [0-9a-f]{32}: report .*, logs .*"};
}

// kalvexall on a terminal of `rows` x `columns`, started in the test's working folder.
class OnTerminal {
  public:
    OnTerminal(const std::string& program, const testsupport::RunOptions& options,
               unsigned short rows, unsigned short columns,
               const std::vector<std::string>& args = {"image.bin"})
        : rows_(rows), columns_(columns) {
        bStarted_ = terminal.start(program, args, options, rows, columns);
    }
    bool started() const { return bStarted_; }
    // What the terminal shows at the end.
    Screen screen() const {
        Screen s(rows_, columns_);
        s.feed(terminal.received());
        return s;
    }
    testsupport::TerminalProcess terminal;

  private:
    unsigned short rows_;
    unsigned short columns_;
    bool bStarted_ = false;
};

// On a terminal: the live view, one line per card and one for the whole run, redrawn in place.
TEST_F(KalvexallTest, LiveViewOnTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x200000, 19));
    OnTerminal on(program("kalvexall"), kalvexOptions(), 24, 100);
    ASSERT_TRUE(on.started());
    EXPECT_EQ(on.terminal.wait(), 0) << on.terminal.received();
    const std::string& out = on.terminal.received();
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
    // What stays on the terminal: the lines before the view, its last frame, the summary.
    std::vector<std::string> patterns = announcePatterns(2);
    for (const char* row :
         {"Card 1000: PASSED, [0-9]+\\.[0-9] s", "Card 1001: PASSED, [0-9]+\\.[0-9] s",
          "2 card\\(s\\): 2 ended, 2 PASSED; 0 writing, [0-9]+ s"}) {
        patterns.push_back(row);
    }
    patterns.push_back(summaryPattern(1000, "PASSED", "kalvex-logs"));
    patterns.push_back(summaryPattern(1001, "PASSED", "kalvex-logs"));
    patterns.push_back("2 PASSED of 2 card\\(s\\)");
    expectRows(on.screen(), patterns, out);
}

// On a terminal, as in a pipe: a wait for the report's lock (held by the test as another
// kalvexall would hold it) says after a second what it waits for, before the live view, and
// the run goes on once the lock comes.
TEST_F(KalvexallTest, LockWaitOnTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    const std::string image = patternBytes(0x1000, 23);
    writeImage("image.bin", image);
    ReportLock lock(work("kalvex-report.jsonl"));
    ASSERT_TRUE(lock.locked());
    const std::string waiting = waitingLine("kalvex-report.jsonl") + "\r\n";
    OnTerminal on(program("kalvexall"), kalvexOptions(), 24, 200);
    ASSERT_TRUE(on.started());
    EXPECT_TRUE(on.terminal.readUntil(waiting)) << on.terminal.received();
    lock.release();
    EXPECT_EQ(on.terminal.wait(), 0) << on.terminal.received();
    const std::string& out = on.terminal.received();
    const std::string run = report("kalvex-report.jsonl").at(0).value("run", "");
    EXPECT_EQ(out.rfind("Writing image.bin (0x1000 bytes, SHA-256 " + sha256Of(image) +
                            ") into Flash 0x800000 - 0xffffff of 1 card(s)\r\n" +
                            runLine(run, "kalvex-report.jsonl", "kalvex-logs") + "\r\n" + waiting,
                        0),
              0u)
        << out;
    EXPECT_NE(out.find("\r\n1 PASSED of 1 card(s)\r\n"), std::string::npos) << out;
}

// On a terminal of 60 columns with a verdict wider than that: every redrawn line is cut to
// the width, so no line wraps and each redraw lands on the rows of the one before.
TEST_F(KalvexallTest, LiveViewFitsANarrowTerminal) {
    Card closing = plainCard(1001);
    closing.extraToml = "[card.fail]\nclose = 263\n";
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), closing}));
    writeImage("image.bin", patternBytes(0x100000, 19));
    OnTerminal on(program("kalvexall"), kalvexOptions(), 24, 60);
    ASSERT_TRUE(on.started());
    EXPECT_EQ(on.terminal.wait(), 255) << on.terminal.received();
    const std::string& out = on.terminal.received();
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

// An audit on a terminal: each card's line says what it verifies, then what it holds; the run
// line counts the cards still being audited.
TEST_F(KalvexallTest, LiveViewOfAnAudit) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    writeImage("image.bin", patternBytes(0x20000, 19));
    const testsupport::RunResult written = testsupport::runOnTerminal(
        program("kalvexall"), {"/cards", "1000", "image.bin"}, kalvexOptions(), 100);
    ASSERT_EQ(written.exitCode, 0) << written.out;
    const testsupport::RunResult r = testsupport::runOnTerminal(
        program("kalvexall"), {"+audit", "image.bin"}, kalvexOptions(), 200);
    const std::string& out = r.out;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2KCard 100[01]: (starting|verifying|checking erased), "
                        "[0-9]+\\.[0-9] s\r\n")))
        << out;
    // kalvexread prints no progress value to a pipe: no percent that would stand still.
    EXPECT_FALSE(std::regex_search(out, std::regex("(verifying|checking erased) [0-9]+%"))) << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2KCard 1000: HOLDS the image, [0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2KCard 1001: DIFFERS at 0x800000: 0x[0-9a-f]+ byte\\(s\\) of "
                        "the image differ, 0x[0-9a-f]+ byte\\(s\\) past it are not erased, "
                        "[0-9]+\\.[0-9] s\r\n")))
        << out;
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\r\x1b\\[2K2 card\\(s\\): 2 ended, 1 HOLDS, 1 DIFFERS; 0 auditing, "
                        "[0-9]+ s\r\n")))
        << out;
    EXPECT_NE(out.find("\r\n1 HOLDS, 1 DIFFERS of 2 card(s)\r\n"), std::string::npos) << out;
}

// Twelve cards on a terminal of 8 rows: each frame is 7 lines (5 cards, the line of the rest,
// the run line), so no move up reaches past the top, and what stays on the terminal is the
// lines before the view, its last frame once, and the summary: no stale row in the scrollback.
TEST_F(KalvexallTest, ManyCardsOnAShortTerminal) {
    std::vector<Card> cards;
    for (uint32_t i = 0; i < 12; ++i) {
        cards.push_back(plainCard(1000 + i));
    }
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    writeImage("image.bin", patternBytes(0x10000, 31));
    OnTerminal on(program("kalvexall"), kalvexOptions(), 8, 200);
    ASSERT_TRUE(on.started());
    EXPECT_EQ(on.terminal.wait(), 0) << on.terminal.received();
    const std::string& out = on.terminal.received();
    const Screen screen = on.screen();
    EXPECT_EQ(screen.movesCutShort, 0u) << out;
    EXPECT_EQ(screen.tallestMove, 7u) << out;
    std::vector<std::string> patterns = announcePatterns(12);
    for (uint32_t i = 0; i < 5; ++i) {
        patterns.push_back("Card " + std::to_string(1000 + i) + ": PASSED, [0-9]+\\.[0-9] s");
    }
    patterns.push_back("\\.\\.\\. and 7 more: 7 PASSED");
    patterns.push_back("12 card\\(s\\): 12 ended, 12 PASSED; 0 writing, [0-9]+ s");
    for (uint32_t i = 0; i < 12; ++i) {
        patterns.push_back(summaryPattern(1000 + i, "PASSED", "kalvex-logs"));
    }
    patterns.push_back("12 PASSED of 12 card\\(s\\)");
    expectRows(screen, patterns, out);
}

// Output stopped (Ctrl-S) once the view is up, until every card's end record is on disk:
// each card ends as it would, with its log whole and its own times in its record; the summary
// waits for the terminal, and once it goes on (Ctrl-Q) the view's last frame and the summary
// are all that stays.
TEST_F(KalvexallTest, StoppedTerminalHoldsUpNoRecord) {
    ASSERT_NO_FATAL_FAILURE(setCards({slowCard(1000), slowCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 37));
    const SystemClock::time_point started = SystemClock::now();
    OnTerminal on(program("kalvexall"), kalvexOptions(), 24, 200,
                  {"/report", "r.jsonl", "/logs", "logs", "image.bin"});
    ASSERT_TRUE(on.started());
    // The view's first frame: every card's kalvex has been started; none has ended.
    ASSERT_TRUE(on.terminal.readUntil("\x1b[2K2 card(s): ")) << on.terminal.received();
    ASSERT_NO_FATAL_FAILURE(expectStillWriting(work("logs")));
    on.terminal.stopOutput();

    ASSERT_NO_FATAL_FAILURE(
        expectEndedWhileHeldUp(work("r.jsonl"), work("logs"), started, &isoSeconds));
    // The summary waits for the terminal.
    EXPECT_FALSE(on.terminal.readUntil("2 PASSED of 2 card(s)", 1)) << on.terminal.received();

    on.terminal.resumeOutput();
    EXPECT_EQ(on.terminal.wait(), 0) << on.terminal.received();
    std::vector<std::string> patterns = announcePatterns(2);
    for (uint32_t serial : {1000u, 1001u}) {
        patterns.push_back("Card " + std::to_string(serial) + ": PASSED, [0-9]+\\.[0-9] s");
    }
    patterns.push_back("2 card\\(s\\): 2 ended, 2 PASSED; 0 writing, [0-9]+ s");
    for (uint32_t serial : {1000u, 1001u}) {
        patterns.push_back(summaryPattern(serial, "PASSED"));
    }
    patterns.push_back("2 PASSED of 2 card\\(s\\)");
    expectRows(on.screen(), patterns, on.terminal.received());
    for (const nlohmann::json& r : finals("r.jsonl")) {
        EXPECT_EQ(r.value("result", ""), "passed") << r.dump();
    }
}

// An interrupt while the terminal's output is stopped still ends every card at once: their
// records say "interrupted" before the terminal goes on; then the view's last frame, the
// interrupt's line and the summary.
TEST_F(KalvexallTest, InterruptOnAStoppedTerminal) {
    ASSERT_NO_FATAL_FAILURE(setCards({stuckCard(1000), stuckCard(1001)}));
    writeImage("image.bin", patternBytes(0x1000, 41));
    OnTerminal on(program("kalvexall"), kalvexOptions(), 24, 200,
                  {"/report", "r.jsonl", "image.bin"});
    ASSERT_TRUE(on.started());
    ASSERT_TRUE(on.terminal.readUntil("\x1b[2K2 card(s): ")) << on.terminal.received();
    on.terminal.stopOutput();
    ::kill(pid_t(on.terminal.pid()), SIGINT);

    const std::vector<nlohmann::json> records = awaitFinals(work("r.jsonl"), 2);
    ASSERT_EQ(records.size(), 2u) << "no end record while the terminal was stopped";
    for (const nlohmann::json& r : records) {
        EXPECT_EQ(r.value("result", ""), "interrupted") << r.dump();
    }
    EXPECT_TRUE(childrenOf(on.terminal.pid()).empty());

    on.terminal.resumeOutput();
    EXPECT_EQ(on.terminal.wait(), 255) << on.terminal.received();
    std::vector<std::string> patterns = announcePatterns(2);
    for (const char* row :
         {"Card 1000: interrupted, [0-9]+\\.[0-9] s", "Card 1001: interrupted, [0-9]+\\.[0-9] s",
          "2 card\\(s\\): 2 ended, 2 interrupted; 0 writing, [0-9]+ s",
          "\\*\\*\\* Interrupted: the kalvex of every card still writing is "
          "ended"}) {
        patterns.push_back(row);
    }
    patterns.push_back(summaryPattern(1000, "interrupted", "kalvex-logs"));
    patterns.push_back(summaryPattern(1001, "interrupted", "kalvex-logs"));
    patterns.push_back("2 interrupted of 2 card\\(s\\)");
    patterns.push_back(literally(rerunLine("/cards 1000,1001 /report r.jsonl image.bin")));
    expectRows(on.screen(), patterns, on.terminal.received());
}
#endif

} // namespace
