// The simulated library with the trapped register window (direct/): the program's own loads
// and stores reach the bridge with their widths, wrong ones are counted as protocol
// violations, a load completes its destination register as the processor would, several
// threads share one window, an access after the close does nothing, and a fault elsewhere
// still ends the process as it would without the trap.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "bus_time.h"
#include "flash/bridge_regs.h"
#include "test_support.h"
#include "torven_sim.h"

namespace {

constexpr uint32_t kBuildDate = 0x18128086; // both low parts negative as signed values
constexpr uint32_t kBuildTime = 0x09301500;

volatile uint32_t& reg32(void* pWindow, int64_t offset) {
    return *reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(pWindow) + offset);
}
volatile uint16_t& reg16(void* pWindow, int64_t offset) {
    return *reinterpret_cast<volatile uint16_t*>(static_cast<uint8_t*>(pWindow) + offset);
}
volatile uint8_t& reg8(void* pWindow, int64_t offset) {
    return *reinterpret_cast<volatile uint8_t*>(static_cast<uint8_t*>(pWindow) + offset);
}
volatile uint64_t& reg64(void* pWindow, int64_t offset) {
    return *reinterpret_cast<volatile uint64_t*>(static_cast<uint8_t*>(pWindow) + offset);
}

// One load of the register, its value discarded.
template <typename T> T load(volatile T& reg) {
    return reg;
}

void write32(void* pWindow, uint32_t offset, uint32_t value) {
    reg32(pWindow, offset) = value;
    (void)load(reg32(pWindow, offset));
}

void writeCycle(void* pWindow, uint32_t address, uint16_t data) {
    const uint32_t a = address & FLASH_CTRL_ADDR;
    write32(pWindow, FLASH_PAGE, address & FLASH_PAGE_ADDR);
    reg16(pWindow, FLASH_DATA) = data;
    (void)load(reg16(pWindow, FLASH_DATA));
    for (uint32_t control : {0x17000000u, 0x57000000u, 0x17000000u, 0x07000000u, 0u}) {
        write32(pWindow, FLASH_CTRL, a | control);
    }
}

uint16_t readCycle(void* pWindow, uint32_t address) {
    const uint32_t a = address & FLASH_CTRL_ADDR;
    write32(pWindow, FLASH_PAGE, address & FLASH_PAGE_ADDR);
    write32(pWindow, FLASH_CTRL, a | 0x16000000);
    write32(pWindow, FLASH_CTRL, a | 0x36000000);
    const uint16_t value = reg16(pWindow, FLASH_DATA);
    for (uint32_t control : {0x16000000u, 0x06000000u, 0u}) {
        write32(pWindow, FLASH_CTRL, a | control);
    }
    return value;
}

class TrapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testsupport::setEnv("TORVEN_SIM_DIR", dir_.path().c_str());
        dir_.writeFile("cards.toml", "[[card]]\nbuild_date = 0x18128086\nbuild_time = 0x09301500\n"
                                     "[card.flash]\nsize = 0x800000\n");
        torvenSimReset();
        ASSERT_EQ(TORVEN_Open(0, &hCard_), 0u);
        ASSERT_EQ(TORVEN_MapWindow(hCard_, 2, 0, 0x1000, &pWindow_), 0u);
    }
    void TearDown() override {
        close();
        torvenSimReset();
        testsupport::setEnv("TORVEN_SIM_DIR", nullptr);
    }
    void close() {
        if (hCard_ != nullptr) {
            TORVEN_Close(hCard_);
            hCard_ = nullptr;
        }
    }
    std::string read(const std::string& name) const {
        return testsupport::normalizeOutput(testsupport::readFile(dir_.file(name)));
    }
    // The value of one "key: value" line of card0.stats.
    uint64_t stat(const std::string& key) const {
        const std::string stats = "\n" + read("card0.stats");
        const size_t at = stats.find("\n" + key + ": ");
        return at == std::string::npos ? ~uint64_t(0)
                                       : std::stoull(stats.substr(at + key.size() + 3));
    }

    testsupport::TempDir dir_;
    TORVEN_HANDLE hCard_ = nullptr;
    void* pWindow_ = nullptr;
};

