// bench: what the utility costs on a simulated card.
//
//   BusWriteCycle, BusReadCycle  one flashWriteCycle / flashReadCycle through the simulated
//                                bridge; time_per_access is the time of one register access
//   LoadBitstream/reverse:0|1    loadBitstream of an 8 MiB image file, bytes per second
//   WholeUpdate                  updateFlash of an 8 MiB image into the default half: wall time,
//                                the register accesses that the library counted (card0.stats)
//                                against those that the bus cycles, the erase, program and
//                                verify sequences and the block layout require, worked out in
//                                closed form, and the heap peak of the update
//   DumpBesideVerify             kalvex's verify pass over the whole default half, then
//                                kalvexread's dump of the same half (the whole command: header,
//                                query check, temporary file, read pass, write, sync, rename)
//                                into a file in memory (/dev/shm), in the same run: both times,
//                                their ratio (goal <= 1.1), medians of three rounds one after
//                                the other, and the accesses of each use against the closed
//                                form; the same dump into the simulator's folder on disk, whose
//                                sync is the disk's time, is shown beside them
//   WholeUpdateOnTheClock/read_ns:R/image:B
//                                the same on a card whose clock is on (reads of R ns, writes of
//                                100 ns, the chip's typical times), with an image of B bytes:
//                                besides the counts, the simulated time of each pass and in all
//                                (in all: the library's simulated_ns, which must equal the
//                                closed form to the nanosecond, and its chip_busy_ns too) and
//                                the host time of each pass
//   BusyStatusRead/clock:0|1     read cycles of the status while an erase runs (for good), with
//                                the busy counts and on the clock: what the clock costs a wait
//   ParallelUpdates/cards:N      N kalvex processes at once, each writing an 8 MiB image of its
//                                own into the default half of its own card (/index i): the wall
//                                time from the first start to the last end; every run must pass
//                                and leave its card exact (the image, 0xFF after it, the rest of
//                                the flash as preloaded), with the accesses of the closed form
//
// Every benchmark runs against a card of a temporary simulator directory (TORVEN_SIM_DIR)
// that main sets up and removes. A counted total that differs from the expected one, a heap
// peak beyond the image and kHeapSlack, or any protocol violation fails the benchmark and
// makes the program exit with 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <malloc.h>
#include <map>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bitstream.h"
#include "bridge_access.h"
#include "bridge_regs.h"
#include "bus_time.h"
#include "card.h"
#include "flash_bus.h"
#include "kalvex.h"
#include "kalvexread.h"
#include "torven_sim.h"
#include "update_steps.h"

extern char** environ;

// ---- Heap accounting -------------------------------------------------------------------
// malloc and its family are replaced for the whole process (the utility, the simulated
// library and the C++ runtime alike) by glibc's own allocator plus a count of the bytes in
// use and of their peak.

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<uint64_t> heapInUse{0};
std::atomic<uint64_t> heapPeak{0};

void countAllocation(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    const uint64_t now = heapInUse += malloc_usable_size(pointer);
    uint64_t peak = heapPeak.load(std::memory_order_relaxed);
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
}

void countRelease(void* pointer) {
    if (pointer != nullptr) {
        heapInUse -= malloc_usable_size(pointer);
    }
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    void* pointer = __libc_malloc(size);
    countAllocation(pointer);
    return pointer;
}

void* calloc(size_t count, size_t size) {
    void* pointer = __libc_calloc(count, size);
    countAllocation(pointer);
    return pointer;
}

void* realloc(void* pointer, size_t size) {
    const uint64_t before = pointer != nullptr ? malloc_usable_size(pointer) : 0;
    void* moved = __libc_realloc(pointer, size);
    if (moved != nullptr || size == 0) {
        heapInUse -= before;
        countAllocation(moved);
    }
    return moved;
}

void free(void* pointer) {
    countRelease(pointer);
    __libc_free(pointer);
}

void* memalign(size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    countAllocation(pointer);
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size) {
    return memalign(alignment, size);
}

int posix_memalign(void** pPointer, size_t alignment, size_t size) {
    void* pointer = __libc_memalign(alignment, size);
    if (pointer == nullptr) {
        return ENOMEM;
    }
    countAllocation(pointer);
    *pPointer = pointer;
    return 0;
}

} // extern "C"

