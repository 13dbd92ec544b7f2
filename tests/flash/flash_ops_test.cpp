// Erase, buffered program and verify against the recording bus, whose FLASH_DATA reads are
// answered from a script: the flash-level writes and reads each operation makes, its poll
// counts, its printed lines and its result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash_ops.h"
#include "recording_bus.h"
#include "test_support.h"

namespace {

using Events = std::vector<FlashEvent>;

// Checks each flash operation by scripting the status and data words the chip answers, running the
// operation with stdout captured, and comparing result, text and bus events with a list built by
// hand. Consecutive reads of one address appear as a single event with a count, which is how a
// wait of a million polls stays comparable. The bus and the test clock are shared state: the
// script and any special clock step must be set before the operation runs. Loading a script also
// clears the events of the run before.
constexpr uint32_t kBlock = 0x00820000; // a block of the default half

// What one captured run gives back: the returned status and the normalized text it printed.
struct Outcome {
    TORVEN_STATUS status;
    std::string output;
};

// The waits' clock: each reading is `step` ns after the one before. By default a step far
// beyond every maximum, so that a wait that has run out of its count ends at its first look
// at the clock, as on a slow bus.
struct TestClock {
    static uint64_t now;
    static uint64_t step;
    static uint64_t readings;
    static uint64_t read() {
        ++readings;
        // The step is added before the value is returned, so the first reading after a restart is
        // one step, not zero.
        now += step;
        return now;
    }
};
uint64_t TestClock::now = 0;
uint64_t TestClock::step = 0;
uint64_t TestClock::readings = 0;

class FlashOps : public ::testing::Test {
  protected:
    void SetUp() override { useClockStep(100 * FLASH_ERASE_MAX_NS); }
    // The clock is installed through a free function and not held by the fixture, so it has to be
    // taken out again after each test.
    void TearDown() override { flashUseClock(nullptr); }
    // Starts time and the reading count from zero, so a test can call it again between two runs
    // and time the second one afresh.
    static void useClockStep(uint64_t step) {
        TestClock::now = 0;
        TestClock::step = step;
        TestClock::readings = 0;
        flashUseClock(TestClock::read);
    }
    // Each step is a word and the number of reads it answers; reads past the last step get the
    // fallback. The default 0x0080 is ready and clean, so unscripted waits end at their first
    // read.
    void script(std::vector<ScriptStep> steps, uint16_t fallback = 0x0080) {
        bus.reset(std::move(steps), fallback);
        // A read cycle makes 13 register accesses, so one wait that times out would log about 13
        // million of them. The tests here compare events() alone.
        bus.setRawRecording(false);
    }

