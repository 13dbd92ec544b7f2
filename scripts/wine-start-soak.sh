#!/usr/bin/env bash
# Starts a Windows program of the mingw build under wine many times, several at once, as the
# test run does (the build's private prefix, a persistent wineserver), and reports every start
# whose output lacks the line the program prints first. What such a start printed, and wine's
# own log of it, is kept.
#
#   scripts/wine-start-soak.sh [runs] [parallel] [-- program and arguments]
#
# Defaults: 3000 runs, 6 at once, "e2e_scenario_tests.exe --gtest_list_tests" (whose first
# line is gtest's "Running main() from ..."). SOAK_EXPECT overrides the text that the first
# line must hold; SOAK_WINEDEBUG sets WINEDEBUG for the runs (default "-all", as the tests run;
# "err+all,warn+process,warn+module" logs what wine itself reports); SOAK_BUILD_DIR the build
# folder (default build/mingw). The wineserver of the prefix is started when none runs.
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
export WINEPREFIX="$build_dir/wineprefix" WINEDEBUG="${SOAK_WINEDEBUG:--all}"
export KALVEX_BUILD_DIR="$build_dir" LC_ALL=C.UTF-8

"$build_dir/wine-server.sh" start || true # fails when one runs already
out=$(mktemp -d)
echo "soak: $runs starts of $*, $parallel at once, WINEDEBUG=$WINEDEBUG; output in $out"
start=$(date +%s)
seq 1 "$runs" | xargs -P "$parallel" -I{} sh -c '
    cd "$1" || exit 1
    shift
    n=$1 out=$2 expect=$3
    shift 3
    wine "$@" >"$out/$n.out" 2>"$out/$n.err" </dev/null
    rc=$?
    if [ $rc -ne 0 ] || ! head -n 1 "$out/$n.out" | grep -qF "$expect"; then
        echo "start $n: exit status $rc, first line: $(head -n 1 "$out/$n.out")" >>"$out/failures"
    else
        rm -f "$out/$n.out" "$out/$n.err"
    fi
' soak "$build_dir" {} "$out" "$expect" "$@"
failed=0
[ -f "$out/failures" ] && failed=$(wc -l <"$out/failures")
echo "soak: $runs starts in $(($(date +%s) - start)) s, $failed failed"
if [ "$failed" -ne 0 ]; then
    cat "$out/failures"
    exit 1
fi
rm -rf "$out"