TEST_F(TrapTest, BusCyclesThroughThePageProgramAndReadAWord) {
    EXPECT_EQ(reg32(pWindow_, BRIDGE_BUILD_DATE), kBuildDate);
    EXPECT_EQ(reg32(pWindow_, BRIDGE_BUILD_TIME), kBuildTime);
    for (uint16_t command : {0x60, 0xD0, 0x40, 0x1234}) {
        writeCycle(pWindow_, 0x10, command);
    }
    EXPECT_EQ(readCycle(pWindow_, 0x10), 0x80u); // status: ready, no error
    writeCycle(pWindow_, 0x10, 0xFF);
    EXPECT_EQ(readCycle(pWindow_, 0x10), 0x1234u);
    close();
    // Five write cycles (7 writes, 7 read-backs), two read cycles (6 writes, 6 read-backs, one
    // data read) and the two build registers: the same counts as through the accessors.
    EXPECT_EQ(read("card0.stats"), "register_writes: 47\n"
                                   "register_reads: 51\n"
                                   "status_reads: 1\n"
                                   "erases: 0\n"
                                   "buffered_programs: 0\n"
                                   "words_programmed: 1\n"
                                   "protocol_violations: 0\n"
                                   "chip_sequence_errors: 0\n"
                                   "commands_while_busy: 0\n"
                                   "overprogrammed_bits: 0\n"
                                   "lock_commands: 1\n"
                                   "simulated_ns: 0\n"
                                   "chip_busy_ns: 0\n");
    EXPECT_EQ(read("sim.log"), "");
}

// With the clock on, the page's own loads and stores are what advances it: an erase of 1 ms is
// busy for the status reads that its time takes, and the use's time is its counted accesses
// at their latencies.
TEST_F(TrapTest, TheClockRunsOnThePagesOwnAccesses) {
    close();
    dir_.writeFile("cards.toml", "[[card]]\n[card.flash]\nsize = 0x800000\ntiming = \"clock\"\n"
                                 "erase_ms = 1\n[card.bus]\nread_ns = 1000\nwrite_ns = 100\n");
    torvenSimReset();
    ASSERT_EQ(TORVEN_Open(0, &hCard_), 0u);
    ASSERT_EQ(TORVEN_MapWindow(hCard_, 2, 0, 0x1000, &pWindow_), 0u);
    for (uint16_t command : {0x60, 0xD0, 0x20, 0xD0}) {
        writeCycle(pWindow_, 0x40000, command);
    }
    uint64_t busy = 0;
    while (readCycle(pWindow_, 0x40000) == 0x7E && busy < 100000) {
        ++busy;
    }
    close();
    const testsupport::BusTime bus{1000, 100};
    EXPECT_EQ(busy, bus.busyReads(1000000));
    EXPECT_EQ(stat("register_writes"), 4 * 7 + (busy + 1) * 6);
    EXPECT_EQ(stat("register_reads"), 4 * 7 + (busy + 1) * 7);
    EXPECT_EQ(stat("simulated_ns"), bus.of(stat("register_writes"), stat("register_reads")));
    EXPECT_EQ(stat("chip_busy_ns"), 1000000u);
    EXPECT_EQ(stat("protocol_violations"), 0u);
}

struct WrongAccess {
    const char* name;
    std::function<void(void*)> access;
    uint64_t violations;
    const char* logged; // the start of the first violation's text
};

void PrintTo(const WrongAccess& w, std::ostream* os) {
    *os << w.name;
}

class WrongAccesses : public TrapTest, public ::testing::WithParamInterface<WrongAccess> {};

TEST_P(WrongAccesses, AreCountedAndLogged) {
    GetParam().access(pWindow_);
    close();
    EXPECT_EQ(stat("protocol_violations"), GetParam().violations);
    const std::string log = read("sim.log");
    EXPECT_EQ(log.rfind(std::string("card 0: protocol violation: ") + GetParam().logged, 0), 0u)
        << log;
}

