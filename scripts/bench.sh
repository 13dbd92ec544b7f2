#!/usr/bin/env bash
# Builds the bench preset and runs the benchmarks on a simulated card.
#
#   scripts/bench.sh           full run; the figures and the machine go to bench/RESULTS.md
#   scripts/bench.sh --smoke   short run for CI (each benchmark briefly, the whole update once,
#                              on the clock at reads of 1 us only, not the sixteen cards side
#                              by side); still fails when the counted register accesses or clock
#                              times of an update differ from the expected ones or the heap peak
#                              is too high
#
# BENCH_BUILD_DIR overrides the build folder (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BENCH_BUILD_DIR:-build/bench}
mode=${1:-full}

cmake --preset bench -B "$build_dir" >/dev/null
cmake --build "$build_dir" -j "$(nproc)"

if [ "$mode" = "--smoke" ]; then
    "$build_dir/kalvex_bench" --benchmark_min_time=0.01 \
        --benchmark_filter='-WholeUpdateOnTheClock/read_ns:(500|2000)/|ParallelUpdates'
    "$build_dir/direct/kalvex_trap_bench" --benchmark_min_time=0.01
    "$build_dir/cards_toml_bench" --benchmark_min_time=0.01
    exit 0
fi

output=$(mktemp)
trap_output=$(mktemp)
toml_output=$(mktemp)
by_hand=$(mktemp)
trap 'rm -f "$output" "$trap_output" "$toml_output" "$by_hand"' EXIT
# The sections written by hand (side-by-side runs, a whole trapped update that takes minutes)
# are kept as they are: everything from the first "## " heading on.
sed -n '/^## /,$p' bench/RESULTS.md > "$by_hand" 2>/dev/null || true
load=$(cut -d ' ' -f 1-3 /proc/loadavg)
"$build_dir/kalvex_bench" | tee "$output"
"$build_dir/direct/kalvex_trap_bench" | tee "$trap_output"
"$build_dir/cards_toml_bench" | tee "$toml_output"

cpu=$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)
cpus=$(nproc)
cores=$(lscpu | awk -F: '/^Core\(s\) per socket/ {c=$2} /^Socket\(s\)/ {s=$2} END {print c*s}')
# Blank lines only between lines of text, none at either end.
trimBlank() {
    awk 'NF { if (printed) for (; blank > 0; blank--) print ""; blank = 0; printed = 1; print; next }
         { blank++ }'
}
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
    sed -n '/^-----/,$p' "$output" | sed '/^Whole updates on the card.s clock/,$d' | trimBlank
    echo '```'
    echo
    echo "**Whole updates on the card's clock.** The same update on cards whose clock is on"
    echo "(\`timing = \"clock\"\`), at reads of the register window of 0.5, 1 and 2 us and writes of"
    echo "100 ns, and with a 64 KiB image, where the erase of the whole half is nearly all of it."
    echo "These are estimates from the model, under its assumptions: the host's time is all in"
    echo "kalvex's own register accesses at fixed latencies (a read is non-posted and waits for the"
    echo "bridge, a write is posted; nothing else shares the bus, no delay of the host's own), and"
    echo "the chip takes its typical CFI times (block erase 1,024 ms, buffered program 2,048 us"
    echo "for any length; the write buffer is free at once). The passes' simulated times are"
    echo "worked out from the bus cycles and the waits; their sum is the library's \`simulated_ns\`,"
    echo "which the benchmark requires to be equal to the nanosecond, with \`chip_busy_ns\` equal"
    echo "to the erases' and programs' times. Host time is what the simulation of the same run"
    echo "took on this machine."
    echo
    sed -n '/^Whole updates on the card.s clock/,/^kalvex.s waits/p' "$output" | sed '1d;$d' |
        trimBlank
    echo
    echo "**kalvex's waits in seconds.** Each of the three waits (the erase's, and the two of a"
    echo "buffered program: for the write buffer and for the end of programming) reads the"
    echo "status at most 1,000,002 times, one read cycle (6 writes, 7 reads) each: the time from"
    echo "the command to its last read, against the chip's maximum times (erase 4 x 1,024 ms,"
    echo "buffered program 4 x 2,048 us; the write buffer is held only while a program runs)."
    echo "A dead chip, whose first erase never ends: the time to its first report, and to the"
    echo "verdict, when every later wait runs out too (worked out from the bus rules)."
    echo
    sed -n '/^kalvex.s waits/,$p' "$output" | sed '1d' | trimBlank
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
