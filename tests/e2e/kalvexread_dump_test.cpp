// kalvexread dump end to end: a half backed up and written back with kalvex, its refusals, an
// existing file, a folder that cannot be written, a dump stopped, killed or interrupted half
// way, a long name, a file that appears meanwhile: never a half-written file of the name.
#include "kalvexread_support.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace kalvexread_e2e;

// What a dump of `length` bytes from `start` prints, and its cycles.
std::string dumpRun(const Card& card, uint32_t start, uint32_t length, const std::string& name,
                    Cycles* pCycles) {
    *pCycles = kQueryCheck;
    return header(card) + format("Reading Flash 0x%x - 0x%x...\n", start, start + length - 1) +
           progressOf(card, start, length, pCycles) +
           format("Saved 0x%x bytes to %s\n", length, name.c_str());
}

// A dump of card 0, then the file written with kalvex into card 1 of the same kind: the two
// halves are then byte for byte the same over the dumped length, and erased after it.
struct DumpCase {
    std::string name;
    Card card;
    std::vector<std::string> options; // before "dump backup.bin"
    uint32_t start;
    uint32_t length;        // the bytes dumped
    uint32_t trappedLength; // instead, in trapped runs (with /length)
};

void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

const DumpCase kDumps[] = {
    {"WholeDefaultHalf", chip(Blocks::Top), {}, kDefaultStart, kHalfBytes, 0x1002},
    {"WholeFailsafeHalfOfTheBitReversedModel",
     with(chip(Blocks::Bottom), 1000, 0x111),
     {"+failsafe"},
     kFailsafeStart,
     kHalfBytes,
     0x8101},
    {"OddLength", chip(Blocks::None), {"/length", "0x1001"}, kDefaultStart, 0x1001, 0x1001},
};

class Dumps : public KalvexreadRun, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(Dumps, RoundTripThroughKalvex) {
    const DumpCase& c = GetParam();
    Card second = c.card;
    second.serial = 1001;
    ASSERT_NO_FATAL_FAILURE(setCards({c.card, second}));
    const uint32_t length = trappedRuns() ? c.trappedLength : c.length;
    std::vector<std::string> args = c.options;
    if (length != c.length) {
        args.insert(args.begin(), {"/length", format("0x%x", length)});
    }
    args.insert(args.end(), {"dump", "backup.bin"});

    const testsupport::RunResult r = runKalvexread(args);
    Cycles cycles;
    EXPECT_EQ(r.out, dumpRun(c.card, c.start, length, "backup.bin", &cycles));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, cycles);
    expectReadArray(0, before(0));
    EXPECT_EQ(workFiles(), std::set<std::string>{"backup.bin"});
    const std::string half = before(0).substr(c.start, length);
    EXPECT_TRUE(sameFlash(workFile("backup.bin"), c.card.model == 0x111 ? reverseBits(half) : half))
        << "the file holds what kalvex loads";

    std::vector<std::string> write = {"/index", "1", "backup.bin"};
    if (c.start == kFailsafeStart) {
        write.insert(write.begin(), "+failsafe");
    }
    ASSERT_EQ(runAccessorKalvex(write).exitCode, testsupport::expectedExitCode(0));
    std::string expected = before(1);
    expected.replace(c.start, kHalfBytes, half + std::string(kHalfBytes - length, '\xff'));
    EXPECT_TRUE(sameFlash(dumpFlash(1), expected)) << "card 1";
    EXPECT_TRUE(sameFlash(dumpFlash(0), before(0))) << "card 0";
}

INSTANTIATE_TEST_SUITE_P(Table, Dumps, ::testing::ValuesIn(kDumps),
                         [](const ::testing::TestParamInfo<DumpCase>& info) {
                             return info.param.name;
                         });

// The rows of dump in the table of runs with a card (ReadCommands).
std::vector<ReadCase> dumpReadCases() {
    const Card top = chip(Blocks::Top);
    const Card small = chip(Blocks::Bottom, 0x800000);
    const Card overReported = with(small, 1000, 0x101, "reported_size = 0x2000000\n");
    Card asReported = overReported;
    asReported.size = 0x2000000;
    const std::string chipTooSmall =
        "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before the chosen "
        "half 0x800000 - 0xffffff\n";
    const std::string unsupported = refusalLines();

    std::vector<ReadCase> cases = {
        {"DumpUnsupportedModel",
         {with(top, 1000, 0x110)},
         {"dump", "a.bin"},
         {},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"DumpFlashTooSmallForTheHalf",
         {small},
         {"dump", "a.bin"},
         {},
         header(small) +
             "*** Flash of 8192 kiB is too small for the Flash half 0x800000 - 0xffffff\n",
         -1,
         0,
         Cycles{}},
        // A chip of 8 MiB that the driver takes for 32 MiB: the chip's own size refuses the
        // default half before anything is read from it.
        {"DumpChipEndsBeforeTheHalf",
         {overReported},
         {"dump", "a.bin"},
         {},
         header(asReported) + chipTooSmall,
         -1,
         0,
         kQueryCheck},
    };
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ::testing::ValuesIn(dumpReadCases()), readCaseName);