    static Outcome erase(uint32_t address) {
        // The capture has to start before the operation and be finished after it, so the status is
        // kept in a local until the text has been collected.
        testsupport::StdoutCapture capture;
        TORVEN_STATUS st = flashEraseBlock(address);
        return {st, testsupport::normalizeOutput(capture.finish())};
    }
    // Commands and status reads go to `block`, data words to `address`. The length is separate
    // from the vector so that it can be zero or odd; it must not exceed data.size().
    static Outcome program(uint32_t block, uint32_t address, const std::vector<uint8_t>& data,
                           uint32_t length) {
        testsupport::StdoutCapture capture;
        TORVEN_STATUS st = flashProgramBuffer(block, address, data.data(), length);
        return {st, testsupport::normalizeOutput(capture.finish())};
    }
    // The count goes through a pointer because verify adds to what the caller already has.
    static std::string verify(uint32_t address, const std::vector<uint8_t>& data, uint32_t length,
                              uint64_t* pCount) {
        testsupport::StdoutCapture capture;
        flashVerify(address, data.data(), length, pCount);
        return testsupport::normalizeOutput(capture.finish());
    }
};

// The sequence is the same for success, error status and timeout: only the number of status reads
// varies, and the closing 0x50 and 0xFF are expected in each case. `statusReads` is the total,
// including the first read.
Events eraseEvents(uint32_t b, uint32_t statusReads) {
    return {FW(b, 0x50), FW(b, 0xFF),        FW(b, 0x60), FW(b, 0xD0), FW(b, 0x20),
            FW(b, 0xD0), FR(b, statusReads), FW(b, 0x50), FW(b, 0xFF)};
}

// One chunk of a buffered program at block k: `words` starting at `a`.
void appendChunk(Events& e, uint32_t k, uint32_t a, const std::vector<uint16_t>& words) {
    // Tests that need a longer wait patch this list by position: index 1 is the wait for the
    // buffer, and the third event from the end is the wait for the end of programming.
    e.push_back(FW(k, 0xE8));
    e.push_back(FR(k));
    // The count word is one less than the number of words, 15 for 16 words. The list must not be
    // empty, or the value would wrap to 0xFFFF.
    e.push_back(FW(k, uint16_t(words.size() - 1)));
    for (size_t i = 0; i < words.size(); ++i) {
        // Addresses count bytes, so each word lies two further on.
        e.push_back(FW(a + uint32_t(2 * i), words[i]));
    }
    e.push_back(FW(k, 0xD0));
    e.push_back(FR(k));
    e.push_back(FW(k, 0x50));
    e.push_back(FW(k, 0xFF));
}

// Image bytes 0, 1, 2, ... and the words they pair into, high byte first.
std::vector<uint8_t> ramp(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        // The values run 3, 10, 17 and so on modulo 256. As 7 is odd, none repeats within 256
        // bytes, so swapped bytes or a shifted word change the result.
        v[i] = uint8_t(i * 7 + 3);
    }
    return v;
}
// `first` is a byte offset but `count` counts words: wordsOf(data, 32, 34) takes bytes 32 to 99.
// The vector must hold all of them, so odd images have their padded word written out in the test
// instead.
std::vector<uint16_t> wordsOf(const std::vector<uint8_t>& bytes, size_t first, size_t count) {
    std::vector<uint16_t> w;
    for (size_t i = 0; i < count; ++i) {
        w.push_back(uint16_t(bytes[first + 2 * i] << 8 | bytes[first + 2 * i + 1]));
    }
    return w;
}

// ---- erase ----

TEST_F(FlashOps, EraseReadyAtOnceReadsTheStatusOnce) {
    // The fallback is busy, so a wait that read on after the ready status would not end there and
    // the read count would differ.
    script({{0x0080, 1}}, 0x0000);
    const Outcome r = erase(kBlock);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(bus.events(), eraseEvents(kBlock, 1));
}

TEST_F(FlashOps, EraseNeverReadyReadsTheStatus1000002TimesThenFails) {
    // The total of 1,000,002 is the first read plus 1,000,001 re-reads. The fixture's huge clock
    // step then ends the wait at once, and the message shows the last status read.
    script({}, 0x0000);
    const Outcome r = erase(kBlock);
    EXPECT_EQ(r.status, 263u);
    EXPECT_EQ(r.output, "Block erase failed at 0x00820000, status 0x00\n");
    EXPECT_EQ(bus.events(), eraseEvents(kBlock, 1000002));
}

// A fast bus: the count runs out before the chip's maximum erase time has passed, and the wait
// goes on re-reading until it has. The clock steps a quarter of the maximum per reading: the
// first reading is the confirm's, the fourth after the count the first at the maximum.
TEST_F(FlashOps, EraseWaitLastsTheMaximumEraseTimeBeyondTheCount) {
    useClockStep(FLASH_ERASE_MAX_NS / 4);
    script({}, 0x0000);
    const Outcome r = erase(kBlock);
    EXPECT_EQ(r.status, 263u);
    EXPECT_EQ(r.output, "Block erase failed at 0x00820000, status 0x00\n");
    // Readings two to four put the elapsed time at one, two and three quarters of the maximum, and
    // each allows one more status read. The fifth reaches the maximum, hence three extra reads.
    EXPECT_EQ(bus.events(), eraseEvents(kBlock, 1000002 + 3));
    // The first reading marks the start of the wait, so it is subtracted to get the time that
    // passed.
    EXPECT_GE(TestClock::now - FLASH_ERASE_MAX_NS / 4, FLASH_ERASE_MAX_NS);
}