const WrongAccess kWrongAccesses[] = {
    {"DataRead32", [](void* p) { (void)load(reg32(p, FLASH_DATA)); }, 1,
     "FLASH_DATA read at 32 bits"},
    {"DataWrite32",
     [](void* p) {
         reg32(p, FLASH_DATA) = 0x1234;
         (void)load(reg32(p, FLASH_DATA));
     },
     1, "FLASH_DATA written at 32 bits"},
    {"CtrlRead8", [](void* p) { (void)load(reg8(p, FLASH_CTRL)); }, 1,
     "read at 8 bits: offset 0x40"},
    {"CtrlWrite8", [](void* p) { reg8(p, FLASH_CTRL + 1) = 0x12; }, 2,
     "write at 8 bits: offset 0x41 value 0x00000012"},
    {"PageRead64", [](void* p) { (void)load(reg64(p, FLASH_CTRL)); }, 1,
     "read at 64 bits: offset 0x40"},
    {"CtrlRead16", [](void* p) { (void)load(reg16(p, FLASH_CTRL)); }, 1,
     "32-bit register read at 16 bits"},
    {"ReadOutsideTheRegisters", [](void* p) { (void)load(reg32(p, 0x100)); }, 1,
     "read outside the registers: offset 0x100"},
    {"WriteOutsideTheRegisters",
     [](void* p) {
         reg16(p, 0xFFE) = 1;
         (void)load(reg16(p, 0xFFE));
     },
     1, "write outside the registers: offset 0xffe"},
    {"ReadJustPastTheWindow", [](void* p) { (void)load(reg32(p, 0x1000)); }, 1,
     "read outside the registers: offset 0x1000"},
    {"WriteJustBeforeTheWindow",
     [](void* p) {
         reg32(p, -4) = 7;
         (void)load(reg32(p, -4));
     },
     1, "write outside the registers: offset 0xffffffff"},
};

INSTANTIATE_TEST_SUITE_P(Table, WrongAccesses, ::testing::ValuesIn(kWrongAccesses),
                         [](const ::testing::TestParamInfo<WrongAccess>& info) {
                             return std::string(info.param.name);
                         });

// Each form of load, on a register full of ones, leaves what the processor would.
struct LoadForm {
    const char* name;
    uint64_t (*load)(void* pDate); // loads from BRIDGE_BUILD_DATE
    uint64_t expected;
};

void PrintTo(const LoadForm& f, std::ostream* os) {
    *os << f.name;
}

class LoadForms : public TrapTest, public ::testing::WithParamInterface<LoadForm> {};

TEST_P(LoadForms, CompleteTheDestinationRegister) {
    EXPECT_EQ(GetParam().load(static_cast<uint8_t*>(pWindow_) + BRIDGE_BUILD_DATE),
              GetParam().expected);
}

#define LOAD_FORM(name, instruction, expected)                                                     \
    {                                                                                              \
        name,                                                                                      \
            [](void* p) {                                                                          \
                uint64_t r = ~uint64_t(0);                                                         \
                __asm__ volatile(instruction : "+a"(r) : "r"(p) : "memory");                       \
                return r;                                                                          \
            },                                                                                     \
            expected                                                                               \
    }

const LoadForm kLoadForms[] = {
    LOAD_FORM("Mov32ClearsTheUpperHalf", "movl (%1), %%eax", 0x18128086u),
    LOAD_FORM("Mov64TakesAll", "movq (%1), %%rax", 0x18128086u),
    LOAD_FORM("Mov16KeepsTheRest", "movw (%1), %%ax", 0xFFFFFFFFFFFF8086u),
    LOAD_FORM("Mov8KeepsTheRest", "movb (%1), %%al", 0xFFFFFFFFFFFFFF86u),
    LOAD_FORM("Mov8IntoAh", "movb (%1), %%ah", 0xFFFFFFFFFFFF86FFu),
    LOAD_FORM("Movzx16To32", "movzwl (%1), %%eax", 0x8086u),
    LOAD_FORM("Movzx8To64", "movzbq (%1), %%rax", 0x86u),
    LOAD_FORM("Movsx16To64", "movswq (%1), %%rax", 0xFFFFFFFFFFFF8086u),
    LOAD_FORM("Movsx8To32ClearsTheUpperHalf", "movsbl (%1), %%eax", 0xFFFFFF86u),
    LOAD_FORM("Movsx8To16KeepsTheRest", "movsbw (%1), %%ax", 0xFFFFFFFFFFFFFF86u),
};

