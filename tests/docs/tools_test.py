#!/usr/bin/env python3
"""The documentation tools catch what they are for: sessions.py fails a session whose page and
commands differ in any line or exit status, and pages.py every broken link, anchor and long
line. Small pages of shell commands, so that no program of the build is needed."""
import os
import shutil
import tempfile
import unittest

import pages
import sessions


def run(page_text, hosts=None):
    """sessions.py's report on the one session of `page_text` (None: it passes)."""
    found = sessions.parse_sessions("page.md", page_text)
    assert len(found) == 1, found
    saved = sessions.HOSTS_DIR
    try:
        if hosts is not None:
            sessions.HOSTS_DIR = hosts
        return sessions.check_session(found[0], os.path.dirname(shutil.which("bash")))
    finally:
        sessions.HOSTS_DIR = saved


def block(*lines):
    return "Text.\n\n```console\n" + "\n".join(lines) + "\n```\n"


class Sessions(unittest.TestCase):
    def test_a_session_as_printed_passes(self):
        cases = {
            "whole lines": ["$ printf 'one\\ntwo\\n'", "one", "two"],
            "a carriage return overwrites": ["$ printf '0x800000\\r0x820000\\rErasing Flash\\n'",
                                             "Erasing Flash"],
            "shorter text leaves the end": ["$ printf 'abcdef\\rxy\\n'", "xycdef"],
            "blanks at the end": ["$ printf 'PASSED    \\n'", "PASSED"],
            "no newline at the end": ["$ printf 'one\\ntwo'", "one", "two (no newline at the end)"],
            "glob": ["$ echo 'log 4100-20261219T081241Z.log 0.1 s'", "log 4100-*.log ?.? s (glob)"],
            "escaped glob": ["$ echo 'a*b'", "a\\*b (glob)"],
            "re": ["$ echo 'took 12 s'", "took [0-9]+ s (re)"],
            "lines left out": ["$ seq 1 5", "1", "...", "5"],
            "no line left out": ["$ seq 1 2", "1", "...", "2"],
            "exit status": ["$ (echo no; exit 255)", "no", "[255]"],
            "stderr with stdout": ["$ echo err >&2", "err"],
            "state carries over": ["$ cd /", "$ export X=1", "$ echo \"$PWD $X\"", "/ 1"],
            "continued command": ["$ printf '%s\\n' \\", "> a b", "a", "b"],
            "a fresh folder": ["$ ls -A", "$ echo \"$TORVEN_SIM_DIR\"", "*/sim (glob)"],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertIsNone(run(block(*lines)))

    def test_a_session_that_differs_fails(self):
        cases = {
            "a changed line": ["$ printf 'one\\ntwo\\n'", "one", "tw0"],
            "a line missing": ["$ printf 'one\\ntwo\\n'", "one"],
            "a line too many": ["$ printf 'one\\n'", "one", "two"],
            "a blank line": ["$ printf 'one\\n\\ntwo\\n'", "one", "two"],
            "blanks at the start": ["$ printf ' one\\n'", "one"],
            "the progress value is not the line": ["$ printf 'Erasing\\n0x800000\\r'",
                                                    "Erasing"],
            "no newline at the end": ["$ printf 'one'", "one"],
            "a status not shown": ["$ (echo no; exit 1)", "no"],
            "another status": ["$ (echo no; exit 1)", "no", "[255]"],
            "a status that did not come": ["$ echo yes", "yes", "[1]"],
            "a glob that does not match": ["$ echo 'PASSED, 0.1 s'", "FAILED, * s (glob)"],
            "a glob is the whole line": ["$ echo 'PASSED, 0.1 s'", "PASSED (glob)"],
            "re is the whole line": ["$ echo 'took 12 s'", "took [0-9] s (re)"],
            "lines left out, the last one differs": ["$ seq 1 5", "1", "...", "6"],
            "a later command differs": ["$ echo a", "a", "$ echo b", "c"],
            "the shell ends": ["$ exit 3", "$ echo after", "after"],
        }
        for name, lines in cases.items():
            with self.subTest(name):
                self.assertIsNotNone(run(block(*lines)))

    def test_an_example_host_is_made_first_and_must_be_the_one_described(self):
        hosts = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, hosts)
        with open(os.path.join(hosts, "two-files.sh"), "w") as f:
            f.write("#!/usr/bin/env bash\n# a.bin and b.bin\nset -e\n"
                    "touch a.bin b.bin\nset +e\n")
        with open(os.path.join(hosts, "broken.sh"), "w") as f:
            f.write("#!/usr/bin/env bash\n# nothing\nset -e\nfalse\nset +e\n")
        self.assertIsNone(run(block('# example host "two-files": a.bin and b.bin', "$ ls",
                                    "a.bin", "b.bin"), hosts))
        for name, host in {"another description": '# example host "two-files": a.bin',
                           "no such host": '# example host "three-files": a.bin'}.items():
            with self.subTest(name):
                with self.assertRaises(sessions.PageError):
                    run(block(host, "$ true"), hosts)
        self.assertIn("example host broken failed",
                      run(block('# example host "broken": nothing', "$ true"), hosts))

    def test_pages_that_are_not_sessions(self):
        for name, text in {"output before a command": block("PASSED", "$ true"),
                           "status 0 shown": block("$ true", "[0]"),
                           "lines after the status": block("$ false", "[1]", "more"),
                           "no command": block("# only a comment"),
                           "not closed": "```console\n$ true\n"}.items():
            with self.subTest(name):
                with self.assertRaises(sessions.PageError):
                    sessions.parse_sessions("page.md", text)
        self.assertEqual(sessions.parse_sessions("page.md", "```sh\n$ false\n```\n"), [])
        indented = sessions.parse_sessions("page.md", "- item\n\n  ```console\n  $ a\n  b\n  ```\n")
        self.assertEqual([(c.text, c.expected) for c in indented[0].commands], [("a", [(5, "b")])])