TEST_F(FlashOps, EraseThatEndsBeforeTheMaximumTimeSucceedsPastTheCount) {
    useClockStep(FLASH_ERASE_MAX_NS / 4);
    // The ready status comes on read 1,000,004, two past the count and one before the wait would
    // give up at 1,000,005.
    script({{0x0000, 1000003}, {0x0080, 1}}, 0x0000);
    const Outcome r = erase(kBlock);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(bus.events(), eraseEvents(kBlock, 1000004));
}

// A wait that ends within its count reads the clock only for its start: the bus sequence and
// its pace are those of a wait without a clock.
TEST_F(FlashOps, EraseWithinTheCountReadsTheClockOnlyAtTheConfirm) {
    // With steps of 1 ns a wait that depended on the clock would hardly advance. The single
    // reading shows that polls within the count do not consult it.
    useClockStep(1);
    script({{0x0000, 1000}, {0x0080, 1}}, 0x0000);
    const Outcome r = erase(kBlock);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(bus.events(), eraseEvents(kBlock, 1001));
    EXPECT_EQ(TestClock::readings, 1u);
}

TEST_F(FlashOps, EraseReadyOnTheLastAllowedReadSucceeds) {
    // 1,000,001 busy answers and one ready answer use up the 1,000,002 reads exactly, the other
    // side of the limit from the timeout test.
    script({{0x0000, 1000001}, {0x0080, 1}}, 0x0000);
    const Outcome r = erase(kBlock);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(bus.events(), eraseEvents(kBlock, 1000002));
}

struct EraseStatusCase {
    const char* name;
    uint32_t address;
    uint16_t status;
    TORVEN_STATUS result;
    const char* output;
};

// Every status here has bit 7 set, so the wait ends at its first read and only the judgement of
// the other bits is tested. The texts also fix the format: the address has eight digits, the
// status at least two and up to four when high bits are set.
const EraseStatusCase kEraseStatus[] = {
    {"ready_clean", 0x00820000, 0x0080, 0, ""},
    {"erase_error_a0", 0x00020000, 0x00A0, 263, "Block erase failed at 0x00020000, status 0xa0\n"},
    {"high_byte_180", 0x00FE0000, 0x0180, 263, "Block erase failed at 0x00fe0000, status 0x180\n"},
    {"bit0_81", 0x00800000, 0x0081, 263, "Block erase failed at 0x00800000, status 0x81\n"},
    {"locked_82", 0x00000000, 0x0082, 263, "Block erase failed at 0x00000000, status 0x82\n"},
    // Each status bit alone, with the ready bit 7 that ends the wait: only 0x0080 passes.
    {"single_bit_0", 0x00820000, 0x0081, 263, "Block erase failed at 0x00820000, status 0x81\n"},
    {"single_bit_1", 0x00820000, 0x0082, 263, "Block erase failed at 0x00820000, status 0x82\n"},
    {"single_bit_2", 0x00820000, 0x0084, 263, "Block erase failed at 0x00820000, status 0x84\n"},
    {"single_bit_3", 0x00820000, 0x0088, 263, "Block erase failed at 0x00820000, status 0x88\n"},
    {"single_bit_4", 0x00820000, 0x0090, 263, "Block erase failed at 0x00820000, status 0x90\n"},
    {"single_bit_5", 0x00820000, 0x00A0, 263, "Block erase failed at 0x00820000, status 0xa0\n"},
    {"single_bit_6", 0x00820000, 0x00C0, 263, "Block erase failed at 0x00820000, status 0xc0\n"},
    {"single_bit_7", 0x00820000, 0x0080, 0, ""},
    {"single_bit_8", 0x00820000, 0x0180, 263, "Block erase failed at 0x00820000, status 0x180\n"},
    {"single_bit_9", 0x00820000, 0x0280, 263, "Block erase failed at 0x00820000, status 0x280\n"},
    {"single_bit_10", 0x00820000, 0x0480, 263, "Block erase failed at 0x00820000, status 0x480\n"},
    {"single_bit_11", 0x00820000, 0x0880, 263, "Block erase failed at 0x00820000, status 0x880\n"},
    {"single_bit_12", 0x00820000, 0x1080, 263, "Block erase failed at 0x00820000, status 0x1080\n"},
    {"single_bit_13", 0x00820000, 0x2080, 263, "Block erase failed at 0x00820000, status 0x2080\n"},
    {"single_bit_14", 0x00820000, 0x4080, 263, "Block erase failed at 0x00820000, status 0x4080\n"},
    {"single_bit_15", 0x00820000, 0x8080, 263, "Block erase failed at 0x00820000, status 0x8080\n"},
};

