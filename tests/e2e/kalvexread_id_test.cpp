// kalvexread id end to end: the chip's identity, query table and block locks beside what the
// driver reports, the points where they disagree, the card chosen and refused as kalvex
// chooses and refuses it, the blocks that kalvex's erase pass unlocked, a card in use.
#include "kalvexread_support.h"

namespace {

using namespace kalvexread_e2e;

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

// id's cycles: the query table (0x98, 45 words, read array), then the identifier mode (0x90,
// the two codes and the lock state of each of the chip's `blocks` blocks of the half, read
// array).
Cycles identifyCycles(uint32_t blocks) {
    return {2 + 2, 45 + 2 + blocks};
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

// The rows of id in the table of runs with a card (ReadCommands).
std::vector<ReadCase> idReadCases() {
    const Card top = chip(Blocks::Top);
    const Card bottom = chip(Blocks::Bottom);
    const Card uniform = chip(Blocks::None);
    const Card small = chip(Blocks::Bottom, 0x800000);
    const std::string unsupported = refusalLines();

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
    };
    // The card of the serial number is the second.
    for (ReadCase& c : cases) {
        if (c.name == "IdOnTheCardOfASerialNumber") {
            putSecond(&c, top);
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ReadCommands, ::testing::ValuesIn(idReadCases()), readCaseName);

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
