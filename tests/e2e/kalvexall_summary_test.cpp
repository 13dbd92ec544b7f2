// kalvexall end to end, the end of a run: the summary's lines, the count line, the command that
// writes the cards that did not pass again and the exit status, over mixed hosts, hosts of
// many cards, a missing kalvex and the trapped window.
#include "kalvexall_support.h"

#include <fstream>

namespace {

using namespace kalvexall_e2e;

// "WO 4711" as the summary's last line quotes it for the system's shell.
#if defined(_WIN32)
const char kWo4711[] = "\"WO 4711\"";
#else
const char kWo4711[] = "'WO 4711'";
#endif

// A mixed host: a word inside the image whose bits read stuck, a card held by another
// process, a model that kalvex refuses, a card whose open fails, and one that passes. Every
// card of the host has a record; the run fails for the card that could not be opened, and one
// line gives the command that writes the cards that did not pass again.
TEST_F(KalvexallTest, MixedHost) {
    Card faulty = plainCard(1000);
    faulty.faults = {{Fault::Kind::StuckBits, 0x800010, 0xffff, 0xdead}};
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
    EXPECT_EQ(out[3], runLine(report("r.jsonl").at(0).value("run", ""), "r.jsonl", "logs"));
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
    EXPECT_EQ(out.back(), rerunLine("/cards 1000,1001 /report r.jsonl /logs logs /tag " +
                                    std::string(kWo4711) + " image.bin"));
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

// The summary's last line pasted into the system's shell (dash and bash; cmd.exe) gives the
// run's very words back, for tags and names that hold what each shell would take as its own:
// with its program word swapped for one that prints its arguments, the shell hands that
// program the words that the run was given. On Linux, a kalvexall found on PATH names itself
// by that name.
TEST_F(KalvexallTest, RerunLinePastedGivesTheRunsWords) {
    Card faulty = plainCard(1000);
    faulty.faults = {{Fault::Kind::StuckBits, 0x800010, 0xffff, 0xdead}};
    ASSERT_NO_FATAL_FAILURE(setCards({faulty}));
    struct Case {
        std::string tag, image, logs;
    };
#if defined(_WIN32)
    const char* const shells[] = {"cmd.exe"};
    const Case cases[] = {
        {"WO \"7\" a&b^c|d<e>f(g) \\\"x", "a&b^c (1) 50% off;!.bin", work("st logs") + "\\"},
        {"\"& echo INJECTED \"", "it's ^&.bin", "logs&more"},
        {"a&b^c|d", "x^y.bin", "logs(1)"},
    };
#else
    const char* const shells[] = {"/bin/sh", "/bin/bash"};
    const Case cases[] = {
        {"WO 4711 $HOME `echo INJECTED` $(echo INJECTED) it's & ; \\ \"q\" *", "it's $x & y;.bin",
         "st logs\\"},
        {"'; echo INJECTED; '", "-a|b>c.bin", "~logs"},
        {"$HOME;`echo`&x", "a$b.bin", "logs;1"},
    };
#endif
    const std::string printer = program("support_child");
    for (const Case& c : cases) {
        writeImage(c.image, patternBytes(0x1000, 71));
        std::vector<std::string> args = {"/cards", "1000", "/logs", c.logs, "/tag", c.tag};
        if (c.image[0] == '-') {
            args.push_back("-");
        }
        args.push_back(c.image);
        testsupport::RunResult r = runAll(args);
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
        const std::string prefix =
            "To write the cards that did not pass again: " + program("kalvexall") + " ";
        const std::string last = lines(r.out).back();
        ASSERT_EQ(last.rfind(prefix, 0), 0u) << last;
        std::string expected;
        for (const std::string& arg : args) {
            expected += "[" + arg + "]\n";
        }
        for (const char* shell : shells) {
            const testsupport::RunResult pasted =
                testsupport::runShellLine(shell, printer + " args " + last.substr(prefix.size()));
            EXPECT_EQ(pasted.out, expected) << shell << "\n" << last;
            EXPECT_EQ(pasted.err, "") << shell << "\n" << last;
        }
        const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().value("tag", ""), c.tag);
        EXPECT_EQ(records.back().value("image", ""), c.image);
    }
#if !defined(_WIN32)
    // Found on PATH: named by the name it was started by.
    testsupport::RunOptions options = kalvexOptions();
    options.env.emplace_back("PATH", testsupport::executableDir() + ":/usr/bin:/bin");
    options.workDir = workDir();
    const testsupport::RunResult r = testsupport::runProcess(
        "/bin/sh", {"-c", "exec kalvexall \"$@\"", "sh", "/cards", "1000", "-", "-a|b>c.bin"},
        options);
    EXPECT_EQ(lines(r.out).back(), "To write the cards that did not pass again: kalvexall /cards "
                                   "1000 - '-a|b>c.bin'");
#endif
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
    EXPECT_EQ(out.back(), rerunLine("/cards 1000 /logs logs image.bin"));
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
    EXPECT_EQ(out.back(), rerunLine("/cards 1000 /logs logs image.bin"));
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
}

// A card whose driver fails its second card-information call of a process, the call with
// which the image used to be loaded through the first card: the image is checked and read
// once without any card, so that card fails alone, in its own kalvex (whose second call it is
// too) with kalvex's line, and the other cards are written.
TEST_F(KalvexallTest, OneFaultyCardStopsOnlyItself) {
    Card faulty = plainCard(1000);
    faulty.extraToml = "[card.fail]\ncard_info = { call = 2 }\n";
    const std::vector<Card> cards = {faulty, plainCard(1001), plainCard(1002)};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x8000, 61);
    writeImage("image.bin", image);
    testsupport::RunResult r = runAll({"/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::string why = "*** Failed to get card info: Hardware error";
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 7u) << r.out;
    EXPECT_EQ(out[0], "Writing image.bin (0x8000 bytes, SHA-256 " + sha256Of(image) +
                          ") into Flash 0x800000 - 0xffffff of 3 card(s)");
    EXPECT_NE(r.out.find("\nCard 1000: " + why + "\n"), std::string::npos) << r.out;
    const size_t end = out.size();
    const std::string whyPattern = "\\*\\*\\* Failed to get card info: Hardware error";
    EXPECT_TRUE(std::regex_match(out[end - 5], std::regex(summaryPattern(1000, whyPattern))))
        << out[end - 5];
    EXPECT_TRUE(std::regex_match(out[end - 4], std::regex(summaryPattern(1001, "PASSED"))));
    EXPECT_TRUE(std::regex_match(out[end - 3], std::regex(summaryPattern(1002, "PASSED"))));
    EXPECT_EQ(out[end - 2], "2 PASSED, 1 FAILED of 3 card(s)");
    EXPECT_EQ(out[end - 1], rerunLine("/cards 1000 /logs logs image.bin"));
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].value("result", ""), "failed");
    EXPECT_EQ(records[0].value("verdict", ""), why);
    EXPECT_EQ(records[0].value("stage", ""), "before_erase");
    EXPECT_EQ(records[0].value("exit_status", 0), -1);
    // kalvex's whole output: it asks for the card's information before it prints anything.
    expectLog(records[0], why + "\n", whyPattern, "-1");
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
    for (size_t i = 1; i < 3; ++i) {
        expectRecord(records[i], 1000 + uint32_t(i), image, "PASSED");
        EXPECT_TRUE(
            sameFlash(dumpFlash(i), expectRun(cards[i], kDefaultStart, image, before(i)).flash));
    }
}

