#!/usr/bin/env python3
"""Checks the documentation pages as a reader meets them.

    pages.py ROOT

For README.md, OPERATOR.md and every docs/*.md below ROOT:

- every relative link, and every anchor (`#...`) of a link, resolves: the file exists and
  has a heading of that anchor, made as GitHub makes it (lower case, punctuation dropped,
  blanks as `-`, `-1`, `-2` ... after a repeated heading);
- OPERATOR.md links only to its own headings: it also goes into the Windows ZIP alone;
- OPERATOR.md is for a Windows operator: its sessions run only the three programs (whose
  commands read the same in a Command Prompt), it has no `sh` block, and no code of it starts a
  command that only a Linux shell has (`sha256sum`, `nohup`, `export`, `jq`, `kill`, ...);
- no line is longer than 100 characters, but for the lines that must be a program's text byte
  for byte: the output lines of a `console` session and the lines of a `toml schema` block
  (the cards.toml reference, which a test compares with the schema's text);
- README.md is at most 12,000 bytes and links to every page of docs/.

Prints one line per fault and "N passed, N failed" over the pages; exit status 1 on a fault.
"""
import os
import re
import sys

WIDTH = 100
README_BYTES = 12000
FENCE = re.compile(r"^( *)(`{3,}|~{3,})(.*)$")
HEADING = re.compile(r"^ {0,3}(#{1,6})[ \t]+(.*?)[ \t#]*$")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+\"[^\"]*\")?\s*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
SCHEME = re.compile(r"^[a-zA-Z][a-zA-Z0-9+.-]*:")


def classified_lines(lines):
    """(line number, text, kind) of every line: kind is "prose", "fence", "code " and the info
    string of the fenced block that holds the line, or "session command" and "session output"
    for the lines of a console session."""
    out = []
    fence = None
    info = ""
    for number, text in enumerate(lines, 1):
        m = FENCE.match(text)
        if fence is None:
            if m and not (m.group(2)[0] == "`" and "`" in m.group(3)):
                fence, info = m.group(2), m.group(3).strip()
                out.append((number, text, "fence"))
            else:
                out.append((number, text, "prose"))
            continue
        if m and m.group(2)[0] == fence[0] and len(m.group(2)) >= len(fence) \
                and not m.group(3).strip():
            fence = None
            out.append((number, text, "fence"))
            continue
        kind = "code " + info
        if info.split(" ")[0] == "console":
            body = text.lstrip(" ")
            kind = "session command" if body.startswith(("$ ", "> ", "# ")) or body in ("$", "#") \
                else "session output"
        out.append((number, text, kind))
    return out


OPERATOR_PROGRAMS = ("kalvex", "kalvexread", "kalvexall")
LINUX_ONLY = {"export", "nohup", "sha256sum", "jq", "kill", "sed", "grep", "tail", "head", "cat",
              "ls", "tee", "chmod", "sudo", "source", "seq", "torvensim", "bash", "sh"}
COMMAND_WORD = re.compile(r"(?:^|[|;&(]|\$\()\s*([A-Za-z0-9_.-]+)")
WINDOWS_PROMPT = re.compile(r"^(?:PS )?[A-Za-z]:\\[^>]*> ?")


def linux_commands(code):
    """The Linux-only commands that a piece of code starts."""
    return [m.group(1) for m in COMMAND_WORD.finditer(code) if m.group(1) in LINUX_ONLY]


def prose_code_spans(lines):
    """(line number, code) of every code span of the prose; a span may go on to the next line
    of its paragraph."""
    out = []
    paragraph = []
    for number, text, kind in classified_lines(lines) + [(0, "", "fence")]:
        if kind == "prose" and text.strip():
            paragraph.append((number, text))
            continue
        joined = " ".join(t for _, t in paragraph)
        starts = []
        offset = 0
        for n, t in paragraph:
            starts.append((offset, n))
            offset += len(t) + 1
        for m in CODE_SPAN.finditer(joined):
            out.append((max(n for o, n in starts if o <= m.start()), m.group(2)))
        paragraph = []
    return out


