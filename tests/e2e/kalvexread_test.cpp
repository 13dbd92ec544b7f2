// kalvexread run as a process on simulated cards, one named case per row: the cards.toml, the
// arguments, the files, and what must come of it: the whole stdout (progress values and
// carriage returns included), nothing on stderr, the exit status, and the read-only promise:
// every card's whole flash as it was (torvensim dump), and for the card a run used, no erase,
// buffered program, programmed word, lock-bit command or status read, no protocol violation or
// mistake of the command set, the register accesses of the run's bus cycles (build date, query,
// identifier and read cycles, worked out below), and the chip left in read-array mode for the
// next program (chip_peek). Trapped runs (KALVEX_E2E_TRAPPED=1) run every case that reaches the
// card's window through direct/kalvexread, dumps with a short /length.
#include "access_counts.h"
#include "platform_hash.h"
#include "scenario_support.h"
#include "torven_sim.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>

using namespace scenario;

namespace {

// ---- The test's own account of what kalvexread prints and does -----------------------------

// Bus cycles of a run besides the two reads of the build date.
struct Cycles {
    uint64_t writes = 0;
    uint64_t reads = 0;
};

Cycles operator+(Cycles a, Cycles b) {
    return {a.writes + b.writes, a.reads + b.reads};
}

AccessCounts accessesOf(const Cycles& c) {
    return {7 * c.writes + 6 * c.reads, 7 * c.writes + 7 * c.reads + 2};
}

// The check that the chip answers and holds the half: 0x98, "QRY" (three words) and the size
// word 0x27, read array.
const Cycles kQueryCheck = {2, 4};

// check's query: the same, and in the same query mode the erase block regions of the chip's
// table (word 0x2C and four words for each region: one region, or two with parameter blocks)
// when it answers "QRY".
Cycles checkCycles(Blocks blocks) {
    return {2, blocks == Blocks::None ? 9u : 13u};
}

// list's look at each chip: 0x98, "QRY" (three words), read array.
const Cycles kListQuery = {2, 3};

// The read-identifier and CFI-query codes of the chip types, as we read the P30 datasheet.
struct ChipType {
    const char* name;
    uint16_t device;
};
const ChipType kChipTypes[] = {{"28F640P30T", 0x8817}, {"28F640P30B", 0x881A},
                               {"28F128P30T", 0x8818}, {"28F128P30B", 0x881B},
                               {"28F256P30T", 0x8919}, {"28F256P30B", 0x891C}};

uint16_t deviceOf(const std::string& type) {
    for (const ChipType& t : kChipTypes) {
        if (type == t.name) {
            return t.device;
        }
    }
    return 0;
}

std::string typeOf(uint16_t device) {
    for (const ChipType& t : kChipTypes) {
        if (device == t.device) {
            return t.name;
        }
    }
    return "";
}

std::string header(const Card& card) {
    return card.healthLines + headerLines(card);
}

// What `id` prints of the chip `chip` (its own size and layout) with the device code `device`,
// for the half from `start` whose block locks are `locks`.
std::string identity(const Card& chip, uint16_t device, uint32_t start, const std::string& locks) {
    const std::string type = typeOf(device);
    const unsigned long long kiB = chip.size >> 10;
    const unsigned long long mains = chip.size / 0x20000;
    const unsigned long long end = chip.size - 1;
    std::string regions;
    switch (chip.blocks) {
    case Blocks::None:
        regions =
            format("Erase block region 1: %llu block(s) of 128 kiB, 0x0 - 0x%llx\n", mains, end);
        break;
    case Blocks::Bottom:
        regions = "Erase block region 1: 4 block(s) of 32 kiB, 0x0 - 0x1ffff\n" +
                  format("Erase block region 2: %llu block(s) of 128 kiB, 0x20000 - 0x%llx\n",
                         mains - 1, end);
        break;
    case Blocks::Top:
        regions = format("Erase block region 1: %llu block(s) of 128 kiB, 0x0 - 0x%llx\n",
                         mains - 1, end - 0x20000) +
                  format("Erase block region 2: 4 block(s) of 32 kiB, 0x%llx - 0x%llx\n",
                         end - 0x1ffff, end);
        break;
    }
    return format("Identifier codes: manufacturer 0x0089, device 0x%04x (%s)\n", device,
                  type.empty() ? "not a known type" : type.c_str()) +
           format("CFI query: command set 0x0001, interface 0x0001 (x16), write buffer 1024 "
                  "bytes, size %llu(0x%llx) kiB\n",
                  kiB, kiB) +
           regions +
           "Word program: typical 256 us, maximum 512 us\n"
           "Buffered program: typical 2048 us, maximum 8192 us\n"
           "Block erase: typical 1024 ms, maximum 4096 ms\n" +
           format("Block locks of Flash 0x%x - 0x%x:\n", start, start + kHalfBytes - 1) + locks;
}

// One run of blocks in one lock state.
std::string locks(uint64_t first, uint64_t end, const char* state, uint32_t blocks) {
    return format("0x%llx - 0x%llx: %s, %u block(s)\n", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(end - 1), state, blocks);
}

// Every block of the half in the state that a chip has after power-up.
std::string allLocked(const Card& chip, uint32_t start) {
    return locks(start, start + kHalfBytes, "locked", eraseBlockCount(chip, start));
}

// The words of the query table that id reads.
constexpr uint64_t kIdQueryWords = 45;

// id's cycles: the query table (0x98, 45 words, read array), then the identifier mode (0x90,
// the two codes and the lock state of each of the chip's `blocks` blocks of the half, read
// array).
Cycles identifyCycles(uint32_t blocks) {
    return {2 + 2, 45 + 2 + blocks};
}

// The pieces of `length` bytes from `start` as the read and verify passes cut them: progress
// values, and read array and one read per word begun for each piece.
std::string progressOf(const Card& card, uint32_t start, uint32_t length, Cycles* pCycles) {
    std::string out;
    uint64_t a = start;
    for (uint64_t left = length; left != 0;) {
        const Block b = blockAt(card, a);
        const uint64_t n = std::min<uint64_t>(b.start + b.length - a, left);
        out += format("0x%llx\r", static_cast<unsigned long long>(a));
        *pCycles = *pCycles + Cycles{1, (n + 1) / 2};
        a += n;
        left -= n;
    }
    return out;
}

// verify of `file` against the half from `start`: the header, the pass with the first ten
// differences of each piece listed as kalvex's verify lists them and one line for the rest of
// the piece, the verdict; its cycles in *pCycles.
std::string verifyRun(const Card& card, uint32_t start, const std::string& file,
                      const std::string& flash, Cycles* pCycles) {
    const std::string image = card.model == 0x111 ? reverseBits(file) : file;
    *pCycles = kQueryCheck;
    std::string out = header(card) + format("Verifying Flash 0x%x - 0x%x...\n", start,
                                            uint32_t(start + image.size() - 1));
    uint64_t a = start;
    uint64_t differences = 0;
    for (uint64_t left = image.size(); left != 0;) {
        const Block b = blockAt(card, a);
        const uint64_t n = std::min<uint64_t>(b.start + b.length - a, left);
        out += progressOf(card, uint32_t(a), uint32_t(n), pCycles);
        uint32_t m = 0;
        for (uint64_t i = a; i < a + n; ++i) {
            const uint8_t want = uint8_t(image[i - start]);
            const uint8_t got = uint8_t(flash[i]);
            if (want != got && m++ < 10) {
                out += format("*** expected 0x%02x actual 0x%02x index 0x%llx\n", want, got,
                              static_cast<unsigned long long>(i & ~1ull));
            }
        }
        if (m > 10) {
            out += format("*** 0x%x more difference(s) in 0x%llx - 0x%llx\n", m - 10,
                          static_cast<unsigned long long>(a),
                          static_cast<unsigned long long>(a + n - 1));
        }
        differences += m;
        a += n;
        left -= n;
    }
    return out + (differences == 0 ? std::string("MATCH              \n")
                                   : format("*** DIFFERS in 0x%llx byte(s)\n",
                                            static_cast<unsigned long long>(differences)));
}

// ---- Cards ------------------------------------------------------------------------------------

Card chip(Blocks blocks, uint64_t size = 0x1000000) {
    Card c;
    c.blocks = blocks;
    c.size = size;
    c.type = size == 0x800000        ? (blocks == Blocks::Top ? "28F640P30T" : "28F640P30B")
             : blocks == Blocks::Top ? "28F128P30T"
                                     : "28F128P30B";
    return c;
}

Card with(Card c, uint32_t serial, uint32_t model, std::string toml = "",
          std::string healthLines = "") {
    c.serial = serial;
    c.model = model;
    c.extraToml = std::move(toml);
    c.healthLines = std::move(healthLines);
    return c;
}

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
    // reads with its status.
    void expectReadOnly(size_t card, const Cycles& cycles, uint64_t statusReads = 0) const {
        const std::string lines = "\n" + stats(card);
        EXPECT_NE(lines.find("\nstatus_reads: " + std::to_string(statusReads) + "\n"),
                  std::string::npos)
            << "card " << card << ": status_reads should be " << statusReads << " in:" << lines;
        for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands",
                                "protocol_violations", "chip_sequence_errors",
                                "commands_while_busy", "overprogrammed_bits"}) {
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

// ---- id and verify, and refusals with a card: one table ----------------------------------------

struct ReadCase {
    std::string name;
    std::vector<Card> cards;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> files; // in the working folder
    std::string out;
    int result;
    size_t card;                  // the card the run uses
    std::optional<Cycles> cycles; // none: the run never maps the window
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// id on `card` (the chip as it is): its header as the driver reports it (`reportedSize`, when
// not the chip's), the chip's identity with its device code (`device`, when not that of its
// type) and lock lines, then the disagreements or the verdict of agreement.
struct IdCase {
    std::string disagreements = {};
    uint64_t reportedSize = 0;
    std::optional<uint16_t> device = {};
};

ReadCase identifies(std::string name, const Card& card, std::vector<std::string> args,
                    uint32_t start, const std::string& lockLines, uint32_t blocks,
                    const IdCase& id = {}) {
    Card reported = card;
    reported.size = id.reportedSize != 0 ? id.reportedSize : card.size;
    const uint16_t device = id.device ? *id.device : deviceOf(card.type);
    const std::string out = header(reported) + identity(card, device, start, lockLines) +
                            (id.disagreements.empty() ? "AGREE              \n" : id.disagreements);
    return {std::move(name),
            {card},
            std::move(args),
            {},
            out,
            id.disagreements.empty() ? 0 : -1,
            0,
            identifyCycles(blocks)};
}

// The file `name` of the half from `start` of card 0 (`card`), with `change` applied to it.
ReadCase verifies(std::string name, Card card, uint32_t start, uint32_t length,
                  void (*change)(std::string&) = nullptr) {
    const std::string flash = preloadBytes(card, 0);
    std::string file = flash.substr(start, length);
    if (card.model == 0x111) {
        file = reverseBits(file);
    }
    if (change != nullptr) {
        change(file);
    }
    Cycles cycles;
    const std::string out = verifyRun(card, start, file, flash, &cycles);
    std::vector<std::string> args = {"verify", "image.bin"};
    if (start == kFailsafeStart) {
        args.insert(args.begin(), "+failsafe");
    }
    const int result = out.find("MATCH") != std::string::npos ? 0 : -1;
    return {std::move(name), {card}, args, {{"image.bin", file}}, out, result, 0, cycles};
}

// check of a file of `size` bytes on `card`, whose index is `index`: the header, the line of
// what kalvex would write, READY.
ReadCase checks(std::string name, const Card& card, std::vector<std::string> args, uint32_t start,
                uint32_t size, const char* board) {
    const std::string empty =
        size != 0 ? ""
                  : format("kalvex would erase the whole half 0x%x - 0x%x and write nothing: "
                           "image.bin is empty\n",
                           start, start + kHalfBytes - 1);
    const std::string out =
        header(card) + empty +
        format("kalvex would write image.bin, 0x%x (%u) bytes, into the %s half 0x%x - 0x%x of "
               "card 0 (serial %u, model 0x%x, %s)\n",
               size, size, start == kFailsafeStart ? "failsafe" : "default", start,
               start + kHalfBytes - 1, card.serial, card.model, board) +
        "READY\n";
    args.insert(args.end(), {"check", "image.bin"});
    return {std::move(name),
            {card},
            std::move(args),
            {{"image.bin", patternBytes(size, 5)}},
            out,
            0,
            0,
            checkCycles(card.blocks)};
}

std::vector<ReadCase> readCases() {
    const Card top = chip(Blocks::Top);
    const Card bottom = chip(Blocks::Bottom);
    const Card uniform = chip(Blocks::None);
    const Card small = chip(Blocks::Bottom, 0x800000);
    const Card overReported = with(small, 1000, 0x101, "reported_size = 0x2000000\n");
    Card asReported = overReported;
    asReported.size = 0x2000000;
    const std::string chipTooSmall =
        "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before the chosen "
        "half 0x800000 - 0xffffff\n";
    const std::string unsupported = refusalLines();
    Card smallAsReported = small; // as the driver that takes it for 16 MiB reports it
    smallAsReported.size = 0x1000000;

    std::vector<ReadCase> cases = {
        // id where the chip and the driver agree, on each layout.
        identifies("IdAgreesUniformBlocks", uniform, {"id"}, kDefaultStart,
                   allLocked(uniform, kDefaultStart), 64),
        identifies("IdAgreesBottomBlocksFailsafeHalf", bottom, {"+failsafe", "id"}, kFailsafeStart,
                   allLocked(bottom, kFailsafeStart), 67),
        identifies("IdAgreesTopBlocks", top, {"id"}, kDefaultStart, allLocked(top, kDefaultStart),
                   67),
        // A card in error state is reported, not cleared.
        identifies("IdOnACardInErrorState",
                   with(top, 1000, 0x101, "[card.health]\nerror = true\ndma_errors = 0x2\n",
                        "+++ Device is in error state:\n"
                        "+++ Window errors = 0x00000000, DMA errors = 0x00000002, Direct "
                        "Master errors = 0x00000000\n"
                        "+++ Model-specific errors = { low: 0x00000000, high: 0x00000000 }\n"
                        "+++ Decoded flags are:\n"
                        "+++   DMA engine 1 I/O bus timeout detected\n"),
                   {"id"}, kDefaultStart, allLocked(top, kDefaultStart), 67),

        // id where they disagree: each point on its own line.
        identifies("IdDeviceCodeDisagrees", with(top, 1000, 0x101, "device_code = 0x881B\n"),
                   {"id"}, kDefaultStart, allLocked(top, kDefaultStart), 67,
                   {"*** Flash type: the driver reports 28F128P30T, the chip is 28F128P30B\n"
                    "*** DISAGREE in 0x1 point(s)\n",
                    0, 0x881B}),
        identifies("IdDeviceCodeOfNoKnownType", with(top, 1000, 0x101, "device_code = 0x1234\n"),
                   {"id"}, kDefaultStart, allLocked(top, kDefaultStart), 67,
                   {"*** Flash type: the driver reports 28F128P30T, the chip's codes are of no "
                    "known type\n"
                    "*** DISAGREE in 0x1 point(s)\n",
                    0, 0x1234}),
        identifies("IdSizeDisagrees", with(uniform, 1000, 0x101, "reported_size = 0x2000000\n"),
                   {"id"}, kDefaultStart, allLocked(uniform, kDefaultStart), 64,
                   {"*** Flash size: the driver reports 32768 kiB, the chip 16384 kiB\n"
                    "*** DISAGREE in 0x1 point(s)\n",
                    0x2000000}),
        identifies("IdLayoutDisagrees",
                   with(top, 1000, 0x101, "reported_parameter_blocks = \"bottom\"\n"),
                   {"+failsafe", "id"}, kFailsafeStart, allLocked(top, kFailsafeStart), 64,
                   {"*** Flash block at 0x0: the driver reports 0x0 - 0x7fff, the chip 0x0 - "
                    "0x1ffff\n"
                    "*** Flash block at 0x8000: the driver reports 0x8000 - 0xffff, the chip 0x0 "
                    "- 0x1ffff\n"
                    "*** Flash block at 0x10000: the driver reports 0x10000 - 0x17fff, the chip "
                    "0x0 - 0x1ffff\n"
                    "*** Flash block at 0x18000: the driver reports 0x18000 - 0x1ffff, the chip "
                    "0x0 - 0x1ffff\n"
                    "*** DISAGREE in 0x4 point(s)\n"}),
        // A chip of 8 MiB that the driver takes for 16 MiB: the default half lies beyond it.
        identifies("IdChipEndsBeforeTheHalf",
                   with(small, 1000, 0x101, "reported_size = 0x1000000\n"), {"id"}, kDefaultStart,
                   "0x800000 - 0xffffff: beyond the chip\n", 0,
                   {"*** Flash size: the driver reports 16384 kiB, the chip 8192 kiB\n"
                    "*** Flash blocks from 0x800000: the driver reports 0x800000 - 0x81ffff and "
                    "more, beyond the chip\n"
                    "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before "
                    "the chosen half 0x800000 - 0xffffff\n"
                    "*** DISAGREE in 0x3 point(s)\n",
                    0x1000000}),

        // verify: kalvex's verify pass, and its verdict.
        verifies("VerifyEqual", top, kDefaultStart, 0x100),
        verifies("VerifyOddLength", top, kDefaultStart, 0x101),
        verifies("VerifyOneByteOff", top, kDefaultStart, 0x100,
                 [](std::string& f) { f[0x41] = char(f[0x41] ^ 0x10); }),
        verifies("VerifyLastOddByteOff", top, kDefaultStart, 0x101,
                 [](std::string& f) { f[0x100] = char(~f[0x100]); }),
        // Twelve differences in the first block (ten listed, then one line for the other two)
        // and one in the second: the limit counts per piece.
        verifies("VerifyDifferencesInTwoBlocks", bottom, kFailsafeStart, 0x8010,
                 [](std::string& f) {
                     for (size_t i = 0; i < 12; ++i) {
                         f[0x100 + 3 * i] = char(f[0x100 + 3 * i] + 1);
                     }
                     f[0x8001] = char(f[0x8001] ^ 0x80);
                 }),
        // Exactly ten differences in a piece are all listed, with no line for the rest;
        // eleven list ten and one more.
        verifies("VerifyTenDifferencesListsAll", top, kDefaultStart, 0x100,
                 [](std::string& f) {
                     for (size_t i = 0; i < 10; ++i) {
                         f[0x10 + 5 * i] = char(f[0x10 + 5 * i] ^ 0x01);
                     }
                 }),
        verifies("VerifyElevenDifferencesListsTen", top, kDefaultStart, 0x100,
                 [](std::string& f) {
                     for (size_t i = 0; i < 11; ++i) {
                         f[0x10 + 5 * i] = char(f[0x10 + 5 * i] ^ 0x01);
                     }
                 }),
        verifies("VerifyBitReversedModel", with(top, 1000, 0x111), kDefaultStart, 0x1001),
        {"VerifyLargerThanAHalf",
         {top},
         {"verify", "big.bin"},
         {{"big.bin", std::string(0x800001, '\x5a')}},
         header(top) + "*** Bitstream big.bin is too large: 0x800001 bytes, the Flash half holds "
                       "0x800000\n",
         -1,
         0,
         Cycles{}},
        {"VerifyEmptyFile",
         {top},
         {"verify", "empty.bin"},
         {{"empty.bin", ""}},
         header(top) + "*** Bitstream empty.bin is empty: there is nothing to compare\n",
         -1,
         0,
         Cycles{}},
        {"VerifyMissingFile",
         {top},
         {"verify", "none.bin"},
         {},
         header(top) + "*** Failed to load bitstream none.bin: File not found\n",
         -1,
         0,
         Cycles{}},
        {"VerifyWrongName",
         {top},
         {"verify", "image.bi"},
         {{"image.bi", "ab"}},
         "*** Specified file does not have .bin file extension\n",
         -1,
         0,
         std::nullopt},

        // check: what kalvex would write, or the first of kalvex's refusals.
        checks("CheckReady", top, {}, kDefaultStart, 0x100, "Alder-4 PCIe x4"),
        checks("CheckReadyFailsafeHalfOfTheBitReversedModel", with(bottom, 1000, 0x111),
               {"+failsafe"}, kFailsafeStart, 0x1001, "Maple-8 PCIe x8"),
        checks("CheckReadyOnTheCardOfASerialNumber", with(uniform, 1001, 0x10D), {"/sn", "1001"},
               kDefaultStart, 0x800000, "Larch-16 PCIe x16"),
        // An empty image: kalvex erases the half and writes nothing, and check says so.
        checks("CheckReadyEmptyImageSaysTheHalfIsLeftErased", top, {}, kDefaultStart, 0,
               "Alder-4 PCIe x4"),
        {"CheckUnsupportedModel",
         {with(top, 1000, 0x104)},
         {"check", "image.bin"},
         {{"image.bin", "ab"}},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"CheckNoSuchCard",
         {top},
         {"/index", "1", "check", "image.bin"},
         {{"image.bin", "ab"}},
         "*** Failed to open card with index 1: No such device\n",
         -2,
         0,
         std::nullopt},
        {"CheckFlashTooSmallForTheHalf",
         {small},
         {"check", "image.bin"},
         {{"image.bin", "ab"}},
         header(small) +
             "*** Flash of 8192 kiB is too small for the Flash half 0x800000 - 0xffffff\n",
         -1,
         0,
         Cycles{}},
        {"CheckChipEndsBeforeTheHalf",
         {with(small, 1000, 0x101, "reported_size = 0x1000000\n")},
         {"check", "image.bin"},
         {{"image.bin", "ab"}},
         header(smallAsReported) +
             "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends before the "
             "chosen half 0x800000 - 0xffffff\n",
         -1,
         0,
         checkCycles(small.blocks)},
        {"CheckImageLargerThanAHalf",
         {top},
         {"check", "big.bin"},
         {{"big.bin", std::string(0x800001, '\x5a')}},
         header(top) + "*** Bitstream big.bin is too large: 0x800001 bytes, the Flash half holds "
                       "0x800000\n",
         -1,
         0,
         Cycles{}},
        {"CheckMissingImage",
         {top},
         {"check", "none.bin"},
         {},
         header(top) + "*** Failed to load bitstream none.bin: File not found\n",
         -1,
         0,
         Cycles{}},
        {"CheckWrongName",
         {top},
         {"check", "image.bi"},
         {{"image.bi", "ab"}},
         "*** Specified file does not have .bin file extension\n",
         -1,
         0,
         std::nullopt},

        // The card: chosen as kalvex chooses it, refused as kalvex refuses it.
        identifies("IdOnTheCardOfASerialNumber", with(uniform, 1001, 0x10D), {"/sn", "1001", "id"},
                   kDefaultStart, allLocked(uniform, kDefaultStart), 64),
        {"IdNoSuchCard",
         {top},
         {"/index", "3", "id"},
         {},
         "*** Failed to open card with index 3: No such device\n",
         -2,
         0,
         std::nullopt},
        {"IdUnsupportedModel",
         {with(top, 1000, 0x104)},
         {"id"},
         {},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"DumpUnsupportedModel",
         {with(top, 1000, 0x110)},
         {"dump", "a.bin"},
         {},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"VerifyUnsupportedModel",
         {with(top, 1000, 0x100)},
         {"verify", "a.bin"},
         {{"a.bin", "ab"}},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"SumUnsupportedModel",
         {with(top, 1000, 0x10E)},
         {"sum"},
         {},
         unsupported,
         -1,
         0,
         std::nullopt},
        {"SumFlashTooSmallForTheHalf",
         {small},
         {"/length", "0x10", "sum"},
         {},
         header(small) +
             "*** Flash of 8192 kiB is too small for the Flash half 0x800000 - 0xffffff\n",
         -1,
         0,
         Cycles{}},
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
        {"VerifyChipEndsBeforeTheHalf",
         {overReported},
         {"verify", "a.bin"},
         {{"a.bin", "ab"}},
         header(asReported) + chipTooSmall,
         -1,
         0,
         kQueryCheck},
    };
    // The card of the serial number is the second.
    for (ReadCase& c : cases) {
        if (c.name == "IdOnTheCardOfASerialNumber" ||
            c.name == "CheckReadyOnTheCardOfASerialNumber") {
            c.cards.insert(c.cards.begin(), top);
            c.card = 1;
            const size_t at = c.out.find("card 0 (");
            if (at != std::string::npos) {
                c.out.replace(at, 8, "card 1 (");
            }
        }
    }
    return cases;
}

class ReadCommands : public KalvexreadRun, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadCommands, Run) {
    const ReadCase& c = GetParam();
    if (trappedRuns() && !c.cycles) {
        GTEST_SKIP() << "the run never reaches the register window";
    }
    ASSERT_NO_FATAL_FAILURE(setCards(c.cards));
    for (const auto& [name, bytes] : c.files) {
        writeImage(name, bytes);
    }
    const testsupport::RunResult r = runKalvexread(c.args);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result));
    for (size_t i = 0; i < c.cards.size(); ++i) {
        if (i == c.card && c.cycles) {
            expectReadOnly(i, *c.cycles);
            expectReadArray(i, before(i));
        } else {
            expectNoUse(i);
        }
    }
    expectFlashAsBefore(c.cards.size());
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ::testing::ValuesIn(readCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             return info.param.name;
                         });

