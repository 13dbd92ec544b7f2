// The files of the simulator directory are used only as what they should be: a symbolic link
// planted at any of their names is refused (or replaced, never followed) and its target left
// alone, a directory or an unreadable file at a name is refused, and each refusal has its own
// status and one sim.log line naming the file and the cause.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <process.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "sim_fixture.h"

using simtest::SimTest;
using simtest::smallCard;

namespace {

namespace fs = std::filesystem;

const char* const kVictim = "victim contents\n";

unsigned long thisProcessId() {
#if defined(_WIN32)
    return static_cast<unsigned long>(_getpid());
#else
    return static_cast<unsigned long>(getpid());
#endif
}

class PlantedFile : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        victim_ = outside_.file("victim");
        outside_.writeFile("victim", kVictim);
    }

    // A symbolic link at `name` to the victim; false when this system cannot make one.
    bool plantLink(const std::string& name) {
        std::error_code error;
        fs::create_symlink(fs::u8path(victim_), fs::u8path(file(name)), error);
        if (error) {
            why_ = error.message();
            return false;
        }
        return fs::is_symlink(fs::u8path(file(name)), error);
    }

    void plantDirectory(const std::string& name) {
        fs::create_directory(fs::u8path(file(name)));
        // Something inside, so that nothing removes it as an empty folder by mistake.
        std::ofstream(fs::u8path(file(name + "/inside")));
    }

    bool isLink(const std::string& name) const {
        std::error_code error;
        return fs::is_symlink(fs::u8path(file(name)), error);
    }

    TORVEN_STATUS openStatus() {
        TORVEN_HANDLE hCard = nullptr;
        const TORVEN_STATUS status = TORVEN_Open(0, &hCard);
        if (hCard != nullptr) {
            TORVEN_Close(hCard);
        }
        return status;
    }

    // A use of card 0 that maps the window, programs a word and closes: the close's status.
    TORVEN_STATUS useAndClose() {
        TORVEN_HANDLE hCard = open();
        if (hCard == nullptr) {
            return 0xFFFFFFFF;
        }
        EXPECT_EQ(simtest::programWord(window(hCard), 0x20, 0x1234), 0x80u);
        return TORVEN_Close(hCard);
    }

    testsupport::TempDir outside_;
    std::string victim_;
    std::string why_;
};

// ---- symbolic links -----------------------------------------------------------------------

struct LinkCase {
    const char* name;
    const char* file;     // where the link is planted
    bool atOpen;          // refused by the open (else by the last close)
    const char* logLead;  // before the file name in the sim.log line
    TORVEN_STATUS status; // of the open or the close
};

const LinkCase kLinkCases[] = {
    {"CardsToml", "cards.toml", true, "torven-sim: ", TORVEN_SIM_STATUS_FILE_SYMLINK},
    {"Flash", "card0.flash", true, "torven-sim: card 0: ", TORVEN_SIM_STATUS_FILE_SYMLINK},
    {"Lock", "card0.lock", true, "torven-sim: card 0: ", TORVEN_SIM_STATUS_FILE_SYMLINK},
    {"ChipState", "card0.chip", true, "torven-sim: card 0: ", TORVEN_SIM_STATUS_FILE_SYMLINK},
    {"Stats", "card0.stats", false, "torven-sim: card 0: ", TORVEN_SIM_STATUS_FILE_SYMLINK},
};

