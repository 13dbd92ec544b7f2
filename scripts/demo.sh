#!/usr/bin/env bash
# The main job against the simulated card: builds kalvex, makes a demo image and writes it
# into the default half of a simulated card's flash, in a simulator directory of its own
# (demo/sim), so that it never disturbs a user's. Ends with "PASSED" and exit status 0.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

cmake --preset default >/dev/null
cmake --build --preset default --target kalvex kalvexread kalvexall torvensim >/dev/null

rm -rf demo
# The simulator folder private to the user, as the simulator makes its own.
mkdir -p demo
mkdir -m 0700 demo/sim
cd demo
export TORVEN_SIM_DIR="$root/demo/sim"

# A 1 MiB image of pseudo-random bytes, the same on every run.
"$root/build/default/torvensim" --dir "$TORVEN_SIM_DIR" init --cards 1 >/dev/null
LC_ALL=C awk 'BEGIN { srand(1); for (i = 0; i < 1048576; i++) printf "%c", int(rand() * 256) }' >demo.bin

echo "\$ kalvex demo.bin"
status=0
"$root/build/default/kalvex" demo.bin || status=$?
echo "(exit status $status)"
exit "$status"