// ---- check beside kalvex: where the driver's block records are wrong ---------------------------

// check on a card whose driver answers one block record wrongly, then kalvex on the same card:
// check ends with kalvex's own line and status before its erase pass, having read no more than
// its query; kalvex then refuses with that line, after `erases` erases. A driver whose records
// are inside the half but not the chip's blocks is refused by check alone: kalvex writes by
// them and passes, with the chip's last parameter blocks never erased.
struct BesideKalvex {
    const char* name;
    Card card;
    std::string checkLines; // after the header
    int kalvexResult;       // kalvex's status on the same card (and check's, but for the layout)
    uint64_t kalvexErases;
};

void PrintTo(const BesideKalvex& c, std::ostream* os) {
    *os << c.name;
}

std::vector<BesideKalvex> besideKalvexCases() {
    const Card top = chip(Blocks::Top);
    const auto failing = [&](const std::string& rule) {
        return with(top, 1000, 0x101, "[card.fail]\nflash_block_info = " + rule + "\n");
    };
    return {
        {"RequestFailsAtTheHalfsStart", failing("{ status = 263, at = 0x800000 }"),
         "*** Failed to get Flash block information for location 0x800000: Hardware error\n", -1,
         0},
        {"RecordStartsInTheOtherHalf", failing("{ start = 0x7e0000, at = 0x800000 }"),
         "*** Flash block information for location 0x800000 is invalid: start 0x7e0000 length "
         "0x20000\n",
         -1, 0},
        {"RecordOfLengthZero", failing("{ length = 0, at = 0x800000 }"),
         "*** Flash block information for location 0x800000 is invalid: start 0x800000 length "
         "0x0\n",
         -1, 0},
        // The ninth request is for 0x900000: a record that ends where the location starts.
        {"RecordEndsAtTheLocation", failing("{ start = 0x8e0000, call = 9 }"),
         "*** Flash block information for location 0x900000 is invalid: start 0x8e0000 length "
         "0x20000\n",
         -1, 8},
        {"RecordEndsOneBytePastTheHalf", failing("{ length = 0x8001, at = 0xff8000 }"),
         "*** Flash block information for location 0xff8000 is invalid: start 0xff8000 length "
         "0x8001\n",
         -1, 66},
        {"RequestFailsInsideTheHalf", failing("{ status = 263, at = 0x900000 }"),
         "*** Failed to get Flash block information for location 0x900000: Hardware error\n", -1,
         8},
        // The card's information asked for once more than kalvex asks for it fails: neither
        // program asks for it.
        {"FourthCardInformationCallFails",
         with(top, 1000, 0x101, "[card.fail]\ncard_info = { status = 263, call = 4 }\n"),
         "kalvex would write image.bin, 0x100 (256) bytes, into the default half 0x800000 - "
         "0xffffff of card 0 (serial 1000, model 0x101, Alder-4 PCIe x4)\nREADY\n",
         0, 67},
        {"RecordsAreNotTheChipsBlocks",
         with(top, 1000, 0x101, "reported_parameter_blocks = \"none\"\n"),
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xffffff, the chip 0xfe0000 "
         "- 0xfe7fff\n"
         "*** kalvex would erase and write by the driver's block records, which are not the "
         "chip's blocks: part of the half would keep its old bytes\n",
         0, 64},
        // Four records that are not the chip's blocks: the line for the first one only.
        {"RecordsAreAnotherChipsBlocks",
         with(chip(Blocks::Bottom), 1000, 0x101, "reported_parameter_blocks = \"top\"\n"),
         "*** Flash block at 0xfe0000: the driver reports 0xfe0000 - 0xfe7fff, the chip 0xfe0000 "
         "- 0xffffff\n"
         "*** kalvex would erase and write by the driver's block records, which are not the "
         "chip's blocks: part of the half would keep its old bytes\n",
         0, 67},
    };
}

