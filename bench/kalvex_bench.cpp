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
#include "card.h"
#include "flash_bus.h"
#include "kalvex.h"
#include "torven_sim.h"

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

// The chip of the benchmark's card; written into cards.toml and used for the closed form.
constexpr uint64_t kFlashSize = 0x2000000; // 32 MiB
constexpr bool kParameterBlocksBottom = true;
constexpr uint32_t kEraseBusy = 2000;  // status reads for which an erase stays busy
constexpr uint32_t kProgramBusy = 20;  // ... a buffered program
constexpr uint32_t kBufferBusy = 2;    // ... the write buffer after 0xE8
constexpr uint64_t kHeapSlack = 65536; // what the update may hold beyond the image

std::filesystem::path simDir;
std::filesystem::path imagePath;
bool anyFailure = false;

std::string cardsToml() {
    char text[512];
    snprintf(text, sizeof text,
             "[[card]]\nserial = 1000\nmodel = 0x101\n\n[card.flash]\nsize = 0x%llx\n"
             "parameter_blocks = \"%s\"\nerase_busy = %u\nprogram_busy = %u\n"
             "buffer_busy = %u\n",
             static_cast<unsigned long long>(kFlashSize), kParameterBlocksBottom ? "bottom" : "top",
             kEraseBusy, kProgramBusy, kBufferBusy);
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

bool openBenchCard() {
    return quietly([] { return openCard(0, 1, 0, 0); }) == 0;
}

void closeBenchCard() {
    if (hCard != nullptr) {
        TORVEN_Close(hCard);
        hCard = nullptr;
    }
}

// card0.stats of the last finished use: "key: value" lines.
std::map<std::string, uint64_t> readStats() {
    std::map<std::string, uint64_t> stats;
    std::ifstream in(simDir / "card0.stats");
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

struct Expected {
    uint64_t writeCycles = 0;
    uint64_t readCycles = 0;
    uint64_t statusReads = 0;
    uint64_t erases = 0;
    uint64_t bufferedPrograms = 0;
    uint64_t words = 0;
    // A write cycle is 7 writes and 7 read-backs, a read cycle 6 writes, 6 read-backs and the
    // data read; the controller reset is 3 writes and 3 read-backs; the build time and date
    // are one read each.
    uint64_t registerWrites() const { return 7 * writeCycles + 6 * readCycles + 3; }
    uint64_t registerReads() const { return 7 * writeCycles + 7 * readCycles + 3 + 2; }
};

Expected expectedAccesses(uint32_t regionStart, uint32_t regionEnd, uint32_t imageBytes) {
    Expected e;
    // Erase, per block of the half: 0x50 0xFF 0x60 0xD0 0x20 0xD0, the status until ready
    // (the first read, then one per busy read), then 0x50 0xFF.
    for (uint64_t a = regionStart; a < regionEnd; a += blockOf(a).length) {
        e.writeCycles += 6 + 2;
        e.readCycles += 1 + kEraseBusy;
        e.statusReads += 1 + kEraseBusy;
        e.erases += 1;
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
            e.writeCycles += 1 + 1 + chunk + 1 + 2;
            e.readCycles += (1 + kBufferBusy) + (1 + kProgramBusy);
            e.statusReads += (1 + kBufferBusy) + (1 + kProgramBusy);
            e.bufferedPrograms += 1;
            e.words += chunk;
            address += 2 * chunk;
            words -= chunk;
        }
        // Verify: 0xFF, then one read per word begun.
        e.writeCycles += 1;
        e.readCycles += (n + 1) / 2;
        a += n;
        left -= n;
    }
    return e;
}

// ---- Benchmarks --------------------------------------------------------------------------

bool mapWindow(benchmark::State& state) {
    if (!openBenchCard()) {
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

void checkNoViolations(benchmark::State& state) {
    const uint64_t violations = readStats()["protocol_violations"];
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

// What the last whole update measured, for the summary that main prints.
struct UpdateResult {
    bool done = false;
    double seconds = 0;
    uint64_t countedWrites = 0;
    uint64_t countedReads = 0;
    Expected expected;
    uint64_t heapPeak = 0;
};
UpdateResult lastUpdate;

void WholeUpdate(benchmark::State& state) {
    const Expected expected = expectedAccesses(kDefaultHalfStart, kDefaultHalfEnd, kImageBytes);
    const std::wstring name = imagePath.wstring();
    for (auto _ : state) {
        state.PauseTiming();
        if (!openBenchCard()) {
            state.ResumeTiming();
            fail(state, "cannot open the simulated card");
            break;
        }
        // The simulator's call trace is its own, not the utility's: it starts empty.
        torvenSimClearTrace();
        const uint64_t heapBefore = heapInUse.load();
        heapPeak = heapBefore;
        const auto start = std::chrono::steady_clock::now();
        state.ResumeTiming();

        const int status = quietly([&] { return updateFlash(name.c_str(), 0); });

        state.PauseTiming();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const uint64_t peak = heapPeak.load() - heapBefore;
        closeBenchCard();
        state.ResumeTiming();

        std::map<std::string, uint64_t> stats = readStats();
        lastUpdate = {true,     seconds, stats["register_writes"], stats["register_reads"],
                      expected, peak};
        if (status != 0) {
            fail(state, "the update did not pass");
            break;
        }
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
        };
        for (const auto& [key, values] : checks) {
            if (values.first != values.second) {
                fail(state, std::string(key) + ": counted " + std::to_string(values.first) +
                                ", expected " + std::to_string(values.second));
                return;
            }
        }
        if (peak > kImageBytes + kHeapSlack) {
            fail(state, "heap peak " + std::to_string(peak) + " bytes beyond the image and " +
                            std::to_string(kHeapSlack));
            return;
        }
    }
    const uint64_t accesses = expected.registerWrites() + expected.registerReads();
    state.counters["accesses"] = double(lastUpdate.countedWrites + lastUpdate.countedReads);
    state.counters["expected"] = double(accesses);
    state.counters["heap_peak"] = double(lastUpdate.heapPeak);
    state.counters["time_per_access"] =
        benchmark::Counter(double(accesses), benchmark::Counter::kIsIterationInvariantRate |
                                                 benchmark::Counter::kInvert);
}
BENCHMARK(WholeUpdate)->Unit(benchmark::kMillisecond)->Iterations(1);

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
           static_cast<unsigned long long>(e.writeCycles),
           static_cast<unsigned long long>(e.readCycles));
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

void printParallelSummary() {
    if (parallelSeconds[1] != 0 && parallelSeconds[kParallelCards] != 0) {
        printf("\n%u cards updated by %u kalvex processes at once, each card exact: %.3f s wall;"
               " one card alone %.3f s (%.1f x)\n",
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
    printParallelSummary();
    std::error_code ignored;
    std::filesystem::remove_all(simDir, ignored);
    return anyFailure ? 1 : 0;
}
