// kalvexall end to end, the release guard of a production line: /expect pins the image by its
// SHA-256 and /models the models of the cards it is for; what each refuses before any record,
// log or card is touched, the cards it leaves alone, its records and the command that repeats
// a guarded run.
#include "kalvexall_support.h"

#include <cctype>

namespace {

using namespace kalvexall_e2e;

std::string upper(std::string text) {
    for (char& c : text) {
        c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

// Each refusal of the guard: one whole line, exit -1, no report, no log folder, no copy of the
// image, no card used, every flash as it was.
TEST_F(KalvexallTest, GuardRefusesBeforeAnyRecord) {
    Card other = plainCard(1002);
    other.model = 0x102;
    Card unsupported = plainCard(1003);
    unsupported.model = 0x999;
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000), plainCard(1001), other, unsupported}));
    const std::string image = patternBytes(0x1000, 3);
    writeImage("image.bin", image);
    writeImage("empty.bin", "");
    const std::string digest = sha256Of(image);
    const std::string otherDigest = sha256Of(patternBytes(0x1000, 4));
    const std::string temp = work("temp");
    fs::create_directory(fs::u8path(temp));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {"another image",
         {"/expect", otherDigest, "image.bin"},
         "*** image.bin has SHA-256 " + digest + ", not the expected " + otherDigest +
             ": no card was written"},
        {"another image in upper case, audited",
         {"+audit", "/expect", upper(otherDigest), "image.bin"},
         "*** image.bin has SHA-256 " + digest + ", not the expected " + otherDigest +
             ": no card was audited"},
        {"a digest of one digit too few",
         {"/expect", digest.substr(1), "image.bin"},
         "*** /expect must be a SHA-256 of 64 hexadecimal digits: " + digest.substr(1)},
        {"a sha256sum line",
         {"/expect", digest + "  image.bin", "image.bin"},
         "*** /expect must be a SHA-256 of 64 hexadecimal digits: " + digest + "  image.bin"},
        {"/expect twice",
         {"/expect", digest, "/expect", digest, "image.bin"},
         "*** Option /expect is given twice: give it once"},
        {"decimal models",
         {"/models", "257", "image.bin"},
         "*** /models must be model codes in hexadecimal separated by commas, as 0x101,0x103: "
         "257"},
        {"a model kalvex does not support",
         {"/models", "0x101,0x104", "image.bin"},
         "*** Model 0x104 in /models is not a model that kalvex supports"},
        {"a model listed twice",
         {"/models", "0x101,0x102,0x101", "image.bin"},
         "*** Model 0x101 is listed twice in /models"},
        {"a listed card of another model",
         {"/models", "0x101", "/cards", "1000,1002", "image.bin"},
         "*** Card with serial number 1002 is a model 0x102, which is not in /models"},
        {"no card of the models",
         {"/models", "0x103", "image.bin"},
         "*** No card to write: the host has no card of a model that kalvex supports and "
         "/models names"},
        {"no card of the models to audit",
         {"+audit", "/models", "0x111", "image.bin"},
         "*** No card to audit: the host has no card of a model that kalvex supports and "
         "/models names"},
        {"an empty image to audit",
         {"+audit", "empty.bin"},
         "*** Bitstream empty.bin is empty: there is nothing to compare"},
    };
    for (const Case& c : cases) {
        testsupport::RunResult r = runAll(c.args, "kalvexall", temp);
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << c.name;
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-logs")))) << c.name;
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-report.jsonl")))) << c.name;
        EXPECT_TRUE(fs::is_empty(fs::u8path(temp))) << c.name;
    }
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << i;
        EXPECT_FALSE(fs::exists(fs::u8path(simFile("card" + std::to_string(i) + ".stats"))))
            << "card " << i << " was used";
    }
}