class CheckBesideKalvex : public KalvexreadRun,
                          public ::testing::WithParamInterface<BesideKalvex> {};

TEST_P(CheckBesideKalvex, SameVerdict) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const BesideKalvex& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(setCards({c.card}));
    writeImage("image.bin", patternBytes(0x100, 5));
    const testsupport::RunResult r = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(r.out, header(c.card) + c.checkLines);
    EXPECT_EQ(r.err, "");
    const bool bReady = c.checkLines.find("READY\n") != std::string::npos;
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(bReady ? 0 : -1));
    expectReadOnly(0, checkCycles(c.card.blocks));
    expectReadArray(0, before(0));
    expectFlashAsBefore(1);

    const testsupport::RunResult k = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(k.exitCode, testsupport::expectedExitCode(c.kalvexResult)) << k.out;
    // kalvex ends with check's refusal, or PASSED where check said READY or refused the layout.
    const std::string last = c.kalvexResult != 0 ? c.checkLines : "PASSED             \n";
    EXPECT_TRUE(k.out.size() >= last.size() &&
                k.out.compare(k.out.size() - last.size(), std::string::npos, last) == 0)
        << k.out;
    EXPECT_EQ(statsValue(stats(0), "erases"), std::optional<uint64_t>(c.kalvexErases));
}

