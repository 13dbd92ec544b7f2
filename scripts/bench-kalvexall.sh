#!/usr/bin/env bash
# kalvexall's scaling: the wall time of one kalvexall run over 1, 2, 4, 8 and 16 simulated
# cards beside one kalvex run on one such card, and the runner's own CPU time against its
# kalvex processes' (with each card's start and final record handed to the disk and each
# card's log written through as its output comes). Ends with the two bounds: the runner's CPU
# under 2 % of its children's at every count, one card through kalvexall within 1.05x of one
# kalvex alone. Not part of CI (about a minute). Each card as WholeUpdate's of
# kalvex_bench: 32 MiB, bottom parameter blocks, erase busy 2000, program busy 20, write
# buffer busy 2; an 8 MiB image into the default half; every run must end PASSED.
#
#   scripts/bench-kalvexall.sh [build folder, default build/default] [rounds, default 3]
set -euo pipefail
build=$(cd "${1:-build/default}" && pwd)
rounds=${2:-3}
python3 - "$build" "$rounds" <<'PY'
import os, subprocess, sys, tempfile, time, statistics

build, rounds = sys.argv[1], int(sys.argv[2])
tick = os.sysconf("SC_CLK_TCK")
card = """[[card]]
serial = {serial}
[card.flash]
size = 0x2000000
parameter_blocks = "bottom"
erase_busy = 2000
program_busy = 20
buffer_busy = 2
"""

def run(argv, cwd, env):
    """Wall time, and the process's own and its children's CPU seconds, read from /proc while
    it is a zombie (waitid with WNOWAIT), before it is reaped."""
    start = time.monotonic()
    p = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = p.stdout.read()
    os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
    wall = time.monotonic() - start
    fields = open(f"/proc/{p.pid}/stat").read().rsplit(")", 1)[1].split()
    own = (int(fields[11]) + int(fields[12])) / tick
    children = (int(fields[13]) + int(fields[14])) / tick
    rc = p.wait()
    if rc != 0:
        sys.exit(f"{argv[0]} failed ({rc}):\n{out.decode(errors='replace')}")
    return wall, own, children

rows = []
with tempfile.TemporaryDirectory() as top:
    work = os.path.join(top, "work")
    os.mkdir(work)
    with open(os.path.join(work, "image.bin"), "wb") as f:
        f.write(os.urandom(0x800000))
    def host(n):
        sim = os.path.join(top, f"sim{n}")
        os.makedirs(sim, exist_ok=True)
        with open(os.path.join(sim, "cards.toml"), "w") as f:
            f.write("".join(card.format(serial=1000 + i) for i in range(n)))
        env = dict(os.environ, TORVEN_SIM_DIR=sim, LC_ALL="C.UTF-8")
        return env
    solo = [run([os.path.join(build, "kalvex"), "image.bin"], work, host(1))[0] for _ in range(rounds)]
    one = statistics.median(solo)
    print(f"cores {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}, median of {rounds} rounds")
    print(f"kalvex, 1 card: {one:.2f} s wall")
    print("| cards | kalvexall wall | x one kalvex | runner CPU | kalvex CPU | runner / kalvex |")
    print("|---:|---:|---:|---:|---:|---:|")
    worst_share = 0.0
    one_card = 0.0
    for n in (1, 2, 4, 8, 16):
        env = host(n)
        results = [run([os.path.join(build, "kalvexall"), "/report", f"r{n}.jsonl", "/logs",
                        f"logs{n}", "image.bin"], work, env) for _ in range(rounds)]
        wall = statistics.median(r[0] for r in results)
        own = statistics.median(r[1] for r in results)
        kids = statistics.median(r[2] for r in results)
        share = 100 * own / kids if kids else 0
        worst_share = max(worst_share, share)
        if n == 1:
            one_card = wall / one
        print(f"| {n} | {wall:.2f} s | {wall / one:.2f} | {own:.2f} s | {kids:.2f} s | "
              f"{share:.2f} % |")
    print(f"runner CPU at most {worst_share:.2f} % of its kalvex processes' (bound 2 %): "
          f"{'within' if worst_share < 2 else 'OVER'}")
    print(f"one card through kalvexall {one_card:.3f}x one kalvex alone (bound 1.05x): "
          f"{'within' if one_card <= 1.05 else 'OVER'}")
PY
