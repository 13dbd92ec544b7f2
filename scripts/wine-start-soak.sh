#!/usr/bin/env bash
# Starts a Windows program of the mingw build under wine many times, several at once, as the
# test run does (the build's private prefix, a persistent wineserver), and reports every start
# whose first line of output lacks the text that the program prints first. What such a start
# printed on stdout and stderr is kept.
#
#   scripts/wine-start-soak.sh [runs] [parallel] [-- program and arguments]
#
# Defaults: 3000 runs, 6 at once, "e2e_scenario_tests.exe --gtest_list_tests" (whose first
# line is gtest's "Running main() from ..."). The programs are started through the build's
# wine-run.sh, as CTest starts them; with SOAK_BARE=1 through plain wine instead, with
# WINEDEBUG=-all,err+virtual, so that a start that fails for want of wine's shared user data
# says so (docs/windows.md, "Wine's start"). SOAK_EXPECT overrides the text of the first line;
# SOAK_BUILD_DIR the build folder (default build/mingw). The prefix's wineserver is started
# when none runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$(realpath "${SOAK_BUILD_DIR:-build/mingw}")
runs=${1:-3000}
parallel=${2:-6}
shift $(($# > 2 ? 2 : $#))
[ "${1:-}" = "--" ] && shift
if [ $# -eq 0 ]; then
    set -- e2e_scenario_tests.exe --gtest_list_tests
fi
expect=${SOAK_EXPECT:-Running main() from}
runner="$build_dir/wine-run.sh"
if [ "${SOAK_BARE:-0}" = 1 ]; then
    runner=wine
    export WINEDEBUG=-all,err+virtual
fi
export WINEPREFIX="$build_dir/wineprefix" KALVEX_BUILD_DIR="$build_dir" LC_ALL=C.UTF-8

"$build_dir/wine-server.sh" start || true # fails when one runs already
out=$(mktemp -d)
echo "soak: $runs starts of $* through $runner, $parallel at once; output in $out"
start=$(date +%s)
seq 1 "$runs" | xargs -P "$parallel" -I{} sh -c '
    cd "$1" || exit 1
    n=$2 out=$3 expect=$4 runner=$5
    shift 5
    "$runner" "$@" >"$out/$n.out" 2>"$out/$n.err" </dev/null
    rc=$?
    if [ $rc -ne 0 ] || ! head -n 1 "$out/$n.out" | grep -qF "$expect"; then
        echo "start $n: exit status $rc, first line: $(head -n 1 "$out/$n.out")" >>"$out/failures"
    else
        rm -f "$out/$n.out" "$out/$n.err"
    fi
' soak "$build_dir" {} "$out" "$expect" "$runner" "$@"
failed=0
[ -f "$out/failures" ] && failed=$(wc -l <"$out/failures")
echo "soak: $runs starts in $(($(date +%s) - start)) s, $failed failed"
if [ "$failed" -ne 0 ]; then
    cat "$out/failures"
    exit 1
fi
rm -rf "$out"