class Pages(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)
        os.mkdir(os.path.join(self.root, "docs"))
        self.write("docs/a.md", "# A page\n\n## The card's `clock`\n\n## Twice\n\n## Twice\n")
        self.write("OPERATOR.md", "# Operator\n\n## Verdicts\n\nSee [verdicts](#verdicts).\n")

    def write(self, name, text):
        with open(os.path.join(self.root, name), "w", encoding="utf-8") as f:
            f.write(text)

    def faults(self, page, text):
        self.write(page, text)
        return pages.check_page(self.root, page)

    def test_links_and_anchors_that_resolve(self):
        self.assertEqual(self.faults("README.md", "# R\n\n[a](docs/a.md), [c](docs/a.md#the-cards-"
                                     "clock),\n[t](docs/a.md#twice-1), [self](#r), "
                                     "[web](https://example.org/x#y), `[not](a link)`\n\n"
                                     "[ref]: docs/a.md#twice\n"), [])
        self.assertEqual(pages.check_page(self.root, "OPERATOR.md"), [])

    def test_links_and_anchors_that_do_not_resolve(self):
        for target in ("docs/b.md", "docs/a.md#the-card-clock", "docs/a.md#twice-2", "#nothing",
                       "docs/A.md"):
            with self.subTest(target):
                self.assertEqual(len(self.faults("README.md", "# R\n\n[x](%s)\n" % target)), 1)
        self.assertEqual(len(self.faults("README.md", "# R\n\n[x]: docs/b.md\n")), 1)
        self.assertEqual(len(self.faults("OPERATOR.md", "# O\n\n[a](docs/a.md)\n")), 1)

    def test_the_operators_page_has_only_what_a_windows_operator_types(self):
        fits = ("# O\n\nCheck it with `certutil -hashfile new.bin SHA256`, follow a log with\n"
                "`Get-Content -Wait x.log`; after a kill the card says `started`.\n\n"
                "```console\n$ kalvexread list\n1 card(s) found\n$ kalvex new.bin\nPASSED\n```\n\n"
                "```bat\nD:\\rack7>set PATH=%PATH%;C:\\kalvex\n```\n\n"
                "```powershell\nPS D:\\rack7> Get-Content -Wait kalvex-logs\\1.log\n```\n")
        self.assertEqual(self.faults("OPERATOR.md", fits), [])
        for name, text in {"a shell command in a session": "```console\n$ sha256sum new.bin\n```",
                           "a continued command": "```console\n$ kalvex \\\n> new.bin\n```",
                           "an sh block": "```sh\nkalvexall release.bin\n```",
                           "a code span": "Start it under `nohup kalvexall release.bin &`.",
                           "a span over two lines": "Start it in the background (`kalvexall\n"
                                                    "x.bin &`) and end it with `kill`.",
                           "after a pipe": "Pick it out with `kalvexread list | grep 1001`.",
                           "after a prompt": "```powershell\nPS D:\\r> export X=1\n```",
                           "in a bat block": "```bat\nD:\\r>export PATH=x\n```"}.items():
            with self.subTest(name):
                self.assertEqual(len(self.faults("OPERATOR.md", "# O\n\n%s\n" % text)), 1)
        self.assertEqual(self.faults("docs/w.md", "# W\n\n`sha256sum new.bin`\n"), [])

    def test_line_widths(self):
        long = "x" * 101
        fits = "x" * 100
        self.assertEqual(self.faults("docs/w.md", "# W\n\n%s\n\n```console\n$ echo\n%s\n```\n\n"
                                     "```toml schema\n%s\n```\n" % (fits, long, long)), [])
        for name, text in {"prose": long, "a table": "| a | %s |" % long,
                           "a command": "```console\n$ %s\n```" % long,
                           "a comment": "```console\n# %s\n$ true\n```" % long,
                           "other code": "```sh\n%s\n```" % long}.items():
            with self.subTest(name):
                self.assertEqual(len(self.faults("docs/w.md", "# W\n\n%s\n" % text)), 1)

    def test_the_readme_is_short_and_links_every_page(self):
        self.write("README.md", "# R\n\n[a](docs/a.md)\n")
        self.assertEqual(pages.check_readme(self.root, pages.pages_of(self.root)), [])
        self.write("docs/b.md", "# B\n")
        self.assertEqual(pages.check_readme(self.root, pages.pages_of(self.root)),
                         ["README.md: no link to docs/b.md"])
        self.write("README.md", "# R\n\n[a](docs/a.md) [b](docs/b.md)\n\n" + "x\n" * 6000)
        self.assertEqual(len(pages.check_readme(self.root, pages.pages_of(self.root))), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
