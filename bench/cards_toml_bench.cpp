// bench: what reading cards.toml costs, for files far beyond any real one, whose time must
// grow with their size and no faster.
//
//   ParseMegabyte/lines:1|0   a cards.toml of about 1 MB of integers (one card's
//                             faults.locked), one to a line or all on one line
//   RefuseDottedKey           a dotted key of 100,000 parts, refused before the parser
//   RefuseCards               100,000 [[card]] tables, refused at the 257th
//
// A file that is not read as it must be (the integers all there, the refusals each one line)
// fails the benchmark and makes the program exit with 1.
#include <benchmark/benchmark.h>

#include <string>

#include "sim_config.h"

namespace {

bool anyFailure = false;

std::string megabyteOfIntegers(bool oneToALine) {
    std::string toml = "[[card]]\n[card.flash]\nsize = 0x4000000\n[card.faults]\nlocked = [";
    const std::string separator = oneToALine ? ",\n" : ", ";
    for (int i = 0; i < 91000; ++i) {
        toml += (i == 0 ? "" : separator) + "0x3fffffe";
    }
    return toml + "]\n";
}

void ParseMegabyte(benchmark::State& state) {
    const std::string toml = megabyteOfIntegers(state.range(0) != 0);
    for (auto _ : state) {
        torvensim::SimConfig config;
        std::string error;
        if (!torvensim::parseConfig(toml, "cards.toml", config, error) ||
            config.cards.size() != 1 || config.cards[0].chip.faults.locked.size() != 91000) {
            state.SkipWithError(("not read as it must be: " + error).c_str());
            anyFailure = true;
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(toml.size()));
}
BENCHMARK(ParseMegabyte)->ArgName("lines")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void refuse(benchmark::State& state, const std::string& toml, const std::string& expected) {
    for (auto _ : state) {
        torvensim::SimConfig config;
        std::string error;
        if (torvensim::parseConfig(toml, "cards.toml", config, error) ||
            error.find(expected) == std::string::npos || error.find('\n') != error.size() - 1) {
            state.SkipWithError(("not refused with one line: " + error).c_str());
            anyFailure = true;
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(toml.size()));
}

void RefuseDottedKey(benchmark::State& state) {
    std::string key = "a";
    for (int i = 1; i < 100000; ++i) {
        key += ".a";
    }
    refuse(state, key + " = 1\n", "dotted keys of more than 8 parts");
}
BENCHMARK(RefuseDottedKey)->Unit(benchmark::kMillisecond);

void RefuseCards(benchmark::State& state) {
    std::string toml;
    for (int i = 0; i < 100000; ++i) {
        toml += "[[card]]\n";
    }
    refuse(state, toml, "cards.toml:257: key [[card]]: malformed TOML: more than 256 cards");
}
BENCHMARK(RefuseCards)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return anyFailure ? 1 : 0;
}
