#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan and UBSan) and runs each fuzz target for
# FUZZ_SECONDS (default 60) on a copy of its seed corpus in a scratch folder, so that the
# inputs it finds never land in the repository. Fails when any target reports a finding; the
# input that caused it is kept in <build>/fuzz/findings/<target>/ and its report printed.
#
# FUZZ_BUILD_DIR overrides the build folder (default build/fuzz), FUZZ_TARGETS the targets
# (default all six). Inputs may grow to 4 KiB, or the largest seed's size; cards_toml's to
# 1.1 MB, so that it reaches the sizes that the loader bounds (dotted keys of many parts,
# hundreds of cards, megabyte keys and arrays); driver_answer's to 2 KiB, an entry for every
# block request of a whole update and more.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"parse_command_line parse_value bin_extension cards_toml cards_toml_differential driver_answer"}

cmake --preset fuzz -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target fuzzers -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for target in $targets; do
    corpus="$scratch/$target/corpus"
    artifacts="$scratch/$target/artifacts"
    mkdir -p "$corpus" "$artifacts"
    cp fuzz/corpus/"$target"/* "$corpus"/
    max_len=()
    [ "$target" = cards_toml ] && max_len=(-max_len=1100000)
    [ "$target" = driver_answer ] && max_len=(-max_len=2048)
    echo "=== fuzz $target for $seconds s"
    if "$build_dir/fuzz/${target}_fuzzer" "${max_len[@]}" -max_total_time="$seconds" -timeout=25 \
        -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus" \
        >"$scratch/$target/log" 2>&1; then
        grep -E '^(Done|stat::number_of_executed_units)' "$scratch/$target/log" || true
    else
        echo "=== fuzz $target: FINDING"
        tail -n 60 "$scratch/$target/log"
        mkdir -p "$build_dir/fuzz/findings/$target"
        cp "$artifacts"/* "$build_dir/fuzz/findings/$target/" 2>/dev/null || true
        echo "=== inputs kept in $build_dir/fuzz/findings/$target/"
        status=1
    fi
done
exit $status