void PrintTo(const EraseStatusCase& c, std::ostream* os) {
    *os << c.name;
}

class EraseStatus : public FlashOps, public ::testing::WithParamInterface<EraseStatusCase> {};

// Erase compares the whole 16-bit status, unlike buffered program, which accepts 0x0081 and
// 0x0180.
TEST_P(EraseStatus, OnlyExactly0x0080Passes) {
    const EraseStatusCase& c = GetParam();
    script({{c.status, 1}}, 0x0000);
    const Outcome r = erase(c.address);
    EXPECT_EQ(r.status, c.result);
    EXPECT_EQ(r.output, c.output);
    // A failed erase must still write the closing commands, so the expected list does not depend
    // on the result.
    EXPECT_EQ(bus.events(), eraseEvents(c.address, 1));
}

INSTANTIATE_TEST_SUITE_P(Statuses, EraseStatus, ::testing::ValuesIn(kEraseStatus),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- buffered program ----

TEST_F(FlashOps, ProgramOfLengthZeroMakesNoBusCycle) {
    script({});
    // One byte is present so that data() points at real storage; the length alone makes this an
    // empty program.
    const std::vector<uint8_t> data = {0x12};
    const Outcome r = program(kBlock, kBlock, data, 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    // Not even a read-array command is expected, whereas verify and read of length zero do write
    // one.
    EXPECT_TRUE(bus.events().empty());
}

TEST_F(FlashOps, FiftyWordsFrom0x1F0PastABoundaryAreChunks16And34) {
    script({});
    // Word 0x1F0 is byte offset 0x3E0, so the run starts at 0x008203E0. Chunks end at multiples of
    // 512 words: 0x200 - 0x1F0 leaves 16 words before 0x00820400, and the other 34 follow there.
    const uint32_t start = kBlock + 0x1F0 * 2;
    const std::vector<uint8_t> data = ramp(100);
    const Outcome r = program(kBlock, start, data, 100);
    Events expected;
    appendChunk(expected, kBlock, start, wordsOf(data, 0, 16));       // count word 15
    appendChunk(expected, kBlock, start + 32, wordsOf(data, 32, 34)); // count word 33
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, FiveHundredTwelveWordsFromABoundaryAreOneChunk) {
    script({});
    const std::vector<uint8_t> data = ramp(1024);
    // Offset 0x400 is word 512, a boundary, and 1024 bytes reach exactly to the next one, so
    // nothing is split off.
    const Outcome r = program(kBlock, kBlock + 0x400, data, 1024);
    Events expected;
    appendChunk(expected, kBlock, kBlock + 0x400, wordsOf(data, 0, 512)); // count word 511
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, OddLengthProgramsALastWordPaddedWith0xFF) {
    script({});
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55};
    const Outcome r = program(kBlock, kBlock + 8, data, 5);
    Events expected;
    // Five bytes make three words, so the count word is 2. Programming can only clear bits, so the
    // 0xFF padding leaves the byte after the image as it was.
    appendChunk(expected, kBlock, kBlock + 8, {0x1122, 0x3344, 0x55FF});
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, OneByteProgramsOnePaddedWord) {
    script({});
    const std::vector<uint8_t> data = {0xA7};
    const Outcome r = program(kBlock, kBlock, data, 1);
    Events expected;
    // The smallest program has a count word of 0, which still means one word.
    appendChunk(expected, kBlock, kBlock, {0xA7FF});
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(bus.events(), expected);
}

// The status at the end of the first of two chunks (first chunk 16 words, as above).
struct ProgramStatusCase {
    const char* name;
    uint16_t status;
    TORVEN_STATUS result;
    const char* output;
};

// Both parameterized tests below use these statuses, but the result and output columns apply only
// to the status read at the end of a chunk.
const ProgramStatusCase kProgramStatus[] = {
    {"ready_clean", 0x0080, 0, ""},
    {"program_error_90", 0x0090, 263, "*** Buffered write failed, Flash status 0x90\n"},
    {"erase_error_a0", 0x00A0, 263, "*** Buffered write failed, Flash status 0xa0\n"},
    {"locked_82", 0x0082, 263, "*** Buffered write failed, Flash status 0x82\n"},
    {"bit0_ignored_81", 0x0081, 0, ""},
    {"high_byte_ignored_180", 0x0180, 0, ""},
    // Each status bit alone, with the ready bit 7 that ends the wait: bits 1 to 6 fail, bit 0
    // and bits 8 to 15 are ignored.
    {"single_bit_0", 0x0081, 0, ""},
    {"single_bit_1", 0x0082, 263, "*** Buffered write failed, Flash status 0x82\n"},
    {"single_bit_2", 0x0084, 263, "*** Buffered write failed, Flash status 0x84\n"},
    {"single_bit_3", 0x0088, 263, "*** Buffered write failed, Flash status 0x88\n"},
    {"single_bit_4", 0x0090, 263, "*** Buffered write failed, Flash status 0x90\n"},
    {"single_bit_5", 0x00A0, 263, "*** Buffered write failed, Flash status 0xa0\n"},
    {"single_bit_6", 0x00C0, 263, "*** Buffered write failed, Flash status 0xc0\n"},
    {"single_bit_7", 0x0080, 0, ""},
    {"single_bit_8", 0x0180, 0, ""},
    {"single_bit_9", 0x0280, 0, ""},
    {"single_bit_10", 0x0480, 0, ""},
    {"single_bit_11", 0x0880, 0, ""},
    {"single_bit_12", 0x1080, 0, ""},
    {"single_bit_13", 0x2080, 0, ""},
    {"single_bit_14", 0x4080, 0, ""},
    {"single_bit_15", 0x8080, 0, ""},
};

void PrintTo(const ProgramStatusCase& c, std::ostream* os) {
    *os << c.name;
}

class ProgramStatus : public FlashOps, public ::testing::WithParamInterface<ProgramStatusCase> {};

TEST_P(ProgramStatus, ErrorBitsOneToSixFailAndStopTheRun) {
    const ProgramStatusCase& c = GetParam();
    // buffer free, end of first chunk, then everything ready and clean
    script({{0x0080, 1}, {c.status, 1}});
    const uint32_t start = kBlock + 0x1F0 * 2;
    const std::vector<uint8_t> data = ramp(100);
    const Outcome r = program(kBlock, start, data, 100);
    Events expected;
    appendChunk(expected, kBlock, start, wordsOf(data, 0, 16));
    // After an error the second chunk must not begin. The first one still ends with 0x50 and 0xFF,
    // so its expected events are complete either way.
    if (c.result == 0) {
        appendChunk(expected, kBlock, start + 32, wordsOf(data, 32, 34));
    }
    EXPECT_EQ(r.status, c.result);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(bus.events(), expected);
}

// The wait for the write buffer looks at bit 7 alone: whatever else that status holds, both
// chunks are written.
TEST_P(ProgramStatus, BufferWaitLooksAtTheReadyBitAlone) {
    // The OR guarantees the ready bit whatever the table holds, so that the buffer wait ends at
    // its first read.
    const ProgramStatusCase& c = GetParam();
    // buffer wait of the first chunk, then everything ready and clean
    script({{uint16_t(c.status | 0x0080), 1}});
    const uint32_t start = kBlock + 0x1F0 * 2;
    const std::vector<uint8_t> data = ramp(100);
    const Outcome r = program(kBlock, start, data, 100);
    Events expected;
    appendChunk(expected, kBlock, start, wordsOf(data, 0, 16));
    appendChunk(expected, kBlock, start + 32, wordsOf(data, 32, 34));
    // The end-of-chunk statuses come from the fallback 0x0080, so success is expected even for
    // rows whose result is 263.
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(bus.events(), expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, ProgramStatus, ::testing::ValuesIn(kProgramStatus),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FlashOps, WriteBufferNeverFreeTimesOutAfterTheEraseWaitsBound) {
    script({}, 0x0000);
    const std::vector<uint8_t> data = ramp(100);
    const Outcome r = program(kBlock, kBlock, data, 100);
    // With no free buffer the chunk is given up before its count word: no data and no 0xD0 are
    // written, only the closing pair.
    const Events expected = {FW(kBlock, 0xE8), FR(kBlock, 1000002), FW(kBlock, 0x50),
                             FW(kBlock, 0xFF)};
    EXPECT_EQ(r.status, 263u);
    EXPECT_EQ(r.output, "*** Buffered write timed out, Flash status 0x00\n");
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, ProgrammingNeverEndingTimesOutAndLeavesTheRestUnwritten) {
    // buffer free at once, then busy for good; two chunks were due
    script({{0x0080, 1}}, 0x0010);
    // The split at 0x00820400 makes two chunks due, so the list below also shows that the second
    // never starts.
    const uint32_t start = kBlock + 0x1F0 * 2;
    const std::vector<uint8_t> data = ramp(100);
    const Outcome r = program(kBlock, start, data, 100);
    Events expected;
    appendChunk(expected, kBlock, start, wordsOf(data, 0, 16));
    // The wait for the end of the chunk gets the full number of reads. Its status 0x10 has an
    // error bit but not bit 7, so it is reported as a timeout and not as a failed write.
    expected[expected.size() - 3] = FR(kBlock, 1000002);
    EXPECT_EQ(r.status, 263u);
    EXPECT_EQ(r.output, "*** Buffered write timed out, Flash status 0x10\n");
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, ProgramWaitsReadyOnTheLastAllowedReadSucceed) {
    // each wait: busy for its first read and 1,000,000 re-reads, ready on the 1,000,001st
    script({{0x0000, 1000001}, {0x0080, 1}, {0x0000, 1000001}, {0x0080, 1}}, 0x0000);
    const std::vector<uint8_t> data = ramp(4);
    const Outcome r = program(kBlock, kBlock, data, 4);
    Events expected;
    appendChunk(expected, kBlock, kBlock, wordsOf(data, 0, 2));
    // Both waits take their full allowance separately: the polls spent on the buffer do not
    // shorten the wait for programming. The chunk has nine events, so the second patch lands on
    // index 6.
    expected[1] = FR(kBlock, 1000002);
    expected[expected.size() - 3] = FR(kBlock, 1000002);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(bus.events(), expected);
}

// The two program waits have their own floor, the maximum buffered-program time: each wait
// runs out three clock readings after its count, a quarter of that maximum apart.
TEST_F(FlashOps, ProgramWaitsLastTheMaximumProgramTimeBeyondTheCount) {
    useClockStep(FLASH_PROGRAM_MAX_NS / 4);
    script({}, 0x0000);
    const std::vector<uint8_t> data = ramp(4);
    // The buffer never becomes free here, so this run covers the first wait only.
    Outcome r = program(kBlock, kBlock, data, 4);
    EXPECT_EQ(r.status, 263u);
    EXPECT_EQ(r.output, "*** Buffered write timed out, Flash status 0x00\n");
    const Events bufferWait = {FW(kBlock, 0xE8), FR(kBlock, 1000002 + 3), FW(kBlock, 0x50),
                               FW(kBlock, 0xFF)};
    EXPECT_EQ(bus.events(), bufferWait);

    // The second run covers the other wait: the buffer is free at the first read, then the chip
    // stays busy. The clock restarts here, and the new script clears the first run's events.
    useClockStep(FLASH_PROGRAM_MAX_NS / 4);
    script({{0x0080, 1}}, 0x0000);
    r = program(kBlock, kBlock, data, 4);
    EXPECT_EQ(r.status, 263u);
    Events programWait;
    appendChunk(programWait, kBlock, kBlock, wordsOf(data, 0, 2));
    programWait[programWait.size() - 3] = FR(kBlock, 1000002 + 3);
    EXPECT_EQ(bus.events(), programWait);
}

// ---- verify ----

TEST_F(FlashOps, VerifyListsTenDifferencesThenMoreErrors) {
    // 16 image bytes 0x00..0x0F against erased words: all 16 differ
    script({}, 0xFFFF);
    std::vector<uint8_t> data(16);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i);
    }
    // Starting at 5 shows that verify adds to the count: 5 + 16 gives 21.
    uint64_t count = 5;
    const std::string out = verify(0x00801000, data, 16, &count);
    // The index is the address of the word, so both bytes of a pair share it. From the eleventh
    // difference on, each gets a line without details, which makes six such lines for 16
    // differences.
    EXPECT_EQ(out, "*** expected 0x00 actual 0xff index 0x801000\n"
                   "*** expected 0x01 actual 0xff index 0x801000\n"
                   "*** expected 0x02 actual 0xff index 0x801002\n"
                   "*** expected 0x03 actual 0xff index 0x801002\n"
                   "*** expected 0x04 actual 0xff index 0x801004\n"
                   "*** expected 0x05 actual 0xff index 0x801004\n"
                   "*** expected 0x06 actual 0xff index 0x801006\n"
                   "*** expected 0x07 actual 0xff index 0x801006\n"
                   "*** expected 0x08 actual 0xff index 0x801008\n"
                   "*** expected 0x09 actual 0xff index 0x801008\n"
                   "*** more errors\n"
                   "*** more errors\n"
                   "*** more errors\n"
                   "*** more errors\n"
                   "*** more errors\n"
                   "*** more errors\n");
    EXPECT_EQ(count, 21u);
    Events expected = {FW(0x00801000, 0xFF)};
    // All eight words are read, so reaching the report limit does not stop the comparison.
    for (uint32_t i = 0; i < 8; ++i) {
        expected.push_back(FR(0x00801000 + 2 * i));
    }
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, VerifyReportLimitCountsPerCall) {
    script({}, 0xFFFF);
    const std::vector<uint8_t> data = {0x01};
    uint64_t count = 0;
    for (int i = 0; i < 12; ++i) {
        // A limit kept across calls would turn the eleventh line into "more errors". The count
        // does carry over, because the same variable is passed each time.
        EXPECT_EQ(verify(0x00000000, data, 1, &count), "*** expected 0x01 actual 0xff index 0x0\n");
    }
    EXPECT_EQ(count, 12u);
}

