#!/usr/bin/env bash
# serials 4100 to 4103, 4101 of model 0x102, the others 0x101; release.bin
# Sourced by the session's shell before its first command (see sessions.py).
set -e
torvensim init --cards 4 --serial 4100,4101,4102,4103 --model 0x101,0x102,0x101,0x101
seq 1000000 1008191 >release.bin
set +e
