#!/usr/bin/env bash
# Power cuts and kills at every point of an update, each followed by one run without the fault
# that must recover the card. Not part of CI: the whole sweep takes several minutes.
#
#   scripts/power-cut.sh                 the whole sweep (see below)
#   scripts/power-cut.sh --quick         every 50th K of the small update, 100 K of the 8 MiB
#                                        one, 40 kills of each
#
# The simulated card: 16 MiB flash with top parameter blocks, erase busy for 3 status reads, a
# buffered program for 2 and the write buffer for 1; its flash holds a random pattern, and the
# half is the pattern again before every cut, so that any change shows. Kinds:
#   - small update, card on / off: a 2 KiB image (two buffered programs) into the default
#     half, with [card.fail] power_cut at every register access K from 1 to the run's last
#     (card = "on", then "off");
#   - 8 MiB update, card on / off: an 8 MiB image, 1000 K spread over the whole update (one in
#     each thousandth of its accesses, at a random access inside it);
#   - SIGKILL, small / 8 MiB update: the run killed at a random moment (not at an access
#     boundary), to find simulator state updates that a kill can tear.
# After each cut or kill, kalvex runs once more without the fault and must print the whole run
# ending in PASSED (exit 0), leave the image in the half with 0xFF after it and the failsafe
# half byte for byte the pattern (card0.flash compared with the expected file), with 0 protocol
# violations and 0 chip sequence errors in its stats. A cut run must end with the power cut's
# status (99), nothing on stderr, its output a prefix of the whole run's.
#
# POWER_CUT_JOBS sets the processes run side by side (default 8); POWER_CUT_BUILD_DIR the build
# folder with kalvex and torvensim (default build/default, built here). Prints a table for
# bench/RESULTS.md; exits 1 when any cut or kill was not recovered (the failing cases' folders
# are kept and named).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${POWER_CUT_BUILD_DIR:-build/default}
jobs=${POWER_CUT_JOBS:-8}
quick=0
if [ "${1:-}" = "--quick" ]; then
    quick=1
fi

if [ -z "${POWER_CUT_BUILD_DIR:-}" ]; then
    cmake --preset default >/dev/null
    cmake --build --preset default --target kalvex torvensim >/dev/null
fi
kalvex=$(realpath "$build_dir/kalvex")
torvensim=$(realpath "$build_dir/torvensim")
work=$(mktemp -d "${TMPDIR:-/tmp}/kalvex-power-cut.XXXXXX")
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT

half=$((0x800000))
flash_bytes=$((0x1000000))
cut_status=99

card_toml() { # [power_cut line]
    printf '[[card]]\n[card.flash]\ntype = "28F128P30T"\nsize = 0x1000000\n'
    printf 'parameter_blocks = "top"\nerase_busy = 3\nprogram_busy = 2\nbuffer_busy = 1\n'
    if [ -n "${1:-}" ]; then
        printf '[card.fail]\n%s\n' "$1"
    fi
}

# The shared files of one kind of update: the image, the pattern the flash starts from, the
# flash a passing run leaves, the whole output of a run, and its register accesses.
prepare() { # name image-bytes
    local dir=$work/$1 size=$2
    mkdir -p "$dir/sim"
    head -c "$size" /dev/urandom >"$dir/image.bin"
    head -c "$flash_bytes" /dev/urandom >"$dir/pattern.flash"
    {
        head -c "$half" "$dir/pattern.flash"
        cat "$dir/image.bin"
        head -c $((half - size)) /dev/zero | tr '\0' '\377'
    } >"$dir/expected.flash"
    card_toml >"$dir/sim/cards.toml"
    cp "$dir/pattern.flash" "$dir/sim/card0.flash"
    local start end
    start=$(date +%s%N)
    (cd "$dir" && TORVEN_SIM_DIR="$dir/sim" "$kalvex" image.bin >"$dir/whole.out")
    end=$(date +%s%N)
    echo $(((end - start) / 1000)) >"$dir/run.us"
    cmp -s "$dir/sim/card0.flash" "$dir/expected.flash" || {
        echo "power-cut: the uncut run of $1 did not leave the expected flash" >&2
        exit 1
    }
    awk '/^register_(writes|reads):/ {n += $2} END {print n}' "$dir/sim/card0.stats" \
        >"$dir/accesses"
}

