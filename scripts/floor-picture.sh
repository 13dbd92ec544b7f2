#!/usr/bin/env bash
# The picture of the floor's page in docs/floor-report.png: a week of two stations made by
# scripts/floor-records.py, the page that `kalvexall report /html` writes for it, and headless
# Chromium's screenshot of its top at a floor screen's width.
#
#   scripts/floor-picture.sh [build folder, default build/default]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
chromium=${KALVEX_CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "no chromium: run scripts/install-deps.sh"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 scripts/floor-records.py "$work/records" 600 2 7
"$build/kalvexall" report /html "$work/floor.html" - "$work"/records/*.jsonl > /dev/null
flags=(--headless --disable-gpu --disable-quic --no-first-run --disable-background-networking
       --disable-component-update --disable-sync "--user-data-dir=$work/profile"
       --hide-scrollbars --window-size=1000,1250 "--screenshot=$PWD/docs/floor-report.png")
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
"$chromium" "${flags[@]}" "file://$work/floor.html" 2>/dev/null
ls -l docs/floor-report.png