INSTANTIATE_TEST_SUITE_P(Table, CheckBesideKalvex, ::testing::ValuesIn(besideKalvexCases()),
                         [](const ::testing::TestParamInfo<BesideKalvex>& info) {
                             return std::string(info.param.name);
                         });

// ---- A chip that a cut write left in the middle of a command -------------------------------

// The accesses of kalvex on `card` writing 0x800 bytes into the default half, up to the 100th
// word that it loads into the write buffer of the first buffered program: a write cycle is
// 14 accesses, a read cycle 13; 0xE8, the wait for the buffer (busy once), the count, the
// words.
uint64_t accessesUntilBufferLoad(const Card& card) {
    const std::optional<AccessCounts> counts =
        expectedAccesses(card, kDefaultStart, 0x800, {Stop::Pass::Program, kDefaultStart});
    return counts->writes + counts->reads + 14 + (1 + kBufferBusy) * 13 + 14 + 100 * 14;
}

// [card.fail] that cuts the power of kalvex's use of the card after that access, the card
// itself keeping its power: the chip is left loading its write buffer.
std::string cutInBufferLoad(const Card& card) {
    return "[card.fail]\npower_cut = { at = " + std::to_string(accessesUntilBufferLoad(card) + 1) +
           ", card = \"on\" }\n";
}

