#!/usr/bin/env python3
"""Writes report files as a floor's stations gather them: one file per station, each a
year of kalvexall runs (a start record per card, then each card's final record), with
failed, interrupted and lost cards written again in later runs, and audits now and then.
The records have every field kalvexall writes, in its order. The same arguments give the
same files.

    scripts/floor-records.py FOLDER [records, default 1000000] [files, default 100] [seed]
"""
import calendar
import json
import os
import random
import sys
import time

folder = sys.argv[1]
total = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
files = int(sys.argv[3]) if len(sys.argv) > 3 else 100
rng = random.Random(int(sys.argv[4]) if len(sys.argv) > 4 else 1)
os.makedirs(folder, exist_ok=True)

IMAGES = [("release-1.4.bin", "2960d9ba076baa52ddf769f12dc188ab6ec1d265d67f2c34fe7caa5a44227443", 0x10000),
          ("release-1.5.bin", "9a1f3c5e7b2d4f6a8c0e1b3d5f7a9c1e3b5d7f9a1c3e5b7d9f1a3c5e7b9d1f3a", 0x20000)]
MODELS = [("0x101", "Alder-4 PCIe x4"), ("0x103", "Alder-8 PCIe x8")]
START = calendar.timegm((2026, 12, 1, 0, 0, 0)) * 1000  # 2026-12-01T00:00:00Z, in milliseconds


def iso(ms):
    s, m = divmod(ms, 1000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + ".%03dZ" % m


def record(run, result, stage, start, end, host, index, serial, model, image, job, seconds,
           verdict, log, tag, first_difference=None):
    name, sha, size = image
    ran = result not in ("started", "not_opened", "skipped")
    return json.dumps({
        "run": run, "result": result, "stage": stage, "start": iso(start),
        "end": None if end is None else iso(end), "host": host,
        "kalvexall_version": "1.0.0", "kalvex_version": "1.0.0", "index": index,
        "serial": serial, "model": model[0], "model_name": model[1],
        "bridge_build_date": "18/12/2026 09:30:15" if ran else None,
        "bridge_build_registers": "0x18122026_09301500" if ran else None,
        "flash_type": "28F256P30B" if ran else None, "half": "default",
        "half_range": "0x800000 - 0xffffff", "image": name,
        "image_path": "/srv/releases/" + name, "size": size, "sha256": sha,
        "verdict": verdict, "exit_status": (0 if result in ("passed", "holds") else -1) if ran else None,
        "data_errors": 0 if result == "passed" else (3 if result == "failed" else None),
        "seconds": seconds, "log": log, "tag": tag, "job": job, "expected_sha256": None,
        "flash_errors": [] if ran and job == "write" else None,
        "log_complete": True if log else None, "first_difference": first_difference,
    }, separators=(",", ":")) + "\n"


per_file = total // files
for f in range(files):
    host = "station-%03d" % f
    out = []
    now = START + rng.randrange(3600000)
    serial = 100000 * (f + 1)
    again = []    # cards to write again: (index, serial, model)
    written = []  # cards written, for audits
    while len(out) < per_file:
        image = IMAGES[0] if now < START + 180 * 86400000 else IMAGES[1]
        run = "%032x" % rng.getrandbits(128)
        tag = "WO-%d" % (now // 86400000 % 1000)
        audit = bool(written) and rng.random() < 0.02
        if audit:
            cards = rng.sample(written, min(len(written), 8))
        else:
            cards = again[:4]
            again = again[4:]
            while len(cards) < 8:
                serial += 1
                cards.append((len(cards), serial, MODELS[serial % 2]))
        cards = [(i, s, m) for i, (_, s, m) in enumerate(cards)]
        job = "audit" if audit else "write"
        for i, s, m in cards:
            out.append(record(run, "started", None, now, None, host, i, s, m, image, job, None,
                              "started", None, tag))
        for i, s, m in cards:
            log = "/srv/kalvex-logs/%d-%d.log" % (s, now // 1000)
            seconds = round(rng.gauss(42.0 if m[0] == "0x101" else 61.0, 3.0), 3)
            draw = rng.random()
            if audit:
                if draw < 0.05:
                    out.append(record(run, "differs", "verify", now, now + 30000, host, i, s, m,
                                      image, job, 30.0, "differs", log, tag, "0x80012a"))
                else:
                    out.append(record(run, "holds", None, now, now + 30000, host, i, s, m, image,
                                      job, 30.0, "holds", log, tag))
                continue
            if draw < 0.005:
                continue  # the runner was lost: the start record stays alone
            if draw < 0.035:
                out.append(record(run, "failed", "program", now, now + int(seconds * 1000), host,
                                  i, s, m, image, job, seconds, "FAILED with 0x3 data error(s)",
                                  log, tag))
                again.append((i, s, m))
            elif draw < 0.045:
                out.append(record(run, "interrupted", "erase", now, now + 5000, host, i, s, m,
                                  image, job, 5.0, "interrupted", log, tag))
                again.append((i, s, m))
            else:
                out.append(record(run, "passed", None, now, now + int(seconds * 1000), host, i,
                                  s, m, image, job, seconds, "PASSED", log, tag))
                written.append((i, s, m))
                if len(written) > 64:
                    written.pop(0)
        now += rng.randrange(600000, 3600000 * 12)
    with open(os.path.join(folder, "%s.jsonl" % host), "w") as fh:
        fh.writelines(out[:per_file])
