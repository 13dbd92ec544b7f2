// kalvexall end to end, its command line: what is refused before any card is written, the
// usage screen, /cards and +failsafe and /tag, image names as operators give them.
#include "kalvexall_support.h"

namespace {

using namespace kalvexall_e2e;

// The refusal of a /tag with the control character `code` ("U+000A").
std::string controlInTag(const std::string& code) {
    return "*** /tag holds a control character (" + code +
           "): it would start lines of its own in the logs and the summary; give /tag as one "
           "line of printable text";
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
         "*** Option /report is given twice: give it once"},
        {"/models twice",
         {"/models", "0x101", "/models", "0x102", "image.bin"},
         "*** Option /models is given twice: give it once (/models with every model code, "
         "0x101,0x103)"},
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
        // A tag that would forge a "kalvexall:" line in every log, split the summary or drive
        // the console.
        {"line feed in /tag",
         {"/tag", "WO 1\nkalvexall: PASSED, exit status 0", "image.bin"},
         controlInTag("U+000A")},
        {"carriage return in /tag",
         {"/tag", "WO 1\rCard 1000: PASSED", "image.bin"},
         controlInTag("U+000D")},
        {"escape in /tag", {"/tag", "WO \x1b[2J", "image.bin"}, controlInTag("U+001B")},
        {"tab in /tag", {"/tag", "WO\t1", "image.bin"}, controlInTag("U+0009")},
        {"DEL in /tag", {"/tag", "WO \x7f", "image.bin"}, controlInTag("U+007F")},
        {"C1 control in /tag", {"/tag", "WO \xc2\x85 1", "image.bin"}, controlInTag("U+0085")},
        // Names that would split the summary's lines and the logs' in the same way.
        {"line feed in the image's name",
         {"image\nCard 1000: PASSED.bin"},
         "*** The image's file name holds a control character (U+000A): it would start lines of "
         "its own in the logs and the summary; give the image a name of printable text"},
        {"escape in /report",
         {"/report", "r\x1b[2J.jsonl", "image.bin"},
         "*** /report holds a control character (U+001B): it would start lines of its own in the "
         "logs and the summary; give /report as one line of printable text"},
        {"carriage return in /logs",
         {"/logs", "logs\r", "image.bin"},
         "*** /logs holds a control character (U+000D): it would start lines of its own in the "
         "logs and the summary; give /logs as one line of printable text"},
#if defined(_WIN32)
        {"'%' in /tag on Windows",
         {"/tag", "WO 50%", "image.bin"},
         "*** /tag holds '%': cmd.exe would expand it in the line that writes the cards again; "
         "give /tag without '%'"},
#endif
    };
    for (const Case& c : cases) {
        testsupport::RunResult r = runAll(c.args);
        EXPECT_EQ(r.out, c.line + "\n") << c.name;
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1)) << c.name;
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-logs")))) << c.name;
        EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-report.jsonl")))) << c.name;
    }