namespace {

// ---- The simulated card ----------------------------------------------------------------

constexpr uint32_t kImageBytes = 0x800000; // 8 MiB: a whole half
constexpr uint32_t kDefaultHalfStart = 0x800000;
constexpr uint32_t kDefaultHalfEnd = 0xFFFFFF; // inclusive

// The chip of the benchmark's cards; written into cards.toml and used for the closed form.
constexpr uint64_t kFlashSize = 0x2000000; // 32 MiB
constexpr bool kParameterBlocksBottom = true;
constexpr uint32_t kEraseBusy = 2000;  // status reads for which an erase stays busy
constexpr uint32_t kProgramBusy = 20;  // ... a buffered program
constexpr uint32_t kBufferBusy = 2;    // ... the write buffer after 0xE8
constexpr uint64_t kHeapSlack = 65536; // what the update may hold beyond the image

// The cards' clock: the chip's typical times (the defaults) and the write latency.
constexpr uint64_t kEraseNs = 1024 * 1000000ull;      // block erase, 1,024 ms
constexpr uint64_t kBufferProgramNs = 2048 * 1000ull; // buffered program, 2,048 us
constexpr uint32_t kClockWriteNs = 100;
constexpr uint32_t kSmallImageBytes = 0x10000; // 64 KiB

// The cards of cards.toml, by index: 0 counts busy time in status reads (the card of the
// benchmarks without the clock); 1 to 3 are the same chip on the clock at these read
// latencies; 4 and 5 have an erase at 0x800000 that runs for good, with the counts and on the
// clock (for BusyStatusRead).
constexpr uint32_t kClockReadNs[] = {500, 1000, 2000};
constexpr uint32_t kBusyCountsCard = 4;
constexpr uint32_t kBusyClockCard = 5;

std::filesystem::path simDir;
std::filesystem::path imagePath;
std::filesystem::path smallImagePath;
bool anyFailure = false;

std::string cardToml(uint32_t eraseBusy, const std::string& more) {
    char text[512];
    snprintf(text, sizeof text,
             "[[card]]\nserial = 1000\nmodel = 0x101\n\n[card.flash]\nsize = 0x%llx\n"
             "parameter_blocks = \"%s\"\nerase_busy = %u\nprogram_busy = %u\n"
             "buffer_busy = %u\n",
             static_cast<unsigned long long>(kFlashSize), kParameterBlocksBottom ? "bottom" : "top",
             eraseBusy, kProgramBusy, kBufferBusy);
    return text + more + "\n";
}

std::string clockToml(uint32_t readNs, const std::string& faults = "") {
    return "timing = \"clock\"\n[card.bus]\nread_ns = " + std::to_string(readNs) +
           "\nwrite_ns = " + std::to_string(kClockWriteNs) + "\n" + faults;
}

std::string cardsToml() {
    std::string text = cardToml(kEraseBusy, "");
    for (const uint32_t readNs : kClockReadNs) {
        text += cardToml(kEraseBusy, clockToml(readNs));
    }
    text += cardToml(UINT32_MAX, "");
    text += cardToml(
        kEraseBusy,
        clockToml(1000, "[card.faults]\nslow_erase = [{ at = 0x800000, ms = 4294967295 }]\n"));
    return text;
}

// Makes the simulator directory with its cards.toml and an 8 MiB image of pseudo-random bytes.
bool setUp() {
    const char* pTmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(pTmp != nullptr && *pTmp != '\0' ? pTmp : "/tmp") + "/kalvex-bench-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        perror("mkdtemp");
        return false;
    }
    simDir = name.data();
    std::ofstream(simDir / "cards.toml") << cardsToml();
    imagePath = simDir / "image.bin";
    std::vector<uint8_t> image(kImageBytes);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (uint8_t& byte : image) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<uint8_t>(x >> 24);
    }
    std::ofstream(imagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    smallImagePath = simDir / "small.bin";
    std::ofstream(smallImagePath, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), kSmallImageBytes);
    return setenv("TORVEN_SIM_DIR", simDir.c_str(), 1) == 0;
}

// The utility's output goes to /dev/null while `body` runs; the benchmark's report does not.
template <typename F> auto quietly(F body) {
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    auto result = body();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return result;
}

bool openBenchCard(uint32_t index = 0) {
    return quietly([index] { return openCard(index, 1, 0, 0); }) == 0;
}

void closeBenchCard() {
    if (hCard != nullptr) {
        TORVEN_Close(hCard);
        hCard = nullptr;
    }
}

// card<N>.stats of the last finished use: "key: value" lines.
std::map<std::string, uint64_t> readStats(uint32_t index = 0) {
    std::map<std::string, uint64_t> stats;
    std::ifstream in(simDir / ("card" + std::to_string(index) + ".stats"));
    std::string key;
    uint64_t value = 0;
    while (in >> key >> value) {
        if (!key.empty() && key.back() == ':') {
            key.pop_back();
        }
        stats[key] = value;
    }
    return stats;
}

void fail(benchmark::State& state, const std::string& why) {
    anyFailure = true;
    state.SkipWithError(why.c_str());
}

// ---- The accesses the update requires, in closed form -----------------------------------

struct Layout {
    uint64_t start;
    uint64_t length;
};

// The block that holds `address`: 128 KiB main blocks, the first (bottom) or last (top) of
// which is four 32 KiB parameter blocks.
Layout blockOf(uint64_t address) {
    constexpr uint64_t kMain = 0x20000;
    constexpr uint64_t kParameter = 0x8000;
    const uint64_t mainStart = address / kMain * kMain;
    const bool parameterBlock =
        kParameterBlocksBottom ? mainStart == 0 : mainStart == kFlashSize - kMain;
    if (parameterBlock) {
        return {address / kParameter * kParameter, kParameter};
    }
    return {mainStart, kMain};
}

// The card's clock: bus_time.h works out the status reads of a wait and the time of accesses.
using testsupport::BusTime;

// The status reads of each of kalvex's waits on a card.
struct Waits {
    uint64_t erase;
    uint64_t buffer;
    uint64_t program;
};
constexpr Waits kCountedWaits = {1 + kEraseBusy, 1 + kBufferBusy, 1 + kProgramBusy};
// On the clock the write buffer is free at once, as nothing else runs.
Waits clockWaits(const BusTime& bus) {
    return {1 + bus.busyReads(kEraseNs), 1, 1 + bus.busyReads(kBufferProgramNs)};
}

struct Cycles {
    uint64_t write = 0;
    uint64_t read = 0;
    // A write cycle is 7 writes and 7 read-backs, a read cycle 6 writes, 6 read-backs and the
    // data read.
    uint64_t writes() const { return 7 * write + 6 * read; }
    uint64_t reads() const { return 7 * write + 7 * read; }
};

enum Pass { kErase, kProgram, kVerify, kPasses };
const char* const kPassNames[kPasses] = {"erase", "program", "verify"};

struct Expected {
    // The chip's CFI query after the controller reset: 0x98, "QRY" and the size word, 0xFF.
    Cycles query = {2, 4};
    Cycles pass[kPasses];
    uint64_t statusReads = 0;
    uint64_t erases = 0;
    uint64_t bufferedPrograms = 0;
    uint64_t words = 0;
    uint64_t busyNs = 0; // on the clock: the erases' and the programs' times

