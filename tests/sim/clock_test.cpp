// The card's clock through the library's window: with timing = "clock" an erase stays busy for
// exactly as many status reads as its time takes at the card's latencies, simulated_ns is the
// counted reads and writes times their latencies, chip_busy_ns the erase's time, and an erase
// that a use leaves running goes on in the next use with the time it had left.
#include <cstdint>
#include <string>

#include "bus_time.h"
#include "sim_fixture.h"

using simtest::SimTest;

namespace {

constexpr uint32_t B = 0x40000; // a 128 KiB block of the 8 MiB card

// The status reads and times of bus_time.h.
using testsupport::BusTime;

struct EraseCase {
    const char* name;
    std::string toml; // [card.flash] and [card.bus] keys beyond size and timing
    BusTime bus;
    uint64_t eraseNs;
};

const EraseCase kErases[] = {
    {"DefaultLatencies", "erase_ms = 1\n", {1000, 100}, 1000000},
    {"FastReads", "erase_ms = 2\n[card.bus]\nread_ns = 250\n", {250, 100}, 2000000},
    {"SlowBus", "erase_ms = 1\n[card.bus]\nread_ns = 2000\nwrite_ns = 500\n", {2000, 500}, 1000000},
    {"CheapWrites", "erase_ms = 4\n[card.bus]\nwrite_ns = 1\n", {1000, 1}, 4000000},
    // 2 ms - 7,000 ns is 220 read cycles of 9,050 ns: the 221st read comes exactly at the end.
    {"ReadyExactlyAtTheEnd",
     "erase_ms = 2\n[card.bus]\nread_ns = 1250\nwrite_ns = 50\n",
     {1250, 50},
     2000000},
    {"SlowEraseOfTheBlock",
     "erase_ms = 1\n[card.faults]\nslow_erase = [{ at = 0x40010, ms = 3 }]\n",
     {1000, 100},
     3000000},
};

class ClockErase : public SimTest, public testing::WithParamInterface<EraseCase> {};

TEST_P(ClockErase, StatusReadsFollowFromTheEraseTime) {
    const EraseCase& c = GetParam();
    // The [card.flash] keys first: the case's text may open [card.bus] or [card.faults].
    configure("[[card]]\n[card.flash]\nsize = 0x800000\ntiming = \"clock\"\n" + c.toml);
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    for (const uint16_t command : {0x50, 0xFF, 0x60, 0xD0, 0x20, 0xD0}) {
        simtest::writeCycle(pWindow, B, command);
    }
    uint64_t busy = 0;
    uint16_t status = 0;
    while ((status = simtest::readCycle(pWindow, B)) == 0x7E && busy < 10000000) {
        ++busy;
    }
    EXPECT_EQ(status, 0x80);
    simtest::writeCycle(pWindow, B, 0x50);
    simtest::writeCycle(pWindow, B, 0xFF);
    EXPECT_EQ(simtest::readCycle(pWindow, B + 0x1FFFE), 0xFFFF) << "the block is erased";
    TORVEN_Close(hCard);

    const uint64_t expectedBusy = c.bus.busyReads(c.eraseNs);
    EXPECT_EQ(busy, expectedBusy);
    const uint64_t writeCycles = 6 + 2;
    const uint64_t readCycles = busy + 1 + 1;
    const uint64_t writes = 7 * writeCycles + 6 * readCycles;
    const uint64_t reads = 7 * writeCycles + 7 * readCycles;
    EXPECT_EQ(read("card0.stats"),
              "register_writes: " + std::to_string(writes) + "\nregister_reads: " +
                  std::to_string(reads) + "\nstatus_reads: " + std::to_string(busy + 1) +
                  "\nerases: 1\nbuffered_programs: 0\nwords_programmed: 0\n"
                  "protocol_violations: 0\nchip_sequence_errors: 0\ncommands_while_busy: 0\n"
                  "overprogrammed_bits: 0\nlock_commands: 1\nsimulated_ns: " +
                  std::to_string(reads * c.bus.readNs + writes * c.bus.writeNs) +
                  "\nchip_busy_ns: " + std::to_string(c.eraseNs) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ClockErase, testing::ValuesIn(kErases),
                         [](const testing::TestParamInfo<EraseCase>& info) {
                             return std::string(info.param.name);
                         });

// A use that closes the card in the middle of an erase leaves the time left in the chip's
// state: the next use's clock starts at 0, and the erase ends after the rest of its time.
TEST_F(SimTest, AnEraseGoesOnInTheNextUseWithTheTimeItHadLeft) {
    configure("[[card]]\n[card.flash]\nsize = 0x800000\ntiming = \"clock\"\nerase_ms = 1\n");
    const BusTime bus{1000, 100};
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    for (const uint16_t command : {0x60, 0xD0, 0x20, 0xD0}) {
        simtest::writeCycle(pWindow, B, command);
    }
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(simtest::readCycle(pWindow, B), 0x7Eu);
    }
    TORVEN_Close(hCard);
    // From the confirm to the close: the rest of its write cycle (2 writes, 3 reads) and 40
    // read cycles.
    const uint64_t spent = 2 * bus.writeNs + 3 * bus.readNs + 40 * bus.readCycle();
    const std::string first = read("card0.stats");
    EXPECT_NE(first.find("\nchip_busy_ns: " + std::to_string(spent) + "\n"), std::string::npos)
        << first;

    pWindow = window(hCard = open());
    uint64_t busy = 0;
    while (simtest::readCycle(pWindow, B) == 0x7E && busy < 10000) {
        ++busy;
    }
    TORVEN_Close(hCard);
    // The next use's first status read comes after one read cycle up to its data read.
    const uint64_t left = 1000000 - spent;
    const uint64_t toRead = 3 * bus.writeNs + 4 * bus.readNs;
    EXPECT_EQ(busy, left <= toRead ? 0 : (left - toRead + bus.readCycle() - 1) / bus.readCycle());
    const std::string second = read("card0.stats");
    EXPECT_NE(second.find("\nchip_busy_ns: " + std::to_string(left) + "\n"), std::string::npos)
        << second;
    EXPECT_NE(second.find("\nerases: 0\n"), std::string::npos) << second;
}

// With the busy counts the clock is off: the erase is busy for erase_busy status reads,
// however long the bus takes, and both times stay 0.
TEST_F(SimTest, WithTheBusyCountsTheClockStaysAtZero) {
    configure("[[card]]\n[card.flash]\nsize = 0x800000\nerase_busy = 5\nerase_ms = 1\n"
              "[card.bus]\nread_ns = 100000\n");
    TORVEN_HANDLE hCard = open();
    void* pWindow = window(hCard);
    for (const uint16_t command : {0x60, 0xD0, 0x20, 0xD0}) {
        simtest::writeCycle(pWindow, B, command);
    }
    int busy = 0;
    while (simtest::readCycle(pWindow, B) == 0x7E && busy < 100) {
        ++busy;
    }
    TORVEN_Close(hCard);
    EXPECT_EQ(busy, 5);
    const std::string stats = read("card0.stats");
    EXPECT_NE(stats.find("\nsimulated_ns: 0\nchip_busy_ns: 0\n"), std::string::npos) << stats;
}

} // namespace
