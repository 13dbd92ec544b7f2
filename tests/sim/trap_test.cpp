// The simulated library with the trapped register window (direct/): the program's own loads
// and stores reach the bridge with their widths, wrong ones are counted as protocol
// violations, a load completes its destination register as the processor would, several
// threads share one window, an access after the close does nothing, and a fault elsewhere
// still ends the process as it would without the trap.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus_time.h"
#include "flash/bridge_regs.h"
#include "register_probe.h"
#include "test_support.h"
#include "torven_sim.h"

#if defined(_WIN32)
#include <windows.h>
#endif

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

// Every register but the load's destination, the flags and the vector registers come back
// from a trapped store and load as they went in, with two patterns (the flags all set, then
// all clear).
// The card file cut short in the middle of a use: the page's own stores into the part that is
// gone go on in memory of the process's own, as through the accessors, and the last close
// reports the file (the chip's storage is touched inside the trap's handler, where a fault of
// the mapping must still reach the mapped files' own handler).
TEST_F(TrapTest, AFlashFileCutShortDuringAUseIsReportedByTheLastClose) {
    const auto program = [this](uint32_t address, uint16_t data) {
        for (const uint16_t command : {uint16_t(0x60), uint16_t(0xD0), uint16_t(0x40), data}) {
            writeCycle(pWindow_, address, command);
        }
        const uint16_t status = readCycle(pWindow_, address);
        writeCycle(pWindow_, address, 0xFF);
        return status;
    };
    EXPECT_EQ(program(0x20, 0x1234), 0x80u);
    std::error_code error;
    std::filesystem::resize_file(std::filesystem::u8path(dir_.file("card0.flash")), 0, error);
#if defined(_WIN32)
    if (error) {
        GTEST_SKIP() << "the system refuses to resize a mapped file: " << error.message();
    }
#endif
    ASSERT_FALSE(error) << error.message();
    EXPECT_EQ(program(0x600000, 0x5678), 0x80u);
    EXPECT_EQ(TORVEN_Close(hCard_), TORVEN_SIM_STATUS_FLASH_REPLACED);
    hCard_ = nullptr;
    EXPECT_EQ(read("sim.log"), "torven-sim: card 0: " + dir_.file("card0.flash") +
                                   ": truncated while in use: what this use programmed is not "
                                   "in the flash file\n");
}

TEST_F(TrapTest, AStoreAndALoadLeaveEveryOtherRegisterAsItWas) {
    for (const bool ones : {true, false}) {
        ProbeRegisters in{};
        for (int i = 0; i < 16; ++i) {
            in.gpr[i] = (0x0101010101010101u * uint64_t(i + 1)) ^ (ones ? 0 : ~uint64_t(0));
            in.xmm[i][0] = 0x1111111111111111u * uint64_t(i + 1) ^ (ones ? 0 : ~uint64_t(0));
            in.xmm[i][1] = ~in.xmm[i][0] + uint64_t(i);
        }
        in.gpr[1] = (in.gpr[1] & ~uint64_t(0xFFFFFFFF)) | 0x00820000; // ecx: a FLASH_PAGE value
        in.gpr[11] = uint64_t(reinterpret_cast<uintptr_t>(pWindow_));
        constexpr uint64_t kArithmetic = 0x8D5; // CF PF AF ZF SF OF
        in.flags = 0x2 | (ones ? kArithmetic : 0);
        ProbeRegisters out{};
        const uint64_t rsp = trapRegisterProbe(in, out);
        SCOPED_TRACE(ones ? "flags set" : "flags clear");
        EXPECT_EQ(out.gpr[0], 0x00820000u) << "eax loaded, upper half cleared";
        EXPECT_EQ(out.gpr[4], rsp) << "rsp";
        for (int i = 1; i < 16; ++i) {
            if (i != 4) {
                EXPECT_EQ(out.gpr[i], in.gpr[i]) << "register " << i;
            }
        }
        EXPECT_EQ(out.flags & kArithmetic, in.flags & kArithmetic);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(out.xmm[i][0], in.xmm[i][0]) << "xmm" << i;
            EXPECT_EQ(out.xmm[i][1], in.xmm[i][1]) << "xmm" << i;
        }
    }
    close();
    EXPECT_EQ(stat("register_writes"), 2u);
    EXPECT_EQ(stat("register_reads"), 2u);
    EXPECT_EQ(stat("protocol_violations"), 0u);
}