TEST_F(FlashOps, VerifyOfFiveBytesReadsThreeWordsAndIgnoresTheLastLowByte) {
    // The last answer's low byte is 0x00, neither image data nor 0xFF padding, and must still not
    // be counted.
    script({{0x1122, 1}, {0x3344, 1}, {0x5500, 1}});
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55};
    uint64_t count = 0;
    EXPECT_EQ(verify(0x00800010, data, 5, &count), "");
    EXPECT_EQ(count, 0u);
    const Events expected = {FW(0x00800010, 0xFF), FR(0x00800010), FR(0x00800012), FR(0x00800014)};
    EXPECT_EQ(bus.events(), expected);

    // the fifth byte is compared with the high byte of the third word
    script({{0x1122, 1}, {0x3344, 1}, {0x56FF, 1}});
    EXPECT_EQ(verify(0x00800010, data, 5, &count),
              "*** expected 0x55 actual 0x56 index 0x800014\n");
    // The count was still 0 after the first part, so this 1 comes from the changed high byte
    // alone.
    EXPECT_EQ(count, 1u);
}

TEST_F(FlashOps, VerifyOfLengthZeroOnlySelectsReadArray) {
    script({});
    const std::vector<uint8_t> data = {0x00};
    uint64_t count = 7;
    EXPECT_EQ(verify(0x00800000, data, 0, &count), "");
    // The 7 must survive, since an empty verify neither clears the count nor adds to it.
    EXPECT_EQ(count, 7u);
    EXPECT_EQ(bus.events(), Events{FW(0x00800000, 0xFF)});
}

