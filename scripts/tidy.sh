#!/usr/bin/env bash
# clang-tidy (checks in .clang-tidy) over the project's own sources: platform, sample, card,
# flash, sim and the utility. Tests and third-party code are not checked. Uses the
# compile_commands.json of the default build (TIDY_BUILD_DIR, default build/default), which
# is configured first when it is missing. TIDY_JOBS files are checked at once (default 2).
# Fails when any check reports anything.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${TIDY_BUILD_DIR:-build/default}
jobs=${TIDY_JOBS:-2}

if [ ! -f "$build_dir/compile_commands.json" ]; then
    cmake --preset default -B "$build_dir" >/dev/null
fi

# One entry per source file of our own folders (flash sources appear twice, once per access
# form; clang-tidy checks the first).
mapfile -t files < <(python3 - "$build_dir/compile_commands.json" "$PWD" <<'PY'
import json, os, re, sys
root = os.path.realpath(sys.argv[2])
own = re.compile(r"^(platform|sample|card|flash|sim|test/production)/")
seen = []
for entry in json.load(open(sys.argv[1])):
    path = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
    rel = os.path.relpath(path, root)
    if own.match(rel) and rel not in seen:
        seen.append(rel)
print("\n".join(sorted(seen)))
PY
)
echo "clang-tidy: ${#files[@]} files, $jobs at a time"
# --quiet drops the per-file statistics; any diagnostic is an error (WarningsAsErrors).
# clang-tidy's own count of the compiler warnings it hid is dropped from its error stream.
printf '%s\n' "${files[@]}" |
    xargs -P "$jobs" -n 1 clang-tidy --quiet -p "$build_dir" \
        2> >(grep -Ev '^[0-9]+ warnings?( and [0-9]+ errors?)? generated\.$' >&2)
echo "clang-tidy: clean"