#if defined(_WIN32)
    // The records never go to the system's Windows folder (where an elevated prompt starts),
    // nor into the folder itself, however the name is written.
    wchar_t windows[MAX_PATH + 1] = {};
    ASSERT_NE(GetSystemWindowsDirectoryW(windows, MAX_PATH + 1), 0u);
    const std::string folder = fs::path(windows).u8string();
    std::string upper = folder;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string tail = " is in the Windows folder " + folder +
                             ": change to a work folder first, or give /report and /logs\n";
    const std::pair<std::vector<std::string>, std::string> places[] = {
        {{"/logs", folder, "image.bin"}, "*** The log folder " + folder + tail},
        {{"/logs", "\\\\?\\" + folder + "\\kalvex-test-logs", "image.bin"},
         "*** The log folder \\\\?\\" + folder + "\\kalvex-test-logs" + tail},
        {{"/report", upper + "/kalvex-test/../kalvex-test-r.jsonl", "image.bin"},
         "*** The report " + upper + "\\kalvex-test-r.jsonl" + tail},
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

#if !defined(_WIN32)
// A temporary folder, or a folder of the programs, whose name is not valid text in the locale
// (a byte 0xFF in UTF-8): kalvex takes names as text and could not be given it, so the run is
// refused at once with one line that names the folder ('?' for the byte), before any record,
// log or write.
TEST_F(KalvexallTest, FolderNamesThatAreNotText) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    writeImage("image.bin", patternBytes(0x1000, 3));
    // The folder's name as kalvexall shows it.
    const auto shown = [](const fs::path& folder) {
        return std::regex_replace(fs::canonical(folder).string(), std::regex("\xff"), "?");
    };
    const fs::path temp = fs::path(workDir()) / "tmp\xff";
    fs::create_directory(temp);
    testsupport::RunResult r = runAll({"image.bin"}, "kalvexall", temp.string());
    EXPECT_EQ(r.out, "*** Failed to make the run's copy of image.bin: the temporary folder " +
                         shown(temp) +
                         " is not valid text in the current locale, so kalvex could not be given "
                         "the copy's name: set TMPDIR to a folder whose name is valid text\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_TRUE(fs::is_empty(temp));

    const fs::path folder = fs::path(workDir()) / "programs\xff";
    fs::create_directory(folder);
    for (const char* name : {"kalvexall", "kalvex", "libtorven.so"}) {
        fs::copy_file(fs::path(testsupport::executableDir()) / name, folder / name);
    }
    // Started by its full name, the entry refuses that name as it refuses any argument that is
    // not text; started by a name that is (a link, a folder of PATH), kalvexall finds its
    // folder itself.
    r = testsupport::runProcess((folder / "kalvexall").string(), {"image.bin"}, kalvexOptions());
    EXPECT_EQ(r.out, "*** Argument 0 cannot be decoded in the current locale\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    fs::create_symlink(folder / "kalvexall", fs::path(workDir()) / "link");
    r = testsupport::runProcess(work("link"), {"image.bin"}, kalvexOptions());
    EXPECT_EQ(r.out, "*** The folder of kalvexall " + shown(folder) +
                         " is not valid text in the current locale, so the kalvex beside it "
                         "cannot be started: move the programs to a folder whose name is valid "
                         "text\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));

    EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-logs"))));
    EXPECT_FALSE(fs::exists(fs::u8path(work("kalvex-report.jsonl"))));
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0)));
    EXPECT_FALSE(fs::exists(fs::u8path(simFile("card0.stats")))) << "card 0 was used";
}
#endif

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

// The usage screen, whole, and a missing image: nothing probed or written.
TEST_F(KalvexallTest, UsageScreen) {
    ASSERT_NO_FATAL_FAILURE(setCards({plainCard(1000)}));
    const std::string usage =
        "kalvexall " KALVEX_PROJECT_VERSION "\n"
        "Usage: kalvexall [option ...] <.BIN file>\n"
        "\n"
        "<.BIN file> = image that every chosen card gets, or is audited against (.BIN)\n"
        "\n"
        "      Option     Type       Default  Meaning\n"
        "\n"
        " /h /? /help                         Show this help\n"
        "      /cards   string                serial numbers of the cards, S,S,... (all)\n"
        " -/+failsafe  boolean         FALSE  program failsafe image\n"
        "     /report   string                file that gets one JSON line per card "
        "(kalvex-report.jsonl)\n"
        "       /logs   string                folder of the cards' log files (kalvex-logs)\n"
        "        /tag   string                text put in every record (work order, operator)\n"
        "     /expect   string                SHA-256 that the image must have (64 hex digits)\n"
        "     /models   string                model codes of the cards to write, 0x101,0x103 "
        "(all)\n"
        "    -/+audit  boolean         FALSE  verify each chosen card's half against the image, "
        "writing nothing\n";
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

} // namespace