// The refusal of a chip left loading its write buffer, and what to do about it.
const std::string kCutShortQuery =
    "*** The Flash chip does not answer its CFI query (0x0080 0x0080 0x0080 at word 0x10): it is "
    "busy or in the middle of a command\n";
const std::string kCutShort =
    kCutShortQuery +
    "*** A write to this card was cut short: run kalvex again with the same image to finish it, "
    "or power-cycle the card\n";
// check's line for it before its own verdict.
const std::string kResetFirst =
    "kalvex resets the chip before its CFI query, which check does not do: power-cycle the card "
    "and run check again, or run kalvex, which refuses the card if the chip still does not "
    "answer\n";

// ---- A chip that answers no CFI query -----------------------------------------------------------

// A chip that takes the query command for one it does not know, as one of another command set
// would: kalvex refuses it before any erase with its own line, and every kalvexread command
// that reads the chip refuses it too; check, which cannot make kalvex's reset, never says
// READY.
TEST_F(KalvexreadRun, AChipThatAnswersNoQueryIsRefusedByEveryProgram) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const Card card = with(chip(Blocks::Top), 1000, 0x101, "[card.faults]\nno_query = true\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("image.bin", patternBytes(0x100, 9));
    const std::string words = "(0x00b0 0x00b0 0x00b0 at word 0x10)";

    const testsupport::RunResult k = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(k.exitCode, testsupport::expectedExitCode(-1));
    const std::string refusal = "*** The Flash chip does not answer its CFI query " + words +
                                ": nothing was erased; power the card off and on, then run "
                                "again\n";
    EXPECT_TRUE(k.out.size() >= refusal.size() &&
                k.out.compare(k.out.size() - refusal.size(), std::string::npos, refusal) == 0)
        << k.out;
    for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands"}) {
        EXPECT_EQ(statsValue(stats(0), key), std::optional<uint64_t>(0)) << key;
    }
    expectFlashAsBefore(1);

    const std::string noAnswer = "*** The Flash chip does not answer its CFI query " + words +
                                 ": it is busy or in the middle of a command\n";
    const struct {
        std::vector<std::string> args;
        int result;
        const char* verdict;
    } kCommands[] = {
        {{"id"}, -1, "*** A write to this card was cut short"},
        {{"verify", "image.bin"}, -1, "*** A write to this card was cut short"},
        {{"/length", "0x10", "dump", "backup.bin"}, -1, "*** A write to this card was cut short"},
        {{"sum"}, -1, "*** A write to this card was cut short"},
        {{"check", "image.bin"}, 1, "UNDECIDED\n"},
    };
    for (const auto& c : kCommands) {
        SCOPED_TRACE(c.args.back());
        const testsupport::RunResult r = runKalvexread(c.args);
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result)) << r.out;
        EXPECT_NE(r.out.find(header(card) + noAnswer), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.verdict), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("READY\n"), std::string::npos) << r.out;
        // The chip answers the reads of the query with its status, the programs' own doing.
        for (const char* key : {"erases", "buffered_programs", "words_programmed", "lock_commands",
                                "protocol_violations"}) {
            EXPECT_EQ(statsValue(stats(0), key), std::optional<uint64_t>(0)) << key;
        }
    }
    EXPECT_EQ(workFiles(), std::set<std::string>{"image.bin"});
    expectFlashAsBefore(1);
}

// check on a chip that answers no query still asks for the half's block records as kalvex's
// erase pass does: one that kalvex refuses is refused, not left undecided.
TEST_F(KalvexreadRun, CheckOfAChipThatAnswersNoQueryRefusesABadBlockRecord) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const Card card = with(chip(Blocks::Top), 1000, 0x101,
                           "[card.faults]\nno_query = true\n[card.fail]\nflash_block_info = { "
                           "status = 263, at = 0x900000 }\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("image.bin", patternBytes(0x100, 9));
    const testsupport::RunResult r = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(r.out, header(card) +
                         "*** The Flash chip does not answer its CFI query (0x00b0 0x00b0 0x00b0 "
                         "at word 0x10): it is busy or in the middle of a command\n"
                         "*** Failed to get Flash block information for location 0x900000: "
                         "Hardware error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    expectFlashAsBefore(1);
}

// ---- verify of a file that differs everywhere ------------------------------------------------

// A whole half that differs in every byte: ten lines and one more line for each block, not a
// line for each byte.
TEST_F(KalvexreadRun, VerifyOfAHalfThatDiffersEverywhereIsShort) {
    if (trappedRuns()) {
        GTEST_SKIP() << "a whole half through the trapped window: the untrapped run has it";
    }
    const Card card = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    std::string file = before(0).substr(kDefaultStart, kHalfBytes);
    for (char& c : file) {
        c = char(~c);
    }
    writeImage("image.bin", file);
    const testsupport::RunResult r = runKalvexread({"verify", "image.bin"});
    Cycles cycles;
    EXPECT_EQ(r.out, verifyRun(card, kDefaultStart, file, before(0), &cycles));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
    const size_t blocks = eraseBlockCount(card, kDefaultStart);
    const size_t lines = size_t(std::count(r.out.begin(), r.out.end(), '\n'));
    EXPECT_LE(lines, 3 + 11 * blocks + 1) << "header, 11 lines per block, verdict";
    EXPECT_NE(r.out.find("*** DIFFERS in 0x800000 byte(s)\n"), std::string::npos);
    expectReadOnly(0, cycles);
    expectFlashAsBefore(1);
}

// ---- A write cut short
// ---------------------------------------------------------------------------

// kalvex cut in the middle of loading a write buffer leaves the chip in the middle of a
// command: every kalvexread command that reads the chip refuses and says what to do, list
// shows it, and after kalvex is run again with the same image verify matches.
TEST_F(KalvexreadRun, AWriteCutShortIsShownWithWhatToDo) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    Card card = chip(Blocks::Top);
    Card cut = card;
    cut.extraToml = cutInBufferLoad(card);
    ASSERT_NO_FATAL_FAILURE(setCards({cut}));
    const std::string image = patternBytes(0x800, 31);
    writeImage("image.bin", image);
    ASSERT_EQ(runAccessorKalvex({"image.bin"}).exitCode, TORVEN_SIM_POWER_CUT_EXIT_CODE);
    rewriteCards({card});
    const std::string cutFlash = dumpFlash(0);

    struct Refused {
        std::vector<std::string> args;
        Cycles cycles;
    };
    const Refused commands[] = {
        {{"verify", "image.bin"}, kQueryCheck},
        {{"id"}, Cycles{2, kIdQueryWords}},
        {{"/length", "0x10", "dump", "backup.bin"}, kQueryCheck},
    };
    for (const Refused& c : commands) {
        SCOPED_TRACE(c.args.front());
        const testsupport::RunResult r = runKalvexread(c.args);
        EXPECT_EQ(r.out, header(card) + kCutShort);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
        expectReadOnly(0, c.cycles, c.cycles.reads);
        EXPECT_TRUE(sameFlash(dumpFlash(0), cutFlash));
    }
    // check cannot tell without the reset that kalvex makes first: neither READY nor a refusal.
    const testsupport::RunResult checked = runKalvexread({"check", "image.bin"});
    EXPECT_EQ(checked.out, header(card) + kCutShortQuery + kResetFirst + "UNDECIDED\n");
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.exitCode, testsupport::expectedExitCode(1));
    expectReadOnly(0, kQueryCheck, kQueryCheck.reads);
    EXPECT_TRUE(sameFlash(dumpFlash(0), cutFlash));
    EXPECT_EQ(workFiles(), std::set<std::string>{"image.bin"});

    const testsupport::RunResult again = runAccessorKalvex({"image.bin"});
    EXPECT_EQ(again.exitCode, testsupport::expectedExitCode(0)) << again.out;
    std::string flash = before(0);
    flash.replace(kDefaultStart, kHalfBytes,
                  image + std::string(kHalfBytes - image.size(), '\xff'));
    const testsupport::RunResult r = runKalvexread({"verify", "image.bin"});
    Cycles cycles;
    EXPECT_EQ(r.out, verifyRun(card, kDefaultStart, image, flash, &cycles));
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, cycles);
}

