#!/usr/bin/env bash
# four cards, serials 4100 to 4103; release.bin, an image of 64 KiB
# Sourced by the session's shell before its first command (see sessions.py).
set -e
torvensim init --cards 4 --serial 4100,4101,4102,4103
seq 1000000 1008191 >release.bin
set +e