# One worker's folder: its own simulator folder with a copy of the kind's files.
worker_dir() { # kind worker
    local dir=$work/$1/w$2
    if [ ! -d "$dir" ]; then
        mkdir -p "$dir/sim"
        cp "$work/$1/image.bin" "$dir/"
        cp "$work/$1/pattern.flash" "$dir/sim/card0.flash"
    fi
    echo "$dir"
}

# The run after a cut or kill, and every check of it, in the worker's folder. Sets `problems`
# to what failed, empty when all held. Forks only kalvex and cmp.
recover() { # kind-dir
    local shared=$1 status=0 text
    card_toml >sim/cards.toml
    rm -f sim/card0.stats
    TORVEN_SIM_DIR=$PWD/sim "$kalvex" image.bin >next.out 2>next.err || status=$?
    [ "$status" = 0 ] || problems+="rerun exit $status; "
    text=$(<next.out)
    [ "$text" = "$whole" ] || problems+="rerun output differs; "
    [ ! -s next.err ] || problems+="rerun stderr; "
    if ! cmp -s sim/card0.flash "$shared/expected.flash"; then
        problems+="flash differs"
        cmp -s -n "$half" sim/card0.flash "$shared/pattern.flash" ||
            problems+=" (the failsafe half too)"
        problems+="; "
        # The next case starts from the pattern again.
        dd if="$shared/pattern.flash" of=sim/card0.flash bs=1M conv=notrunc status=none
    fi
    text=$'\n'$(<sim/card0.stats)$'\n'
    [[ $text == *$'\nprotocol_violations: 0\n'* && $text == *$'\nchip_sequence_errors: 0\n'* ]] ||
        problems+="violations or sequence errors; "
}

# Before each case the half is the pattern again (the failsafe half is checked, never written).
restore_half() { # kind-dir
    dd if="$1/pattern.flash" of=sim/card0.flash bs=1M count=8 skip=8 seek=8 conv=notrunc \
        status=none
}

# Power cuts at the K listed in the worker's file, one after the other.
cut_worker() { # kind card worker kfile
    local kind=$1 card=$2 w=$3 kfile=$4 shared=$work/$1
    cd "$(worker_dir "$kind" "$w")"
    local whole cuts=0 failed=0 k status problems text
    whole=$(<"$shared/whole.out")
    while read -r k; do
        restore_half "$shared"
        card_toml "power_cut = { at = $k, card = \"$card\" }" >sim/cards.toml
        status=0
        TORVEN_SIM_DIR=$PWD/sim "$kalvex" image.bin >cut.out 2>cut.err || status=$?
        problems=""
        [ "$status" = "$cut_status" ] || problems+="cut run exit $status; "
        [ ! -s cut.err ] || problems+="cut run stderr; "
        text=$(<cut.out)
        [[ $whole == "$text"* ]] || problems+="cut run output not a prefix of the whole run's; "
        recover "$shared"
        cuts=$((cuts + 1))
        if [ -n "$problems" ]; then
            failed=$((failed + 1))
            echo "K=$k card=$card: $problems" >>failures
            [ "$failed" -gt 5 ] || cp -r sim "failed-k$k-$card"
        fi
    done <"$kfile"
    echo "$cuts $failed" >counts
}

# Runs killed with SIGKILL after a random delay within the uncut run's time.
kill_worker() { # kind worker kills seed
    local kind=$1 w=$2 kills=$3 shared=$work/$1
    cd "$(worker_dir "$kind" "$w")"
    RANDOM=$4
    local whole run_us i delay seconds pid ended problems failed=0 before=0
    whole=$(<"$shared/whole.out")
    run_us=$(<"$shared/run.us")
    # A read that nothing ever answers waits exactly its time-out, without starting a process.
    mkfifo never
    exec 9<>never
    for ((i = 0; i < kills; i++)); do
        restore_half "$shared"
        card_toml >sim/cards.toml
        delay=$(((RANDOM * 32768 + RANDOM) % run_us))
        TORVEN_SIM_DIR=$PWD/sim "$kalvex" image.bin >/dev/null 2>&1 &
        pid=$!
        printf -v seconds '%d.%06d' $((delay / 1000000)) $((delay % 1000000))
        read -r -t "$seconds" -u 9 || true
        kill -KILL "$pid" 2>/dev/null || true
        ended=0
        wait "$pid" 2>/dev/null || ended=$?
        [ "$ended" = 137 ] || before=$((before + 1))
        problems=""
        recover "$shared"
        if [ -n "$problems" ]; then
            failed=$((failed + 1))
            echo "kill after ${delay} us: $problems" >>failures
            [ "$failed" -gt 5 ] || cp -r sim "failed-kill$i"
        fi
    done
    exec 9>&-
    rm -f never
    echo "$kills $failed $before" >counts
}

