#!/usr/bin/env bash
# Builds the bench preset and runs the benchmarks on a simulated card.
#
#   scripts/bench.sh           full run; the figures and the machine go to bench/RESULTS.md
#   scripts/bench.sh --smoke   short run for CI (each benchmark briefly, the whole update once);
#                              still fails when the counted register accesses of the update
#                              differ from the expected ones or the heap peak is too high
#
# BENCH_BUILD_DIR overrides the build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BENCH_BUILD_DIR:-build/bench}
mode=${1:-full}

cmake --preset bench -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

if [ "$mode" = "--smoke" ]; then
    "$build_dir/kalvex_bench" --benchmark_min_time=0.01
    "$build_dir/direct/kalvex_trap_bench" --benchmark_min_time=0.01
    "$build_dir/cards_toml_bench" --benchmark_min_time=0.01
    exit 0
fi

output=$(mktemp)
trap_output=$(mktemp)
toml_output=$(mktemp)
by_hand=$(mktemp)
trap 'rm -f "$output" "$trap_output" "$toml_output" "$by_hand"' EXIT
# The figures measured by hand (a whole trapped update takes minutes) are kept as they are.
sed -n '/^## Measured by hand/,$p' bench/RESULTS.md > "$by_hand" 2>/dev/null || true
load=$(cut -d ' ' -f 1-3 /proc/loadavg)
"$build_dir/kalvex_bench" | tee "$output"
"$build_dir/direct/kalvex_trap_bench" | tee "$trap_output"
"$build_dir/cards_toml_bench" | tee "$toml_output"

cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
cpus=$(nproc)
cores=$(lscpu | awk -F: '/^Core\(s\) per socket/ {c=$2} /^Socket\(s\)/ {s=$2} END {print c*s}')
{
    echo "# Benchmark results"
    echo
    echo "Written by \`scripts/bench.sh\` on $(date -u +%Y-%m-%d)."
    echo
    echo "Machine: $cpu, $cores cores, $cpus logical CPUs; $(uname -sr);"
    echo "$(g++ --version | head -n 1), Release build (bench preset); load average"
    echo "$load when the run began."
    echo
    echo "Reproduce with:"
    echo
    echo "    bash scripts/install-deps.sh && bash scripts/bench.sh"
    echo
    echo "The simulated card: 32 MiB flash with bottom parameter blocks, erase busy for 2000"
    echo "status reads, a buffered program for 20 and the write buffer for 2. \`time_per_access\`"
    echo "is the time of one register access of the bridge window, \`accesses\` the accesses that"
    echo "the simulated library counted during the whole update, \`expected\` those required by"
    echo "the bus cycles, the erase, program and verify sequences and the block layout, worked"
    echo "out in closed form; \`heap_peak\` is the most heap the update held at once."
    echo
    echo '```'
    sed -n '/^-----/,$p' "$output"
    echo '```'
    echo
    echo "The trapped register window (the library of \`direct/\`): \`BareFaultRoundTrip\` is a load"
    echo "from a no-access page to a SIGSEGV handler that only skips it, the floor of any trapped"
    echo "access; \`TrappedRead32\` one 32-bit load of the build date through the trapped window,"
    echo "\`TrappedWriteCycle\` one bus write cycle of the flash engine's own volatile accesses."
    echo
    echo '```'
    sed -n '/^-----/,$p' "$trap_output"
    echo '```'
    echo
    echo "Reading \`cards.toml\` files far beyond any real one: about 1 MB of integers, one to a"
    echo "line and all on one line, and two files refused before the parser (a dotted key of"
    echo "100,000 parts, 100,000 \`[[card]]\` tables)."
    echo
    echo '```'
    sed -n '/^-----/,$p' "$toml_output"
    echo '```'
    if [ -s "$by_hand" ]; then
        echo
        cat "$by_hand"
    fi
} > bench/RESULTS.md
echo "Figures written to bench/RESULTS.md"