TEST_F(FlashOps, VerifyCountCarriesIntoTheUpperHalf) {
    script({}, 0x00FF);
    const std::vector<uint8_t> data = {0x01, 0xFF};
    // Only the first byte differs, 0x01 against 0x00, so one is added to 0xFFFFFFFF. A 32-bit sum
    // would wrap to 0 instead of carrying.
    uint64_t count = 0x00000000FFFFFFFFull;
    verify(0x00800000, data, 2, &count);
    EXPECT_EQ(count, 0x0000000100000000ull);
}

TEST_F(FlashOps, OddImageProgrammedWithPaddingVerifiesClean) {
    // what the program wrote for an odd image is what verify reads back
    script({});
    const std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE};
    ASSERT_EQ(program(kBlock, kBlock, data, 3).status, 0u);
    std::vector<ScriptStep> flash;
    for (const FlashEvent& e : bus.events()) {
        // Commands go to kBlock itself, so a write at kBlock + 2 can only be the second data word,
        // the one with the padding. Its value is copied into the new script before script() clears
        // the events.
        if (e.bWrite && e.address == kBlock + 2) {
            flash = {{0xDEAD, 1}, {e.data, 1}};
        }
    }
    // Fails if the program never wrote that second word, before verify runs on an empty script.
    ASSERT_EQ(flash.size(), 2u);
    script(flash);
    uint64_t count = 0;
    EXPECT_EQ(verify(kBlock, data, 3, &count), "");
    EXPECT_EQ(count, 0u);
}

