// bench: what a trapped register access costs (the simulated library of direct/, whose window
// faults on every load and store), next to the floor of that approach on the machine.
//
//   BareFaultRoundTrip   a load from a no-access page to a SIGSEGV handler that only skips
//                        the instruction, and back: the least any trapped access can cost
//   TrappedRead32        one 32-bit load of BRIDGE_BUILD_DATE through the trapped window:
//                        fault, decode, the bridge, the destination register, back
//   TrappedWriteCycle    flashWriteCycle (14 accesses) through the trapped window, with the
//                        flash engine's own volatile accesses; time per access
//
// Each reports time_per_access; main prints the trapped read's ratio to the bare round trip.
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include "bridge_access.h"
#include "bridge_regs.h"
#include "flash_bus.h"
#include "torven_sim.h"

namespace {

std::filesystem::path simDir;
double bareSeconds = 0;
double trappedSeconds = 0;
bool anyFailure = false;

// ---- The bare round trip -----------------------------------------------------------------

// The faulting load: "movl (%rdi), %eax", two bytes.
constexpr int kLoadLength = 2;

void skipLoad(int, siginfo_t*, void* pContext) {
    static_cast<ucontext_t*>(pContext)->uc_mcontext.gregs[REG_RIP] += kLoadLength;
}

void BareFaultRoundTrip(benchmark::State& state) {
    void* pPage = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_sigaction = skipLoad;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
    for (auto _ : state) {
        uint32_t value;
        __asm__ volatile(".byte 0x8b, 0x07" : "=a"(value) : "D"(pPage) : "memory");
        benchmark::DoNotOptimize(value);
    }
    sigaction(SIGSEGV, &previous, nullptr);
    munmap(pPage, 4096);
    state.counters["time_per_access"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BareFaultRoundTrip)->Unit(benchmark::kMicrosecond);

// ---- Through the trapped window ----------------------------------------------------------

TORVEN_HANDLE hBench = nullptr;

bool mapTrapped(benchmark::State& state) {
    void* pMapped = nullptr;
    if (TORVEN_Open(0, &hBench) != 0 ||
        TORVEN_MapWindow(hBench, BRIDGE_WINDOW_INDEX, 0, BRIDGE_WINDOW_LENGTH, &pMapped) != 0) {
        state.SkipWithError("cannot open the simulated card and map its window");
        anyFailure = true;
        return false;
    }
    pWindow = static_cast<volatile uint8_t*>(pMapped);
    bridgeSelectAccess();
    if (pBridgeAccessors != nullptr) {
        state.SkipWithError("the library has window accessors: not the trapped one");
        anyFailure = true;
        return false;
    }
    return true;
}

void closeTrapped(benchmark::State& state) {
    TORVEN_Close(hBench);
    hBench = nullptr;
    std::ifstream in(simDir / "card0.stats");
    const std::string stats((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stats.find("\nprotocol_violations: 0\n") == std::string::npos) {
        state.SkipWithError(("the bridge saw protocol violations:\n" + stats).c_str());
        anyFailure = true;
    }
}

void TrappedRead32(benchmark::State& state) {
    if (!mapTrapped(state)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(bridgeRead32(BRIDGE_BUILD_DATE));
    }
    closeTrapped(state);
    state.counters["time_per_access"] = benchmark::Counter(
        1, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(TrappedRead32)->Unit(benchmark::kMicrosecond);

void TrappedWriteCycle(benchmark::State& state) {
    if (!mapTrapped(state)) {
        return;
    }
    for (auto _ : state) {
        flashWriteCycle(0x800000, 0xFF); // read array: the chip stays where it is
    }
    closeTrapped(state);
    state.counters["time_per_access"] = benchmark::Counter(
        14, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(TrappedWriteCycle)->Unit(benchmark::kMicrosecond);

// The two per-access times of the run, for the ratio.
class Ratio : public benchmark::ConsoleReporter {
  public:
    // Colours only on a terminal, as the default reporter does.
    Ratio() : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto found = run.counters.find("time_per_access");
            if (found == run.counters.end()) {
                continue;
            }
            const double seconds = found->second.value;
            if (run.benchmark_name() == "BareFaultRoundTrip") {
                bareSeconds = seconds;
            } else if (run.benchmark_name() == "TrappedRead32") {
                trappedSeconds = seconds;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char** argv) {
    const char* pTmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(pTmp != nullptr && *pTmp != '\0' ? pTmp : "/tmp") + "/kalvex-trap-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    simDir = name.data();
    std::ofstream(simDir / "cards.toml") << "[[card]]\n[card.flash]\nsize = 0x2000000\n";
    setenv("TORVEN_SIM_DIR", simDir.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    Ratio reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (bareSeconds > 0 && trappedSeconds > 0) {
        printf("\nTrapped 32-bit read %.2f us, bare fault round trip %.2f us: %.2f x (goal <= 1.3 "
               "x)\n",
               trappedSeconds * 1e6, bareSeconds * 1e6, trappedSeconds / bareSeconds);
    }
    std::error_code ignored;
    std::filesystem::remove_all(simDir, ignored);
    return anyFailure ? 1 : 0;
}