rows=()
status=0

# Sums the workers' counts and failures of one kind into a table row.
collect() { # kind label seconds
    local kind=$1 label=$2 seconds=$3 total=0 failed=0 before=0 c f b
    for counts in "$work/$kind"/w*/counts; do
        read -r c f b <"$counts"
        total=$((total + c))
        failed=$((failed + f))
        before=$((before + ${b:-0}))
    done
    local note=""
    [ "$before" = 0 ] || note=" ($before ended before the kill)"
    rows+=("| $label | $total$note | $((total - failed)) | $(printf '%d min %02d s' $((seconds / 60)) $((seconds % 60))) |")
    if [ "$failed" != 0 ]; then
        status=1
        keep=1
        cat "$work/$kind"/w*/failures | head -n 20
        echo "power-cut: $failed of $total not recovered; folders kept in $work" >&2
    fi
}

# Every K of one card value over the kind's K list, spread over the workers.
sweep_cuts() { # kind card label klist
    local kind=$1 card=$2 label=$3 klist=$4 start end w
    start=$(date +%s)
    for ((w = 0; w < jobs; w++)); do
        awk -v w="$w" -v j="$jobs" 'NR % j == w' "$klist" >"$work/$kind/k-$card-$w"
        rm -f "$work/$kind/w$w/counts" "$work/$kind/w$w/failures"
        cut_worker "$kind" "$card" "$w" "$work/$kind/k-$card-$w" &
    done
    wait
    end=$(date +%s)
    collect "$kind" "$label" $((end - start))
}

sweep_kills() { # kind kills label
    local kind=$1 kills=$2 label=$3 start end w share
    start=$(date +%s)
    for ((w = 0; w < jobs; w++)); do
        share=$(((kills + jobs - 1 - w) / jobs))
        rm -f "$work/$kind/w$w/counts" "$work/$kind/w$w/failures"
        kill_worker "$kind" "$w" "$share" $((1234 + w)) &
    done
    wait
    end=$(date +%s)
    collect "$kind" "$label" $((end - start))
}

wall_start=$(date +%s)
prepare small 2048
prepare large "$half"
small_n=$(cat "$work/small/accesses")
large_n=$(cat "$work/large/accesses")

step=1
spread=1000
kills=1000
large_kills=100
if [ "$quick" = 1 ]; then
    step=50
    spread=100
    kills=40
    large_kills=40
fi
seq 1 "$step" "$small_n" >"$work/small/klist"
# One K at a random access inside each of `spread` equal stretches of the 8 MiB update.
awk -v n="$large_n" -v s="$spread" 'BEGIN {
    srand(4242)
    for (i = 0; i < s; i++) {
        lo = int(i * n / s) + 1; hi = int((i + 1) * n / s)
        print lo + int(rand() * (hi - lo + 1))
    }
}' >"$work/large/klist"
small_cuts=$(wc -l <"$work/small/klist")

for card in on off; do
    sweep_cuts small "$card" "small update (2 KiB), card $card, K = 1..$small_n step $step" \
        "$work/small/klist"
done
for card in on off; do
    sweep_cuts large "$card" "8 MiB update, card $card, $spread K over 1..$large_n" \
        "$work/large/klist"
done
sweep_kills small "$kills" "SIGKILL at a random moment, small update"
sweep_kills large "$large_kills" "SIGKILL at a random moment, 8 MiB update"
wall_end=$(date +%s)

echo
echo "Power cuts and kills, each followed by one run without the fault ($jobs processes side by"
echo "side; small update $small_n register accesses, $small_cuts cuts per card value; 8 MiB update"
echo "$large_n accesses; uncut runs $(($(cat "$work/small/run.us") / 1000)) ms and"
echo "$(($(cat "$work/large/run.us") / 1000)) ms):"
echo
echo "| kind | cuts | recovered | wall time |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
echo
echo "Whole sweep: $(((wall_end - wall_start) / 60)) min $(((wall_end - wall_start) % 60)) s"
exit $status
