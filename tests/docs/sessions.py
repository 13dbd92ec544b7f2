#!/usr/bin/env python3
"""Runs the example sessions of the documentation pages and compares what they print.

    sessions.py --programs DIR [--show] [--jobs N] PAGE.md ...
    sessions.py --list PAGE.md ...

A session is a fenced block whose info string is `console`:

    ```console
    # example host "service": two cards, serials 1001 and 1002; new.bin, an image of 64 KiB
    $ kalvexread /sn 1002 verify new.bin
    Current bridge build date: 18/12/2026 09:30:15 (0x18122026_09301500)
    ...
    MATCH
    ```

- `$ ` begins a command, `> ` continues it on the next line (a here-document, a long pipe).
- The lines after a command are what it prints, stdout and stderr together, as a terminal
  shows them: a carriage return goes back to the start of the line and what follows overwrites
  it (kalvex's progress values), and blanks at the end of a line are not compared.
- Output that does not end with a newline shows ` (no newline at the end)` after its last line.
- `[N]`, the last line of a command's output, is its exit status when that is not 0 (255 for
  kalvex's -1); without it the command must end with 0.
- A line ending in ` (glob)` matches any line where `*` stands for any text and `?` for one
  character (`\\*`, `\\?` and `\\\\` for the characters themselves); one ending in ` (re)` is a
  Python regular expression that the whole line must match.
- `...` alone on a line stands for any number of lines, none too, that the page leaves out.
- The first line may name an example host: `# example host "NAME": DESCRIPTION`. The
  script tests/docs/hosts/NAME.sh, whose second line must be `# DESCRIPTION`, makes it before
  the first command. Other `# ` lines before the first command are comments.

Each session runs in a fresh empty folder with bash (`set -o pipefail`), standard input from
/dev/null, with DIR first on PATH and TORVEN_SIM_DIR set to the folder's `sim`, where the
simulated driver library finds no cards.toml and makes its default card on first use (serial
1000, model 0x101, a 32 MiB flash). `--show` prints what each session printed instead of
comparing, in the page's own form, for writing a new session; `--list` names the pages that
hold a session.
"""
import argparse
import concurrent.futures
import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile

HOSTS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hosts")
HOST_LINE = re.compile(r'^# example host "([a-z0-9-]+)": (.+)$')
FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")
STATUS = re.compile(r"^\[(\d+)\]$")
SESSION_SECONDS = 300


class Command:
    def __init__(self, line, text):
        self.line = line  # the page's line of its `$ `
        self.text = text
        self.expected = []  # (page line, text)
        self.status = 0


class Session:
    def __init__(self, page, line):
        self.page = page
        self.line = line  # the page's line of the opening fence
        self.host = None
        self.host_description = None
        self.commands = []

    def name(self):
        return "%s:%d" % (self.page, self.line)


class PageError(Exception):
    pass


def fenced_blocks(path, lines):
    """(info string, line of the opening fence, [(line number, text)]) of each fenced block."""
    blocks = []
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m or (m.group(2)[0] == "`" and "`" in m.group(3)):
            i += 1
            continue
        indent, fence, info = len(m.group(1)), m.group(2), m.group(3).strip()
        start = i + 1
        body = []
        i += 1
        while i < len(lines):
            close = FENCE.match(lines[i])
            if close and close.group(2)[0] == fence[0] and len(close.group(2)) >= len(fence) \
                    and not close.group(3).strip():
                break
            text = lines[i]
            # The block's lines lose the indentation of its fence (a block in a list item).
            strip = min(indent, len(text) - len(text.lstrip(" ")))
            body.append((i + 1, text[strip:]))
            i += 1
        else:
            raise PageError("%s:%d: the fenced block is not closed" % (path, start))
        blocks.append((info, start, body))
        i += 1
    return blocks


