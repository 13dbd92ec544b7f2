#!/usr/bin/env bash
# `kalvexall report` over a year of a floor beside the streaming jq query that finds the
# cards to write again: 1,000,000 records in 100 station files (scripts/floor-records.py),
# both timed side by side with hyperfine, each one's peak memory from /usr/bin/time -v, the
# readers it could use over one file (floor_reader_bench), and a check that both find the
# same cards to write again. Writes its figures into bench/RESULTS.md ("## kalvexall report
# over a floor's records"). Not part of CI (a few minutes; jq takes most of it).
#
#   scripts/bench-report.sh [build folder, default build/bench] [records] [files]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/bench}
records=${2:-1000000}
files=${3:-100}

for tool in jq hyperfine /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
cmake --preset bench -B "$build" >/dev/null
cmake --build "$build" --target kalvexall floor_reader_bench >/dev/null
kalvexall=$(cd "$build" && pwd)/kalvexall

data=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$data"' EXIT
python3 scripts/floor-records.py "$data/records" "$records" "$files"
bytes=$(cat "$data"/records/*.jsonl | wc -c)

# The cards to write again as jq finds them: per card (image, host, serial) the last record
# decides (a station's file is in the order of time); a start record without its final one
# decides too (the runner was lost); docs/floor-report.md shows the same query. The records are
# chosen before the reduce and the key is made with `if`: jq 1.6 copies the whole object at each
# record when the update holds a choice or a `//` in its key, which makes the query quadratic.
query='reduce (inputs | select((.job // "write") == "write" and .result != "skipped")) as $r
  ({}; .[$r.sha256 + " " + $r.host + " "
         + (if $r.serial == null then "index \($r.index)" else "\($r.serial)" end)]
    = [$r.result, $r.stage // "", $r.end // $r.start, $r.log // ""])
  | to_entries[] | select(.value[0] != "passed") | [.key] + .value | @tsv'
printf '%s\n' "$query" > "$data/again.jq"

load=$(cut -d ' ' -f 1-3 /proc/loadavg)
/usr/bin/time -v "$kalvexall" report - "$data"/records/*.jsonl > "$data/report.txt" 2> "$data/report.time"
/usr/bin/time -v jq -n -r -f "$data/again.jq" "$data"/records/*.jsonl > "$data/jq.txt" 2> "$data/jq.time"
peak() { awk '/Maximum resident set size/ {printf "%.0f MiB", $6 / 1024}' "$1"; }

# Both must find the same cards.
ours=$(awk '/^  Cards to write again: [0-9]/ {n += $5} END {print n + 0}' "$data/report.txt")
theirs=$(wc -l < "$data/jq.txt")
if [ "$ours" != "$theirs" ]; then
    echo "kalvexall report finds $ours cards to write again, jq $theirs"
    exit 1
fi

hyperfine --warmup 1 --runs 5 --export-json "$data/side.json" \
    -n "kalvexall report" "$kalvexall report - $data/records/*.jsonl" \
    -n "jq" "jq -n -r -f $data/again.jq $data/records/*.jsonl"
hyperfine --warmup 1 --runs 5 --export-json "$data/two.json" \
    -n "kalvexall report, 2 cores" "taskset -c 0,1 $kalvexall report - $data/records/*.jsonl"
FLOOR_BENCH_FILE=$(ls "$data"/records/*.jsonl | head -n 1) \
    "$build/floor_reader_bench" --benchmark_min_time=1 > "$data/readers.txt"

# "| kalvexall report | 0.912 s (0.897 - 0.940) |" per command, and jq's time over ours.
table() {
    python3 - "$@" <<'PY'
import json, statistics, sys
for path in sys.argv[1:]:
    for r in json.load(open(path))["results"]:
        t = r["times"]
        print("| %s | %.3f s (%.3f - %.3f) |" % (r["command"], statistics.median(t), min(t), max(t)))
PY
}
ratio=$(python3 - "$data/side.json" <<'PY'
import json, statistics, sys
r = json.load(open(sys.argv[1]))["results"]
print("%.1f" % (statistics.median(r[1]["times"]) / statistics.median(r[0]["times"])))
PY
)

section=$(mktemp)
{
    echo "## kalvexall report over a floor's records"
    echo
    echo "Written by \`scripts/bench-report.sh\` on $(date -u +%Y-%m-%d): $records records"
    echo "($((bytes / 1048576)) MiB) in $files station files made by \`scripts/floor-records.py\`,"
    echo "$(nproc) logical CPUs ($(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -n 1)), load"
    echo "average $load when the run began. Both find the same $ours cards to write again."
    echo
    echo "| command | wall time: median (min - max) of 5 runs | peak memory |"
    echo "|---|---|---|"
    table "$data/side.json" | paste -d' ' - <(printf '%s |\n' "$(peak "$data/report.time")" "$(peak "$data/jq.time")")
    table "$data/two.json" | sed 's/$/ |/'
    echo
    echo "kalvexall report is ${ratio}x faster than jq. The readers over one station's file"
    echo "(one thread, every field the report needs taken from every line):"
    echo
    echo '```'
    sed -n '/^Benchmark/,$p' "$data/readers.txt"
    echo '```'
    echo
    cat <<'TEXT'
Why its reader is a scanner of its own (`floor_record.h`): it is exact on JSON's grammar, its
escapes and UTF-8 (a test holds it to nlohmann-json's verdict on thousands of damaged lines),
so that every line that is not a record is named for what it is, and it builds and runs the
same in `kalvexall.exe`. nlohmann-json, the project's JSON library, parses a whole object per
line at about a sixth of its speed. simdjson's On-Demand parser is faster still over the
fields it is asked for, but it checks only those (a torn or foreign line past them goes
unseen), and Debian ships it as a Linux shared library without its sources, which the Windows
build cannot use. With the files read side by side the reading is not what takes the time:
on 2 cores the report takes little more than on 15.
TEXT
} > "$section"
# The section replaces its earlier self; every other section is kept.
python3 - bench/RESULTS.md "$section" <<'PY'
import re, sys
path, section = sys.argv[1], open(sys.argv[2]).read()
text = open(path).read()
head = "## kalvexall report over a floor's records"
start = text.find(head)
if start < 0:
    text = text.rstrip("\n") + "\n\n" + section
else:
    end = text.find("\n## ", start + len(head))
    text = text[:start] + section + ("" if end < 0 else "\n" + text[end + 1:])
open(path, "w").write(text)
PY
rm -f "$section"
cat "$data/readers.txt" | tail -n 5
echo "kalvexall report: $ours cards to write again, ${ratio}x faster than jq"
