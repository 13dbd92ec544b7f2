#!/usr/bin/env bash
# kalvexread check beside kalvex on random cards, a long sweep of the test that CI runs on 120
# cards (tests/kalvexread/check_differential_test.cpp): chips of every layout and size, drivers
# that report the chip's blocks, finer or coarser ones, another chip's, records shifted, cut
# short or reaching outside the half, both halves, images of many sizes over a flash of old
# bytes; check first, then kalvex on the same card, in one process against the simulated
# library. Not part of CI: 20,000 cards take about half an hour.
#
#   scripts/check-sweep.sh [CARDS [SEED ...]]    default: 5000 cards for each of seeds 1 to 4
#
# CHECK_SWEEP_JOBS sets the seeds run side by side (default 4); CHECK_SWEEP_BUILD_DIR the build
# folder with kalvexread_tests (default build/default, built here). Prints one line per seed
# (its verdicts) and the time; exits 1 when any card's check disagreed with kalvex, with the
# card, its cards.toml and both outputs in that seed's log.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${CHECK_SWEEP_BUILD_DIR:-build/default}
jobs=${CHECK_SWEEP_JOBS:-4}
cards=${1:-5000}
shift || true
seeds=("$@")
if [ ${#seeds[@]} -eq 0 ]; then
    seeds=(1 2 3 4)
fi

if [ -z "${CHECK_SWEEP_BUILD_DIR:-}" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target kalvexread_tests >/dev/null
fi
logs=$(mktemp -d)
start=$(date +%s)
printf '%s\n' "${seeds[@]}" | xargs -P "$jobs" -I{} sh -c \
    'KALVEX_CHECK_CARDS='"$cards"' KALVEX_CHECK_SEED={} "'"$build_dir"'/kalvexread_tests" \
         --gtest_filter=CheckBesideKalvex.* > "'"$logs"'/seed{}.log" 2>&1' || true
status=0
for seed in "${seeds[@]}"; do
    log=$logs/seed$seed.log
    if grep -q '^\[  PASSED  \] 1 test' "$log"; then
        grep '^check beside kalvex' "$log"
    else
        echo "seed $seed: check disagreed with kalvex, see $log"
        status=1
    fi
done
echo "$(( ${#seeds[@]} * cards )) card(s) in $(( $(date +%s) - start )) s"
if [ $status -eq 0 ]; then
    rm -rf "$logs"
fi
exit $status
