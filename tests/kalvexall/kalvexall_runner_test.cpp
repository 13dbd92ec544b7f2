// kalvexall's runner with stand-ins for what no test can make happen for certain with the
// system's own: a thread or a process that cannot be made (a process limit, which does not
// bind root), and an interrupt that comes between two cards' starts. The cards that do start
// run a real program (support_child), read and ended by the runner as a kalvex would be.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "report.h"
#include "runner.h"
#include "summary.h"
#include "test_support.h"
#include "text.h"

namespace {

std::vector<std::unique_ptr<CARD_RUN>> cardsOf(const std::vector<uint32_t>& serials) {
    std::vector<std::unique_ptr<CARD_RUN>> cards;
    for (uint32_t serial : serials) {
        auto pCard = std::make_unique<CARD_RUN>();
        pCard->index = uint32_t(cards.size());
        pCard->serial = serial;
        pCard->model = 0x101;
        cards.push_back(std::move(pCard));
    }
    return cards;
}

// support_child with the arguments, started as the runner starts a kalvex.
bool startHelper(const std::vector<std::wstring>& args, PlatformChild* pChild,
                 std::wstring* pError) {
    const std::wstring program =
        std::filesystem::u8path(testsupport::siblingProgram("support_child")).wstring();
    return platformStartChild(program, args, pChild, pError);
}

// The card index that the runner gives a kalvex (`/index I ...`).
uint32_t indexOf(const std::vector<std::wstring>& args) {
    return uint32_t(std::stoul(args.at(1)));
}

// The lines of the text in order, a card's seconds in the summary as "S s".
std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(
            std::regex_replace(line, std::regex(", [0-9]+\\.[0-9] s, log"), ", S s, log"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Card 1001's thread cannot be made, card 1002's process cannot be made: each of them ends as
// not started, with its verdict, its record and its place in the summary, before anything was
// started for it; card 1000 is started, read and ended all the same.
TEST(KalvexallRunner, ThreadOrProcessNotMadeStopsOnlyItsCard) {
    std::vector<std::unique_ptr<CARD_RUN>> cards = cardsOf({1000, 1001, 1002});
    const std::string noThread = std::generic_category().message(EAGAIN);
    std::mutex lock;
    std::vector<uint32_t> ended;
    std::vector<uint32_t> started;
    unsigned threads = 0;
    KalvexallSystem system;
    system.startThread = [&](std::function<void()> body) {
        if (++threads == 2) {
            throw std::system_error(EAGAIN, std::generic_category(), "thread");
        }
        return std::thread(std::move(body));
    };
    system.startChild = [&](const std::wstring&, const std::vector<std::wstring>& args,
                            PlatformChild* pChild, std::wstring* pError) {
        const uint32_t index = indexOf(args);
        started.push_back(index);
        if (index == 2) {
            *pError = L"Resource temporarily unavailable";
            return false;
        }
        return startHelper({L"lines", L"PASSED"}, pChild, pError);
    };
    system.interrupted = [] { return false; };

    testsupport::StdoutCapture capture;
    bool bInterrupted = true;
    {
        KalvexallRunner runner(
            cards, false,
            [&](CARD_RUN& card) {
                std::lock_guard<std::mutex> guard(lock);
                ended.push_back(card.serial);
            },
            system);
        runner.start(L"kalvex", {L"-", L"image.bin"});
        bInterrupted = runner.watch();
    }
    KALVEXALL_RUN run;
    run.regionStart = 0x800000;
    run.regionEnd = 0xffffff;
    KALVEXALL_GIVEN given;
    given.pImage = L"image.bin";
    const int status = kalvexallSummary(run, given, cards, {});
    const std::string out = testsupport::normalizeOutput(capture.finish());

    EXPECT_FALSE(bInterrupted);
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<uint32_t>{1000, 1001, 1002})) << "each card ended once";
    EXPECT_EQ(started, (std::vector<uint32_t>{0, 2})) << "no kalvex without its thread";
    const std::wstring threadVerdict =
        L"kalvex could not be started: no thread could be made to follow it: " +
        kalvexallWide(noThread);
    const std::wstring processVerdict =
        L"kalvex could not be started: Resource temporarily unavailable";
    EXPECT_EQ(kalvexallResult(*cards[0]), KALVEXALL_PASSED);
    EXPECT_EQ(kalvexallResult(*cards[1]), KALVEXALL_NOT_STARTED);
    EXPECT_EQ(kalvexallResult(*cards[2]), KALVEXALL_NOT_STARTED);
    EXPECT_EQ(kalvexallVerdict(*cards[1]), threadVerdict);
    EXPECT_EQ(kalvexallVerdict(*cards[2]), processVerdict);
    for (size_t i = 1; i < 3; ++i) {
        const nlohmann::ordered_json record = kalvexallRecord(run, *cards[i], false);
        EXPECT_EQ(record.value("result", ""), "not_started") << i;
        EXPECT_EQ(record.value("verdict", ""),
                  kalvexallUtf8(i == 1 ? threadVerdict : processVerdict));
        EXPECT_TRUE(record["exit_status"].is_null()) << i;
    }
    EXPECT_EQ(status, -1);
    const std::string thread = kalvexallUtf8(threadVerdict);
    const std::string process = kalvexallUtf8(processVerdict);
    EXPECT_EQ(sortedLines(out),
              sortedLines("Card 1000: PASSED\n"
                          "Card 1001: " +
                          thread +
                          "\n"
                          "Card 1002: " +
                          process +
                          "\n"
                          "Card 1000 (model 0x101, Flash 0x800000 - 0xffffff): PASSED, S s, "
                          "log \n"
                          "Card 1001 (model 0x101, Flash 0x800000 - 0xffffff): " +
                          thread +
                          ", S s, log \n"
                          "Card 1002 (model 0x101, Flash 0x800000 - 0xffffff): " +
                          process +
                          ", S s, log \n"
                          "1 PASSED, 2 not started of 3 card(s)\n"
                          "To write the cards that did not pass again: kalvexall /cards "
                          "1001,1002 image.bin\n"))
        << out;
}

// An interrupt that comes once card 1000's kalvex was started and before card 1001's: card
// 1001 is never started and says why, card 1000 is ended as by a power cut.
TEST(KalvexallRunner, InterruptBetweenTwoStarts) {
    std::vector<std::unique_ptr<CARD_RUN>> cards = cardsOf({1000, 1001});
    std::atomic<bool> bInterrupt{false};
    std::vector<uint32_t> started;
    KalvexallSystem system;
    system.startChild = [&](const std::wstring&, const std::vector<std::wstring>& args,
                            PlatformChild* pChild, std::wstring* pError) {
        started.push_back(indexOf(args));
        const bool bStarted = startHelper({L"sleep", L"120"}, pChild, pError);
        bInterrupt = true;
        return bStarted;
    };
    system.interrupted = [&] { return bInterrupt.load(); };
    std::atomic<unsigned> ended{0};

    testsupport::StdoutCapture capture;
    bool bInterrupted = false;
    {
        KalvexallRunner runner(
            cards, false, [&](CARD_RUN&) { ++ended; }, system);
        runner.start(L"kalvex", {L"-", L"image.bin"});
        bInterrupted = runner.watch();
    }
    const std::string out = testsupport::normalizeOutput(capture.finish());

    EXPECT_TRUE(bInterrupted);
    EXPECT_EQ(ended, 2u);
    EXPECT_EQ(started, std::vector<uint32_t>{0});
    EXPECT_EQ(kalvexallResult(*cards[0]), KALVEXALL_INTERRUPTED);
    EXPECT_EQ(kalvexallVerdict(*cards[0]), L"interrupted");
    EXPECT_EQ(kalvexallResult(*cards[1]), KALVEXALL_NOT_STARTED);
    EXPECT_EQ(kalvexallVerdict(*cards[1]),
              L"not started: interrupted before its kalvex was started");
    EXPECT_EQ(sortedLines(out),
              sortedLines("Card 1001: not started: interrupted before its kalvex was started\n"
                          "*** Interrupted: the kalvex of every card still writing is ended\n"
                          "Card 1000: interrupted\n"))
        << out;
}

} // namespace