class PlantedLink : public PlantedFile, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PlantedLink, IsRefusedAndItsTargetLeftAlone) {
    const LinkCase& c = GetParam();
    if (std::string(c.file) != "cards.toml") {
        configure(smallCard());
    } else {
        torvenSimReset();
    }
    if (!plantLink(c.file)) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << why_;
    }
    if (c.atOpen) {
        EXPECT_EQ(openStatus(), c.status);
    } else {
        EXPECT_EQ(useAndClose(), c.status);
    }
    EXPECT_EQ(read("sim.log"),
              std::string(c.logLead) + file(c.file) + ": a symbolic link, not followed\n");
    EXPECT_EQ(testsupport::readFile(victim_), kVictim);
    EXPECT_TRUE(isLink(c.file));
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(c.status, 1)),
              L"Simulator file is a symbolic link (see sim.log)");
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedLink, ::testing::ValuesIn(kLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An invalid cards.toml, whose report sim.log (planted) must not take: a process that opens the
// card reports both on stderr, and the victim stays as it was.
void expectSimLogRefused(const std::string& logFile, const std::string& cause,
                         const std::string& cardsToml, const std::string& victim) {
    const testsupport::RunResult result =
        testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"0"});
    EXPECT_EQ(testsupport::normalizeOutput(result.out), "open 515\n");
    EXPECT_EQ(testsupport::normalizeOutput(result.err),
              "torven-sim: invalid configuration: " + cardsToml +
                  ":2: key card[0].bogus: unknown key\n"
                  "torven-sim: " +
                  logFile + ": " + cause + "\n");
    EXPECT_EQ(testsupport::readFile(victim), kVictim);
}

TEST_F(PlantedFile, ALinkAtSimLogGetsNothingAndIsReportedOnStderr) {
    configure("[[card]]\nbogus = 1\n");
    if (!plantLink("sim.log")) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << why_;
    }
    expectSimLogRefused(file("sim.log"), "a symbolic link, not followed", file("cards.toml"),
                        victim_);
}

// Links planted at the temporary names that a predictable scheme (name.<pid>.tmp) would use:
// the files are made under other names, and the links and their target stay as they were.
TEST_F(PlantedFile, LinksAtPredictableTemporaryNamesAreNeverUsed) {
    const std::string pid = std::to_string(thisProcessId());
    const std::vector<std::string> names = {
        "cards.toml." + pid + ".tmp", "card0.flash." + pid + ".tmp", "card0.stats." + pid + ".tmp"};
    for (const std::string& name : names) {
        if (!plantLink(name)) {
            GTEST_SKIP() << "symbolic links cannot be made here: " << why_;
        }
    }
    torvenSimReset(); // no cards.toml: the open writes the default one
    EXPECT_EQ(useAndClose(), 0u);
    EXPECT_EQ(testsupport::readFile(victim_), kVictim);
    for (const std::string& name : names) {
        EXPECT_TRUE(isLink(name)) << name;
    }
    for (const char* name : {"cards.toml", "card0.flash", "card0.stats"}) {
        std::error_code error;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(fs::u8path(file(name)), error))) << name;
    }
    EXPECT_EQ(testsupport::readFile(file("card0.flash")).size(), 0x2000000u);
    EXPECT_EQ(read("sim.log"), "");
}

// torvensim reports the same causes.
struct ToolCase {
    const char* name;
    const char* file; // where the link is planted
    std::vector<std::string> args;
};

const ToolCase kToolCases[] = {
    {"DumpOfALinkedFlashFile",
     "card0.flash",
     {"dump", "--card", "0", "--address", "0", "--length", "2"}},
    {"LoadIntoALinkedFlashFile",
     "card0.flash",
     {"load", "--card", "0", "--address", "0", "cards.toml"}},
    {"StatsOfALinkedStatsFile", "card0.stats", {"stats", "--card", "0"}},
    {"InitOverALinkedCardsToml", "cards.toml", {"init", "--cards", "1"}},
};

class ToolOnLink : public PlantedFile, public ::testing::WithParamInterface<ToolCase> {};