    uint64_t writeCycles() const {
        return query.write + pass[kErase].write + pass[kProgram].write + pass[kVerify].write;
    }
    uint64_t readCycles() const {
        return query.read + pass[kErase].read + pass[kProgram].read + pass[kVerify].read;
    }
    // Besides the cycles: the controller reset is 3 writes and 3 read-backs, and the build
    // time and date are one read each.
    uint64_t registerWrites() const { return 7 * writeCycles() + 6 * readCycles() + 3; }
    uint64_t registerReads() const { return 7 * writeCycles() + 7 * readCycles() + 3 + 2; }
};

Expected expectedAccesses(uint32_t regionStart, uint32_t regionEnd, uint32_t imageBytes,
                          const Waits& waits = kCountedWaits) {
    Expected e;
    // Erase, per block of the half: 0x50 0xFF 0x60 0xD0 0x20 0xD0, the status until ready
    // (the first read, then one per busy read), then 0x50 0xFF.
    for (uint64_t a = regionStart; a < regionEnd; a += blockOf(a).length) {
        e.pass[kErase].write += 6 + 2;
        e.pass[kErase].read += waits.erase;
        e.statusReads += waits.erase;
        e.erases += 1;
        e.busyNs += kEraseNs;
    }
    // Program and verify, per piece: from the address to the end of its block or the image.
    for (uint64_t a = regionStart, left = imageBytes; left != 0;) {
        const Layout block = blockOf(a);
        const uint64_t n = std::min<uint64_t>(block.start + block.length - a, left);
        // Program: chunks that end at 512-word boundaries; each is 0xE8, the buffer wait,
        // the count, N words, 0xD0, the program wait, 0x50 and 0xFF. An odd last byte is
        // programmed as a word of its own, padded with 0xFF.
        uint64_t words = (n + 1) / 2;
        for (uint64_t address = a; words != 0;) {
            const uint64_t chunk = std::min<uint64_t>(512 - (address / 2) % 512, words);
            e.pass[kProgram].write += 1 + 1 + chunk + 1 + 2;
            e.pass[kProgram].read += waits.buffer + waits.program;
            e.statusReads += waits.buffer + waits.program;
            e.bufferedPrograms += 1;
            e.words += chunk;
            e.busyNs += kBufferProgramNs;
            address += 2 * chunk;
            words -= chunk;
        }
        // Verify: 0xFF, then one read per word begun.
        e.pass[kVerify].write += 1;
        e.pass[kVerify].read += (n + 1) / 2;
        a += n;
        left -= n;
    }
    return e;
}

// ---- Benchmarks --------------------------------------------------------------------------

bool mapWindow(benchmark::State& state, uint32_t card = 0) {
    if (!openBenchCard(card)) {
        fail(state, "cannot open the simulated card");
        return false;
    }
    void* pMapped = nullptr;
    if (TORVEN_MapWindow(hCard, BRIDGE_WINDOW_INDEX, 0, BRIDGE_WINDOW_LENGTH, &pMapped) != 0) {
        closeBenchCard();
        fail(state, "cannot map the register window");
        return false;
    }
    pWindow = static_cast<volatile uint8_t*>(pMapped);
    bridgeSelectAccess();
    return true;
}

void checkNoViolations(benchmark::State& state, uint32_t card = 0) {
    const uint64_t violations = readStats(card)["protocol_violations"];
    if (violations != 0) {
        fail(state, "the bridge saw " + std::to_string(violations) + " protocol violations");
    }
}

