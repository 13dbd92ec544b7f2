// kalvexread run as a process on simulated cards, what its test files share. Each case checks
// the whole stdout (into a pipe: no progress values, which go to a console only), nothing on
// stderr, the exit status, and the read-only promise: every card's whole flash as it was
// (torvensim dump), and for the card a run used, no erase, buffered program, programmed word
// or lock-bit command, no status read but check's one, no protocol violation or mistake of
// the command set, the register accesses of the run's bus cycles (build date, query,
// identifier, status and read cycles, worked out here and in each command's file), and the
// chip left in read-array mode for the next program (chip_peek). Trapped runs
// (KALVEX_E2E_TRAPPED=1) run every case that reaches the card's window through direct/kalvexread,
// dumps with a short /length.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "access_counts.h"
#include "scenario_support.h"

namespace kalvexread_e2e {

using namespace scenario;

// ---- The test's own account of what kalvexread prints and does -----------------------------

// Bus cycles of a run besides the two reads of the build date.
struct Cycles {
    uint64_t writes = 0;
    uint64_t reads = 0;
};

Cycles operator+(Cycles a, Cycles b);

AccessCounts accessesOf(const Cycles& c);

// The check that the chip answers and holds the half: 0x98, "QRY" (three words) and the size
// word 0x27, read array.
const Cycles kQueryCheck = {2, 4};

// The words of the query table that id reads.
constexpr uint64_t kIdQueryWords = 45;

// The lines that a command prints once it opened the card: the card's health, then its header.
std::string header(const Card& card);

// The pieces of `length` bytes from `start` as the read and verify passes cut them: progress
// values, printed to a console only (`bConsole`), and read array and one read per word begun
// for each piece.
std::string progressOf(const Card& card, uint32_t start, uint32_t length, Cycles* pCycles,
                       bool bConsole = false);

// verify of `file` against the half from `start`: the header, the pass with the first ten
// differences of each piece listed as kalvex's verify lists them and one line for the rest of
// the piece, the verdict; its cycles in *pCycles. With `bConsole`, as a console shows it. With
// bErased (+erased) the rest of the half past the image in the same way against erased bytes,
// the verdict's lines for both and where the first difference is.
std::string verifyRun(const Card& card, uint32_t start, const std::string& file,
                      const std::string& flash, Cycles* pCycles, bool bConsole = false,
                      bool bErased = false);

// The SHA-256 of `bytes` as sha256sum prints it, by the system's hash.
std::string sha256Of(const std::string& bytes);

// ---- Cards ------------------------------------------------------------------------------------

// A card of the default model whose chip has the layout and size.
Card chip(Blocks blocks, uint64_t size = 0x1000000);

// The card with its serial number, model, further TOML and the health lines that it prints.
Card with(Card c, uint32_t serial, uint32_t model, std::string toml = "",
          std::string healthLines = "");

// [card.fail] that cuts the power of kalvex's use of the card after that access, the card
// itself keeping its power: the chip is left loading its write buffer.
std::string cutInBufferLoad(const Card& card);

// ---- The fixture --------------------------------------------------------------------------------

class KalvexreadRun : public FlashRunTest {
  protected:
    static std::string kalvexreadProgram() {
        return program(trappedRuns() ? "direct/kalvexread" : "kalvexread");
    }

    testsupport::RunResult runKalvexread(const std::vector<std::string>& args) const {
        return runNamed(kalvexreadProgram(), args);
    }

    testsupport::RunResult runNamed(const std::string& path,
                                    const std::vector<std::string>& args) const {
        testsupport::RunResult r = testsupport::runProcess(path, args, kalvexOptions());
        r.out = testsupport::normalizeOutput(r.out);
        r.err = testsupport::normalizeOutput(r.err);
        return r;
    }

