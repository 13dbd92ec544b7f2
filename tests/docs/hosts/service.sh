#!/usr/bin/env bash
# cards 0 and 1, serials 1001 and 1002; new.bin of 64 KiB, demo.bin of 1 MiB
# Sourced by the session's shell before its first command (see sessions.py).
set -e
torvensim init --cards 2 --serial 1001,1002
seq 1000000 1008191 >new.bin
seq 1000000 1131071 >demo.bin
set +e