INSTANTIATE_TEST_SUITE_P(Table, LoadForms, ::testing::ValuesIn(kLoadForms),
                         [](const ::testing::TestParamInfo<LoadForm>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TrapTest, StoresOfRegistersAndImmediatesCarryTheirValues) {
    uint64_t value = 0x0003FE0000000000u | 0x02A40000u;
    __asm__ volatile("movl %k0, 0x44(%1)" : : "r"(value), "r"(pWindow_) : "memory");
    EXPECT_EQ(reg32(pWindow_, FLASH_PAGE), 0x02A40000u);
    __asm__ volatile("movl $0x00820000, 0x44(%0)" : : "r"(pWindow_) : "memory");
    EXPECT_EQ(reg32(pWindow_, FLASH_PAGE), 0x00820000u);
    __asm__ volatile("movw $0xBEEF, 0x48(%0)" : : "r"(pWindow_) : "memory");
    EXPECT_EQ(reg16(pWindow_, FLASH_DATA), 0xBEEFu);
    close();
    EXPECT_EQ(stat("protocol_violations"), 0u);
    EXPECT_EQ(stat("register_writes"), 3u);
}

TEST_F(TrapTest, ThreadsSharingTheWindowHaveEveryAccessCounted) {
    constexpr int kThreads = 4;
    constexpr int kReads = 5000;
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &wrong] {
            for (int i = 0; i < kReads; ++i) {
                wrong[t] += reg32(pWindow_, BRIDGE_BUILD_DATE) != kBuildDate;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    close();
    EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 0), kThreads);
    EXPECT_EQ(stat("register_reads"), uint64_t(kThreads) * kReads);
    EXPECT_EQ(stat("protocol_violations"), 0u);
}

TEST_F(TrapTest, AccessesAfterTheCloseDoNothingAndAreCounted) {
    write32(pWindow_, FLASH_PAGE, 0x00820000);
    close();
    EXPECT_EQ(stat("protocol_violations"), 0u);
    EXPECT_EQ(reg32(pWindow_, FLASH_PAGE), 0u);
    reg32(pWindow_, FLASH_PAGE) = 0x00840000;
    torvenSimReset(); // adds them to the stats of the use
    EXPECT_EQ(stat("protocol_violations"), 2u);
    EXPECT_EQ(stat("register_writes"), 1u);
    EXPECT_EQ(
        read("sim.log"),
        "card 0: protocol violation: 32-bit read at offset 0x44 after the card was closed\n"
        "card 0: protocol violation: 32-bit write at offset 0x44 after the card was closed\n");
    // The next use gets the same window, working again.
    ASSERT_EQ(TORVEN_Open(0, &hCard_), 0u);
    void* pAgain = nullptr;
    ASSERT_EQ(TORVEN_MapWindow(hCard_, 2, 0, 0x1000, &pAgain), 0u);
    EXPECT_EQ(pAgain, pWindow_);
    EXPECT_EQ(reg32(pAgain, BRIDGE_BUILD_DATE), kBuildDate);
}

// ---- faults that end the process ----------------------------------------------------------

struct Ending {
    int exitCode;
    std::string err;
};

Ending runProbe(const std::vector<std::string>& args, const std::string& dir) {
    testsupport::RunOptions options;
    options.env = {{"TORVEN_SIM_DIR", dir}};
    testsupport::RunResult r =
        testsupport::runProcess(testsupport::siblingProgram("trap_probe"), args, options);
    EXPECT_EQ(r.out.substr(0, 6), "mapped") << r.out << r.err;
    EXPECT_EQ(r.out.find("survived"), std::string::npos);
    return {r.exitCode, testsupport::normalizeOutput(r.err)};
}

TEST_F(TrapTest, AFaultElsewhereEndsTheProcessAsWithoutTheTrap) {
    close();
    const Ending e = runProbe({"foreign", "16"}, dir_.path());
#if defined(KALVEX_TEST_SANITIZED)
    // The trap passes the fault on to AddressSanitizer's handler, installed before it.
    EXPECT_NE(e.exitCode, 0);
    EXPECT_NE(e.err.find("AddressSanitizer: SEGV on unknown address"), std::string::npos) << e.err;
#elif defined(_WIN32)
    EXPECT_EQ(e.exitCode, int(0xC0000005)); // the access violation's own code
#else
    EXPECT_EQ(e.exitCode, 128 + 11); // SIGSEGV
    EXPECT_EQ(e.err, "");
#endif
}

TEST_F(TrapTest, AnInstructionItCannotEmulateEndsTheProcessWithOneLine) {
    close();
    const Ending e = runProbe({"unknown"}, dir_.path());
    EXPECT_NE(e.exitCode, 0);
    ASSERT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << e.err;
    EXPECT_EQ(e.err.rfind("torven-sim: the instruction at 0x", 0), 0u) << e.err;
    EXPECT_NE(e.err.find(" accesses the trapped register window and cannot be emulated; bytes: "
                         "f0 83 "),
              std::string::npos)
        << e.err;
}

} // namespace
