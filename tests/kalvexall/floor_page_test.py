#!/usr/bin/env python3
"""The floor's page in a real browser: kalvexall report writes the page for a report of
passed, failed, interrupted, lost, skipped and audited cards over three days; headless
Chromium loads it (driven over its DevTools pipe, no driver needed) and the test checks what
the browser renders: the tiles' count, serials and computed colours, a tile's tip shown on
hovering, the chart's points where their yields put them, the rows of the table of cards to
write again, the slowest cards, that nothing is fetched from elsewhere, and that on a phone's
width nothing runs off the screen.

    floor_page_test.py KALVEXALL [--keep FOLDER]

Chromium is found as KALVEX_CHROMIUM names it, else as chromium, chromium-browser or
google-chrome on PATH; without one the test is skipped (exit 77) with a message."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
SHA = "2960d9ba076baa52ddf769f12dc188ab6ec1d265d67f2c34fe7caa5a44227443"
COLOURS = {  # the page's colour of each result, as the browser computes it
    "passed": "rgb(46, 125, 50)", "failed": "rgb(198, 40, 40)",
    "flash_errors": "rgb(198, 40, 40)", "interrupted": "rgb(239, 108, 0)",
    "ended_abnormally": "rgb(239, 108, 0)", "lost": "rgb(239, 108, 0)",
    "in_use": "rgb(123, 31, 162)", "not_opened": "rgb(123, 31, 162)",
    "not_started": "rgb(123, 31, 162)", "skipped": "rgb(158, 158, 158)",
    "holds": "rgb(21, 101, 192)", "differs": "rgb(173, 20, 87)",
}


def record(run, result, serial, index, start, ms=None, job="write", stage=None, first=None):
    end = None if result == "started" else start[:20] + "900Z"
    return {
        "run": run, "result": result, "stage": stage, "start": start, "end": end,
        "host": "rack-1", "kalvexall_version": "1.0.0", "kalvex_version": "1.0.0",
        "index": index, "serial": serial, "model": "0x101", "model_name": "Alder-4 PCIe x4",
        "bridge_build_date": None, "bridge_build_registers": None, "flash_type": None,
        "half": "default", "half_range": "0x800000 - 0xffffff", "image": "release.bin",
        "image_path": "/srv/release.bin", "size": 65536, "sha256": SHA,
        "verdict": {"passed": "PASSED", "failed": "FAILED with 0x3 data error(s)"}.get(result, result),
        "exit_status": None, "data_errors": None,
        "seconds": None if ms is None else ms / 1000.0,
        "log": None if result == "started" else "/logs/%d-%s.log" % (serial, run[:4]),
        "tag": None, "job": job, "expected_sha256": None,
        "flash_errors": None, "log_complete": None, "first_difference": first,
    }


def fixture():
    """The records, and what the page must show of them: the tiles (run, serial, result) and
    per day the cards first written, passed at their first write and passed in the end."""
    days = ["2026-12-19T08:00:00.000Z", "2026-12-20T08:00:00.000Z", "2026-12-21T08:00:00.000Z"]
    runs = [("a" * 32, days[0], [(4100, "passed", 400), (4101, "failed", 300),
                                 (4102, "passed", 200), (4103, "interrupted", 50),
                                 (4104, "skipped", None)]),
            ("b" * 32, days[1], [(4101, "passed", 250), (4103, "failed", 260),
                                 (4105, "passed", 210), (4106, "lost", None)]),
            ("c" * 32, days[2], [(4107, "passed", 220), (4108, "in_use", None)])]
    records, tiles = [], []
    for run, start, cards in runs:
        for i, (serial, _, _) in enumerate(cards):
            records.append(record(run, "started", serial, i, start))
        for i, (serial, result, ms) in enumerate(cards):
            tiles.append((run, serial, result))
            if result != "lost":
                stage = {"failed": "program", "interrupted": "erase",
                         "in_use": "before_erase"}.get(result)
                records.append(record(run, result, serial, i, start, ms, stage=stage))
    audit = "d" * 32
    for i, (serial, result) in enumerate([(4100, "holds"), (4102, "differs")]):
        records.append(record(audit, result, serial, i, "2026-12-21T12:00:00.000Z", 90,
                              job="audit", first="0x80012a" if result == "differs" else None))
        tiles.append((audit, serial, result))
    # Per day of a card's first write: cards, first pass, final pass.
    per_day = {"2026-12-19": (4, 2, 3), "2026-12-20": (2, 1, 1), "2026-12-21": (2, 1, 1)}
    again = [("rack-1", "4103", "failed"), ("rack-1", "4106", "runner lost"),
             ("rack-1", "4108", "in_use")]
    return records, tiles, per_day, again


def find_chromium():
    named = os.environ.get("KALVEX_CHROMIUM")
    if named:
        return named if os.path.exists(named) else shutil.which(named)
    for name in ("chromium", "chromium-browser", "google-chrome"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Browser:
    """Headless Chromium driven over --remote-debugging-pipe: JSON messages ending in NUL,
    commands on its fd 3, answers and events on its fd 4."""

    def __init__(self, chromium, profile):
        to_child, self._write = os.pipe()
        self._read, from_child = os.pipe()
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium refuses to start as root otherwise

        def fds():
            os.dup2(to_child, 3)
            os.dup2(from_child, 4)

        self._process = subprocess.Popen([chromium] + flags + ["about:blank"],
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL, pass_fds=(3, 4),
                                         preexec_fn=fds)
        os.close(to_child)
        os.close(from_child)
        self._buffer = b""
        self._next = 0
        self.events = []
        targets = self.call("Target.getTargets")["targetInfos"]
        page = [t for t in targets if t["type"] == "page"][0]
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True})["sessionId"]

    def _message(self):
        while b"\0" not in self._buffer:
            chunk = os.read(self._read, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its DevTools pipe")
            self._buffer += chunk
        text, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(text)

    def call(self, method, params=None, session=None):
        self._next += 1
        message = {"id": self._next, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self._write, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._message()
            if answer.get("id") == self._next:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.events.append(answer)

    def page(self, method, params=None):
        return self.call(method, params, self.session)

    def wait_event(self, method):
        for i, e in enumerate(self.events):
            if e.get("method") == method:
                return self.events.pop(i)
        while True:
            e = self._message()
            if e.get("method") == method:
                return e
            self.events.append(e)

    def evaluate(self, expression):
        result = self.page("Runtime.evaluate", {"expression": expression, "returnByValue": True})
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def close(self):
        try:
            self.call("Browser.close")
        except (RuntimeError, OSError):
            pass
        try:
            self._process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()


failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAILED: " + what)


def main():
    kalvexall = sys.argv[1]
    keep = sys.argv[sys.argv.index("--keep") + 1] if "--keep" in sys.argv else None
    chromium = find_chromium()
    if chromium is None:
        print("SKIPPED: no chromium found (install Debian's chromium with scripts/install-deps.sh,"
              " or name one in KALVEX_CHROMIUM)")
        return SKIP
    records, tiles, per_day, again = fixture()
    with tempfile.TemporaryDirectory() as work:
        report = os.path.join(work, "r.jsonl")
        with open(report, "w") as f:
            f.writelines(json.dumps(r) + "\n" for r in records)
        page = os.path.join(work, "floor.html")
        run = subprocess.run([kalvexall, "report", "/html", page, "-", report],
                             capture_output=True, text=True)
        check(run.returncode == 0, "kalvexall report ended with %d:\n%s" % (run.returncode, run.stdout))
        check(run.stdout.splitlines()[-1:] == ["Page written to " + page], "no page line")
        html = open(page, encoding="utf-8").read()
        check("http://" not in html and "https://" not in html and "<script" not in html
              and "@import" not in html and "url(" not in html,
              "the page names something from elsewhere or a script")
        if keep:
            shutil.copy(page, keep)

        browser = Browser(chromium, os.path.join(work, "profile"))
        try:
            browser.page("Page.enable")
            browser.page("Emulation.setDeviceMetricsOverride",
                         {"width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False})
            browser.page("Page.navigate", {"url": "file://" + page})
            browser.wait_event("Page.loadEventFired")

            check(browser.evaluate("performance.getEntriesByType('resource').length") == 0,
                  "the page fetched something")
            # The tiles: one per card per run, newest run first, each with its serial and the
            # colour of its result.
            shown = browser.evaluate("""[...document.querySelectorAll('li.tile')].map(t => [
                t.firstChild.textContent, getComputedStyle(t).backgroundColor,
                getComputedStyle(t.querySelector('.tip')).display])""")
            check(len(shown) == len(tiles), "%d tiles, not %d" % (len(shown), len(tiles)))
            by_run = {}
            for run_id, serial, result in tiles:
                by_run.setdefault(run_id, []).append((str(serial), COLOURS[result]))
            expected = []
            for run_id in sorted(by_run, reverse=True):  # the fixture's runs by time
                expected += sorted(by_run[run_id])
            check([s[:2] for s in shown] == [list(e) for e in expected],
                  "tiles %s, not %s" % (shown, expected))
            check(all(s[2] == "none" for s in shown), "a tip shows without a hover")
            # Hovering a tile shows its tip: result, stage, verdict, time and log.
            box = browser.evaluate("""(() => { const t = [...document.querySelectorAll('li.tile')]
                .find(t => t.firstChild.textContent === '4101' &&
                           t.querySelector('.tip').textContent.startsWith('failed'));
                t.scrollIntoView({block: 'center'}); const r = t.getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()""")
            browser.page("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": box[0], "y": box[1]})
            tip = browser.evaluate("""(() => { const t = document.elementFromPoint(%f, %f)
                .closest('li.tile').querySelector('.tip');
                return [getComputedStyle(t).display, t.textContent]; })()""" % (box[0], box[1]))
            check(tip[0] == "block", "the hovered tile's tip is %s" % tip[0])
            check(tip[1] == "failed, stage program · FAILED with 0x3 data error(s) · "
                  "2026-12-19T08:00:00.900Z · log /logs/4101-aaaa.log", "tip: " + tip[1])

            # The chart: a point per day and yield, each at the height of its yield between
            # the 0 % and the 100 % lines.
            points = browser.evaluate("""(() => {
                const y = e => { const r = e.getBoundingClientRect(); return r.y + r.height / 2; };
                const svg = document.querySelector('svg.chart');
                const top = y(svg.querySelector('.g-100')), bottom = y(svg.querySelector('.g-0'));
                return [...svg.querySelectorAll('circle')].map(c => [c.getAttribute('class'),
                    c.dataset.day, (bottom - y(c)) / (bottom - top),
                    getComputedStyle(c).fill]); })()""")
            expected_points = []
            for kind, at in (("p-first", 1), ("p-final", 2)):
                for day in sorted(per_day):
                    cards = per_day[day][0]
                    expected_points.append((kind, day, per_day[day][at] / cards))
            check(len(points) == len(expected_points),
                  "%d points, not %d" % (len(points), len(expected_points)))
            for got, want in zip(points, expected_points):
                check(got[0] == want[0] and got[1] == want[1] and abs(got[2] - want[2]) < 0.01,
                      "point %s, not %s" % (got, want))
            check(len({p[3] for p in points}) == 2, "the two lines' points share a colour")

            rows = browser.evaluate("""[...document.querySelectorAll('table.again tbody tr')]
                .map(r => [...r.cells].slice(0, 3).map(c => c.textContent))""")
            check([tuple(r) for r in rows] == again, "cards to write again %s" % rows)
            command = browser.evaluate("document.querySelector('pre.cmd').textContent")
            check(command == "To write them again on rack-1: kalvexall /cards 4103,4106,4108 "
                  "- /srv/release.bin\n", "command " + repr(command))
            slowest = browser.evaluate("""[...document.querySelectorAll('table.slowest tbody tr')]
                .map(r => [r.cells[1].textContent, r.cells[3].textContent])""")
            check(slowest == [["4100", "0.400 s"], ["4101", "0.250 s"], ["4107", "0.220 s"],
                              ["4105", "0.210 s"], ["4102", "0.200 s"]], "slowest %s" % slowest)
            audits = browser.evaluate("""[...document.querySelectorAll('table.audit tbody tr')]
                .map(r => [r.cells[1].textContent, r.cells[2].textContent, r.cells[3].textContent])""")
            check(audits == [["4102", "differs", "0x80012a"]], "audits %s" % audits)

            # A phone: the page fits its width, the tiles wrap.
            browser.page("Emulation.setDeviceMetricsOverride",
                         {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
            fit = browser.evaluate("[document.documentElement.scrollWidth, window.innerWidth]")
            check(fit[0] <= fit[1], "on a phone the page is %d wide in %d" % (fit[0], fit[1]))
        finally:
            browser.close()
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("The floor's page renders as its records say")
    return 0


if __name__ == "__main__":
    sys.exit(main())
