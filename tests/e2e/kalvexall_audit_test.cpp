// kalvexall end to end, the audit of a rack (+audit): every chosen card's half verified against
// the image, and the rest of it proven erased, by one kalvexread per card, writing nothing:
// each card's whole log by the test's own account of kalvexread verify, its record, its chip's
// counters (no erase, program or lock command; exactly the register accesses of the verify
// pass), its flash byte for byte as it was; the summary, the exit status and the command that
// writes the cards that do not hold the image, which then makes them hold it.
#include "kalvexall_support.h"

#include "access_counts.h"
#include "kalvexread_support.h"

namespace {

using namespace kalvexall_e2e;

// The text as a regular expression that matches it alone.
std::string literally(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// kalvexread +erased verify of `image` on card `card` whose flash is `flash`, by the test's
// own account, and its register accesses.
struct Audited {
    std::string out;
    kalvexread_e2e::Cycles cycles;
};

Audited audited(const Card& card, const std::string& image, const std::string& flash) {
    Audited a;
    a.out = kalvexread_e2e::verifyRun(card, kDefaultStart, image, flash, &a.cycles, false, true);
    return a;
}

// The audit's verdict of a card from kalvexread's verdict lines: "DIFFERS at 0x80012b: 0x3
// byte(s) of the image differ, 0x20 byte(s) past it are not erased", each part only when it
// has a byte; its first difference into *pFirst.
std::string differsVerdict(const std::string& out, std::string* pFirst) {
    std::smatch m;
    EXPECT_TRUE(
        std::regex_search(out, m, std::regex("\\*\\*\\* First difference at (0x[0-9a-f]+)")))
        << out;
    *pFirst = m[1];
    std::string verdict = "DIFFERS at " + *pFirst + ":";
    const bool bImage = std::regex_search(out, m, std::regex("\\*\\*\\* DIFFERS in (0x[0-9a-f]+)"));
    if (bImage) {
        verdict += " " + m[1].str() + " byte(s) of the image differ";
    }
    if (std::regex_search(out, m, std::regex("\\*\\*\\* NOT ERASED in (0x[0-9a-f]+)"))) {
        verdict += std::string(bImage ? "," : "") + " " + m[1].str() + " byte(s) past " +
                   (bImage ? "it" : "the image") + " are not erased";
    }
    return verdict;
}

// The counters of the card's last use, its audit: no erase, program, lock or status read, no
// mistake, and exactly the register accesses of its verify pass.
void expectNothingWritten(const std::string& statsText, const kalvexread_e2e::Cycles& cycles,
                          size_t card) {
    const std::string lines = "\n" + statsText;
    for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands",
                            "status_reads", "protocol_violations", "chip_sequence_errors",
                            "commands_while_busy", "overprogrammed_bits"}) {
        EXPECT_NE(lines.find("\n" + std::string(key) + ": 0\n"), std::string::npos)
            << "card " << card << ": " << key << " should be 0 in:" << lines;
    }
    const std::optional<AccessCounts> counted = countedAccesses(statsText);
    ASSERT_TRUE(counted) << statsText;
    EXPECT_TRUE(*counted == kalvexread_e2e::accessesOf(cycles)) << "card " << card << lines;
}