// ---- id after kalvex: the blocks that its erase pass unlocked --------------------------------

// kalvex unlocks every block of the half before it erases it, and the chip keeps its lock bits
// until a reset; a block that refuses to unlock stays locked.
TEST_F(KalvexreadRun, IdAfterKalvexShowsTheBlocksThatItUnlocked) {
    Card card = chip(Blocks::None);
    card.faults.push_back({Fault::Kind::Locked, 0x8C0000});
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    writeImage("image.bin", patternBytes(0x100, 3));
    ASSERT_EQ(runAccessorKalvex({"image.bin"}).exitCode, testsupport::expectedExitCode(0));
    const std::string flash = dumpFlash(0);

    const testsupport::RunResult r = runKalvexread({"id"});
    EXPECT_EQ(r.out, header(card) +
                         identity(card, deviceOf(card.type), kDefaultStart,
                                  locks(0x800000, 0x8C0000, "unlocked", 6) +
                                      locks(0x8C0000, 0x8E0000, "locked", 1) +
                                      locks(0x8E0000, 0x1000000, "unlocked", 57)) +
                         "AGREE              \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, identifyCycles(64));
    expectReadArray(0, flash);
    EXPECT_TRUE(sameFlash(dumpFlash(0), flash));
}

// ---- list ---------------------------------------------------------------------------------------

// Seven cards: one that answers, one that another process holds, one in error state, one of a
// model that kalvex refuses (whose window is not read), one whose open fails, one whose flash
// file has the wrong size, one whose chip a cut write left in the middle of a command.
TEST_F(KalvexreadRun, ListShowsEveryCardAndItsState) {
    const Card top = chip(Blocks::Top);
    std::vector<Card> cards = {
        with(top, 1000, 0x101),
        with(top, 1001, 0x10C),
        with(chip(Blocks::Bottom, 0x800000), 1002, 0x111,
             "[card.health]\nerror = true\nwindow_errors = 0x1\n"),
        with(top, 1003, 0x104),
        with(top, 1004, 0x101, "[card.fail]\nopen = 263\n"),
        with(top, 1005, 0x101),
        with(top, 1006, 0x101),
    };
    cards[6].extraToml = cutInBufferLoad(cards[6]);
    ASSERT_NO_FATAL_FAILURE(setCards(cards));
    writeImage("image.bin", patternBytes(0x800, 31));
    ASSERT_EQ(runAccessorKalvex({"/index", "6", "image.bin"}).exitCode,
              TORVEN_SIM_POWER_CUT_EXIT_CODE);
    const std::string cutFlash = dumpFlash(6);
    cards[6].extraToml.clear();
    rewriteCards(cards);
    const std::string flash5 = simFile("card5.flash");
    std::filesystem::resize_file(std::filesystem::u8path(flash5), 0x1000);
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(program("card_holder"), {"1"}, kalvexOptions()));
    ASSERT_EQ(holder.readLine(), "open");

    const testsupport::RunResult r = runKalvexread({"list"});
    holder.kill();
    const std::string date = "bridge build date 18/12/2026 09:30:15 (0x18122026_09301500)";
    EXPECT_EQ(r.out, "Card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), " + date +
                         ", Flash 28F128P30T 16384(0x4000) kiB, chip ok, ok\n"
                         "Card 1: serial 1001, model 0x10c (Juniper-4 VPX), in-use\n"
                         "Card 2: serial 1002, model 0x111 (Maple-8 PCIe x8), " +
                         date +
                         ", Flash 28F640P30B 8192(0x2000) kiB, chip ok, error\n"
                         "Card 3: serial 1003, model 0x104 (not supported by kalvex), Flash "
                         "28F128P30T 16384(0x4000) kiB, ok\n"
                         "Card 4: Hardware error\n"
                         "Card 5: serial 1005, model 0x101 (Alder-4 PCIe x4), Simulator flash "
                         "file has the wrong size (see sim.log)\n"
                         "Card 6: serial 1006, model 0x101 (Alder-4 PCIe x4), " +
                         date +
                         ", Flash 28F128P30T 16384(0x4000) kiB, chip mid-command, ok\n"
                         "7 card(s) found\n");
    // The simulated library says why card 5 cannot be used.
    EXPECT_EQ(r.err, "torven-sim: card 5: " + flash5 +
                         ": wrong size: holds 4096 bytes, the flash is configured with 16777216\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, kListQuery);
    expectReadOnly(2, kListQuery);
    expectReadOnly(6, kListQuery, kListQuery.reads);
    for (size_t i : {1, 3, 4}) {
        expectNoUse(i);
    }
    expectReadArray(0, before(0));
    for (size_t i : {0, 1, 2, 3, 4}) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), before(i))) << "card " << i;
    }
    EXPECT_TRUE(sameFlash(dumpFlash(6), cutFlash)) << "card 6";
}

TEST_F(KalvexreadRun, ListOfAHostWithoutCards) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is read";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({}));
    const testsupport::RunResult r = runKalvexread({"list"});
    EXPECT_EQ(r.out, "No card found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
}

// A library that fails every probe is a failure, not a host without cards; the simulated one
// says why on stderr.
TEST_F(KalvexreadRun, ListOfAFailingLibrary) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is read";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({}));
    const std::string toml = simFile("cards.toml");
    std::ofstream(std::filesystem::u8path(toml), std::ios::binary) << "[[card]]\nbogus = 1\n";
    const testsupport::RunResult r = runKalvexread({"list"});
    EXPECT_EQ(r.out, "*** Failed to list the cards: Simulator configuration is invalid (see "
                     "sim.log)\n");
    EXPECT_EQ(r.err, "torven-sim: invalid configuration: " + toml +
                         ":2: key card[0].bogus: unknown key\n");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-1));
}

