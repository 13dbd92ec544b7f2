// The readers that `kalvexall report` could use, each over the same report file in memory,
// one thread: the project's scanner of kalvexall's flat records (floor_record.h), which it
// uses; nlohmann-json's parser, which kalvexall's records are written with; and simdjson's
// On-Demand parser where the Debian package is installed (Linux only: Debian ships it as a
// shared library without its sources, so the Windows build could not use it). Every reader
// takes the same fields of every line (result, start, host, serial, sha256, seconds) so that
// none is measured skipping what the report needs. FLOOR_BENCH_FILE names the file
// (scripts/bench-report.sh makes one with scripts/floor-records.py).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "floor_record.h"

#if defined(KALVEX_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

namespace {

const std::string& reportText() {
    static const std::string text = [] {
        const char* pName = std::getenv("FLOOR_BENCH_FILE");
        std::ifstream in(pName != nullptr ? pName : "", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }();
    return text;
}

template <typename F> void eachLine(const std::string& text, F f) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end;
        f(text.data() + at, end - at);
        at = end + 1;
    }
}

bool haveText(benchmark::State& state) {
    if (reportText().empty()) {
        state.SkipWithError("FLOOR_BENCH_FILE names no report file");
        return false;
    }
    return true;
}

void FloorScanner(benchmark::State& state) {
    if (!haveText(state)) {
        return;
    }
    FLOOR_RECORD r;
    FLOOR_PROBLEM problem;
    for (auto _ : state) {
        uint64_t sum = 0;
        eachLine(reportText(), [&](const char* p, size_t n) {
            if (floorReadRecord(p, n, &r, &problem)) {
                sum += r.result + uint64_t(r.startMs) + r.serial + uint64_t(r.millis) +
                       r.text(FLOOR_HOST).size() + r.text(FLOOR_SHA256).size();
            }
        });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reportText().size()));
}
BENCHMARK(FloorScanner)->Unit(benchmark::kMillisecond);

void NlohmannJson(benchmark::State& state) {
    if (!haveText(state)) {
        return;
    }
    for (auto _ : state) {
        uint64_t sum = 0;
        eachLine(reportText(), [&](const char* p, size_t n) {
            const nlohmann::json j = nlohmann::json::parse(p, p + n, nullptr, false);
            if (j.is_object()) {
                sum += j["result"].get_ref<const std::string&>().size() +
                       j["start"].get_ref<const std::string&>().size() +
                       j["host"].get_ref<const std::string&>().size() +
                       (j["serial"].is_number() ? j["serial"].get<uint64_t>() : 0) +
                       j["sha256"].get_ref<const std::string&>().size() +
                       (j["seconds"].is_number() ? uint64_t(j["seconds"].get<double>()) : 0);
            }
        });
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reportText().size()));
}
BENCHMARK(NlohmannJson)->Unit(benchmark::kMillisecond);

#if defined(KALVEX_BENCH_SIMDJSON)
void SimdjsonOnDemand(benchmark::State& state) {
    if (!haveText(state)) {
        return;
    }
    simdjson::ondemand::parser parser;
    // One padded copy of the whole text, as simdjson reads past each line's end.
    const simdjson::padded_string padded(reportText());
    for (auto _ : state) {
        uint64_t sum = 0;
        simdjson::ondemand::document_stream docs;
        if (parser.iterate_many(padded).get(docs) != simdjson::SUCCESS) {
            state.SkipWithError("simdjson refused the text");
            return;
        }
        for (auto doc : docs) {
            simdjson::ondemand::object o;
            if (doc.get_object().get(o) != simdjson::SUCCESS) {
                continue;
            }
            std::string_view text;
            uint64_t serial = 0;
            double seconds = 0;
            if (o["result"].get_string().get(text) == simdjson::SUCCESS) {
                sum += text.size();
            }
            if (o["start"].get_string().get(text) == simdjson::SUCCESS) {
                sum += text.size();
            }
            if (o["host"].get_string().get(text) == simdjson::SUCCESS) {
                sum += text.size();
            }
            if (o["serial"].get_uint64().get(serial) == simdjson::SUCCESS) {
                sum += serial;
            }
            if (o["sha256"].get_string().get(text) == simdjson::SUCCESS) {
                sum += text.size();
            }
            if (o["seconds"].get_double().get(seconds) == simdjson::SUCCESS) {
                sum += uint64_t(seconds);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(reportText().size()));
}
BENCHMARK(SimdjsonOnDemand)->Unit(benchmark::kMillisecond);
#endif

} // namespace

BENCHMARK_MAIN();