// A rack after a shift: two cards that hold the image (one of the bit-reversed model), one
// with a byte of the image changed, one with a byte past the image written, one never
// written, one held by another process, one of a model kalvex does not support. The audit
// tells each apart, writes nothing, and its last line writes exactly the cards that do not
// hold the image, after which a second audit finds every card holding it.
TEST_F(KalvexallTest, AuditOfARack) {
    std::vector<Card> cards;
    for (uint32_t i = 0; i < 7; ++i) {
        cards.push_back(plainCard(4100 + i));
    }
    cards[1].model = 0x111;
    cards[6].model = 0x999;
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x10001, 77);
    writeImage("image.bin", image);
    const std::string digest = sha256Of(image);
    testsupport::RunResult r =
        runAll({"/cards", "4100,4101,4102,4103", "/report", "w.jsonl", "/logs", "w", "image.bin"});
    ASSERT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    // A byte of the image changed, and a byte past it that is no longer erased.
    writeImage("byte.dat", std::string(1, char(uint8_t(dumpFlash(2)[0x801235]) ^ 0x40)));
    ASSERT_EQ(
        torvensim({"load", "--card", "2", "--address", "0x801235", work("byte.dat")}).exitCode, 0);
    writeImage("byte.dat", std::string(1, '\x00'));
    ASSERT_EQ(
        torvensim({"load", "--card", "3", "--address", "0xc00001", work("byte.dat")}).exitCode, 0);
    std::vector<std::string> flash;
    for (size_t i = 0; i < cards.size(); ++i) {
        flash.push_back(dumpFlash(i));
    }
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(program("card_holder"), {"5"}, kalvexOptions()));
    ASSERT_EQ(holder.readLine(), "open");

    r = runAll({"+audit", "/expect", digest, "/report", "a.jsonl", "/logs", "a", "/tag", "shift 2",
                "image.bin"});
    holder.closeStdin();
    holder.wait();
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    EXPECT_EQ(r.err, "");

    std::vector<Audited> audits;
    std::vector<std::string> verdicts;
    std::vector<std::string> firsts(7);
    for (size_t i = 0; i < 5; ++i) {
        audits.push_back(audited(cards[i], image, flash[i]));
        verdicts.push_back(i < 2 ? "HOLDS the image" : differsVerdict(audits[i].out, &firsts[i]));
    }
    verdicts.push_back("in use");
    EXPECT_EQ(verdicts[2], "DIFFERS at 0x801235: 0x1 byte(s) of the image differ");
    EXPECT_EQ(verdicts[3], "DIFFERS at 0xc00001: 0x1 byte(s) past the image are not erased");

    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 12u) << r.out;
    EXPECT_EQ(out[0], "Card 6: serial 4106, model 0x999 (not supported by kalvex): not chosen");
    EXPECT_EQ(out[1], "Auditing Flash 0x800000 - 0xffffff of 6 card(s) against image.bin "
                      "(0x10001 bytes, SHA-256 " +
                          digest + "), writing nothing");
    EXPECT_EQ(out[2], runLine(report("a.jsonl").at(0).value("run", ""), "a.jsonl", "a"));
    for (size_t i = 0; i < 6; ++i) {
        const uint32_t serial = 4100 + uint32_t(i);
        EXPECT_TRUE(std::regex_match(
            out[out.size() - 8 + i],
            std::regex(summaryPattern(serial, literally(verdicts[i]), "a", cards[i].model))))
            << out[out.size() - 8 + i];
        EXPECT_NE(std::find(out.begin(), out.end(), format("Card %u: ", serial) + verdicts[i]),
                  out.end())
            << verdicts[i] << "\n"
            << r.out;
    }
    EXPECT_NE(std::find(out.begin(), out.end(), "Card 4100: checking erased 0x810001 - 0xffffff"),
              out.end())
        << r.out;
    EXPECT_EQ(out[out.size() - 2], "2 HOLDS, 3 DIFFERS, 1 in use, 1 skipped of 7 card(s)");
    EXPECT_EQ(out.back(),
              auditRerunLine("/cards 4102,4103,4104,4105 /report a.jsonl /logs a /tag " +
                             quotedWord("shift 2") + " /expect " + digest + " image.bin"));

    // Every record says it is an audit and carries the digest; each card's result, where it
    // first differs, its log whole.
    const std::vector<nlohmann::json> all = report("a.jsonl");
    ASSERT_EQ(all.size(), 13u);
    for (const nlohmann::json& rec : all) {
        EXPECT_EQ(rec.value("job", ""), "audit") << rec.dump();
        EXPECT_EQ(rec.value("expected_sha256", ""), digest) << rec.dump();
    }
    const std::vector<nlohmann::json> records = finals("a.jsonl");
    ASSERT_EQ(records.size(), 7u);
    const char* const results[] = {"holds", "holds", "differs", "differs", "differs", "in_use"};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json& rec = records[i];
        expectRecord(rec, 4100 + uint32_t(i), image, verdicts[i], "audit");
        EXPECT_EQ(rec.value("result", ""), results[i]);
        EXPECT_EQ(rec.value("model", ""), format("0x%x", cards[i].model));
        if (i < 2) {
            EXPECT_TRUE(rec["first_difference"].is_null());
            EXPECT_EQ(rec.value("data_errors", -1), 0);
            EXPECT_EQ(rec.value("exit_status", -9), 0);
        } else if (i < 5) {
            EXPECT_EQ(rec.value("first_difference", ""), firsts[i]);
            EXPECT_EQ(rec.value("stage", ""), "verify");
            EXPECT_EQ(rec.value("exit_status", 0), -1);
            EXPECT_GT(rec.value("data_errors", 0ull), 0ull);
        } else {
            EXPECT_TRUE(rec["first_difference"].is_null());
            EXPECT_EQ(rec.value("stage", ""), "before_verify");
            EXPECT_EQ(rec.value("exit_status", 0), -2);
            EXPECT_TRUE(rec["data_errors"].is_null());
        }
        if (i < 5) {
            expectLog(rec, audits[i].out, literally(verdicts[i]), i < 2 ? "0" : "-1");
        }
    }
    EXPECT_EQ(records[2].value("data_errors", 0ull), 1ull);
    EXPECT_EQ(records[3].value("data_errors", 0ull), 1ull);
    EXPECT_EQ(records[6].value("result", ""), "skipped");

    // Nothing written: every chip's counters of its audit, every flash as it was.
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < 5) {
            expectNothingWritten(stats(i), audits[i].cycles, i);
        } else {
            EXPECT_FALSE(fs::exists(fs::u8path(simFile("card" + std::to_string(i) + ".stats"))))
                << "no program mapped its window";
        }
        EXPECT_TRUE(sameFlash(dumpFlash(i), flash[i]));
    }

    // The last line's write, then the audit again: every card holds the image.
    r = runAll({"/cards", "4102,4103,4104,4105", "/report", "a.jsonl", "/logs", "a", "/tag",
                "shift 2", "/expect", digest, "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(lines(r.out).back(), "4 PASSED of 4 card(s)");
    r = runAll({"+audit", "/report", "b.jsonl", "/logs", "b", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(lines(r.out).back(), "6 HOLDS, 1 skipped of 7 card(s)");
    for (const nlohmann::json& rec : finals("b.jsonl")) {
        EXPECT_TRUE(rec["expected_sha256"].is_null()) << rec.dump();
        EXPECT_TRUE(rec["first_difference"].is_null()) << rec.dump();
    }
}

// A card whose write was cut short (its chip left in the middle of loading its write buffer):
// the audit cannot read it and says why, as kalvexread does, writing nothing; its last line
// writes the card, and the card then holds the image.
TEST_F(KalvexallTest, AuditOfACardCutShort) {
    const Card card = plainCard(1000);
    Card cut = card;
    cut.extraToml = kalvexread_e2e::cutInBufferLoad(card);
    ASSERT_NO_FATAL_FAILURE(setCards({cut}));
    const std::string image = patternBytes(0x800, 31);
    writeImage("image.bin", image);
    ASSERT_NE(runAccessorKalvex({"image.bin"}).exitCode, 0);
    rewriteCards({card});
    const std::string flash = dumpFlash(0);

    testsupport::RunResult r = runAll({"+audit", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::string verdict = "\\*\\*\\* The Flash chip does not answer its CFI query "
                                "\\(0x[0-9a-f]{4} 0x[0-9a-f]{4} 0x[0-9a-f]{4} at word 0x10\\): it "
                                "is busy or in the middle of a command";
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 4u) << r.out;
    EXPECT_TRUE(std::regex_match(out[out.size() - 3], std::regex(summaryPattern(1000, verdict))))
        << out[out.size() - 3];
    EXPECT_EQ(out[out.size() - 2], "1 FAILED of 1 card(s)");
    EXPECT_EQ(out.back(), auditRerunLine("/cards 1000 /logs logs image.bin"));
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].value("result", ""), "failed");
    EXPECT_EQ(records[0].value("stage", ""), "before_verify");
    EXPECT_TRUE(std::regex_match(records[0].value("verdict", ""), std::regex(verdict)));
    EXPECT_TRUE(records[0]["first_difference"].is_null());
    EXPECT_TRUE(records[0]["data_errors"].is_null());
    const std::string counters = "\n" + stats(0);
    for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands"}) {
        EXPECT_NE(counters.find("\n" + std::string(key) + ": 0\n"), std::string::npos)
            << key << counters;
    }
    EXPECT_TRUE(sameFlash(dumpFlash(0), flash));

    r = runAll({"/cards", "1000", "/logs", "logs", "image.bin"});
    EXPECT_EQ(lines(r.out).back(), "1 PASSED of 1 card(s)") << r.out;
    r = runAll({"+audit", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(lines(r.out).back(), "1 HOLDS of 1 card(s)");
}

// A kalvexread that prints MATCH and then fails to close its card ends with -1: the card does
// not count as holding the image, and its last line names it.
TEST_F(KalvexallTest, AuditMatchThenFailedCloseIsNoHold) {
    Card card = plainCard(1000);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string image = patternBytes(0x1000, 7);
    writeImage("image.bin", image);
    ASSERT_EQ(runAll({"image.bin"}).exitCode, testsupport::expectedExitCode(0));
    card.extraToml = "[card.fail]\nclose = 263\n";
    rewriteCards({card});
    const testsupport::RunResult r = runAll({"+audit", "/logs", "logs", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    const std::string closeLine = "*** Failed to close the card: Hardware error";
    EXPECT_TRUE(std::regex_match(out[out.size() - 3],
                                 std::regex(summaryPattern(1000, literally(closeLine)))))
        << out[out.size() - 3];
    EXPECT_EQ(out[out.size() - 2], "1 FAILED of 1 card(s)");
    EXPECT_EQ(out.back(), auditRerunLine("/cards 1000 /logs logs image.bin"));
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 2u);
    expectRecord(records[1], 1000, image, closeLine, "audit");
    EXPECT_EQ(records[1].value("result", ""), "failed");
    EXPECT_EQ(records[1].value("stage", ""), "verify");
    EXPECT_EQ(records[1].value("exit_status", 0), -1);
    EXPECT_TRUE(records[1]["data_errors"].is_null());
}

// +failsafe audits the failsafe half: the card whose failsafe half was written holds the image
// there and not in its default half, which the audit without +failsafe reads.
TEST_F(KalvexallTest, AuditOfTheFailsafeHalf) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001)}));
    const std::string image = patternBytes(0x8001, 5);
    writeImage("image.bin", image);
    testsupport::RunResult r = runAll({"/cards", "1000", "+failsafe", "image.bin"});
    ASSERT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    r = runAll({"+audit", "+failsafe", "/report", "f.jsonl", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], "Auditing Flash 0x0 - 0x7fffff of 2 card(s) against image.bin (0x8001 "
                      "bytes, SHA-256 " +
                          sha256Of(image) + "), writing nothing");
    EXPECT_EQ(out[out.size() - 2], "1 HOLDS, 1 DIFFERS of 2 card(s)");
    EXPECT_EQ(out.back(), auditRerunLine("/cards 1001 +failsafe /report f.jsonl image.bin"));
    const std::vector<nlohmann::json> records = finals("f.jsonl");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].value("result", ""), "holds");
    EXPECT_EQ(records[1].value("result", ""), "differs");
    for (const nlohmann::json& rec : records) {
        EXPECT_EQ(rec.value("half", ""), "failsafe");
        EXPECT_EQ(rec.value("half_range", ""), "0x0 - 0x7fffff");
    }
    r = runAll({"+audit", "/cards", "1000", "/report", "d.jsonl", "image.bin"});
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    EXPECT_EQ(lines(r.out).at(lines(r.out).size() - 2), "1 DIFFERS of 1 card(s)") << r.out;
}

} // namespace
