#!/usr/bin/env bash
# six cards in every state that kalvexread list tells apart
# Sourced by the session's shell before its first command (see sessions.py). Card 1 is held
# open by another program; card 2 is of a model kalvex does not write and reports an error
# state; card 3's driver fails every open; card 4's flash file has the wrong size; a power cut
# stopped a write to card 5 during its erase.
set -e
mkdir -m 0700 sim
cat >sim/cards.toml <<'TOML'
[[card]]
serial = 1000

[[card]]
serial = 1001
model = 0x10c

[[card]]
serial = 1002
model = 0x104
[card.health]
error = true

[[card]]
serial = 1003
[card.fail]
open = 263

[[card]]
serial = 1004

[[card]]
serial = 1005
[card.fail]
power_cut = { at = 2000, card = "on" }
TOML
head -c 4096 /dev/zero >sim/card4.flash
seq 1000000 1008191 >new.bin
status=0
kalvex /index 5 new.bin >/dev/null || status=$?
[ "$status" -eq 99 ]
sed -i '/^power_cut/d' sim/cards.toml
rm new.bin
. "$(dirname "${BASH_SOURCE[0]}")/card-holder.bash"
hold_card 1
set +e