def parse_sessions(path, text):
    sessions = []
    for info, start, body in fenced_blocks(path, text.split("\n")):
        if info.split(" ")[0] != "console":
            continue
        session = Session(path, start)
        command = None
        for number, line in body:
            where = "%s:%d" % (path, number)
            if line.startswith("$ ") or line == "$":
                command = Command(number, line[2:])
                session.commands.append(command)
            elif line.startswith("> ") and command is not None and not command.expected:
                command.text += "\n" + line[2:]
            elif command is None:
                m = HOST_LINE.match(line)
                if m and number == body[0][0]:
                    session.host, session.host_description = m.group(1), m.group(2)
                elif not line.startswith("# ") and line != "#":
                    raise PageError(where + ": a session begins with `$ ` command lines; "
                                    "before the first one only `# ` comment lines")
            elif command.status != 0:
                raise PageError(where + ": the exit status [N] ends a command's output")
            elif STATUS.match(line):
                command.status = int(STATUS.match(line).group(1))
                if command.status == 0:
                    raise PageError(where + ": exit status 0 is shown by no [N] line")
            else:
                command.expected.append((number, line))
        if not session.commands:
            raise PageError("%s:%d: a console block without a `$ ` command" % (path, start))
        sessions.append(session)
    return sessions


def glob_pattern(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "*?\\":
            out.append(re.escape(text[i + 1]))
            i += 2
            continue
        out.append(".*" if c == "*" else "." if c == "?" else re.escape(c))
        i += 1
    return "".join(out)


def line_matches(expected, actual):
    if expected.endswith(" (glob)"):
        return re.fullmatch(glob_pattern(expected[:-7]), actual) is not None
    if expected.endswith(" (re)"):
        return re.fullmatch(expected[:-5], actual) is not None
    return expected == actual


def lines_match(expected, actual):
    """Whether the actual lines are the expected ones, `...` standing for any lines."""
    memo = {}

    def match(e, a):
        key = (e, a)
        if key not in memo:
            if e == len(expected):
                memo[key] = a == len(actual)
            elif expected[e] == "...":
                memo[key] = any(match(e + 1, k) for k in range(a, len(actual) + 1))
            else:
                memo[key] = a < len(actual) and line_matches(expected[e], actual[a]) \
                    and match(e + 1, a + 1)
        return memo[key]

    return match(0, 0)


def terminal_lines(output):
    """The lines of `output` as a terminal shows them."""
    lines = []
    for raw in output.split("\n"):
        shown = []
        column = 0
        for c in raw:
            if c == "\r":
                column = 0
                continue
            if column < len(shown):
                shown[column] = c
            else:
                shown.append(c)
            column += 1
        lines.append("".join(shown).rstrip(" "))
    return lines


def host_script(session):
    path = os.path.join(HOSTS_DIR, session.host + ".sh")
    if not os.path.isfile(path):
        raise PageError("%s: no example host %s (tests/docs/hosts/%s.sh)" %
                        (session.name(), session.host, session.host))
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    if len(lines) < 2 or lines[1] != "# " + session.host_description:
        raise PageError("%s: the page says example host %s is \"%s\", tests/docs/hosts/%s.sh "
                        "says \"%s\"" % (session.name(), session.host, session.host_description,
                                         session.host, lines[1][2:] if len(lines) > 1 else ""))
    return path


def run_session(session, programs):
    """The output of each command of the session as (status, lines), and an error text."""
    folder = tempfile.mkdtemp(prefix="kalvex-session-")
    private = tempfile.mkdtemp(prefix="kalvex-session-host-")
    try:
        env = dict(os.environ)
        env["PATH"] = programs + os.pathsep + env.get("PATH", "")
        env["TORVEN_SIM_DIR"] = os.path.join(folder, "sim")
        env["LC_ALL"] = "C.UTF-8"
        env["TZ"] = "UTC"
        for name in ("CDPATH", "BASH_ENV", "ENV"):
            env.pop(name, None)
        # One shell for the whole session, so that cd and export carry over; after each
        # command a line that no program prints gives its exit status.
        salt = "kalvex-session-" + secrets.token_hex(16)
        script = ["set -o pipefail"]
        host_log = os.path.join(private, "host.log")
        if session.host:
            # Sourced, so that a program that the host starts in the background (a holder of a
            # card) lives as long as the session's shell.
            script.append(". '%s' >'%s' 2>&1" % (host_script(session), host_log))
            script.append("printf '%s host %%d\\n' \"$?\"" % salt)
        for i, command in enumerate(session.commands):
            script.append(command.text)
            script.append("printf '\\n%s %d %d\\n' '" + salt + "' " + str(i) + ' "$?"')
        done = subprocess.run(["bash", "--noprofile", "--norc", "-c", "\n".join(script)],
                              cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=SESSION_SECONDS)
        text = done.stdout.decode("utf-8", "replace")
        if session.host:
            if not text.startswith(salt + " host 0\n"):
                with open(host_log, encoding="utf-8", errors="replace") as f:
                    return None, "example host %s failed:\n%s" % (session.host, f.read())
            text = text[len(salt + " host 0\n"):]
        results = []
        for i in range(len(session.commands)):
            marker = "\n%s %d " % (salt, i)
            at = text.find(marker)
            if at < 0:
                results.append((None, terminal_lines(text)))
                return results, "the session's shell ended before command %d (status %d)" % (
                    i + 1, done.returncode)
            end = text.index("\n", at + len(marker))
            status = int(text[at + len(marker):end])
            output = text[:at]
            lines = terminal_lines(output)
            if output == "":
                lines = []
            elif output.endswith("\n"):
                lines = lines[:-1]
            else:
                lines[-1] += " (no newline at the end)"
            results.append((status, lines))
            text = text[end + 1:]
        return results, None
    except subprocess.TimeoutExpired:
        return None, "the session ran longer than %d s" % SESSION_SECONDS
    finally:
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(private, ignore_errors=True)


def check_session(session, programs):
    """None when every command printed its lines and ended with its status, else a report."""
    results, error = run_session(session, programs)
    report = []
    for i, command in enumerate(session.commands):
        if results is None or i >= len(results):
            break
        status, lines = results[i]
        expected = [text for _, text in command.expected]
        if status == command.status and lines_match(expected, lines):
            continue
        report.append("%s:%d: $ %s" % (session.page, command.line,
                                       command.text.replace("\n", "\n> ")))
        report.append("  the page shows (exit status %d):" % command.status)
        report.extend("    " + text for text in expected)
        report.append("  the command printed (exit status %s):" % status)
        report.extend("    " + text for text in lines)
    if error:
        report.append("%s: %s" % (session.name(), error))
    return "\n".join(report) if report else None


def show_session(session, programs):
    results, error = run_session(session, programs)
    out = ["%s:" % session.name()]
    for i, command in enumerate(session.commands):
        out.append("$ " + command.text.replace("\n", "\n> "))
        if results is not None and i < len(results):
            status, lines = results[i]
            out.extend(lines)
            if status != 0:
                out.append("[%s]" % status)
    if error:
        out.append("*** " + error)
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description="Runs the example sessions of pages.")
    parser.add_argument("--programs", help="the folder of the built programs")
    parser.add_argument("--show", action="store_true", help="print what each session printed")
    parser.add_argument("--jobs", type=int, default=4, help="sessions run side by side")
    parser.add_argument("--list", action="store_true",
                        help="print the pages that hold a session, one a line, and run nothing")
    parser.add_argument("pages", nargs="+")
    args = parser.parse_args()
    sessions = []
    try:
        for page in args.pages:
            with open(page, encoding="utf-8") as f:
                found = parse_sessions(page, f.read())
            if args.list and found:
                print(page)
            sessions.extend(found)
        for session in sessions:
            if session.host:
                host_script(session)
    except (OSError, PageError) as e:
        print("*** %s" % e)
        return 1
    if args.list:
        return 0
    if not args.programs:
        parser.error("--programs is needed to run the sessions")
    programs = os.path.abspath(args.programs)
    if not sessions:
        print("*** no session in " + ", ".join(args.pages))
        return 1
    work = show_session if args.show else check_session
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        reports = list(pool.map(lambda s: work(s, programs), sessions))
    if args.show:
        print("\n\n".join(reports))
        return 0
    failed = 0
    for session, report in zip(sessions, reports):
        if report is None:
            print("ok   %s (%d command(s))" % (session.name(), len(session.commands)))
        else:
            failed += 1
            print("FAIL %s\n%s" % (session.name(), report))
    print("%d passed, %d failed" % (len(sessions) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
