// kalvex run as a process on simulated cards, one named scenario per row: the cards.toml, the
// arguments, the images, and what must come of it: the whole stdout (progress values and
// carriage returns included), nothing on stderr, the exit status, every card's whole flash
// afterwards (torvensim dump) against its preloaded pattern, no protocol violation seen by the
// bridge, and the register writes and reads that the library counted against those that the
// bus rules, the command sequences and the block layout require, with the status reads and,
// on cards with a clock, the use's time and the chip's busy time. Trapped runs
// (KALVEX_E2E_TRAPPED=1) run the same table through direct/kalvex with the smaller images of
// trappedImageSize, and check as well that the bridge counted the same accesses as in a run of
// kalvex through the window accessors; the rows of cards with a clock are left out of them
// (their waits are millions of accesses, about 4 us each when trapped).
#include "scenario_support.h"

#include "access_counts.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <tuple>

using namespace scenario;

namespace {

struct Image {
    std::string name;
    uint64_t size;
    uint32_t seed = 1;
    bool sparse = false;
};

// What a scenario must show.
struct Outcome {
    enum class Kind {
        Untouched, // `out` is the whole stdout, and no flash changes
        Run,       // expectRun on `card`, half from `start`, image `image`
    };
    Kind kind;
    std::string out;
    int result = -1;
    size_t card = 0;
    uint32_t start = kDefaultStart;
    std::string image = "image.bin";
    Stop stop = {};
    AccessCounts accesses = {}; // Untouched: the register accesses of the run
};

struct Scenario {
    std::string name;
    std::vector<Card> cards;
    std::vector<std::string> args;
    std::vector<Image> images;
    Outcome outcome;
};

// A failing case names its scenario.
void PrintTo(const Scenario& s, std::ostream* os) {
    *os << s.name;
}

Outcome untouched(std::string out, int result = -1, AccessCounts accesses = {}) {
    Outcome o{Outcome::Kind::Untouched, std::move(out), result};
    o.accesses = accesses;
    return o;
}

// A run that ends after the build date was read: nothing else touches the registers.
Outcome untouchedAfterBuildDate(std::string out) {
    return untouched(std::move(out), -1, kBuildDateOnly);
}

Outcome runs(uint32_t start, size_t card = 0, Stop stop = {}) {
    Outcome o{Outcome::Kind::Run, ""};
    o.start = start;
    o.card = card;
    o.stop = stop;
    return o;
}

Card card(Blocks blocks, uint64_t size = 0x1000000) {
    Card c;
    c.blocks = blocks;
    c.size = size;
    c.type = size == 0x800000 ? "28F640P30B" : blocks == Blocks::Top ? "28F128P30T" : "28F128P30B";
    return c;
}

Card withModel(Card c, uint32_t model) {
    c.model = model;
    return c;
}

Card withToml(Card c, std::string toml, std::string healthLines = "") {
    c.extraToml = std::move(toml);
    c.healthLines = std::move(healthLines);
    return c;
}

// A card whose flash information reports `size` bytes; its extraToml is its [card.fail] table.
Card reportingSize(Card c, uint64_t size) {
    c.reportedSize = size;
    char line[64];
    std::snprintf(line, sizeof line, "flash_info = { size = 0x%llx }\n",
                  static_cast<unsigned long long>(size));
    c.extraToml = "[card.fail]\n" + std::string(line);
    return c;
}

// A block record that cannot be right, `length` bytes from the true start of the first block
// of the default half, returned once: in the erase pass, in the program pass or in the verify
// pass of an image of one piece (after the `erases` calls of the erase pass). The run ends at
// that request, at 0x800000. A card with extraToml has its [card.fail] table there.
std::vector<Scenario> recordInEachPass(const std::string& name, const Card& card, uint64_t length,
                                       uint32_t erases, const Image& image) {
    char rule[96];
    std::vector<Scenario> rows;
    const std::pair<const char*, Stop::Pass> passes[] = {
        {"Erase", Stop::Pass::Erase},
        {"Program", Stop::Pass::Program},
        {"Verify", Stop::Pass::Verify},
    };
    uint32_t call = 1;
    for (const auto& [passName, pass] : passes) {
        std::snprintf(rule, sizeof rule, "flash_block_info = { length = 0x%llx, call = %u }\n",
                      static_cast<unsigned long long>(length), call);
        Card c = card;
        c.extraToml += c.extraToml.empty() ? std::string("[card.fail]\n") + rule : rule;
        rows.push_back(
            {"BlockRecord" + name + "In" + passName + "Pass",
             {c},
             {"image.bin"},
             {image},
             runs(kDefaultStart, 0, {pass, kDefaultStart, Block{kDefaultStart, length}})});
        call = pass == Stop::Pass::Erase ? erases + 1 : erases + 2;
    }
    return rows;
}

Card withFault(Card c, Fault fault) {
    c.faults.push_back(fault);
    return c;
}

// Two cards for the options: card 1 differs from card 0 in everything that kalvex prints.
std::vector<Card> twoCards() {
    Card second = card(Blocks::Bottom);
    second.serial = 1001;
    second.model = 0x10D;
    second.buildDate = 0x01022027;
    second.buildTime = 0x23595900;
    return {card(Blocks::Top), second};
}

// The chip faults, each on a block of the default half of a 16 MiB card. The image ends
// 0x30 bytes into the faulty block (or past the failing word), so that the errors stay few
// and every one of them is listed; the preloaded pattern of a block that keeps its old
// contents shows through the AND of programming.
Scenario chipFault(const std::string& name, Fault::Kind kind, uint32_t at) {
    const uint32_t imageSize = (at - kDefaultStart) + 0x30;
    return {name,
            {withFault(card(Blocks::Top), {kind, at})},
            {"image.bin"},
            {{"image.bin", imageSize, 7}},
            runs(kDefaultStart)};
}

// An erase or program that never finishes keeps the chip busy until the next reset, so every
// later wait of the run lasts its 1,000,002 status reads: the fault sits where the path to it
// and after it is shortest, with an image of one word. The erase's is the last block of the
// half (its wait, then one for the program of the one word); the others are in the first block
// (one wait). Register accesses of a run: about 26.0 million for the erase, 13.0 million for
// each of the others (a wait is 1,000,002 read cycles of 13 accesses).
Scenario neverReady(const std::string& name, Fault::Kind kind, uint32_t at) {
    return {name,
            {withFault(card(Blocks::Top), {kind, at})},
            {"image.bin"},
            {{"image.bin", 2, 7}},
            runs(kDefaultStart)};
}

// A card of the table with the clock on at a read latency of `readNs` (writes 100 ns); its
// blocks erase in 1 ms unless a slow erase says otherwise, so that the runs stay short.
Card clocked(Card c, uint32_t readNs, uint32_t bufferProgramUs = 2048) {
    Clock clock;
    clock.readNs = readNs;
    clock.bufferProgramUs = bufferProgramUs;
    c.clock = clock;
    return c;
}

// The first block of the default half erases in 4,096 ms, the P30 family's maximum (4 x the
// typical 1,024 ms); the image lies in that block.
Scenario slowFirstErase(const std::string& name, uint32_t readNs) {
    Fault slow{Fault::Kind::SlowErase, kDefaultStart};
    slow.ms = 4096;
    return {name,
            {withFault(clocked(card(Blocks::Top), readNs), slow)},
            {"image.bin"},
            {{"image.bin", 0x8000, 20}},
            runs(kDefaultStart)};
}

// The block that holds `at` erases in `ms` milliseconds, on a card at `readNs` reads; a 4 KiB
// image.
Scenario slowErase(const std::string& name, uint32_t readNs, uint32_t at, uint32_t ms) {
    Fault slow{Fault::Kind::SlowErase, at};
    slow.ms = ms;
    return {name,
            {withFault(clocked(card(Blocks::Top), readNs), slow)},
            {"image.bin"},
            {{"image.bin", 0x1000, 22}},
            runs(kDefaultStart)};
}

// The waits of kalvex judged in seconds: 1,000,002 status reads of one read cycle each (6
// writes, 7 reads) last 7.6 s at reads of 1 us and 2.35 s at 0.25 us.
std::vector<Scenario> clockScenarios() {
    return {
        // 4.1 s of erase within a 7.6 s wait: the run passes.
        slowFirstErase("EraseOfTheMaximumTimeAt1us", 1000),
        // The count runs out after 2.35 s of the card's time, but the wait lasts the chips'
        // maximum of 4.096 s on the host's clock, so the erase ends within the wait: no
        // failure line, every block erased, PASSED.
        slowFirstErase("EraseOfTheMaximumTimeAt250ns", 250),
        // As found from outside: block 0x820000 erasing in 3,000 ms at the fastest bus gave up
        // after 2.35 s and let the next block's erase be ignored; and 4,000 ms, near the
        // maximum.
        slowErase("EraseOf3000msAt250ns", 250, 0x820000, 3000),
        slowErase("EraseOf4000msAt250ns", 250, 0x820000, 4000),
        // Every buffered program at the family's maximum of 8,192 us (4 x 2,048 us), at the
        // fastest bus: about 3,500 status reads of a wait of a million.
        {"BufferedProgramsOfTheMaximumTimeAt250ns",
         {clocked(card(Blocks::Top), 250, 8192)},
         {"image.bin"},
         {{"image.bin", 0x30022, 21}},
         runs(kDefaultStart)},
        // How long a run takes to report a chip that never finishes: the erase of the last
        // block runs out after 7.6 s of the card's time (and at least 4.096 s of the host's),
        // the program's wait for the write buffer after 7.6 s.
        {"EraseThatNeverFinishesAt1us",
         {withFault(clocked(card(Blocks::Top), 1000), {Fault::Kind::EraseNeverReady, 0xFF8000})},
         {"image.bin"},
         {{"image.bin", 2, 7}},
         runs(kDefaultStart)},
    };
}

// A stuck bit in the word at 0x800010 of the default half, set so that the image's byte
// there cannot read back: exactly one data error.
Scenario stuckBit() {
    const uint8_t high = uint8_t(patternBytes(0x11, 8)[0x10]);
    const uint16_t value = (high & 1) ? 0x0000 : 0x0100;
    return {"StuckBit",
            {withFault(card(Blocks::Top), {Fault::Kind::StuckBits, 0x800010, 0x0100, value})},
            {"image.bin"},
            {{"image.bin", 0x20000, 8}},
            runs(kDefaultStart)};
}

std::vector<Scenario> scenarios() {
    const Card top = card(Blocks::Top);
    const Card bottom = card(Blocks::Bottom);
    const Card uniform = card(Blocks::None);
    const Card small = card(Blocks::Bottom, 0x800000);
    const Card overReported = reportingSize(card(Blocks::None, 0x800000), 0x2000000);
    const std::string header = headerLines(top);
    // Erase pass calls of the block layout on the default half of `top`: the program pass's
    // calls of TORVEN_GetFlashBlockInfo come after them.
    const uint32_t erases = eraseBlockCount(top, kDefaultStart);
    const Image small3 = {"image.bin", 0x30022, 3};
    // One piece of six buffered programs.
    const Image small6k = {"image.bin", 0x1800, 20};
    const uint64_t kEightGiB = 0x200000000;

    std::vector<Scenario> s = {
        // Full writes of each half, with blocks of varying length and uniform ones.
        {"DefaultHalfTopBlocksWholeHalf",
         {top},
         {"image.bin"},
         {{"image.bin", 0x800000, 1}},
         runs(kDefaultStart)},
        {"FailsafeHalfBottomBlocks",
         {bottom},
         {"+failsafe", "image.bin"},
         {{"image.bin", 0x3A5E2, 2}},
         runs(kFailsafeStart)},
        {"DefaultHalfBottomBlocks",
         {bottom},
         {"image.bin"},
         {{"image.bin", 0x41000, 2}},
         runs(kDefaultStart)},
        {"DefaultHalfUniformBlocks",
         {uniform},
         {"image.bin"},
         {{"image.bin", 0x51234, 4}},
         runs(kDefaultStart)},
        {"FailsafeHalfUniformBlocksEndsOnBlockEnd",
         {uniform},
         {"+failsafe", "image.bin"},
         {{"image.bin", 0x40000, 5}},
         runs(kFailsafeStart)},

        // Models.
        {"Model273GetsBitReversedImage",
         {withModel(bottom, 0x111)},
         {"image.bin"},
         {{"image.bin", 0x12346, 6}},
         runs(kDefaultStart)},
        {"Model260Refused",
         {withModel(top, 0x104)},
         {"image.bin"},
         {{"image.bin", 0x100, 1}},
         untouched(refusalLines())},
        {"ModelBelowRangeRefused",
         {withModel(top, 0x100)},
         {"image.bin"},
         {{"image.bin", 0x100, 1}},
         untouched(refusalLines())},
        {"ModelAboveRangeRefused",
         {withModel(top, 0x112)},
         {"image.bin"},
         {{"image.bin", 0x100, 1}},
         untouched(refusalLines())},

        // Image sizes and flash sizes.
        {"EmptyImageFailsafeHalf",
         {bottom},
         {"+failsafe", "image.bin"},
         {{"image.bin", 0}},
         runs(kFailsafeStart)},
        {"EmptyImageDefaultHalf", {top}, {"image.bin"}, {{"image.bin", 0}}, runs(kDefaultStart)},
        {"OddLengthImage", {top}, {"image.bin"}, {{"image.bin", 0x20001, 9}}, runs(kDefaultStart)},
        {"ImageOneByteTooLarge",
         {top},
         {"big.bin"},
         {{"big.bin", 0x800001, 1}},
         untouchedAfterBuildDate(header +
                                 "*** Bitstream big.bin is too large: 0x800001 bytes, the Flash "
                                 "half holds 0x800000\n")},
        {"ImageOf4GiBAndMore",
         {top},
         {"huge.bin"},
         {{"huge.bin", 0x100000010, 0, true}},
         untouchedAfterBuildDate(header + "*** Failed to load bitstream huge.bin: I/O error\n")},
        {"Flash8MiBDefaultHalfRefused",
         {small},
         {"image.bin"},
         {{"image.bin", 0x1000, 1}},
         untouchedAfterBuildDate(
             headerLines(small) +
             "*** Flash of 8192 kiB is too small for the Flash half 0x800000 - 0xffffff\n")},
        {"Flash8MiBFailsafeHalf",
         {small},
         {"+failsafe", "image.bin"},
         {{"image.bin", 0x28000, 10}},
         runs(kFailsafeStart)},

        // Each driver call of the update sequence failing.
        {"CardInfoFailsInUpdate",
         {withToml(top, "[card.fail]\ncard_info = { call = 2 }\n")},
         {"image.bin"},
         {small3},
         untouched("*** Failed to get card info: Hardware error\n")},
        {"CardInfoFailsInLoader",
         {withToml(top, "[card.fail]\ncard_info = { call = 3 }\n")},
         {"image.bin"},
         {small3},
         untouchedAfterBuildDate(header +
                                 "*** Failed to load bitstream image.bin: Hardware error\n")},
        {"MapWindowFails",
         {withToml(top, "[card.fail]\nmap_window = 265\n")},
         {"image.bin"},
         {small3},
         untouched("*** Failed to map window: I/O error\n")},
        {"FlashInfoFirstReadFails",
         {withToml(top, "[card.fail]\nflash_info = { call = 1 }\n")},
         {"image.bin"},
         {small3},
         untouched("*** Failed to get Flash information: Hardware error\n")},
        {"FlashInfoSecondReadFails",
         {withToml(top, "[card.fail]\nflash_info = { call = 2 }\n")},
         {"image.bin"},
         {small3},
         untouchedAfterBuildDate(header.substr(0, header.find('\n') + 1) +
                                 "*** Failed to get Flash information: Hardware error\n")},
        {"BlockInfoFailsInErasePass",
         {withToml(top, "[card.fail]\nflash_block_info = { at = 0x900000 }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Erase, 0x900000})},
        {"BlockInfoFailsInProgramPass",
         {withToml(top, "[card.fail]\nflash_block_info = { call = " + std::to_string(erases + 2) +
                            " }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Program, 0x820000})},
        {"BlockInfoFailsInVerifyPass",
         {withToml(top, "[card.fail]\nflash_block_info = { call = " +
                            std::to_string(erases + 2 + 2) + " }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Verify, 0x820000})},

        // A block record returned with status 0 that cannot be right: a length of 0, or a
        // block that does not hold the location asked for; the run ends there.
        {"BlockRecordOfLengthZeroInErasePass",
         {withToml(top, "[card.fail]\nflash_block_info = { length = 0, at = 0x900000 }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Erase, 0x900000, Block{0x900000, 0}})},
        {"BlockRecordStartingAfterTheLocationInErasePass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0x920000, at = 0x900000 }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Erase, 0x900000, Block{0x920000, 0x20000}})},
        {"BlockRecordOfLengthZeroInProgramPass",
         {withToml(top, "[card.fail]\nflash_block_info = { length = 0, call = " +
                            std::to_string(erases + 2) + " }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Program, 0x820000, Block{0x820000, 0}})},
        // The block before the location's: it ends exactly where the location begins.
        {"BlockRecordEndingAtTheLocationInProgramPass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0x800000, call = " +
                            std::to_string(erases + 2) + " }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Program, 0x820000, Block{0x800000, 0x20000}})},
        // A block far above the location, whose end passes 2^64.
        {"BlockRecordPastTheTopInVerifyPass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0xFFFFFFFFFFFF0000, "
                        "length = 0x820010, call = " +
                            std::to_string(erases + 2 + 2) + " }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0,
              {Stop::Pass::Verify, 0x820000, Block{0xFFFFFFFFFFFF0000, 0x820010}})},

        // A card that reports more flash than 4 GiB takes whole blocks as they are.
        {"FlashReportedAs8GiB",
         {reportingSize(top, kEightGiB)},
         {"image.bin"},
         {{"image.bin", 0x1800, 21}},
         runs(kDefaultStart)},

        // Faults of the chip: each ends in a count of data errors.
        chipFault("EraseError", Fault::Kind::EraseError, 0x820000),
        neverReady("EraseNeverReady", Fault::Kind::EraseNeverReady, 0xFF8000),
        chipFault("ProgramError", Fault::Kind::ProgramError, 0x820400),
        neverReady("WriteBufferNeverFree", Fault::Kind::BufferNeverReady, 0x800000),
        neverReady("ProgramNeverFinishes", Fault::Kind::ProgramNeverReady, 0x800000),
        chipFault("BlockWillNotUnlock", Fault::Kind::Locked, 0x8C0000),
        stuckBit(),

        // The device's health.
        {"DeviceInErrorState",
         {withToml(top,
                   "[card.health]\nerror = true\nwindow_errors = 0x25\ndma_errors = 0x2\n"
                   "direct_master_errors = 0x3\nmodel_specific_errors = 0x123456789\n",
                   "+++ Device is in error state:\n"
                   "+++ Window errors = 0x00000025, DMA errors = 0x00000002, Direct Master "
                   "errors = 0x00000003\n"
                   "+++ Model-specific errors = { low: 0x23456789, high: 0x00000001 }\n"
                   "+++ Decoded flags are:\n"
                   "+++   Window 0 timeout detected\n"
                   "+++   Window 2 timeout detected\n"
                   "+++   DMA engine 1 I/O bus timeout detected\n"
                   "+++   Direct Master bus timeout detected\n"
                   "+++   Direct Master bad transaction detected\n"
                   "+++ Attempting to clear errors...\n")},
         {"image.bin"},
         {{"image.bin", 0x8000, 11}},
         runs(kDefaultStart)},
        {"DeviceStatusFails",
         {withToml(top, "[card.fail]\ndevice_status = 263\n",
                   "+++ Failed to check device, status=0x107(Hardware error)\n")},
         {"image.bin"},
         {{"image.bin", 0x8000, 12}},
         runs(kDefaultStart)},

        // The options.
        {"IndexSelectsCard",
         twoCards(),
         {"/index", "1", "image.bin"},
         {{"image.bin", 0x30000, 13}},
         runs(kDefaultStart, 1)},
        {"SerialSelectsCard",
         twoCards(),
         {"/sn", "1001", "image.bin"},
         {{"image.bin", 0x30000, 14}},
         runs(kDefaultStart, 1)},
        {"IndexAndSerialSelectCard",
         twoCards(),
         {"-index", "1", "-sn", "0x3e9", "image.bin"},
         {{"image.bin", 0x30000, 15}},
         runs(kDefaultStart, 1)},
        {"IndexAndSerialDisagree",
         twoCards(),
         {"/index", "0", "/sn", "1001", "image.bin"},
         {{"image.bin", 0x30000, 15}},
         untouched("*** Failed to open card with index 0: No such device\n", -2)},
        {"FailsafeOnSelectedCard",
         twoCards(),
         {"+index", "1", "+failsafe", "image.bin"},
         {{"image.bin", 0x30000, 16}},
         runs(kFailsafeStart, 1)},
        // Options after the file name would be dropped, and the run would write another card's
        // or another half: refused before any card is touched.
        {"OptionsAfterTheNameRefused",
         twoCards(),
         {"image.bin", "/index", "1", "+failsafe"},
         {{"image.bin", 0x30000, 17}},
         untouched("*** Unexpected parameter after the file name: /index (options go before the "
                   "file)\n")},
        {"TwoFileNamesRefused",
         {top},
         {"image.bin", "other.bin"},
         {{"image.bin", 0x30000, 18}, {"other.bin", 0x20000, 19}},
         untouched("*** Unexpected parameter after the file name: other.bin (options go before "
                   "the file)\n")},

        // Records that reach outside the half: refused at their request, before anything
        // outside the blocks already erased is touched; the other half keeps every byte.
        {"BlockRecordOfBothHalvesInErasePass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0x800000, length = "
                        "0x1000000, at = 0x800000 }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Erase, 0x800000, Block{0x800000, 0x1000000}})},
        {"BlockRecordFromTheFailsafeHalfInErasePass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0x7E0000, length = 0x40000, "
                        "call = 1 }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Erase, 0x800000, Block{0x7E0000, 0x40000}})},
        {"BlockRecordFromTheFailsafeHalfInProgramPass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0x7E0000, length = 0x40000, "
                        "call = " +
                            std::to_string(erases + 1) + " }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Program, 0x800000, Block{0x7E0000, 0x40000}})},
        {"BlockRecordEndingPastTheHalfInErasePass",
         {withToml(top, "[card.fail]\nflash_block_info = { start = 0xFF8000, length = 0x10000, "
                        "at = 0xFF8000 }\n")},
         {"image.bin"},
         {small3},
         runs(kDefaultStart, 0, {Stop::Pass::Erase, 0xFF8000, Block{0xFF8000, 0x10000}})},
        // An 8 MiB chip that the driver reports as 32 MiB: the default half would land on the
        // failsafe half. The chip's own size refuses it after its query, before any erase:
        // the build date, the controller reset, 0x98, four reads and 0xFF.
        {"ChipOfHalfTheReportedSizeRefused",
         {overReported},
         {"image.bin"},
         {small3},
         untouched(headerLines(overReported) +
                       "*** The Flash chip holds 0x800000 bytes by its CFI query, which ends "
                       "before the chosen half 0x800000 - 0xffffff\n",
                   -1, AccessCounts{3 + 7 * 2 + 6 * 4, 2 + 3 + 7 * 2 + 7 * 4})},
    };
    // Records whose block would reach outside the flash or past what a piece length holds,
    // each in each pass, after the other records that cannot be right: a length whose end
    // wraps past 2^64 onto the failsafe half, a length of 2^32 on a card that reports 8 GiB of
    // flash (so that only its 32 bits are wrong), and a block that ends one byte past the end
    // of the flash.
    std::vector<Scenario> records;
    for (const auto& [name, c, length] :
         {std::make_tuple("WrappingPast2To64", top, uint64_t(0xFFFFFFFFFF800000)),
          std::make_tuple("Of2To32Bytes", reportingSize(top, kEightGiB), uint64_t(1) << 32),
          std::make_tuple("PastTheFlashEnd", top, uint64_t(0x800001))}) {
        for (Scenario& row : recordInEachPass(name, c, length, erases, small6k)) {
            records.push_back(std::move(row));
        }
    }
    const auto after = std::find_if(s.begin(), s.end(), [](const Scenario& row) {
        return row.name == "BlockRecordPastTheTopInVerifyPass";
    });
    s.insert(after + 1, records.begin(), records.end());
    if (!trappedRuns()) {
        for (Scenario& clock : clockScenarios()) {
            s.push_back(std::move(clock));
        }
    }
    return s;
}

class Scenarios : public FlashRunTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Scenarios, Run) {
    const Scenario& s = GetParam();
    ASSERT_NO_FATAL_FAILURE(setCards(s.cards));
    std::string file; // the bytes of the image that the run writes
    for (const Image& image : s.images) {
        if (image.sparse) {
            if (!writeSparseImage(image.name, image.size)) {
                GTEST_SKIP() << "the filesystem refuses a sparse file of " << image.size
                             << " bytes";
            }
            continue;
        }
        uint64_t size = image.size;
        if (trappedRuns() && s.outcome.kind == Outcome::Kind::Run &&
            image.name == s.outcome.image) {
            const Card& used = s.cards[s.outcome.card];
            const bool keep = !used.faults.empty() || !used.extraToml.empty() ||
                              s.outcome.stop.pass != Stop::Pass::None;
            size = trappedImageSize(used, s.outcome.start, size, keep);
        }
        std::string bytes = patternBytes(size, image.seed);
        writeImage(image.name, bytes);
        if (image.name == s.outcome.image) {
            file = std::move(bytes);
        }
    }

    const auto started = std::chrono::steady_clock::now();
    testsupport::RunResult r = runKalvex(s.args);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.timedOut);

    std::vector<std::string> after;
    for (size_t i = 0; i < s.cards.size(); ++i) {
        after.push_back(before(i));
    }
    std::string out = s.outcome.out;
    int result = s.outcome.result;
    ChipCounts counts; // none for a run that leaves the flash untouched
    counts.lockCommands = 0;
    if (s.outcome.kind == Outcome::Kind::Run) {
        const size_t used = s.outcome.card;
        Expected e = expectRun(s.cards[used], s.outcome.start, file, before(used), s.outcome.stop);
        out = e.out;
        result = e.result;
        counts = e.counts;
        after[used] = std::move(e.flash);
    }

    std::optional<AccessCounts> accesses = s.outcome.accesses;
    std::optional<RunCounts> run;
    if (s.outcome.kind == Outcome::Kind::Run) {
        const size_t used = s.outcome.card;
        run = expectedRun(s.cards[used], s.outcome.start, uint32_t(file.size()), s.outcome.stop);
        accesses = run ? std::optional<AccessCounts>(run->accesses) : std::nullopt;
    }

    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, testsupport::expectedExitCode(result));
    for (size_t i = 0; i < s.cards.size(); ++i) {
        EXPECT_TRUE(sameFlash(dumpFlash(i), after[i])) << "card " << i;
    }
    // A run that got as far as mapping the window leaves the counters of that use: no
    // mistake of the bus protocol or of the command set but those that a chip fault brings
    // about, and the register accesses of the closed form. A run that ended before it
    // mapped the window records none.
    const bool mapped = s.outcome.kind == Outcome::Kind::Run ||
                        out.find("Current bridge build date: ") != std::string::npos ||
                        out.find("*** Failed to get Flash information: ") != std::string::npos;
    if (!mapped) {
        EXPECT_NE(torvensim({"stats", "--card", std::to_string(s.outcome.card)}).exitCode, 0)
            << "a use that never mapped the window has no stats";
        return;
    }
    expectChipCounts(s.outcome.card, counts);
    // An erase that never finishes: its wait lasts the chips' maximum erase time on the host's
    // clock; the read cycles that it made past the count, each 6 writes and 7 reads, one status
    // read, and its time on the card's clock.
    if (run && run->openEnded) {
        EXPECT_GE(took, std::chrono::milliseconds(kEraseMaxMs)) << "host time of the run";
    }
    uint64_t beyond = 0;
    if (accesses) {
        const std::string lines = stats(s.outcome.card);
        const std::optional<AccessCounts> counted = countedAccesses(lines);
        ASSERT_TRUE(counted) << lines;
        if (run && run->openEnded && counted->writes >= accesses->writes) {
            beyond = (counted->writes - accesses->writes) / 6;
            EXPECT_EQ((counted->writes - accesses->writes) % 6, 0u) << "register_writes";
        }
        EXPECT_EQ(counted->writes, accesses->writes + 6 * beyond) << "register_writes";
        EXPECT_EQ(counted->reads, accesses->reads + 7 * beyond) << "register_reads";
    }
    if (run) {
        // The status reads of every wait, and the clock: 0 for both times with the busy
        // counts; with the clock the counted accesses at their latencies, and the chip's
        // operations.
        const std::string lines = stats(s.outcome.card);
        const uint64_t beyondNs = s.cards[s.outcome.card].clock
                                      ? beyond * busTimeOf(s.cards[s.outcome.card]).readCycle()
                                      : 0;
        EXPECT_EQ(statsValue(lines, "status_reads"), run->statusReads + beyond) << "status_reads";
        EXPECT_EQ(statsValue(lines, "simulated_ns"), run->simulatedNs + beyondNs) << "simulated_ns";
        EXPECT_EQ(statsValue(lines, "chip_busy_ns"), run->chipBusyNs + beyondNs) << "chip_busy_ns";
        // Every block of the half erased once, when the run gets past the erase pass.
        if (s.outcome.stop.pass == Stop::Pass::None || s.outcome.stop.pass == Stop::Pass::Program ||
            s.outcome.stop.pass == Stop::Pass::Verify) {
            EXPECT_EQ(statsValue(lines, "erases"),
                      eraseBlockCount(s.cards[s.outcome.card], s.outcome.start))
                << "erases";
        }
    }

    // A wait that lasts host time is as long as the host makes it: the two runs differ.
    if (trappedRuns() && !(run && run->openEnded)) {
        // The same run through the window accessors, on the same flash, counts the same.
        const std::string trapped = stats(s.outcome.card);
        ASSERT_NO_FATAL_FAILURE(setCards(s.cards));
        testsupport::RunResult accessor = runAccessorKalvex(s.args);
        ASSERT_FALSE(accessor.timedOut);
        EXPECT_EQ(accessor.out, out);
        EXPECT_EQ(stats(s.outcome.card), trapped);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Scenarios, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                             return info.param.name;
                         });

} // namespace
