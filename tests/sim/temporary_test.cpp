// The temporary files of the simulator directory: a first use that dies while it creates the
// card's flash file (a power cut at that point, as a kill would end it) leaves its temporary
// file, which the next use of any process, or torvensim, removes; the card is then made as
// if nothing had happened. A temporary file whose writer lives is never removed, and a name
// that is not one of the simulator's temporary files is never touched.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim_fixture.h"
#include "sim_temporary.h"

using simtest::SimTest;

namespace {

namespace fs = std::filesystem;

const std::string kCard = "[[card]]\n[card.flash]\nsize = 0x800000\n";
const std::string kCutWhileCreating =
    kCard + "[card.fail]\npower_cut = { at = \"flash_file\", card = \"on\" }\n";

class TemporaryTest : public SimTest {
  protected:
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(fs::u8path(dir_.path()))) {
            names.insert(entry.path().filename().u8string());
        }
        return names;
    }

    // The temporary files of the folder.
    std::set<std::string> temporaries() const {
        std::set<std::string> names;
        for (const std::string& name : files()) {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                names.insert(name);
            }
        }
        return names;
    }

    // A first use of card 0 in another process, cut while it creates the flash file: its
    // temporary file stays, one MiB of it written, and no flash file is made.
    void cutFirstUse() {
        configure(kCutWhileCreating);
        const testsupport::RunResult cut =
            testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"0"});
        ASSERT_EQ(cut.exitCode, TORVEN_SIM_POWER_CUT_EXIT_CODE) << cut.out << cut.err;
        const std::set<std::string> left = temporaries();
        ASSERT_EQ(left.size(), 1u);
        const std::string name = *left.begin();
        EXPECT_EQ(name.rfind("card0.flash.", 0), 0u) << name;
        EXPECT_TRUE(torvensim::isTemporaryName(name)) << name;
        EXPECT_EQ(fs::file_size(fs::u8path(file(name))), 0x100000u);
        EXPECT_EQ(files().count("card0.flash"), 0u);
        configure(kCard);
    }
};

// The next use after the cut removes the leftover, whoever makes it: this process's library,
// another process's, torvensim; the card's flash is then made whole and erased.
TEST_F(TemporaryTest, AFirstUseCutWhileCreatingTheFlashLeavesATemporaryThatTheNextUseRemoves) {
    enum class Next { ThisProcess, AnotherProcess, Torvensim };
    const std::pair<Next, const char*> kNextUses[] = {{Next::ThisProcess, "ThisProcess"},
                                                      {Next::AnotherProcess, "AnotherProcess"},
                                                      {Next::Torvensim, "Torvensim"}};
    for (const auto& [next, name] : kNextUses) {
        SCOPED_TRACE(name);
        for (const char* file : {"card0.flash", "card0.chip", "card0.lock", "card0.stats"}) {
            fs::remove(fs::u8path(this->file(file)));
        }
        ASSERT_NO_FATAL_FAILURE(cutFirstUse());
        if (next == Next::ThisProcess) {
            TORVEN_Close(open(0));
        } else if (next == Next::AnotherProcess) {
            const testsupport::RunResult holder =
                testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"0"});
            EXPECT_EQ(testsupport::normalizeOutput(holder.out), "open 0\nclosed 0\n");
        } else {
            dir_.writeFile("word.bin", "\xff\xff");
            const testsupport::RunResult load =
                torvensim({"load", "--card", "0", "--address", "0", file("word.bin")});
            EXPECT_EQ(load.exitCode, 0) << load.err;
        }
        EXPECT_EQ(temporaries(), std::set<std::string>{});
        EXPECT_EQ(testsupport::readFile(file("card0.flash")), std::string(0x800000, '\xff'));
    }
}

// A temporary file being written (by this process here, which holds it as every writer does)
// is left alone by every use, in this process and in others, and by torvensim; so is a file
// whose name is not that of one of the simulator's temporary files.
TEST_F(TemporaryTest, ALiveWritersTemporaryAndOtherNamesAreLeftAlone) {
    configure(kCard);
    const std::vector<std::string> others = {
        "card0.flash.tmp", "notes.0123456789abcdef.tmp", "card0.flash.0123456789ABCDEF.tmp",
        "card0.lock.0123456789abcdef.tmp", "card.flash.0123456789abcdef.tmp"};
    for (const std::string& name : others) {
        EXPECT_FALSE(torvensim::isTemporaryName(name)) << name;
        dir_.writeFile(name, "kept");
    }
    std::optional<torvensim::TemporaryFile> live;
    live.emplace();
    std::string error;
    ASSERT_EQ(live->create(fs::u8path(file("card0.stats")), error), torvensim::SimProblem::None)
        << error;
    const std::set<std::string> before = temporaries();
    ASSERT_EQ(before.size(), others.size() + 1);

    TORVEN_Close(open(0));
    EXPECT_EQ(temporaries(), before);
    const testsupport::RunResult holder =
        testsupport::runProcess(testsupport::siblingProgram("sim_lock_holder"), {"0"});
    EXPECT_EQ(testsupport::normalizeOutput(holder.out), "open 0\nclosed 0\n");
    EXPECT_EQ(temporaries(), before);
    EXPECT_EQ(torvensim({"show"}).exitCode, 0);
    EXPECT_EQ(temporaries(), before);
    for (const std::string& name : others) {
        EXPECT_EQ(testsupport::readFile(file(name)), "kept") << name;
    }

    // Its writer gone without putting it into place, it goes with it.
    live.reset();
    std::set<std::string> kept(others.begin(), others.end());
    EXPECT_EQ(temporaries(), kept);
}

} // namespace