// The handler's own system calls fail here (sim.log is a folder, so logging the violation
// cannot open it): the interrupted code still finds its errno and last-error value.
TEST_F(TrapTest, AnAccessKeepsErrnoAndTheLastErrorWhenItsOwnCallsFail) {
    std::filesystem::create_directory(std::filesystem::u8path(dir_.file("sim.log")));
    errno = ENOTTY;
#if defined(_WIN32)
    SetLastError(1234);
#endif
    // The fences keep the compiler from moving errno's store and load across the access.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const uint8_t value = load(reg8(pWindow_, FLASH_CTRL)); // a violation, logged
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const int after = errno;
#if defined(_WIN32)
    EXPECT_EQ(GetLastError(), 1234u);
#endif
    EXPECT_EQ(after, ENOTTY);
    EXPECT_EQ(value, 0u);
    close();
    EXPECT_EQ(stat("protocol_violations"), 1u);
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

// ---- the trap as a neighbour of the program's own fault handling --------------------------

// How a probe ends: its whole stdout and stderr and its exit code, or (sanitized build) a text
// that AddressSanitizer's report holds. A case `withoutTrap` ends the same way when the probe
// runs without the card (--no-window): stdout and exit code, whatever they are (on Windows they
// are wine's own, a stack overflow's above all).
struct ProbeEnding {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    int exitCode;
    std::string err;
    const char* sanitizerReport = nullptr; // the report replaces exit code and stderr
    bool withoutTrap = false;
};

void PrintTo(const ProbeEnding& e, std::ostream* os) {
    *os << e.name;
}

testsupport::RunResult runProbeFor(const std::vector<std::string>& args, const std::string& dir) {
    testsupport::RunOptions options;
    options.env = {{"TORVEN_SIM_DIR", dir}};
    options.timeoutSeconds = 60;
    testsupport::RunResult r =
        testsupport::runProcess(testsupport::siblingProgram("trap_probe"), args, options);
    r.out = testsupport::normalizeOutput(r.out);
    r.err = testsupport::normalizeOutput(r.err);
    return r;
}

#if defined(_WIN32)
constexpr int kSegv = int(0xC0000005); // the access violation's own code
#else
constexpr int kSegv = 128 + SIGSEGV;
#endif
constexpr const char* kSanitizerSegv = "AddressSanitizer: SEGV on unknown address";

const std::string kReinstalled = "torven-sim: card 0: the trapped register window's SIGSEGV "
                                 "handler had been replaced; it is in front again and passes the "
                                 "faults that are not the window's to the new one\n";
const std::string kLost = "torven-sim: card 0: the trapped register window's SIGSEGV handler was "
                          "replaced and cannot be put back in front: the window is not mapped\n";

const ProbeEnding kEndings[] = {
    {"CallIntoTheWindowIsPassedOn", {"call"}, "mapped\n", kSegv, "", kSanitizerSegv, true},
    {"CallIntoTheWindowReachesTheProgramsHandler",
     {"call", "--own"},
     "mapped\nown handler\n",
     42,
     ""},
    {"StackOverflowIsPassedOn",
     {"overflow"},
     "mapped\n",
#if defined(_WIN32)
     0, // wine ends a thread whose stack overflow it cannot dispatch
#else
     128 + SIGSEGV,
#endif
     "",
     "AddressSanitizer: stack-overflow",
     true},
    {"StackOverflowReachesTheProgramsHandlerOnItsStack",
     {"overflow", "--own"},
     "mapped\nown handler\n",
     42,
     ""},
    // The program's handler, installed after the first map, gets the faults that are not the
    // window's; the window works again from the next map on.
    {"HandlerInstalledAfterTheMap",
     {"replaced"},
     "mapped\nmapped again: 0\nbuild date 0x18128086\nown handler\n",
     42,
     ""},
#if !defined(_WIN32)
    // That handler hands the fault back to the trap's, which it replaced: the fault goes on to
    // the handler that was there before the trap (the default action, or AddressSanitizer's),
    // never round in a circle.
    {"ChainingHandlerInstalledAfterTheMap",
     {"replaced-chaining"},
     "mapped\nmapped again: 0\nbuild date 0x18128086\nown handler hands it on\n",
     kSegv,
     "",
     kSanitizerSegv},
    {"HandlerReplacedMoreOftenThanItCanBePutBack",
     {"replaced-often"},
     "mapped\nmapped again: 525\n",
     0,
     kLost},
    // A SIGBUS that is not one of the card files' goes where it would have gone.
    {"ForeignBusErrorIsPassedOn",
     {"bus"},
     "mapped\n",
     128 + SIGBUS,
     "",
     "AddressSanitizer: BUS on unknown address"},
    // A handler in front of the trap's that leaves signals open lets a signal handler's access
    // interrupt one of the window's own: the process ends with one line, never waits for itself.
    {"AccessInterruptingOneOfTheSameThreadEndsTheProcessWithOneLine",
     {"nested"},
     "mapped\n",
     128 + SIGABRT,
     "torven-sim: a register window access interrupted another access of the same thread to "
     "the window (a signal handler's, through a fault handler that left signals open) and "
     "cannot be completed\n"},
    {"SignalHandlerReadsWhileTheMainThreadTraps",
     {"signal-reads"},
     "mapped\nmain wrong 0, handler reads some, handler wrong 0\n",
     0,
     ""},
    {"SignalHandlerReadsWhileTheMainThreadOpensAndCloses",
     {"signal-open-close"},
     "mapped\nmain wrong 0, handler reads some, handler wrong 0\nreads 0\n",
     0,
     ""},
#endif
};

class ProbeEndings : public TrapTest, public ::testing::WithParamInterface<ProbeEnding> {};

TEST_P(ProbeEndings, AreThoseOfTheProgramWithoutTheTrap) {
    const ProbeEnding& e = GetParam();
    close();
    const testsupport::RunResult r = runProbeFor(e.args, dir_.path());
    std::string out = r.out;
    // signal-reads: the reads that card0.stats must count follow the first lines.
    const size_t reads = out.find("\nreads ");
    if (e.args[0] == "signal-reads" && reads != std::string::npos) {
        EXPECT_EQ(std::to_string(stat("register_reads")) + "\n", out.substr(reads + 7));
        EXPECT_EQ(stat("protocol_violations"), 0u);
        out.erase(reads + 1);
    }
    EXPECT_EQ(out, e.out);
    if (e.withoutTrap) {
        std::vector<std::string> args = e.args;
        args.emplace_back("--no-window");
        const testsupport::RunResult untrapped = runProbeFor(args, dir_.path());
        EXPECT_EQ(untrapped.out, r.out);
        EXPECT_EQ(untrapped.exitCode, r.exitCode);
    }
#if defined(KALVEX_TEST_SANITIZED)
    if (e.sanitizerReport != nullptr) {
        EXPECT_NE(r.exitCode, 0);
        EXPECT_NE(r.err.find(e.sanitizerReport), std::string::npos) << r.err;
        return;
    }
#endif
    EXPECT_EQ(r.exitCode, e.exitCode);
    EXPECT_EQ(r.err, e.err);
    EXPECT_FALSE(r.timedOut);
}

INSTANTIATE_TEST_SUITE_P(Table, ProbeEndings, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<ProbeEnding>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(TrapTest, AHandlerReplacedAfterTheMapIsPutBackWithALogLine) {
    close();
    runProbeFor({"replaced"}, dir_.path());
#if defined(_WIN32)
    EXPECT_EQ(read("sim.log"), ""); // vectored handlers stay where they are
#else
    EXPECT_EQ(read("sim.log"), kReinstalled);
#endif
}

#if !defined(_WIN32)
// The program's own SIGSEGV handler, installed before the map with each kind of flags, sees a
// fault that the trap hands on exactly as the kernel delivers it without the trap: the same
// mask (the interrupted code's SIGUSR2, its sa_mask, SIGSEGV unless SA_NODEFER, and nothing
// more), the same siginfo, one call only with SA_RESETHAND.
struct ChainCase {
    const char* flags;
    std::string out;
    int exitCode;
};

const std::string kBlocked = "handler: SIGSEGV blocked, SIGUSR1 open, SIGUSR2 blocked, SIGTERM "
                             "open\n";

const ChainCase kChains[] = {
    {"plain", "mapped\n" + kBlocked + kBlocked + "survived\n", 0},
    {"siginfo", "mapped\n" + kBlocked + "at 16\n" + kBlocked + "at 16\nsurvived\n", 0},
    {"nodefer",
     "mapped\nhandler: SIGSEGV open, SIGUSR1 open, SIGUSR2 blocked, SIGTERM open\nat 16\n"
     "handler: SIGSEGV open, SIGUSR1 open, SIGUSR2 blocked, SIGTERM open\nat 16\nsurvived\n",
     0},
    {"resethand", "mapped\n" + kBlocked + "at 16\n", 128 + SIGSEGV},
    {"mask",
     "mapped\nhandler: SIGSEGV blocked, SIGUSR1 blocked, SIGUSR2 blocked, SIGTERM open\nat 16\n"
     "handler: SIGSEGV blocked, SIGUSR1 blocked, SIGUSR2 blocked, SIGTERM open\nat 16\n"
     "survived\n",
     0},
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.flags;
}

class HandedOn : public TrapTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(HandedOn, AsTheKernelDeliversIt) {
    const ChainCase& c = GetParam();
    close();
    const testsupport::RunResult kernel =
        runProbeFor({"chain", c.flags, "--no-window"}, dir_.path());
    const testsupport::RunResult trapped = runProbeFor({"chain", c.flags}, dir_.path());
    EXPECT_EQ(kernel.out, c.out);
    EXPECT_EQ(kernel.exitCode, c.exitCode);
    EXPECT_EQ(trapped.out, c.out);
    EXPECT_EQ(trapped.exitCode, c.exitCode);
    EXPECT_EQ(trapped.err, "");
}

INSTANTIATE_TEST_SUITE_P(Table, HandedOn, ::testing::ValuesIn(kChains),
                         [](const ::testing::TestParamInfo<ChainCase>& info) {
                             return std::string(info.param.flags);
                         });
#endif

#if !defined(_WIN32)
// What is handed on is recorded per thread: forty threads handing a fault on at once each
// have theirs, so none goes round in a circle.
TEST_F(TrapTest, FortyThreadsHandingFaultsOnAtOnceEachReachTheFirstHandler) {
    close();
    const testsupport::RunResult r = runProbeFor({"many-handing-on"}, dir_.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "mapped\nrecovered 40, circles 0\n");
}

// The kernel cannot hand a blocked SIGSEGV to any handler: the map in a thread that blocks it
// ends the process with one line, before an access could end it with a bare signal.
TEST_F(TrapTest, AMapInAThreadThatBlocksSigsegvEndsTheProcessWithOneLine) {
    close();
    const testsupport::RunResult r = runProbeFor({"blocked"}, dir_.path());
    EXPECT_EQ(r.exitCode, 128 + SIGABRT);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testsupport::normalizeOutput(r.err),
              "torven-sim: this thread blocks SIGSEGV, which every access of the trapped "
              "register window raises: unblock it before TORVEN_MapWindow\n");
}
#endif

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