// kalvexall starts the kalvex (an audit the kalvexread) beside it and nothing else: a copy
// without one reports the start failure per card with the system's text, and writes nothing.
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
    EXPECT_EQ(out[7], rerunLine("/cards 1000,1001 /logs logs image.bin",
                                (fs::u8path(alone.path()) / files[0]).u8string()));
    for (const nlohmann::json& rec : finals("kalvex-report.jsonl")) {
        EXPECT_EQ(rec.value("result", ""), "not_started");
        EXPECT_EQ(rec.value("stage", ""), "before_erase");
        EXPECT_TRUE(rec["exit_status"].is_null());
    }
    // An audit starts the kalvexread beside it, and nothing else.
    r = testsupport::runProcess((fs::u8path(alone.path()) / files[0]).u8string(),
                                {"+audit", "/report", "a.jsonl", "/logs", "alogs", "image.bin"},
                                kalvexOptions());
    r.out = testsupport::normalizeOutput(r.out);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::string whyAudit = std::regex_replace(why, std::regex("^kalvex "), "kalvexread ");
    const std::vector<std::string> audit = lines(r.out);
    ASSERT_EQ(audit.size(), 8u) << r.out;
    EXPECT_TRUE(std::regex_match(audit[2], std::regex("Card 1000: " + whyAudit))) << audit[2];
    EXPECT_TRUE(std::regex_match(audit[5], std::regex(summaryPattern(1001, whyAudit, "alogs"))))
        << audit[5];
    EXPECT_EQ(audit[6], "2 not started of 2 card(s)");
    EXPECT_EQ(audit[7], auditRerunLine("/cards 1000,1001 /report a.jsonl /logs alogs image.bin",
                                       (fs::u8path(alone.path()) / files[0]).u8string()));
    for (const nlohmann::json& rec : finals("a.jsonl")) {
        EXPECT_EQ(rec.value("result", ""), "not_started");
        EXPECT_EQ(rec.value("stage", ""), "before_verify");
        EXPECT_EQ(rec.value("job", ""), "audit");
    }
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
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

} // namespace
