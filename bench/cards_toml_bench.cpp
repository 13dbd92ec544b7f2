// bench: what reading cards.toml costs, for files far beyond any real one, whose time must
// grow with their size and no faster. Each case is run at 0.25, 0.5, 1 and 2 MB (the
// argument, in KiB): the review's and the fuzz's worst cases.
//
//   OneLineArray          one card's faults.locked, all on one line, behind a byte-order mark
//   ArrayLines            the same, one integer to a line
//   LongBinaries          the same, one to a line, each a binary integer of 200 digits
//   NestedInlineTables    lines of inline tables three deep (refused: unknown keys)
//   DottedKeysBehindABom  lines of dotted keys of 8 parts behind a byte-order mark (refused)
//   EscapedKeys           lines of keys written with \u escapes (refused: unknown keys)
//   KeyOfTheWholeFile     one key of the file's size (refused before the parser)
//   CardHeaders           [["\u0063ard"]] headers (refused at the 1,025th)
//
// A file that is not read as it must be (the integers all there, a refusal of at most nine
// lines) fails the benchmark and makes the program exit with 1.
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include "sim_config.h"

namespace {

bool anyFailure = false;

const std::string kBom = "\xEF\xBB\xBF";

// `line(i)` for i = 0, 1, ... until the text holds `bytes`.
std::string filled(std::string text, size_t bytes, const std::function<std::string(int)>& line) {
    for (int i = 0; text.size() < bytes; ++i) {
        text += line(i);
    }
    return text;
}

std::string lockedList(size_t bytes, const std::string& lead, const std::string& item,
                       const std::string& separator) {
    std::string toml = lead + "[[card]]\n[card.flash]\nsize = 0x4000000\n[card.faults]\nlocked = [";
    toml = filled(toml, bytes, [&](int i) { return (i == 0 ? "" : separator) + item; });
    return toml + "]\n";
}

struct Case {
    const char* name;
    std::string (*make)(size_t bytes);
    bool accepted; // read (one card with every address), else refused with at most nine lines
};

// The addresses of an accepted case's list: one more than its commas.
size_t items(const std::string& toml) {
    size_t commas = 0;
    for (const char ch : toml) {
        commas += ch == ',' ? 1 : 0;
    }
    return commas + 1;
}

const Case kCases[] = {
    {"OneLineArray", [](size_t bytes) { return lockedList(bytes, kBom, "0x3fffffe", ", "); }, true},
    {"ArrayLines", [](size_t bytes) { return lockedList(bytes, "", "0x3fffffe", ",\n"); }, true},
    {"LongBinaries",
     [](size_t bytes) { return lockedList(bytes, "", "0b" + std::string(200, '0') + "1", ",\n"); },
     true},
    {"NestedInlineTables",
     [](size_t bytes) {
         return filled("[[card]]\n", bytes, [](int i) {
             return "k" + std::to_string(i) +
                    " = { a = { b = { c = 1, d = 2 }, e = 3 }, f = { g = { h = 4 } } }\n";
         });
     },
     false},
    {"DottedKeysBehindABom",
     [](size_t bytes) {
         return filled(kBom + "[[card]]\n", bytes,
                       [](int i) { return "k" + std::to_string(i) + ".a.b.c.d.e.f.g = 1\n"; });
     },
     false},
    {"EscapedKeys",
     [](size_t bytes) {
         return filled("[[card]]\n", bytes, [](int i) {
             return "\"\\u006b\\u0065\\u0079" + std::to_string(i) + "\" = 'x'\n";
         });
     },
     false},
    {"KeyOfTheWholeFile",
     [](size_t bytes) { return "[[card]]\n" + std::string(bytes, 'k') + " = 1\n"; }, false},
    {"CardHeaders",
     [](size_t bytes) {
         return filled("", bytes, [](int) { return std::string("[[\"\\u0063ard\"]]\n"); });
     },
     false},
};

void run(benchmark::State& state, const Case& c) {
    const std::string toml = c.make(size_t(state.range(0)) * 1024);
    const size_t expected = c.accepted ? items(toml) : 0;
    for (auto _ : state) {
        torvensim::SimConfig config;
        std::string error;
        const bool accepted = torvensim::parseConfig(toml, "cards.toml", config, error);
        size_t lines = 0;
        for (const char ch : error) {
            lines += ch == '\n' ? 1 : 0;
        }
        const bool right = c.accepted ? accepted && config.cards.size() == 1 &&
                                            config.cards[0].chip.faults.locked.size() == expected
                                      : !accepted && lines >= 1 && lines <= 9;
        if (!right) {
            state.SkipWithError(("not read as it must be: " + error.substr(0, 200)).c_str());
            anyFailure = true;
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(toml.size()));
}

} // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& state) { run(state, c); })
            ->ArgName("KiB")
            ->Arg(256)
            ->Arg(512)
            ->Arg(1024)
            ->Arg(2048)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return anyFailure ? 1 : 0;
}
