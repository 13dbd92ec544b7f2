#!/usr/bin/env bash
# serials 4100 to 4103; 4101 fails a program, 4103 is in use; release.bin
# Sourced by the session's shell before its first command (see sessions.py). On card 1 the
# buffered program that holds 0x800400 fails, its words unwritten; card 3 is held open by another
# program.
set -e
mkdir -m 0700 sim
cat >sim/cards.toml <<'TOML'
[[card]]
serial = 4100

[[card]]
serial = 4101
[card.faults]
program_error = [0x800400]

[[card]]
serial = 4102

[[card]]
serial = 4103
TOML
seq 1000000 1008191 >release.bin
. "$(dirname "${BASH_SOURCE[0]}")/card-holder.bash"
hold_card 3
set +e