// Without the library's health functions the health is unknown, and the report is left out.
TEST_F(KalvexreadRun, ListWithoutHealthFunctions) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the list above";
    }
    const Card card = with(chip(Blocks::Top), 1000, 0x101, "[card.health]\nerror = true\n");
    ASSERT_NO_FATAL_FAILURE(setCards({card}));
    const testsupport::RunResult r = runNamed(program("nohealth/kalvexread"), {"list"});
    EXPECT_EQ(r.out, "Card 0: serial 1000, model 0x101 (Alder-4 PCIe x4), bridge build date "
                     "18/12/2026 09:30:15 (0x18122026_09301500), Flash 28F128P30T "
                     "16384(0x4000) kiB, chip ok, unknown\n"
                     "1 card(s) found\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, kListQuery);
}

// ---- dump ---------------------------------------------------------------------------------------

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

// Options after the command word and the file are the options typed before it: each command
// gives the same output, status and accesses, on the card and half they choose.
TEST_F(KalvexreadRun, OptionsAnywhereOnTheLine) {
    if (trappedRuns()) {
        GTEST_SKIP() << "the same accesses as the untrapped run";
    }
    const Card top = chip(Blocks::Top);
    ASSERT_NO_FATAL_FAILURE(setCards({top, with(chip(Blocks::Bottom), 1001, 0x101)}));
    writeImage("image.bin", before(1).substr(kFailsafeStart, 0x100));
    const struct {
        std::vector<std::string> before;
        std::vector<std::string> after;
    } kPairs[] = {
        {{"/index", "1", "+failsafe", "/length", "0x100", "sum"},
         {"sum", "/index", "1", "+failsafe", "/length", "0x100"}},
        {{"/sn", "1001", "+failsafe", "check", "image.bin"},
         {"check", "image.bin", "/sn", "1001", "+failsafe"}},
        {{"/index", "1", "+failsafe", "verify", "image.bin"},
         {"verify", "+failsafe", "image.bin", "/index", "1"}},
        {{"/index", "1", "list"}, {"list", "/index", "1"}},
    };
    for (const auto& pair : kPairs) {
        SCOPED_TRACE(pair.after.front());
        const testsupport::RunResult first = runKalvexread(pair.before);
        const std::string firstStats = stats(1);
        const testsupport::RunResult second = runKalvexread(pair.after);
        EXPECT_EQ(second.out, first.out);
        EXPECT_EQ(second.err, "");
        EXPECT_EQ(second.exitCode, first.exitCode);
        EXPECT_EQ(countedAccesses(stats(1)), countedAccesses(firstStats));
        if (pair.after.front() != "list") {
            EXPECT_EQ(second.exitCode, testsupport::expectedExitCode(0)) << second.out;
            const char* verdict = pair.after.front() == "check"    ? "READY\n"
                                  : pair.after.front() == "verify" ? "MATCH"
                                                                   : "(0x100 bytes)\n";
            EXPECT_NE(second.out.find(verdict), std::string::npos) << second.out;
        }
    }
    expectFlashAsBefore(2);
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
                         "Reading Flash 0x0 - 0x800f...\n0x0\r"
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
    EXPECT_EQ(out, header(card) + "Reading Flash 0x800000 - 0x80ffff...\n0x800000\r"
                                  "*** File backup.bin already exists; +overwrite replaces it\n");
    EXPECT_EQ(workFiles(), std::set<std::string>{"backup.bin"});
    EXPECT_EQ(workFile("backup.bin"), "theirs");
    expectFlashAsBefore(1);
}

// ---- sum ----------------------------------------------------------------------------------------

// The SHA-256 of `bytes` as sha256sum prints it, by the system's hash.
std::string sha256Of(const std::string& bytes) {
    uint8_t digest[PLATFORM_SHA256_BYTES] = {};
    EXPECT_TRUE(platformSha256(bytes.data(), bytes.size(), digest));
    std::string text;
    for (uint8_t b : digest) {
        text += format("%02x", b);
    }
    return text;
}

// An image written with kalvex, then its sum: the digest of the image file's first `covered`
// bytes, which sum must find again in the half (given `/length`, or up to the last byte that is
// not erased).
struct SumCase {
    std::string name;
    Card card;
    std::vector<std::string> options; // before "sum"; "+failsafe" for the failsafe half
    std::string image;
    std::optional<uint32_t> length; // /length, else the half up to its last byte not erased
    uint32_t covered;               // the bytes of the image that the digest covers
    const char* digest = nullptr;   // a published one, in place of the system's hash of them
    bool trapped = false;           // run in trapped runs too (a short /length)
};

void PrintTo(const SumCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<SumCase> sumCases() {
    // An odd length across the end of a 128 kiB block, ending in a byte that is not erased.
    std::string image = patternBytes(0x20801, 21);
    image.back() = '\x5a';
    const uint32_t size = uint32_t(image.size());
    const std::string erasedEnd = image + std::string(0x11, '\xff');
    const Card top = chip(Blocks::Top);
    const Card reversed = with(chip(Blocks::Bottom), 1000, 0x111);
    return {
        {"WithLength", top, {}, image, size, size},
        {"WithoutLength", top, {}, image, std::nullopt, size},
        {"BitReversedModelWithLength", reversed, {"+failsafe"}, image, size, size, nullptr, true},
        {"BitReversedModelWithoutLength", reversed, {"+failsafe"}, image, std::nullopt, size},
        // Erased bytes at the image's end: /length counts them, the form without leaves them out.
        {"ImageEndingInErasedBytesWithLength",
         top,
         {},
         erasedEnd,
         uint32_t(erasedEnd.size()),
         uint32_t(erasedEnd.size())},
        {"ImageEndingInErasedBytesWithoutLength", top, {}, erasedEnd, std::nullopt, size},
        // The published test vector of "abc", through kalvex and the flash.
        {"PublishedVector",
         top,
         {},
         "abc",
         std::nullopt,
         3,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // An empty image leaves the half erased: the digest of no bytes, or of erased ones.
        {"ErasedHalf",
         top,
         {},
         "",
         std::nullopt,
         0,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"ErasedHalfWithLength",
         reversed,
         {"+failsafe"},
         "",
         0x10,
         0,
         "5ac6a5945f16500911219129984ba8b387a06f24fe383ce4e81a73294065461b",
         true},
    };
}

class Sums : public KalvexreadRun, public ::testing::WithParamInterface<SumCase> {};

TEST_P(Sums, OfTheImageThatKalvexWrote) {
    const SumCase& c = GetParam();
    if (trappedRuns() && !c.trapped) {
        GTEST_SKIP() << "the untrapped run has it";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({c.card}));
    const bool bFailsafe = !c.options.empty() && c.options[0] == "+failsafe";
    const uint32_t start = bFailsafe ? kFailsafeStart : kDefaultStart;
    writeImage("image.bin", c.image);
    std::vector<std::string> write = {"image.bin"};
    if (bFailsafe) {
        write.insert(write.begin(), "+failsafe");
    }
    ASSERT_EQ(runAccessorKalvex(write).exitCode, testsupport::expectedExitCode(0));
    const std::string flash = dumpFlash(0);

    std::vector<std::string> args = c.options;
    if (c.length) {
        args.insert(args.end(), {"/length", format("0x%x", *c.length)});
    }
    args.push_back("sum");
    const testsupport::RunResult r = runKalvexread(args);

    const uint32_t read = c.length ? *c.length : kHalfBytes;
    // What the digest covers: the image's bytes, then erased ones up to /length.
    const std::string covered =
        c.image.substr(0, c.covered) + std::string(read - std::min(read, c.covered), '\xff');
    const uint32_t bytes = c.length ? *c.length : c.covered;
    const std::string digest = c.digest != nullptr ? c.digest : sha256Of(covered.substr(0, bytes));
    Cycles cycles = kQueryCheck;
    std::string out = header(c.card) +
                      format("Reading Flash 0x%x - 0x%x...\n", start, start + read - 1) +
                      progressOf(c.card, start, read, &cycles);
    out += bytes == 0 ? format("%s  Flash 0x%x - 0x%x is erased (0x0 bytes)\n", digest.c_str(),
                               start, start + kHalfBytes - 1)
                      : format("%s  Flash 0x%x - 0x%x (0x%x bytes)\n", digest.c_str(), start,
                               start + bytes - 1, bytes);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(0));
    expectReadOnly(0, cycles);
    expectReadArray(0, flash);
    EXPECT_TRUE(sameFlash(dumpFlash(0), flash));
}

INSTANTIATE_TEST_SUITE_P(Table, Sums, ::testing::ValuesIn(sumCases()),
                         [](const ::testing::TestParamInfo<SumCase>& info) {
                             return info.param.name;
                         });

// ---- The command line ---------------------------------------------------------------------------

struct CommandLineCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int result;
};