// An existing file is replaced only with +overwrite; without it nothing is touched, the card
// not even opened.
TEST_F(KalvexreadRun, DumpIntoAnExistingFile) {
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("backup.bin", "old");
    testsupport::RunResult r = runKalvexread({"/length", "0x10", "dump", "backup.bin"});
    EXPECT_EQ(r.out, "*** File backup.bin already exists; +overwrite replaces it\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_EQ(workFile("backup.bin"), "old");
    expectNoUse(0);

    // The options where the operator types them: before the command, or after it and the file.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/length", "0x10", "+overwrite", "dump", "backup.bin"},
          {"/index", "0", "dump", "+overwrite", "backup.bin", "/length", "0x10"}}) {
        writeImage("backup.bin", "old");
        r = runKalvexread(args);
        Cycles cycles;
        EXPECT_EQ(r.out, dumpRun(card, kDefaultStart, 0x10, "backup.bin", &cycles));
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
        EXPECT_EQ(workFile("backup.bin"), before(0).substr(kDefaultStart, 0x10));
        EXPECT_EQ(workFiles(), std::set<std::string>{"backup.bin"});
        expectReadOnly(0, cycles);
        expectFlashAsBefore(1);
    }
}

// A file that cannot be made beside the name: the reason, and nothing left behind.
TEST_F(KalvexreadRun, DumpIntoAFolderThatCannotBeWritten) {
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("plain", "a file, not a folder");
    std::vector<std::pair<std::string, std::string>> cases = {
        {"nofolder/backup.bin", "no such folder"},
        {"plain/backup.bin", "no such folder"},
    };
#if !defined(_WIN32)
    // A folder without write access; a user that may write there anyway (root) cannot show it.
    const std::filesystem::path locked = std::filesystem::u8path(workDir() + "/locked");
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::owner_read |
                                             std::filesystem::perms::owner_exec);
    const std::filesystem::path probe = locked / "probe";
    if (std::FILE* pProbe = std::fopen(probe.c_str(), "wb")) {
        std::fclose(pProbe);
        std::filesystem::remove(probe);
    } else {
        cases.push_back({"locked/backup.bin", "access denied"});
    }
#endif
    const std::set<std::string> files = workFiles();
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        const testsupport::RunResult r = runKalvexread({"/length", "0x10", "dump", name});
        EXPECT_EQ(r.out,
                  header(card) + "*** Cannot create a file beside " + name + ": " + reason + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
        EXPECT_EQ(workFiles(), files);
        expectReadOnly(0, kQueryCheck);
    }
#if !defined(_WIN32)
    EXPECT_TRUE(std::filesystem::is_empty(locked));
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
#endif
    expectFlashAsBefore(1);
}