    // The read-only promise for card `card`: its last use changed nothing and made exactly
    // the accesses of `cycles`. A chip in the middle of a command answers `statusReads` of its
    // reads with its status (check reads it once itself), and refuses `refused` commands
    // (chip_sequence_errors: the one that check's identifier read ends, its query).
    void expectReadOnly(size_t card, const Cycles& cycles, uint64_t statusReads = 0,
                        uint64_t refused = 0) const {
        const std::string lines = "\n" + stats(card);
        EXPECT_NE(lines.find("\nstatus_reads: " + std::to_string(statusReads) + "\n"),
                  std::string::npos)
            << "card " << card << ": status_reads should be " << statusReads << " in:" << lines;
        EXPECT_NE(lines.find("\nchip_sequence_errors: " + std::to_string(refused) + "\n"),
                  std::string::npos)
            << "card " << card << ": chip_sequence_errors should be " << refused << " in:" << lines;
        for (const char* key :
             {"erases", "buffered_programs", "words_programmed", "lock_commands",
              "protocol_violations", "commands_while_busy", "overprogrammed_bits"}) {
            EXPECT_NE(lines.find("\n" + std::string(key) + ": 0\n"), std::string::npos)
                << "card " << card << ": " << key << " should be 0 in:" << lines;
        }
        const std::optional<AccessCounts> counted = countedAccesses(lines);
        ASSERT_TRUE(counted) << lines;
        const AccessCounts expected = accessesOf(cycles);
        EXPECT_EQ(counted->writes, expected.writes) << "register_writes of card " << card;
        EXPECT_EQ(counted->reads, expected.reads) << "register_reads of card " << card;
    }

    // No use of the card mapped its window: no stats were written.
    void expectNoUse(size_t card) const {
        EXPECT_NE(torvensim({"stats", "--card", std::to_string(card)}).exitCode, 0)
            << "card " << card << " should have no stats";
    }

    // The next program finds the chip in read-array mode: reads with no command before them
    // give the flash's words (at the chip's start, where the identifier and query modes answer
    // too, in the query table, and at the first block's lock word of both halves).
    void expectReadArray(size_t card, const std::string& flash) const {
        testsupport::RunResult r = testsupport::runProcess(
            program("chip_peek"), {std::to_string(card), "0", "2", "20", "22", "800004", "4"},
            kalvexOptions());
        std::string want;
        for (uint32_t a : {0x0u, 0x2u, 0x20u, 0x22u, 0x800004u, 0x4u}) {
            const size_t at = a % flash.size(); // the chip ignores the address bits above it
            want += format("%02x%02x\n", uint8_t(flash[at]), uint8_t(flash[at + 1]));
        }
        EXPECT_EQ(testsupport::normalizeOutput(r.out), want) << "card " << card;
    }

    void expectFlashAsBefore(size_t cards) const {
        for (size_t i = 0; i < cards; ++i) {
            EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << "card " << i;
        }
    }

    // direct/kalvexread, whose dumps the trapped window makes slow enough to be caught in the
    // middle; empty in trapped runs (whose table the untrapped one already holds) and without
    // the trapped build.
    static std::string slowKalvexread() {
        const std::string slow = program("direct/kalvexread");
        return trappedRuns() || !std::filesystem::exists(std::filesystem::u8path(slow)) ? "" : slow;
    }

    // Starts `path` with `args` in the background and reads its output up to the line that
    // begins the read pass, which it returns; *pOut gets every line read.
    std::string startUntilReading(testsupport::BackgroundProcess& process, const std::string& path,
                                  const std::vector<std::string>& args, std::string* pOut) const {
        EXPECT_TRUE(process.start(path, args, kalvexOptions()));
        std::string line = process.readLine(60);
        for (; !line.empty(); line = process.readLine(60)) {
            *pOut += line + "\n";
            if (line.rfind("Reading Flash", 0) == 0) {
                break;
            }
        }
        return line;
    }

    // The files of the working folder.
    std::set<std::string> workFiles() const {
        std::set<std::string> names;
        for (const auto& entry :
             std::filesystem::directory_iterator(std::filesystem::u8path(workDir()))) {
            names.insert(entry.path().filename().u8string());
        }
        return names;
    }

    std::string workFile(const std::string& name) const {
        return testsupport::readFile(workDir() + "/" + name);
    }
};

// ---- One table of runs with a card: id, verify, check, and refusals of each command ----------
//
// Each command's file adds its rows (INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ...)); the
// test that runs a row is in kalvexread_commands_test.cpp.

struct ReadCase {
    std::string name;
    std::vector<Card> cards;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files; // in the working folder
    std::string out;
    int result;
    size_t card;                  // the card the run uses
    std::optional<Cycles> cycles; // none: the run never maps the window
    uint64_t statusReads = 0;     // check's read of the chip's status
};

void PrintTo(const ReadCase& c, std::ostream* os);

class ReadCommands : public KalvexreadRun, public ::testing::WithParamInterface<ReadCase> {};

// A row's name as the test's name.
std::string readCaseName(const ::testing::TestParamInfo<ReadCase>& info);

// The case on the card of its serial number when that card is the second of the host: `first`
// goes before it, and the output names card 1.
void putSecond(ReadCase* pCase, const Card& first);

} // namespace kalvexread_e2e