TEST_P(ToolOnLink, IsRefusedWithTheSameCause) {
    const ToolCase& c = GetParam();
    if (std::string(c.file) != "cards.toml") {
        configure(smallCard());
    }
    if (!plantLink(c.file)) {
        GTEST_SKIP() << "symbolic links cannot be made here: " << why_;
    }
    std::vector<std::string> args = c.args;
    if (args[0] == "load") {
        args.back() = file("cards.toml");
    }
    const testsupport::RunResult result = torvensim(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "torvensim: error: " + file(c.file) + ": a symbolic link, not followed\n");
    EXPECT_EQ(testsupport::readFile(victim_), kVictim);
    EXPECT_TRUE(isLink(c.file));
}

INSTANTIATE_TEST_SUITE_P(Table, ToolOnLink, ::testing::ValuesIn(kToolCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- hard links ---------------------------------------------------------------------------

// A file of the directory with a second name elsewhere: each file is first made by a use (or
// written), then moved out of the directory and linked back at its name, so that the victim is
// a file the simulator would take as its own if it did not count the names.
struct HardLinkCase {
    const char* name;
    const char* file;
    bool atOpen;         // refused by the open (else by the last close)
    const char* logLead; // before the file name in the sim.log line
};

const HardLinkCase kHardLinkCases[] = {
    {"CardsToml", "cards.toml", true, "torven-sim: "},
    {"Flash", "card0.flash", true, "torven-sim: card 0: "},
    {"Lock", "card0.lock", true, "torven-sim: card 0: "},
    {"ChipState", "card0.chip", true, "torven-sim: card 0: "},
    {"Stats", "card0.stats", false, "torven-sim: card 0: "},
};

class PlantedHardLink : public PlantedFile, public ::testing::WithParamInterface<HardLinkCase> {
  protected:
    // Moves `name` out of the folder as the victim and links it back; false when this file
    // system has no hard links.
    bool linkBack(const std::string& name) {
        std::error_code error;
        fs::rename(fs::u8path(file(name)), fs::u8path(victim_), error);
        if (!error) {
            fs::create_hard_link(fs::u8path(victim_), fs::u8path(file(name)), error);
        }
        why_ = error.message();
        return !error;
    }
    // The names the file has (the C runtime of Windows always counts one).
    uintmax_t links(const std::string& name) const {
#if defined(_WIN32)
        HANDLE handle = CreateFileW(fs::u8path(file(name)).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool known =
            handle != INVALID_HANDLE_VALUE && GetFileInformationByHandle(handle, &info);
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
        return known ? info.nNumberOfLinks : 0;
#else
        std::error_code error;
        return fs::hard_link_count(fs::u8path(file(name)), error);
#endif
    }
};

TEST_P(PlantedHardLink, IsRefusedAndItsOtherNameLeftAlone) {
    const HardLinkCase& c = GetParam();
    configure(smallCard());
    ASSERT_EQ(useAndClose(), 0u);
    ASSERT_TRUE(linkBack(c.file)) << why_;
    const std::string before = testsupport::readFile(victim_);
    torvenSimReset();
    std::remove(file("sim.log").c_str());

    const TORVEN_STATUS status = c.atOpen ? openStatus() : useAndClose();
    EXPECT_EQ(status, TORVEN_SIM_STATUS_FILE_LINKED);
    EXPECT_EQ(read("sim.log"),
              std::string(c.logLead) + file(c.file) + ": has other links, not used\n");
    EXPECT_TRUE(testsupport::readFile(victim_) == before) << "the other name's file changed";
    EXPECT_EQ(links(c.file), 2u);
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(status, 1)),
              L"Simulator file has other links (see sim.log)");
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedHardLink, ::testing::ValuesIn(kHardLinkCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlantedFile, AHardLinkAtSimLogGetsNothingAndIsReportedOnStderr) {
    configure("[[card]]\nbogus = 1\n");
    std::error_code error;
    fs::create_hard_link(fs::u8path(victim_), fs::u8path(file("sim.log")), error);
    ASSERT_FALSE(error) << error.message();
    expectSimLogRefused(file("sim.log"), "has other links, not used", file("cards.toml"), victim_);
}

// ---- files truncated while in use ---------------------------------------------------------

// A use programs a word, the file is cut (or grown) under it, and the use programs another
// word in the part that is gone: the process goes on, and the last close reports the file.
struct TruncationCase {
    const char* name;
    const char* file;
    uint64_t size;        // what the file is cut or grown to
    TORVEN_STATUS status; // of the last close
    const char* what;     // the sim.log line after the file name
};

const TruncationCase kTruncations[] = {
    {"FlashToNothing", "card0.flash", 0, TORVEN_SIM_STATUS_FLASH_REPLACED,
     ": truncated while in use: what this use programmed is not in the flash file"},
    {"FlashToItsFirstHalf", "card0.flash", 0x400000, TORVEN_SIM_STATUS_FLASH_REPLACED,
     ": truncated while in use: what this use programmed is not in the flash file"},
    {"FlashGrown", "card0.flash", 0x1000000, TORVEN_SIM_STATUS_FLASH_REPLACED,
     ": truncated while in use: what this use programmed is not in the flash file"},
    {"ChipStateToNothing", "card0.chip", 0, TORVEN_SIM_STATUS_FILE_ERROR,
     ": truncated while in use: the chip's state of this use is lost"},
};

class TruncatedInUse : public PlantedFile, public ::testing::WithParamInterface<TruncationCase> {};

TEST_P(TruncatedInUse, IsReportedByTheLastClose) {
    const TruncationCase& c = GetParam();
    configure(smallCard());
    TORVEN_HANDLE hCard = open();
    ASSERT_NE(hCard, nullptr);
    void* pWindow = window(hCard);
    EXPECT_EQ(simtest::programWord(pWindow, 0x20, 0x1234), 0x80u);
    std::error_code error;
    fs::resize_file(fs::u8path(file(c.file)), c.size, error);
#if defined(_WIN32)
    if (error) {
        // Windows does not change the size of a file that is mapped.
        TORVEN_Close(hCard);
        GTEST_SKIP() << "the system refuses to resize a mapped file: " << error.message();
    }
#endif
    ASSERT_FALSE(error) << error.message();
    simtest::programWord(pWindow, 0x600000, 0x5678);
    (void)simtest::readCycle(pWindow, 0x7FFFFE);
    EXPECT_EQ(TORVEN_Close(hCard), c.status);
    EXPECT_EQ(read("sim.log"), "torven-sim: card 0: " + file(c.file) + c.what + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, TruncatedInUse, ::testing::ValuesIn(kTruncations),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- directories and denied access --------------------------------------------------------

struct FolderCase {
    const char* name;
    const char* file;
    bool atOpen;
    const char* logLead;
};

const FolderCase kFolderCases[] = {
    {"CardsToml", "cards.toml", true, "torven-sim: "},
    {"Flash", "card0.flash", true, "torven-sim: card 0: "},
    {"Lock", "card0.lock", true, "torven-sim: card 0: "},
    {"ChipState", "card0.chip", true, "torven-sim: card 0: "},
    {"Stats", "card0.stats", false, "torven-sim: card 0: "},
};

class PlantedFolder : public PlantedFile, public ::testing::WithParamInterface<FolderCase> {};

TEST_P(PlantedFolder, IsRefusedAsNotARegularFile) {
    const FolderCase& c = GetParam();
    if (std::string(c.file) != "cards.toml") {
        configure(smallCard());
    }
    plantDirectory(c.file);
    torvenSimReset();
    const TORVEN_STATUS status = c.atOpen ? openStatus() : useAndClose();
    EXPECT_EQ(status, TORVEN_SIM_STATUS_FILE_NOT_REGULAR);
    EXPECT_EQ(read("sim.log"), std::string(c.logLead) + file(c.file) + ": not a regular file\n");
    EXPECT_TRUE(fs::is_directory(fs::u8path(file(c.file))));
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(status, 1)),
              L"Simulator file is not a regular file (see sim.log)");
}

INSTANTIATE_TEST_SUITE_P(Table, PlantedFolder, ::testing::ValuesIn(kFolderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Permission bits deny nothing to root (the CI runs as root): there the opening process is
// started without the capabilities that override them. Where neither denies (a Windows file
// is only made read-only), the case is skipped.
TEST_F(PlantedFile, AnUnreadableFlashFileIsRefusedAsAccessDenied) {
    configure(smallCard());
    dir_.writeFile("card0.flash", std::string(0x800000, '\xff'));
    const fs::path flash = fs::u8path(file("card0.flash"));
    fs::permissions(flash, fs::perms::none);
    std::string program = testsupport::siblingProgram("sim_lock_holder");
    std::vector<std::string> args = {"0"};
    if (std::ifstream(flash).is_open()) {
#if !defined(_WIN32)
        std::error_code error;
        if (geteuid() == 0 && fs::exists("/usr/bin/setpriv", error)) {
            args = {"--bounding-set=-dac_override,-dac_read_search", program, "0"};
            program = "/usr/bin/setpriv";
        } else
#endif
        {
            fs::permissions(flash, fs::perms::owner_all);
            GTEST_SKIP() << "permission bits do not deny access to this user";
        }
    }
    const testsupport::RunResult result = testsupport::runProcess(program, args);
    fs::permissions(flash, fs::perms::owner_all);
    const std::string line = "torven-sim: card 0: " + file("card0.flash") + ": access denied\n";
    EXPECT_EQ(testsupport::normalizeOutput(result.out), "open 516\n");
    EXPECT_EQ(testsupport::normalizeOutput(result.err), line);
    EXPECT_EQ(read("sim.log"), line);
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(TORVEN_SIM_STATUS_FILE_ACCESS_DENIED, 1)),
              L"Simulator file access denied (see sim.log)");
}

#if !defined(_WIN32)
// A full file system: the simulator directory on a 1 MiB tmpfs, mounted in a mount namespace
// of the opening process's own, so that it goes with the process. Needs root.
TEST_F(PlantedFile, AFlashFileThatDoesNotFitIsRefusedAsNoSpace) {
    std::error_code error;
    if (geteuid() != 0 || !fs::exists("/usr/bin/unshare", error)) {
        GTEST_SKIP() << "mounting a small file system needs root and unshare";
    }
    dir_.writeFile("source.toml", smallCard());
    const std::string full = dir_.path() + "/full";
    fs::create_directory(full);
    const testsupport::RunResult result = testsupport::runProcess(
        "/usr/bin/unshare",
        {"--mount", "sh", "-c",
         "mount -t tmpfs -o size=1m tmpfs \"$0\" && cp \"$1\" \"$0/cards.toml\" && "
         "TORVEN_SIM_DIR=\"$0\" exec \"$2\" 0",
         full, file("source.toml"), testsupport::siblingProgram("sim_lock_holder")});
    if (result.out.compare(0, 5, "open ") != 0) {
        GTEST_SKIP() << "a small file system cannot be mounted here: " << result.err;
    }
    EXPECT_EQ(result.out, "open 520\n");
    EXPECT_EQ(result.err,
              "torven-sim: card 0: " + full + "/card0.flash: no space left on the device\n");
    EXPECT_EQ(std::wstring(TORVEN_GetStatusStringW(TORVEN_SIM_STATUS_NO_SPACE, 1)),
              L"No space left for a simulator file (see sim.log)");
}
#endif

#if !defined(_WIN32)
TEST_F(PlantedFile, AMissingDirectoryIsCreatedPrivate) {
    const std::string inner = dir_.path() + "/new/torven-sim";
    testsupport::setEnv("TORVEN_SIM_DIR", inner.c_str());
    torvenSimReset();
    EXPECT_EQ(openStatus(), 0u);
    struct stat info {};
    ASSERT_EQ(stat(inner.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}
#endif

} // namespace