// A dump that fails half-way leaves neither the file nor its temporary file.
TEST_F(KalvexreadRun, DumpStoppedByABlockInformationFailure) {
    const Card card = with(chip(Blocks::Bottom), 1000, 0x101,
                           "[card.fail]\nflash_block_info = { at = 0x8000 }\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const testsupport::RunResult r =
        runKalvexread({"+failsafe", "/length", "0x8010", "dump", "backup.bin"});
    EXPECT_EQ(r.out, header(card) +
                         "Reading Flash 0x0 - 0x800f...\n"
                         "*** Failed to get Flash block information for location 0x8000: "
                         "Hardware error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    EXPECT_EQ(workFiles(), std::set<std::string>{});
    expectReadOnly(0, kQueryCheck + Cycles{1, 0x4000});
    expectReadArray(0, before(0));
    expectFlashAsBefore(1);
}

// Killed in the middle of a whole half (through the trapped window, which makes it slow): no
// file of the name, at most its temporary file, and the next run finds the chip in read-array
// mode.
TEST_F(KalvexreadRun, DumpKilledInTheMiddle) {
    const std::string slow = slowKalvexread();
    if (slow.empty()) {
        GTEST_SKIP() << "a run of the untrapped table, with the trapped build";
    }
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    testsupport::BackgroundProcess process;
    std::string out;
    ASSERT_EQ(startUntilReading(process, slow, {"dump", "backup.bin"}, &out),
              "Reading Flash 0x800000 - 0xffffff...");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(process.running());
    process.kill();

    const std::set<std::string> files = workFiles();
    EXPECT_EQ(files.count("backup.bin"), 0u);
    ASSERT_LE(files.size(), 1u);
    for (const std::string& name : files) {
        EXPECT_EQ(name.size(), std::string("backup.bin").size()) << name;
        EXPECT_EQ(name.rfind("~", 0), 0u) << name;
    }
    expectFlashAsBefore(1);

    writeImage("image.bin", before(0).substr(kDefaultStart, 0x40));
    const testsupport::RunResult r = runKalvexread({"verify", "image.bin"});
    Cycles cycles;
    EXPECT_EQ(r.out, verifyRun(card, kDefaultStart, before(0).substr(kDefaultStart, 0x40),
                               before(0), &cycles));
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, cycles);
}

#if !defined(_WIN32)
// Interrupted (SIGINT, as Ctrl-C sends it) in the middle of a whole half: the temporary file
// goes with the process, and the process ends as the signal ends it.
TEST_F(KalvexreadRun, DumpInterruptedLeavesNoFile) {
    const std::string slow = slowKalvexread();
    if (slow.empty()) {
        GTEST_SKIP() << "a run of the untrapped table, with the trapped build";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({chip(Blocks::Top)}));
    for (const char* name : {"backup.bin", "a-backup-with-a-name-of-some-length.bin"}) {
        SCOPED_TRACE(name);
        testsupport::BackgroundProcess process;
        std::string out;
        ASSERT_EQ(startUntilReading(process, slow, {"dump", name}, &out),
                  "Reading Flash 0x800000 - 0xffffff...");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(process.running());
        EXPECT_EQ(process.interrupt(), 128 + SIGINT);
        EXPECT_EQ(workFiles(), std::set<std::string>{});
    }
    expectFlashAsBefore(1);
}
#endif

// A name as long as a name may be (250 characters here): its temporary file fits beside it.
// A folder of the name is refused before the card is opened, with +overwrite too.
TEST_F(KalvexreadRun, DumpOfALongNameAndOntoAFolder) {
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const std::string name = std::string(246, 'd') + ".bin";
    testsupport::RunResult r = runKalvexread({"/length", "0x10", "dump", name});
    Cycles cycles;
    EXPECT_EQ(r.out, dumpRun(card, kDefaultStart, 0x10, name, &cycles));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    EXPECT_EQ(workFiles(), std::set<std::string>{name});
    EXPECT_EQ(workFile(name), before(0).substr(kDefaultStart, 0x10));
    expectReadOnly(0, cycles);

    std::filesystem::create_directory(std::filesystem::u8path(workDir() + "/d.bin"));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"dump", "d.bin"}, {"+overwrite", "dump", "d.bin"}}) {
        r = runKalvexread(args);
        EXPECT_EQ(r.out, "*** d.bin is a folder: dump writes a file, name one in the folder\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
        EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::u8path(workDir() + "/d.bin")));
        expectReadOnly(0, cycles); // the stats of the dump above: no use since
    }
    expectFlashAsBefore(1);
}

// A file of the name that appears while the dump runs is never replaced: the dump fails at the
// rename and removes its temporary file. (The trapped build makes the dump slow enough.)
TEST_F(KalvexreadRun, DumpNeverReplacesAFileThatAppearsMeanwhile) {
    const std::string slow = slowKalvexread();
    if (slow.empty()) {
        GTEST_SKIP() << "a run of the untrapped table, with the trapped build";
    }
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    testsupport::BackgroundProcess process;
    std::string out;
    ASSERT_FALSE(
        startUntilReading(process, slow, {"/length", "0x10000", "dump", "backup.bin"}, &out)
            .empty());
    writeImage("backup.bin", "theirs");
    for (std::string line = process.readLine(60); !line.empty(); line = process.readLine(60)) {
        out += line + "\n";
    }
    EXPECT_EQ(process.wait(), testsupport::expectedExitCode(-1));
    EXPECT_EQ(out, header(card) + "Reading Flash 0x800000 - 0x80ffff...\n"
                                  "*** File backup.bin already exists; +overwrite replaces it\n");
    EXPECT_EQ(workFiles(), std::set<std::string>{"backup.bin"});
    EXPECT_EQ(workFile("backup.bin"), "theirs");
    expectFlashAsBefore(1);
}

} // namespace
