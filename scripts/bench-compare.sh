#!/usr/bin/env bash
# Side by side: the cost of one register access in this tree against the tree of REV (the
# landed one), both built with the bench preset and run in one session, alternating.
#
#   scripts/bench-compare.sh REV [ROUNDS]     default 3 rounds; prints a Markdown table
#
# BENCH_JOBS sets the build's parallel jobs (default: every CPU).
#
# The shared benchmarks (bus cycles, the whole update with the busy counts) are compared one
# to one; this tree's whole update on the card's clock (reads of 1 us) is compared with REV's
# whole update, as the same update with the clock on. Medians of the rounds' time_per_access
# (and their least, the run least disturbed by the rest of the machine); each round's figures
# follow the table. Every run is pinned to one CPU (BENCH_CPU, default the last) when taskset
# is there. REV's sources come from `git archive`, so the
# working tree and its branches are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
rev=${1:?usage: scripts/bench-compare.sh REV [ROUNDS]}
rounds=${2:-3}
here=build/bench
there=$(mktemp -d)
results=$(mktemp -d)
trap 'rm -rf "$there" "$results"' EXIT

git archive "$rev" | tar -x -C "$there"
for tree in . "$there"; do
    (cd "$tree" && cmake --preset bench >/dev/null &&
        cmake --build build/bench -j "${BENCH_JOBS:-$(nproc)}" >/dev/null)
done

shared='^(BusWriteCycle|BusReadCycle|WholeUpdate/)'
ours='^(BusWriteCycle|BusReadCycle|WholeUpdate/|WholeUpdateOnTheClock/read_ns:1000/image:8388608/|BusyStatusRead)'
pin=()
if command -v taskset >/dev/null; then
    pin=(taskset -c "${BENCH_CPU:-$(($(nproc) - 1))}")
fi
landed() {
    "${pin[@]}" "$there/build/bench/kalvex_bench" --benchmark_filter="$shared" --benchmark_color=false \
        2>/dev/null > "$results/landed.$1.out"
}
tree() {
    "${pin[@]}" "$here/kalvex_bench" --benchmark_filter="$ours" --benchmark_color=false \
        2>/dev/null > "$results/tree.$1.out"
}
# Each tree goes first in every other round, so that neither always runs on a machine that
# the other has just warmed or loaded.
for round in $(seq 1 "$rounds"); do
    if [ $((round % 2)) -eq 1 ]; then
        landed "$round" && tree "$round"
    else
        tree "$round" && landed "$round"
    fi
done

# "name time_per_access_in_ns" per benchmark of one run's console output.
perAccess() {
    awk '/time_per_access=/ {
        name = $1; sub(/\/iterations:1$/, "", name)
        match($0, /time_per_access=[0-9.e+-]+(ns|us)/)
        figure = substr($0, RSTART + 16, RLENGTH - 16)
        scale = figure ~ /us$/ ? 1000 : 1
        sub(/(ns|us)$/, "", figure)
        printf "%s %.4f\n", name, figure * scale }' "$1"
}
for file in "$results"/*.out; do
    perAccess "$file" > "${file%.out}.txt"
done

# median NAME KIND: the median over the rounds of that benchmark's figure; least NAME KIND
# the least.
figures() {
    for round in $(seq 1 "$rounds"); do
        awk -v name="$1" '$1 == name { print $2 }' "$results/$2.$round.txt"
    done | sort -g
}
median() {
    figures "$1" "$2" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
least() {
    figures "$1" "$2" | head -n 1
}

row() { # LABEL LANDED-NAME TREE-NAME LIMIT
    awk -v label="$1" -v a="$(median "$2" landed)" -v b="$(median "$3" tree)" \
        -v la="$(least "$2" landed)" -v lb="$(least "$3" tree)" -v limit="$4" 'BEGIN {
        printf "| %s | %.2f ns | %.2f ns | %.2f | %.2f ns | %.2f ns | %.2f | %s |\n", label, a, b,
            b / a, la, lb, lb / la, limit }'
}

echo "| benchmark | landed ($rev), median | this tree, median | ratio | landed, least | this tree, least | ratio | limit |"
echo "|---|---|---|---|---|---|---|---|"
row "BusWriteCycle" BusWriteCycle BusWriteCycle 1.1
row "BusReadCycle" BusReadCycle BusReadCycle 1.1
row "WholeUpdate, clock off" WholeUpdate WholeUpdate 1.1
row "WholeUpdate, clock on (reads 1 us)" WholeUpdate WholeUpdateOnTheClock/read_ns:1000/image:8388608 1.3
echo
echo "This tree only, a status read cycle while an erase runs: $(median BusyStatusRead/clock:0 tree) ns per access with the busy counts, $(median BusyStatusRead/clock:1 tree) ns on the clock."
echo
echo "Each round (ns per access):"
echo
echo '```'
for round in $(seq 1 "$rounds"); do
    echo "landed $round: $(tr '\n' ' ' < "$results/landed.$round.txt")"
    echo "tree   $round: $(tr '\n' ' ' < "$results/tree.$round.txt")"
done
echo '```'