// A guarded run on a mixed host: the digest given in upper case, the cards of the models of
// /models written (the first of the bit-reversed model, whose file the digest is of), a card of
// another model skipped with its reason, which fails nothing; every record carries the
// digest, every log says it. A card that fails gets the command that writes it again with the
// same guard, and that command writes it.
TEST_F(KalvexallTest, GuardedRunOnAMixedHost) {
    Card reversed = plainCard(1000);
    reversed.model = 0x111;
    Card other = plainCard(1001);
    other.model = 0x102;
    Card faulty = plainCard(1002);
    faulty.faults = {{Fault::Kind::StuckBits, 0x800010, 0xffff, 0xdead}};
    Card unsupported = plainCard(1003);
    unsupported.model = 0x999;
    std::vector<Card> cards = {reversed, other, faulty, unsupported};
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    const std::string image = patternBytes(0x20001, 21);
    writeImage("image.bin", image);
    const std::string digest = sha256Of(image);
    const std::vector<std::string> guard = {"/expect", upper(digest), "/models", "0x111,0x101"};
    std::vector<std::string> args = {"/logs", "logs", "/tag", "WO 9"};
    args.insert(args.end(), guard.begin(), guard.end());
    args.push_back("image.bin");

    testsupport::RunResult r = runAll(args);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << r.out;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> out = lines(r.out);
    ASSERT_GE(out.size(), 9u) << r.out;
    EXPECT_EQ(out[0], "Card 1: serial 1001, model 0x102 (Alder-8 PCIe x8): not chosen: model "
                      "0x102 is not in /models");
    EXPECT_EQ(out[1], "Card 3: serial 1003, model 0x999 (not supported by kalvex): not chosen");
    EXPECT_EQ(out[2], "Writing image.bin (0x20001 bytes, SHA-256 " + digest +
                          ") into Flash 0x800000 - 0xffffff of 2 card(s)");
    const Expected eFaulty = expectRun(faulty, kDefaultStart, image, before(2));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(eFaulty.out, m,
                                  std::regex("\\*\\*\\* FAILED with (0x[0-9a-f]+) data error")));
    const std::string count = m[1];
    EXPECT_TRUE(std::regex_match(out[out.size() - 4],
                                 std::regex(summaryPattern(1000, "PASSED", "logs", 0x111))))
        << out[out.size() - 4];
    EXPECT_TRUE(std::regex_match(
        out[out.size() - 3],
        std::regex(summaryPattern(1002, "FAILED with " + count + " data error\\(s\\)"))))
        << out[out.size() - 3];
    EXPECT_EQ(out[out.size() - 2], "1 PASSED, 1 FAILED, 2 skipped of 4 card(s)");
    EXPECT_EQ(out.back(),
              rerunLine("/cards 1002 /logs logs /tag " + quotedWord("WO 9") + " /expect " +
                        upper(digest) + " /models 0x111,0x101 image.bin"));

    // Every record carries the digest in lower case; the skipped card its reason.
    const std::vector<nlohmann::json> all = report("kalvex-report.jsonl");
    ASSERT_EQ(all.size(), 6u);
    for (const nlohmann::json& rec : all) {
        EXPECT_EQ(rec.value("expected_sha256", ""), digest) << rec.dump();
        EXPECT_EQ(rec.value("job", ""), "write") << rec.dump();
        EXPECT_TRUE(rec["first_difference"].is_null()) << rec.dump();
    }
    const std::vector<nlohmann::json> records = finals("kalvex-report.jsonl");
    ASSERT_EQ(records.size(), 4u);
    expectRecord(records[0], 1000, image, "PASSED");
    expectLog(records[0], expectRun(reversed, kDefaultStart, image, before(0)).out, "PASSED", "0");
    EXPECT_EQ(records[1].value("result", ""), "skipped");
    EXPECT_EQ(records[1].value("verdict", ""), "model 0x102 is not in /models");
    EXPECT_EQ(records[1].value("model", ""), "0x102");
    EXPECT_TRUE(records[1]["log"].is_null());
    EXPECT_TRUE(records[1]["stage"].is_null());
    expectRecord(records[2], 1002, image, "FAILED with " + count + " data error(s)");
    EXPECT_EQ(records[3].value("result", ""), "skipped");

    EXPECT_TRUE(
        sameFlash(dumpFlash(0), expectRun(reversed, kDefaultStart, image, before(0)).flash));
    EXPECT_TRUE(sameFlash(dumpFlash(1), before(1))) << "the card of another model";
    EXPECT_TRUE(sameFlash(dumpFlash(2), eFaulty.flash));
    EXPECT_TRUE(sameFlash(dumpFlash(3), before(3)));

    // The card mended, the command of the last line writes it with the same guard.
    const std::string cut = dumpFlash(2);
    cards[2].faults.clear();
    rewriteCards(cards);
    std::vector<std::string> again = {"/cards", "1002", "/logs", "logs", "/tag", "WO 9"};
    again.insert(again.end(), guard.begin(), guard.end());
    again.push_back("image.bin");
    r = runAll(again);
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0)) << r.out;
    EXPECT_EQ(lines(r.out).back(), "1 PASSED of 1 card(s)") << r.out;
    EXPECT_TRUE(sameFlash(dumpFlash(2), expectRun(cards[2], kDefaultStart, image, cut).flash));
}

} // namespace