void BusWriteCycle(benchmark::State& state) {
    if (!mapWindow(state)) {
        return;
    }
    for (auto _ : state) {
        // 0xFF is the read-array command: the chip stays where it is, however often.
        flashWriteCycle(kDefaultHalfStart, 0xFF);
    }
    closeBenchCard();
    checkNoViolations(state);
    state.counters["time_per_access"] = benchmark::Counter(
        14, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BusWriteCycle);

void BusReadCycle(benchmark::State& state) {
    if (!mapWindow(state)) {
        return;
    }
    flashWriteCycle(kDefaultHalfStart, 0xFF);
    uint16_t sum = 0;
    for (auto _ : state) {
        sum = uint16_t(sum + flashReadCycle(kDefaultHalfStart));
    }
    benchmark::DoNotOptimize(sum);
    closeBenchCard();
    checkNoViolations(state);
    state.counters["time_per_access"] = benchmark::Counter(
        13, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BusReadCycle);

void LoadBitstream(benchmark::State& state) {
    const int32_t bReverseBits = int32_t(state.range(0));
    if (!openBenchCard()) {
        fail(state, "cannot open the simulated card");
        return;
    }
    const std::wstring name = imagePath.wstring();
    for (auto _ : state) {
        uint8_t* pImage = nullptr;
        uint32_t length = 0;
        if (loadBitstream(name.c_str(), &pImage, &length, bReverseBits) != 0 ||
            length != kImageBytes) {
            fail(state, "the image did not load");
            break;
        }
        benchmark::DoNotOptimize(pImage);
        free(pImage);
    }
    closeBenchCard();
    state.SetBytesProcessed(int64_t(state.iterations()) * kImageBytes);
}
BENCHMARK(LoadBitstream)->ArgName("reverse")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Whole updates --------------------------------------------------------------------------

// While an update runs on the clock, stdout is a stream whose writes note the host time at
// which each pass's first line comes (the passes print it before their first block).
std::chrono::steady_clock::time_point passStarts[kPasses];

ssize_t notePassStarts(void*, const char* pText, size_t size) {
    const std::string text(pText, size);
    const char* const heads[kPasses] = {"Erasing Flash ", "Programming Flash ", "Verifying Flash "};
    for (int p = 0; p < kPasses; ++p) {
        if (text.find(heads[p]) != std::string::npos) {
            passStarts[p] = std::chrono::steady_clock::now();
        }
    }
    return ssize_t(size);
}

template <typename F> auto timingPasses(F body) {
    fflush(stdout);
    cookie_io_functions_t io = {nullptr, notePassStarts, nullptr, nullptr};
    FILE* pStream = fopencookie(nullptr, "w", io);
    setvbuf(pStream, nullptr, _IONBF, 0);
    FILE* pSaved = stdout;
    stdout = pStream;
    auto result = body();
    fflush(stdout);
    stdout = pSaved;
    fclose(pStream);
    return result;
}

// What one whole update measured.
struct UpdateResult {
    bool done = false;
    double seconds = 0;
    double passSeconds[kPasses] = {}; // on the clock only
    uint64_t countedWrites = 0;
    uint64_t countedReads = 0;
    uint64_t simulatedNs = 0;
    uint64_t chipBusyNs = 0;
    Expected expected;
    uint64_t heapPeak = 0;
};
// The last update without the clock, for the summary that main prints, and the updates on the
// clock by read latency and image size.
UpdateResult lastUpdate;
std::map<std::pair<uint32_t, uint32_t>, UpdateResult> clockUpdates;

// One update of `image` on card `card`, checked against `expected`; `bus` when its clock is on.
// False (the benchmark failed) when anything differs.
bool updateOnce(benchmark::State& state, uint32_t card, const std::filesystem::path& image,
                const Expected& expected, const BusTime* bus, UpdateResult& result) {
    const std::wstring name = image.wstring();
    state.PauseTiming();
    if (!openBenchCard(card)) {
        state.ResumeTiming();
        fail(state, "cannot open the simulated card");
        return false;
    }
    // The simulator's call trace is its own, not the utility's: it starts empty.
    torvenSimClearTrace();
    const uint64_t heapBefore = heapInUse.load();
    heapPeak = heapBefore;
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();

    const int status = bus != nullptr ? timingPasses([&] { return updateFlash(name.c_str(), 0); })
                                      : quietly([&] { return updateFlash(name.c_str(), 0); });

    state.PauseTiming();
    const auto end = std::chrono::steady_clock::now();
    const uint64_t peak = heapPeak.load() - heapBefore;
    closeBenchCard();
    state.ResumeTiming();

    std::map<std::string, uint64_t> stats = readStats(card);
    result = {true,
              std::chrono::duration<double>(end - start).count(),
              {},
              stats["register_writes"],
              stats["register_reads"],
              stats["simulated_ns"],
              stats["chip_busy_ns"],
              expected,
              peak};
    if (bus != nullptr) {
        for (int p = 0; p < kPasses; ++p) {
            const auto passEnd = p + 1 < kPasses ? passStarts[p + 1] : end;
            result.passSeconds[p] = std::chrono::duration<double>(passEnd - passStarts[p]).count();
        }
    }
    if (status != 0) {
        fail(state, "the update did not pass");
        return false;
    }
    const uint64_t expectedNs =
        bus != nullptr ? bus->of(expected.registerWrites(), expected.registerReads()) : 0;
    const std::pair<const char*, std::pair<uint64_t, uint64_t>> checks[] = {
        {"register_writes", {stats["register_writes"], expected.registerWrites()}},
        {"register_reads", {stats["register_reads"], expected.registerReads()}},
        {"status_reads", {stats["status_reads"], expected.statusReads}},
        {"erases", {stats["erases"], expected.erases}},
        {"buffered_programs", {stats["buffered_programs"], expected.bufferedPrograms}},
        {"words_programmed", {stats["words_programmed"], expected.words}},
        {"protocol_violations", {stats["protocol_violations"], 0}},
        {"chip_sequence_errors", {stats["chip_sequence_errors"], 0}},
        {"commands_while_busy", {stats["commands_while_busy"], 0}},
        {"overprogrammed_bits", {stats["overprogrammed_bits"], 0}},
        {"simulated_ns", {stats["simulated_ns"], expectedNs}},
        {"chip_busy_ns", {stats["chip_busy_ns"], bus != nullptr ? expected.busyNs : 0}},
    };
    for (const auto& [key, values] : checks) {
        if (values.first != values.second) {
            fail(state, std::string(key) + ": counted " + std::to_string(values.first) +
                            ", expected " + std::to_string(values.second));
            return false;
        }
    }
    if (peak > kImageBytes + kHeapSlack) {
        fail(state, "heap peak " + std::to_string(peak) + " bytes beyond the image and " +
                        std::to_string(kHeapSlack));
        return false;
    }
    return true;
}

void reportUpdate(benchmark::State& state, const UpdateResult& result) {
    const uint64_t accesses = result.expected.registerWrites() + result.expected.registerReads();
    state.counters["accesses"] = double(result.countedWrites + result.countedReads);
    state.counters["expected"] = double(accesses);
    state.counters["heap_peak"] = double(result.heapPeak);
    state.counters["time_per_access"] =
        benchmark::Counter(double(accesses), benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}

void WholeUpdate(benchmark::State& state) {
    const Expected expected = expectedAccesses(kDefaultHalfStart, kDefaultHalfEnd, kImageBytes);
    for (auto _ : state) {
        if (!updateOnce(state, 0, imagePath, expected, nullptr, lastUpdate)) {
            break;
        }
    }
    reportUpdate(state, lastUpdate);
}
BENCHMARK(WholeUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- A dump beside kalvex's verify of the same half ---------------------------------------

// What the last DumpBesideVerify measured, for the summary that main prints.
struct DumpResult {
    bool done = false;
    double verifySeconds = 0;
    double dumpSeconds = 0;
    double diskDumpSeconds = 0;
    uint64_t countedVerify = 0;
    uint64_t expectedVerify = 0;
    uint64_t countedDump = 0;
    uint64_t expectedDump = 0;
    std::string dumpFolder;
};
DumpResult lastDump;

// The register accesses of a use that reads the build date and makes `writeCycles` write and
// `readCycles` read cycles.
uint64_t accessesOf(uint64_t writeCycles, uint64_t readCycles) {
    return (7 * writeCycles + 6 * readCycles) + (7 * writeCycles + 7 * readCycles + 2);
}

// The verify or read pass over the whole default half: per block, read array and one read per
// word.
void halfPass(uint64_t& writeCycles, uint64_t& readCycles) {
    for (uint64_t a = kDefaultHalfStart; a <= kDefaultHalfEnd; a += blockOf(a).length) {
        writeCycles += 1;
        readCycles += blockOf(a).length / 2;
    }
}

// A folder in memory for the dump, so that its sync is not the disk's; else the simulator's.
std::filesystem::path memoryFolder() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, error) && access(shm.c_str(), W_OK) == 0) {
        return shm;
    }
    return simDir;
}

// The rounds of verify pass and dump, one after the other, whose medians are shown: on a shared
// machine one round alone is as much the load as the code.
constexpr int kDumpRounds = 3;

// One use of the card: kalvex's verify pass over the image in the half, on a card opened and
// checked as the update opens it; its time and the accesses that the use counted. False when
// it could not be made or found a difference.
bool timeVerifyPass(const std::wstring& name, double* pSeconds, uint64_t* pCounted) {
    KALVEX_HALF half = {};
    uint8_t* pImage = nullptr;
    uint32_t imageSize = 0;
    TORVEN_FLASH_BLOCK_INFO block = {};
    uint64_t mismatches = 0;
    if (!openBenchCard() || quietly([&] { return kalvexOpenHalf(0, &half); }) != 0 ||
        quietly([&] { return kalvexLoadImage(name.c_str(), &half, &pImage, &imageSize); }) != 0) {
        closeBenchCard();
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool verified = quietly([&] {
        return kalvexImagePass(KALVEX_PASS_VERIFY, &half, pImage, imageSize, &block, &mismatches);
    });
    *pSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    free(pImage);
    closeBenchCard();
    std::map<std::string, uint64_t> stats = readStats();
    *pCounted = stats["register_writes"] + stats["register_reads"];
    return verified && mismatches == 0;
}

// One use of the card: kalvexread's dump of the whole default half into `path`, the whole
// command; its time and the accesses that the use counted.
bool timeDump(const std::filesystem::path& path, double* pSeconds, uint64_t* pCounted) {
    const std::wstring out = path.wstring();
    if (quietly([] { return openCardForReading(0, 1, 0, 0); }) != 0) {
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    const int dumped = quietly([&] { return kalvexreadDump(out.c_str(), 0, kImageBytes, 1); });
    *pSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    closeBenchCard();
    std::map<std::string, uint64_t> stats = readStats();
    *pCounted = stats["register_writes"] + stats["register_reads"];
    return dumped == 0;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void DumpBesideVerify(benchmark::State& state) {
    const std::wstring name = imagePath.wstring();
    const std::filesystem::path memoryDump =
        memoryFolder() / ("kalvex-bench-dump-" + std::to_string(getpid()) + ".bin");
    const std::filesystem::path diskDump = simDir / "dump.bin";
    std::ifstream imageFile(imagePath, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(imageFile)),
                            std::istreambuf_iterator<char>());
    // Each use: the build date, then the pass; the dump's look at the chip first (0x90, word 0,
    // read array; 0x70, the status, read array) and its query check (0x98, "QRY" and the size
    // word, read array).
    uint64_t verifyWrites = 0;
    uint64_t verifyReads = 0;
    halfPass(verifyWrites, verifyReads);
    uint64_t dumpWrites = 4 + 2;
    uint64_t dumpReads = 2 + 4;
    halfPass(dumpWrites, dumpReads);
    lastDump = {};
    lastDump.expectedVerify = accessesOf(verifyWrites, verifyReads);
    lastDump.expectedDump = accessesOf(dumpWrites, dumpReads);
    lastDump.dumpFolder = memoryFolder().string();

    for (auto _ : state) {
        // The half holds the image, so that the verify pass finds no difference to print.
        if (!openBenchCard() || quietly([&] { return updateFlash(name.c_str(), 0); }) != 0) {
            closeBenchCard();
            fail(state, "the update before the dump did not pass");
            break;
        }
        closeBenchCard();
        std::vector<double> verifyTimes;
        std::vector<double> dumpTimes;
        bool done = true;
        for (int round = 0; round < kDumpRounds && done; ++round) {
            double seconds = 0;
            done = timeVerifyPass(name, &seconds, &lastDump.countedVerify);
            verifyTimes.push_back(seconds);
            done = done && timeDump(memoryDump, &seconds, &lastDump.countedDump);
            dumpTimes.push_back(seconds);
        }
        done = done && timeDump(diskDump, &lastDump.diskDumpSeconds, &lastDump.countedDump);
        std::ifstream dumpFile(diskDump, std::ios::binary);
        const std::string dumpedBytes((std::istreambuf_iterator<char>(dumpFile)),
                                      std::istreambuf_iterator<char>());
        std::error_code ignored;
        std::filesystem::remove(memoryDump, ignored);
        std::filesystem::remove(diskDump, ignored);
        lastDump.verifySeconds = median(verifyTimes);
        lastDump.dumpSeconds = median(dumpTimes);
        lastDump.done = true;
        if (!done) {
            fail(state, "the verify pass or the dump did not pass");
            break;
        }
        if (dumpedBytes != image) {
            fail(state, "the dump does not hold the image");
            break;
        }
        if (lastDump.countedVerify != lastDump.expectedVerify ||
            lastDump.countedDump != lastDump.expectedDump) {
            fail(state, "counted accesses differ from the closed form");
            break;
        }
        checkNoViolations(state);
        state.SetIterationTime(lastDump.dumpSeconds);
    }
    state.counters["verify_s"] = lastDump.verifySeconds;
    state.counters["dump_s"] = lastDump.dumpSeconds;
    state.counters["ratio"] =
        lastDump.verifySeconds > 0 ? lastDump.dumpSeconds / lastDump.verifySeconds : 0;
}
// The time shown is the dump's into memory.
BENCHMARK(DumpBesideVerify)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

void printDumpSummary() {
    if (!lastDump.done) {
        return;
    }
    const DumpResult& d = lastDump;
    printf("\nkalvexread dump of the whole default half beside kalvex's verify pass of it (medians "
           "of %d rounds):\n",
           kDumpRounds);
    printf("  verify pass                  %.3f s, %llu accesses (closed form %llu)  %s\n",
           d.verifySeconds, static_cast<unsigned long long>(d.countedVerify),
           static_cast<unsigned long long>(d.expectedVerify),
           d.countedVerify == d.expectedVerify ? "equal" : "DIFFERENT");
    printf("  dump into %-18s %.3f s, %llu accesses (closed form %llu)  %s\n", d.dumpFolder.c_str(),
           d.dumpSeconds, static_cast<unsigned long long>(d.countedDump),
           static_cast<unsigned long long>(d.expectedDump),
           d.countedDump == d.expectedDump ? "equal" : "DIFFERENT");
    printf("  dump / verify                %.2f x (goal <= 1.1 x)\n",
           d.verifySeconds > 0 ? d.dumpSeconds / d.verifySeconds : 0);
    printf("  the same dump to disk        %.3f s (its sync of 8 MiB is the disk's)\n",
           d.diskDumpSeconds);
}

void WholeUpdateOnTheClock(benchmark::State& state) {
    const auto readNs = uint32_t(state.range(0));
    const auto imageBytes = uint32_t(state.range(1));
    uint32_t card = 0;
    for (uint32_t i = 0; i < std::size(kClockReadNs); ++i) {
        card = kClockReadNs[i] == readNs ? i + 1 : card;
    }
    const BusTime bus{readNs, kClockWriteNs};
    const Expected expected =
        expectedAccesses(kDefaultHalfStart, kDefaultHalfEnd, imageBytes, clockWaits(bus));
    UpdateResult& result = clockUpdates[{readNs, imageBytes}];
    for (auto _ : state) {
        if (!updateOnce(state, card, imageBytes == kImageBytes ? imagePath : smallImagePath,
                        expected, &bus, result)) {
            break;
        }
    }
    reportUpdate(state, result);
    state.counters["simulated_s"] = double(result.simulatedNs) / 1e9;
}
BENCHMARK(WholeUpdateOnTheClock)
    ->ArgNames({"read_ns", "image"})
    ->ArgsProduct({{500, 1000, 2000}, {kImageBytes, kSmallImageBytes}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BusyStatusRead(benchmark::State& state) {
    const bool clock = state.range(0) != 0;
    if (!mapWindow(state, clock ? kBusyClockCard : kBusyCountsCard)) {
        return;
    }
    // The erase of the block at the half's start runs for good: 4,294,967,295 status reads,
    // or 49 days of the clock.
    for (const uint16_t command : {0x50, 0xFF, 0x60, 0xD0, 0x20, 0xD0}) {
        flashWriteCycle(kDefaultHalfStart, command);
    }
    uint32_t busy = 0;
    for (auto _ : state) {
        busy += flashReadCycle(kDefaultHalfStart) == 0x7E ? 1 : 0;
    }
    // Abandoned, so that the next run of the benchmark starts it again.
    flashControllerReset();
    closeBenchCard();
    checkNoViolations(state, clock ? kBusyClockCard : kBusyCountsCard);
    if (busy != uint32_t(state.iterations())) {
        fail(state, "the erase ended while it was read");
    }
    state.counters["time_per_access"] = benchmark::Counter(
        13, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BusyStatusRead)->ArgName("clock")->Arg(0)->Arg(1);

// ---- Cards updated side by side by their own processes ----------------------------------

constexpr uint32_t kParallelCards = 16;
std::filesystem::path parallelDir; // a simulator directory of kParallelCards cards

// `length` pseudo-random bytes chosen by `seed`.
std::vector<char> patternBytes(uint64_t length, uint64_t seed) {
    std::vector<char> bytes(length);
    uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull);
    for (char& byte : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        byte = static_cast<char>(x >> 24);
    }
    return bytes;
}

bool writeBytes(const std::filesystem::path& file, const std::vector<char>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// Every card's flash as a pattern of its own (the files the library maps), and its image.
bool setUpParallelCards() {
    parallelDir = simDir / "parallel";
    std::filesystem::create_directory(parallelDir);
    std::string toml;
    for (uint32_t i = 0; i < kParallelCards; ++i) {
        std::string card = cardsToml();
        card.replace(card.find("serial = 1000"), 13, "serial = " + std::to_string(1000 + i));
        toml += card;
        if (!writeBytes(parallelDir / ("image" + std::to_string(i) + ".bin"),
                        patternBytes(kImageBytes, 100 + i))) {
            return false;
        }
    }
    std::ofstream(parallelDir / "cards.toml") << toml;
    return true;
}

std::filesystem::path cardFlash(uint32_t i) {
    return parallelDir / ("card" + std::to_string(i) + ".flash");
}

// Starts kalvex on card `i` with its image, its output into out<i>.txt; -1 when it cannot.
pid_t startKalvex(const std::string& program, uint32_t i) {
    const std::string index = std::to_string(i);
    const std::string image = "image" + index + ".bin";
    const std::string out = (parallelDir / ("out" + index + ".txt")).string();
    std::vector<std::string> args = {program, "/index", index, image};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, parallelDir.c_str());
    pid_t pid = -1;
    // The environment is this process's, with TORVEN_SIM_DIR naming parallelDir.
    std::vector<std::string> env;
    for (char** p = environ; *p != nullptr; ++p) {
        if (std::strncmp(*p, "TORVEN_SIM_DIR=", 15) != 0) {
            env.emplace_back(*p);
        }
    }
    env.push_back("TORVEN_SIM_DIR=" + parallelDir.string());
    std::vector<char*> envp;
    for (std::string& entry : env) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const int error =
        posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// What a run on card `i` must leave: exit 0, PASSED last, the flash exact, the accesses of the
// closed form and no mistake counted. Empty when all holds.
std::string checkParallelCard(uint32_t i, int waitStatus, const Expected& expected) {
    const std::string index = std::to_string(i);
    if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
        return "card " + index + ": kalvex did not exit with 0";
    }
    std::ifstream out(parallelDir / ("out" + index + ".txt"), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    const std::string passed = "PASSED             \n";
    if (text.size() < passed.size() ||
        text.compare(text.size() - passed.size(), passed.size(), passed) != 0) {
        return "card " + index + ": the run did not end with PASSED";
    }
    std::vector<char> want = patternBytes(kFlashSize, i);
    const std::vector<char> image = patternBytes(kImageBytes, 100 + i);
    std::copy(image.begin(), image.end(), want.begin() + kDefaultHalfStart);
    std::ifstream in(cardFlash(i), std::ios::binary);
    const std::vector<char> flash((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (flash != want) {
        return "card " + index + ": the flash is not the image in the default half and the " +
               "pattern elsewhere";
    }
    std::map<std::string, uint64_t> stats;
    std::ifstream statsFile(parallelDir / ("card" + index + ".stats"));
    std::string key;
    uint64_t value = 0;
    while (statsFile >> key >> value) {
        stats[key] = value;
    }
    if (stats["register_writes:"] != expected.registerWrites() ||
        stats["register_reads:"] != expected.registerReads() ||
        stats["protocol_violations:"] != 0 || stats["chip_sequence_errors:"] != 0 ||
        stats["commands_while_busy:"] != 0) {
        return "card " + index + ": the counts of the use are not those of the closed form";
    }
    return "";
}

double parallelSeconds[kParallelCards + 1] = {};

void ParallelUpdates(benchmark::State& state) {
    const uint32_t cards = uint32_t(state.range(0));
    const Expected expected = expectedAccesses(kDefaultHalfStart, kDefaultHalfEnd, kImageBytes);
    std::error_code error;
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "kalvex").string();
    if (parallelDir.empty() && !setUpParallelCards()) {
        fail(state, "cannot write the cards' images");
        return;
    }
    for (auto _ : state) {
        // The default half of every card holds its pattern again (the default half's first
        // byte is erased by nothing else).
        for (uint32_t i = 0; i < cards; ++i) {
            if (!writeBytes(cardFlash(i), patternBytes(kFlashSize, i))) {
                fail(state, "cannot preload the flash of card " + std::to_string(i));
                return;
            }
        }
        const auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> pids;
        for (uint32_t i = 0; i < cards; ++i) {
            pids.push_back(startKalvex(program, i));
        }
        std::vector<int> statuses(cards, -1);
        for (uint32_t i = 0; i < cards; ++i) {
            if (pids[i] > 0) {
                waitpid(pids[i], &statuses[i], 0);
            }
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        parallelSeconds[cards] = seconds;
        for (uint32_t i = 0; i < cards; ++i) {
            const std::string problem = checkParallelCard(i, statuses[i], expected);
            if (!problem.empty()) {
                fail(state, problem);
                return;
            }
        }
    }
    state.counters["cards_exact"] = cards;
}
BENCHMARK(ParallelUpdates)
    ->ArgName("cards")
    ->Arg(1)
    ->Arg(kParallelCards)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

void printUpdateSummary() {
    if (!lastUpdate.done) {
        return;
    }
    const Expected& e = lastUpdate.expected;
    const uint64_t counted = lastUpdate.countedWrites + lastUpdate.countedReads;
    const uint64_t expected = e.registerWrites() + e.registerReads();
    printf("\nWhole update of an 8 MiB image into the default half (erase busy %u, program busy "
           "%u, buffer busy %u status reads):\n",
           kEraseBusy, kProgramBusy, kBufferBusy);
    printf("  wall time                    %.3f s\n", lastUpdate.seconds);
    printf("  write cycles / read cycles   %llu / %llu\n",
           static_cast<unsigned long long>(e.writeCycles()),
           static_cast<unsigned long long>(e.readCycles()));
    printf("  register accesses counted    %llu (%llu writes, %llu reads)\n",
           static_cast<unsigned long long>(counted),
           static_cast<unsigned long long>(lastUpdate.countedWrites),
           static_cast<unsigned long long>(lastUpdate.countedReads));
    printf("  register accesses expected   %llu (%llu writes, %llu reads)  %s\n",
           static_cast<unsigned long long>(expected),
           static_cast<unsigned long long>(e.registerWrites()),
           static_cast<unsigned long long>(e.registerReads()),
           counted == expected ? "equal" : "DIFFERENT");
    printf("  heap peak                    %llu bytes (image %u + %lld)\n",
           static_cast<unsigned long long>(lastUpdate.heapPeak), kImageBytes,
           static_cast<long long>(lastUpdate.heapPeak) - kImageBytes);
}

std::string seconds(double s) {
    char text[32];
    snprintf(text, sizeof text, s >= 100 ? "%.0f s" : s >= 10 ? "%.1f s" : "%.2f s", s);
    return text;
}

std::string latency(uint64_t ns) {
    char text[32];
    snprintf(text, sizeof text, "%g us", double(ns) / 1000);
    return text;
}

// The updates on the clock as a table: the simulated time of each pass (closed form) and in
// all (the library's simulated_ns, equal to the closed form), the host time beside it.
void printClockSummary() {
    if (clockUpdates.empty()) {
        return;
    }
    printf("\nWhole updates on the card's clock (simulated time; host time of the same run):\n\n");
    printf("| image | reads | erase | program | verify | in all | host: erase / program / verify "
           "| host in all | host per access |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const uint32_t imageBytes : {kImageBytes, kSmallImageBytes}) {
        for (const uint32_t readNs : kClockReadNs) {
            const auto found = clockUpdates.find({readNs, imageBytes});
            if (found == clockUpdates.end() || !found->second.done) {
                continue;
            }
            const UpdateResult& r = found->second;
            const BusTime bus{readNs, kClockWriteNs};
            const uint64_t accesses = r.countedWrites + r.countedReads;
            printf("| %s | %s |", imageBytes == kImageBytes ? "8 MiB" : "64 KiB",
                   latency(readNs).c_str());
            for (const Cycles& pass : r.expected.pass) {
                printf(" %s |", seconds(double(bus.of(pass.writes(), pass.reads())) / 1e9).c_str());
            }
            printf(" %s | %s / %s / %s | %s | %.1f ns |\n",
                   seconds(double(r.simulatedNs) / 1e9).c_str(), seconds(r.passSeconds[0]).c_str(),
                   seconds(r.passSeconds[1]).c_str(), seconds(r.passSeconds[2]).c_str(),
                   seconds(r.seconds).c_str(), r.seconds * 1e9 / double(accesses));
        }
    }
}

// kalvex's three waits in seconds: each gives up only when it has read the status 1,000,002
// times (the last read comes 5 writes and 7 reads after the write that started the operation
// and 1,000,001 read cycles more) and the chip's maximum time has passed since that write on
// the host's clock; on a real card both clocks are one, so a wait gives up after the later of
// the two. The maxima: a block erase 4 x 1,024 ms, a buffered program 4 x 2,048 us. And a dead
// chip (its first erase never ends): the time to its first report, and to the end of the run,
// when every wait runs out.
void printWaits() {
    constexpr uint64_t kWaitReads = 1000002;
    constexpr double kEraseMax = 4 * 1.024;
    constexpr double kProgramMax = 4 * 2.048e-3;
    printf("\nkalvex's waits on the card's clock (writes %u ns):\n\n", kClockWriteNs);
    printf("| reads | the count's time | erase wait gives up after | erase max | program waits "
           "give up after | buffered program max | dead chip: first report | dead chip, 8 MiB "
           "image: verdict | dead chip, 64 KiB image: verdict |\n");
    printf("|---|---|---|---|---|---|---|---|---|\n");
    for (const uint64_t readNs : {250, 500, 1000, 2000}) {
        const BusTime bus{readNs, kClockWriteNs};
        const double count = double(bus.toFirstRead() + (kWaitReads - 1) * bus.readCycle()) / 1e9;
        const double eraseWait = std::max(count, kEraseMax);
        const double programWait = std::max(count, kProgramMax);
        // The dead chip's run: every erase waits in vain; each piece's first 0xE8 waits in
        // vain for the buffer, then 0x50 0xFF; verify reads the busy status. An erase wait
        // that outlasts its count re-reads until the floor.
        const auto dead = [&](uint32_t imageBytes) {
            Expected e;
            uint64_t erases = 0;
            for (uint64_t a = kDefaultHalfStart; a < kDefaultHalfEnd; a += blockOf(a).length) {
                e.pass[kErase].write += 8;
                e.pass[kErase].read += kWaitReads;
                ++erases;
            }
            for (uint64_t a = kDefaultHalfStart, left = imageBytes; left != 0;) {
                const Layout block = blockOf(a);
                const uint64_t n = std::min<uint64_t>(block.start + block.length - a, left);
                e.pass[kProgram].write += 3;
                e.pass[kProgram].read += kWaitReads;
                e.pass[kVerify].write += 1;
                e.pass[kVerify].read += (n + 1) / 2;
                a += n;
                left -= n;
            }
            return double(bus.of(e.registerWrites(), e.registerReads())) / 1e9 +
                   double(erases) * (eraseWait - count);
        };
        // The build date, the reset, the query, and the first block's erase.
        const double firstReport = double(bus.of(3 + 7 * 2 + 6 * 4 + 7 * 6 + 6 * kWaitReads,
                                                 5 + 7 * 2 + 7 * 4 + 7 * 6 + 7 * kWaitReads)) /
                                       1e9 +
                                   (eraseWait - count);
        printf("| %s | %s | %s | 4.096 s | %s | 8.192 ms | %s | %.1f min | %.1f min |\n",
               latency(readNs).c_str(), seconds(count).c_str(), seconds(eraseWait).c_str(),
               seconds(programWait).c_str(), seconds(firstReport).c_str(), dead(kImageBytes) / 60,
               dead(kSmallImageBytes) / 60);
    }
}

void printParallelSummary() {
    if (parallelSeconds[1] != 0 && parallelSeconds[kParallelCards] != 0) {
        printf("\n%u cards updated by %u kalvex processes at once, each card exact: %.3f s "
               "wall; one card alone %.3f s (%.1f x)\n",
               kParallelCards, kParallelCards, parallelSeconds[kParallelCards], parallelSeconds[1],
               parallelSeconds[kParallelCards] / parallelSeconds[1]);
    }
}

} // namespace

int main(int argc, char** argv) {
    setlocale(LC_CTYPE, "C.UTF-8");
    if (!setUp()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printUpdateSummary();
    printDumpSummary();
    printClockSummary();
    printWaits();
    printParallelSummary();
    std::error_code ignored;
    std::filesystem::remove_all(simDir, ignored);
    return anyFailure ? 1 : 0;
}