// ---- the reads that change nothing ----

TEST_F(FlashOps, ReadTakesEachWordHighByteFirstAfterReadArray) {
    script({{0x1122, 1}, {0x3344, 1}, {0x5566, 1}});
    // The sixth byte lies past the requested five and keeps its 0xEE only if the read does not
    // store the last word's low byte.
    std::vector<uint8_t> data(6, 0xEE);
    flashRead(0x00800010, data.data(), 5);
    EXPECT_EQ(data, (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0xEE}))
        << "an odd length takes the last word's high byte only";
    const Events expected = {FW(0x00800010, 0xFF), FR(0x00800010), FR(0x00800012), FR(0x00800014)};
    EXPECT_EQ(bus.events(), expected);

    // Clears the events of the first read, so the single write expected next belongs to the
    // zero-length call.
    script({});
    flashRead(0x00800000, data.data(), 0);
    EXPECT_EQ(bus.events(), Events{FW(0x00800000, 0xFF)});
}

TEST_F(FlashOps, ReadIdentifierReadsTheGivenWordsBetween0x90AndReadArray) {
    script({{0x0089, 1}, {0x891C, 1}, {0x0001, 1}, {0x0003, 1}});
    const uint32_t addresses[] = {0x0, 0x2, 0x820004, 0x840004};
    uint16_t words[4] = {};
    // Both commands go to the first argument's address, while the words may lie in other blocks
    // and are stored in the order their byte addresses are given.
    flashReadIdentifier(0x0, addresses, 4, words);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 4),
              (std::vector<uint16_t>{0x0089, 0x891C, 0x0001, 0x0003}));
    const Events expected = {FW(0x0, 0x90), FR(0x0),      FR(0x2),
                             FR(0x820004),  FR(0x840004), FW(0x0, 0xFF)};
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, ReadQueryReadsTheTableFromItsFirstWordBetween0x98AndReadArray) {
    script({{'Q', 1}, {'R', 1}, {'Y', 1}});
    uint16_t words[3] = {};
    // The table position counts words and is doubled for the bus: 0x10 becomes byte address 0x20,
    // and the next two words follow at 0x22 and 0x24.
    flashReadQuery(0x0, 0x10, 3, words);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 3), (std::vector<uint16_t>{'Q', 'R', 'Y'}));
    const Events expected = {FW(0x0, 0x98), FR(0x20), FR(0x22), FR(0x24), FW(0x0, 0xFF)};
    EXPECT_EQ(bus.events(), expected);
}

TEST_F(FlashOps, ReadQueryWordsReadsTheGivenWordsBetween0x98AndReadArray) {
    script({{'Q', 1}, {'R', 1}, {'Y', 1}, {0x18, 1}});
    // The indexes need not be adjacent: after 0x12 comes 0x27, read at byte address 0x4E, with
    // nothing read in between.
    const uint32_t indexes[4] = {0x10, 0x11, 0x12, 0x27};
    uint16_t words[4] = {};
    flashReadQueryWords(0x0, indexes, 4, words);
    EXPECT_EQ(std::vector<uint16_t>(words, words + 4),
              (std::vector<uint16_t>{'Q', 'R', 'Y', 0x18}));
    const Events expected = {FW(0x0, 0x98), FR(0x20), FR(0x22), FR(0x24), FR(0x4E), FW(0x0, 0xFF)};
    EXPECT_EQ(bus.events(), expected);
}

} // namespace