void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << c.name;
}

const char* const kUsage = "kalvexread " KALVEX_PROJECT_VERSION "\n"
                           "Usage: kalvexread [option ...] <command> [<.BIN file>]\n"
                           "\n"
                           " <command> = list, id, dump, verify, check or sum\n"
                           "<.BIN file> = file that dump writes, verify compares or check loads "
                           "(.BIN)\n"
                           "\n"
                           "      Option     Type       Default  Meaning\n"
                           "\n"
                           " /h /? /help                         Show this help\n"
                           "      /index     uint             0  index of card to use\n"
                           "         /sn     uint             0  serial number of card to use\n"
                           " -/+failsafe  boolean         FALSE  read failsafe image\n"
                           "     /length     uint       8388608  bytes that dump and sum read "
                           "(dump: the whole half, sum: up to its last byte not 0xFF)\n"
                           "-/+overwrite  boolean         FALSE  let dump replace an existing "
                           "file\n";

const CommandLineCase kCommandLines[] = {
    {"Help", {"/h"}, kUsage, -1},
    {"NoArguments", {}, "Too few parameters supplied. Use kalvexread /? to get help.\n", -1},
    {"UnknownCommand",
     {"erase"},
     "*** Unknown command: erase (list, id, dump, verify, check or sum)\n",
     -1},
    {"CommandInAnotherCase",
     {"ID"},
     "*** Unknown command: ID (list, id, dump, verify, check or sum)\n",
     -1},
    {"DumpWithoutFile", {"dump"}, "*** Command dump needs a .bin file\n", -1},
    {"ListWithFile",
     {"list", "x.bin"},
     "*** Command list takes no file: x.bin; it takes no option\n",
     -1},
    {"ThirdParameter",
     {"verify", "a.bin", "b.bin"},
     "*** Unexpected parameter: b.bin; command verify takes one .bin file, /index N, /sn N and "
     "+failsafe\n",
     -1},
    {"CheckOfTwoFiles",
     {"check", "new.bin", "/index", "1", "old.bin"},
     "*** Unexpected parameter: old.bin; command check takes one .bin file, /index N, /sn N and "
     "+failsafe\n",
     -1},
    {"SumOfANumber",
     {"sum", "1"},
     "*** Command sum takes no file: 1; it takes /index N, /sn N, +failsafe and /length N\n",
     -1},
    // Options after the command word and the file are read as options.
    {"HelpAfterTheCommand", {"check", "a.bin", "/h"}, kUsage, -1},
    {"LengthAfterTheFileOfVerify",
     {"verify", "a.bin", "/length", "16"},
     "*** Option /length does not apply to command verify\n",
     -1},
    {"IndexAfterList",
     {"list", "/index", "1"},
     "*** Option /index does not apply to command list\n",
     -1},
    {"LengthAfterSum",
     {"sum", "/length", "0x800001"},
     "*** Length 0x800001 is outside 0x1 - 0x800000\n",
     -1},
    {"OptionValueMissingAtTheEnd",
     {"check", "a.bin", "/index"},
     "/index option requires parameter: index of card to use\n",
     -1},
    // After a lone prefix every word is the command's, as typed.
    {"WordsAfterALonePrefix",
     {"-", "sum", "+failsafe"},
     "*** Command sum takes no file: +failsafe; it takes /index N, /sn N, +failsafe and /length "
     "N\n",
     -1},
    {"LengthForVerify",
     {"/length", "16", "verify", "a.bin"},
     "*** Option /length does not apply to command verify\n",
     -1},
    {"OverwriteForId",
     {"+overwrite", "id"},
     "*** Option +overwrite does not apply to command id\n",
     -1},
    {"IndexForList",
     {"/index", "1", "list"},
     "*** Option /index does not apply to command list\n",
     -1},
    {"FailsafeForList",
     {"+failsafe", "list"},
     "*** Option +failsafe does not apply to command list\n",
     -1},
    {"SumWithFile",
     {"sum", "x.bin"},
     "*** Command sum takes no file: x.bin; it takes /index N, /sn N, +failsafe and /length N\n",
     -1},
    {"OverwriteForSum",
     {"+overwrite", "sum"},
     "*** Option +overwrite does not apply to command sum\n",
     -1},
    {"SumLengthAboveAHalf",
     {"/length", "0x800001", "sum"},
     "*** Length 0x800001 is outside 0x1 - 0x800000\n",
     -1},
    {"LengthZero",
     {"/length", "0", "dump", "a.bin"},
     "*** Length 0x0 is outside 0x1 - 0x800000\n",
     -1},
    {"LengthAboveAHalf",
     {"/length", "0x800001", "dump", "a.bin"},
     "*** Length 0x800001 is outside 0x1 - 0x800000\n",
     -1},
    {"DumpIntoAFileNotBin",
     {"dump", "a.bi"},
     "*** Specified file does not have .bin file extension\n",
     -1},
    {"FailsafeWithSlash",
     {"/failsafe", "id"},
     "Boolean option failsafe should be specified as -failsafe or +failsafe\n",
     -1},
};

class CommandLines : public KalvexreadRun, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLines, RefusedBeforeAnyCard) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is reached";
    }
    const CommandLineCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(setCards({chip(Blocks::Top)}));
    const testsupport::RunResult r = runKalvexread(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(c.result));
    expectNoUse(0);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLines, ::testing::ValuesIn(kCommandLines),
                         [](const ::testing::TestParamInfo<CommandLineCase>& info) {
                             return std::string(info.param.name);
                         });

// A card that another process holds cannot be opened; id says so as kalvex does.
TEST_F(KalvexreadRun, CardInUseByAnotherProcess) {
    if (trappedRuns()) {
        GTEST_SKIP() << "no register is reached";
    }
    ASSERT_NO_FATAL_FAILURE(setCards({chip(Blocks::Top)}));
    testsupport::BackgroundProcess holder;
    ASSERT_TRUE(holder.start(program("card_holder"), {"0"}, kalvexOptions()));
    ASSERT_EQ(holder.readLine(), "open");
    const testsupport::RunResult r = runKalvexread({"id"});
    holder.kill();
    EXPECT_EQ(r.out, "*** Failed to open card with index 0: Device is in use by another process\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(-2));
}

} // namespace