def operator_faults(page, lines):
    """What a Windows operator could not type as OPERATOR.md shows it."""
    faults = []
    found = []
    for number, code in prose_code_spans(lines):
        found += [(number, command) for command in linux_commands(code.strip())]
    for number, text, kind in classified_lines(lines):
        body = text.lstrip(" ")
        if kind == "session command" and body.startswith(("$ ", "> ")):
            word = body[2:].split(" ", 1)[0]
            if body.startswith("> ") or word not in OPERATOR_PROGRAMS:
                faults.append("%s:%d: a session command that is not one of %s: a Windows "
                              "operator types it differently (show it in a bat or powershell "
                              "block)" % (page, number, ", ".join(OPERATOR_PROGRAMS)))
            continue
        if kind.split(" ")[0] == "code" and kind[5:].split(" ")[0] in ("sh", "bash", "shell"):
            faults.append("%s:%d: a %s block: OPERATOR.md is for a Windows operator" %
                          (page, number, kind[5:]))
            continue
        if kind.startswith("code "):
            code = WINDOWS_PROMPT.sub("", text.strip())
            found += [(number, command) for command in linux_commands(code)]
    for number, command in sorted(found):
        faults.append("%s:%d: `%s` is a Linux-only command: it belongs on the developers' pages"
                      % (page, number, command))
    return faults


def slug(text):
    text = CODE_SPAN.sub(lambda m: m.group(2), text)
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)  # a link shows its text
    text = re.sub(r"<[^>]+>", "", text)
    text = text.strip().lower()
    text = "".join(c for c in text if c.isalnum() or c in " -_")
    return text.replace(" ", "-")


def anchors(lines):
    found = set()
    counts = {}
    for _, text, kind in classified_lines(lines):
        if kind != "prose":
            continue
        m = HEADING.match(text)
        if not m:
            continue
        base = slug(m.group(2))
        n = counts.get(base, 0)
        counts[base] = n + 1
        found.add(base if n == 0 else "%s-%d" % (base, n))
    return found


def links(lines):
    """(line number, target) of every link of the page's prose."""
    out = []
    for number, text, kind in classified_lines(lines):
        if kind != "prose":
            continue
        m = REFERENCE.match(text)
        if m:
            out.append((number, m.group(1)))
            continue
        plain = CODE_SPAN.sub(lambda c: " " * len(c.group(0)), text)
        for link in INLINE_LINK.finditer(plain):
            out.append((number, link.group(1)))
    return out


def read_lines(path):
    with open(path, encoding="utf-8") as f:
        return f.read().split("\n")


def check_page(root, page):
    faults = []
    path = os.path.join(root, page)
    lines = read_lines(path)
    for number, text, kind in classified_lines(lines):
        if kind in ("session output", "code toml schema"):
            continue
        if len(text) > WIDTH:
            faults.append("%s:%d: a line of %d characters (at most %d)" %
                          (page, number, len(text), WIDTH))
    if page == "OPERATOR.md":
        faults += operator_faults(page, lines)
    for number, target in links(lines):
        if SCHEME.match(target):
            continue
        file_part, _, anchor = target.partition("#")
        if page == "OPERATOR.md" and file_part:
            faults.append("%s:%d: a link to %s: OPERATOR.md goes into the ZIP alone and links "
                          "only to its own headings" % (page, number, target))
            continue
        target_path = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
            if file_part else path
        if not os.path.exists(target_path):
            faults.append("%s:%d: a link to %s, which does not exist" % (page, number, target))
            continue
        if anchor:
            if not target_path.endswith(".md") or os.path.isdir(target_path):
                faults.append("%s:%d: a link to %s: an anchor of a file that is no page" %
                              (page, number, target))
            elif anchor not in anchors(read_lines(target_path)):
                faults.append("%s:%d: a link to %s: %s has no heading #%s" %
                              (page, number, target, file_part or page, anchor))
    return faults


def pages_of(root):
    pages = [p for p in ("README.md", "OPERATOR.md") if os.path.exists(os.path.join(root, p))]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        pages += sorted("docs/" + name for name in os.listdir(docs) if name.endswith(".md"))
    return pages


def check_readme(root, pages):
    faults = []
    readme = os.path.join(root, "README.md")
    size = os.path.getsize(readme)
    if size > README_BYTES:
        faults.append("README.md: %d bytes (at most %d)" % (size, README_BYTES))
    linked = set()
    for _, target in links(read_lines(readme)):
        if not SCHEME.match(target):
            linked.add(os.path.normpath(target.partition("#")[0]))
    for page in pages:
        if page.startswith("docs/") and os.path.normpath(page) not in linked:
            faults.append("README.md: no link to %s" % page)
    return faults


def main():
    if len(sys.argv) != 2:
        print("usage: pages.py ROOT")
        return 2
    root = sys.argv[1]
    pages = pages_of(root)
    if "README.md" not in pages:
        print("*** %s has no README.md" % root)
        return 1
    failed = 0
    for page in pages:
        faults = check_page(root, page)
        if page == "README.md":
            faults += check_readme(root, pages)
        print("\n".join(faults) if faults else "ok   " + page)
        failed += 1 if faults else 0
    print("%d passed, %d failed" % (len(pages) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
