#!/usr/bin/env bash
# card 0, serial 1000; a power cut stopped its write of new.bin in the erase
# Sourced by the session's shell before its first command (see sessions.py).
set -e
torvensim init --cards 1
seq 1000000 1008191 >new.bin
# The host loses power at the 2,000th register access: the first block's erase is running.
printf '\n[card.fail]\npower_cut = { at = 2000, card = "on" }\n' >>sim/cards.toml
status=0
kalvex new.bin || status=$?
[ "$status" -eq 99 ]
sed -i '/^power_cut/d' sim/cards.toml
set +e
