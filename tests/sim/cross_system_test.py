#!/usr/bin/env python3
"""The simulated library under wine beside what Linux does to the same simulator folder:

- one card lock for both systems: a Linux process and a Windows program under wine that use one
  folder exclude each other, in both orders;
- a Unix symbolic link at a file's name, which wine's Windows API follows and shows as no
  reparse point, is refused like one on Linux and its target left alone; a link to nothing
  has nothing made through it, and a new simulator folder gives others nothing;
- the flash file, cut short by a Linux process while a Windows program under wine uses it
  (Windows itself does not let a mapped file be shortened), is reported by the last close,
  and the access that runs into its missing part does not end the program.

    cross_system_test.py <windows build folder> <native build folder>

The Windows build folder holds kalvex.exe, sim_lock_holder.exe and wine-run.sh; the native one
(built with the host compiler by the mingw configuration) kalvex and sim_lock_holder. A
missing program is an error, never a skip.
"""
import os
import selectors
import shutil
import subprocess
import sys
import tempfile
import unittest

WINDOWS_DIR = ""
NATIVE_DIR = ""

IN_USE = "*** Failed to open card with index 0: Device is in use by another process\n"
CARDS_TOML = "[[card]]\n[card.flash]\nsize = 0x800000\n"


class System:
    """How one side starts a program and names the simulator folder."""

    def __init__(self, name, folder, suffix, runner):
        self.name = name
        self.folder = folder
        self.suffix = suffix
        self.runner = runner

    def command(self, program, args):
        path = os.path.join(self.folder, program + self.suffix)
        if not os.path.isfile(path):
            raise AssertionError(self.name + " program missing: " + path)
        return self.runner + [path] + args

    def sim_dir(self, folder):
        if self.suffix == ".exe":
            return "Z:" + folder.replace("/", "\\")
        return folder


def linux():
    return System("Linux", NATIVE_DIR, "", [])


def wine():
    run = os.path.join(WINDOWS_DIR, "wine-run.sh")
    if not os.path.isfile(run):
        raise AssertionError("wine-run.sh missing: " + run)
    return System("wine", WINDOWS_DIR, ".exe", [run])


def normalized(text):
    return text.replace("\r\n", "\n")


class Holder:
    """sim_lock_holder of one side, holding card 0 until its stdin closes."""

    def __init__(self, system, folder, args=("0",)):
        env = dict(os.environ, TORVEN_SIM_DIR=system.sim_dir(folder))
        self.process = subprocess.Popen(
            system.command("sim_lock_holder", list(args)), cwd=folder, env=env, bufsize=0,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)

    def line(self, timeout=60):
        text = b""
        while not text.endswith(b"\n"):
            if not self.selector.select(timeout):
                return "(nothing within %d s)" % timeout
            byte = self.process.stdout.read(1)
            if not byte:
                break
            text += byte
        return normalized(text.decode())

    def close(self):
        self.process.stdin.close()
        closed = self.line()
        code = self.process.wait(60)
        self.process.stdout.close()
        return closed, code

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdin.close()
        self.process.stdout.close()


def run(system, program, args, folder):
    env = dict(os.environ, TORVEN_SIM_DIR=system.sim_dir(folder))
    result = subprocess.run(system.command(program, args), cwd=folder, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return normalized(result.stdout.decode()), normalized(result.stderr.decode()), \
        result.returncode


class CrossSystemLock(unittest.TestCase):
    CASES = [
        # name, the side that holds card 0, the side that then runs kalvex
        ("LinuxHolderThenKalvexUnderWine", linux, wine),
        ("HolderUnderWineThenLinuxKalvex", wine, linux),
    ]

    def test_the_second_system_finds_the_card_in_use(self):
        for name, first, second in self.CASES:
            with self.subTest(name):
                self.check(first(), second())

    def check(self, first, second):
        folder = tempfile.mkdtemp(prefix="kalvex-lock-")
        holder = None
        try:
            with open(os.path.join(folder, "cards.toml"), "w") as out:
                out.write(CARDS_TOML)
            with open(os.path.join(folder, "image.bin"), "wb") as out:
                out.write(bytes(range(16)))
            holder = Holder(first, folder)
            self.assertEqual(holder.line(), "open 0\n")

            out, err, code = run(second, "kalvex", ["+failsafe", "image.bin"], folder)
            self.assertEqual(out, IN_USE)
            self.assertEqual(err, "")
            self.assertEqual(code, 254)  # -2

            self.assertEqual(holder.close(), ("closed 0\n", 0))
            holder = None
            # Let go, the card is the second system's.
            out, err, code = run(second, "sim_lock_holder", ["0"], folder)
            self.assertEqual((out, err, code), ("open 0\nclosed 0\n", "", 0))
        finally:
            if holder is not None:
                holder.kill()
            shutil.rmtree(folder, ignore_errors=True)


SYMLINK = 518  # TORVEN_SIM_STATUS_FILE_SYMLINK
INVALID_CONFIG = 515


class UnixLinksUnderWine(unittest.TestCase):
    # name, file, holder arguments, its expected stdout, the sim.log line's lead
    CASES = [
        ("CardsToml", "cards.toml", ["0"], "open %d\n" % SYMLINK, "torven-sim: "),
        ("Flash", "card0.flash", ["0"], "open %d\n" % SYMLINK, "torven-sim: card 0: "),
        ("ChipState", "card0.chip", ["0"], "open %d\n" % SYMLINK, "torven-sim: card 0: "),
        ("Lock", "card0.lock", ["0"], "open %d\n" % SYMLINK, "torven-sim: card 0: "),
        ("Stats", "card0.stats", ["0", "20", "1234"], "open 0\nclosed %d\n" % SYMLINK,
         "torven-sim: card 0: "),
    ]

    def test_a_link_at_each_file_is_refused_and_its_target_left_alone(self):
        for name, file, args, out, lead in self.CASES:
            with self.subTest(name):
                self.check(file, args, out, lead)

    def test_a_link_at_sim_log_gets_nothing(self):
        with Folder() as folder:
            folder.write("cards.toml", "[[card]]\nbogus = 1\n")
            victim = folder.plant_link("sim.log", b"victim contents\n")
            out, err, code = run(wine(), "sim_lock_holder", ["0"], folder.path)
            self.assertEqual((out, code), ("open %d\n" % INVALID_CONFIG, 0))
            self.assertEqual(err, "torven-sim: invalid configuration: %s:2: key card[0].bogus: "
                             "unknown key\ntorven-sim: %s: a symbolic link, not followed\n"
                             % (folder.windows("cards.toml"), folder.windows("sim.log")))
            self.assertEqual(folder.read_outside(victim), b"victim contents\n")

    def test_a_link_to_nothing_is_refused_before_anything_is_made_through_it(self):
        # wine's OPEN_ALWAYS follows a link to nothing and makes its target.
        for name, file, cards, out, lead in [
                ("Lock", "card0.lock", CARDS_TOML, "open %d\n" % SYMLINK,
                 "torven-sim: card 0: "),
                ("SimLog", "sim.log", "[[card]]\nbogus = 1\n", "open %d\n" % INVALID_CONFIG,
                 None)]:
            with self.subTest(name), Folder() as folder:
                folder.write("cards.toml", cards)
                target = os.path.join(folder.outside, "nothing")
                os.symlink(target, os.path.join(folder.path, file))
                got, err, code = run(wine(), "sim_lock_holder", ["0"], folder.path)
                line = "torven-sim: " if lead is None else lead
                line += folder.windows(file) + ": a symbolic link, not followed\n"
                if lead is None:
                    line = ("torven-sim: invalid configuration: %s:2: key card[0].bogus: "
                            "unknown key\n" % folder.windows("cards.toml")) + line
                self.assertEqual((got, err, code), (out, line, 0))
                self.assertFalse(os.path.lexists(target), "made through the link")
                self.assertTrue(os.path.islink(os.path.join(folder.path, file)))

    def check(self, file, args, out, lead):
        with Folder() as folder:
            folder.write("cards.toml", CARDS_TOML)
            # A use that makes every file of the card, then the file moved out and linked back.
            self.assertEqual(run(wine(), "sim_lock_holder", ["0", "20", "1234"], folder.path),
                             ("open 0\nclosed 0\n", "", 0))
            victim = folder.move_out_and_link(file)
            before = folder.read_outside(victim)
            if folder.exists("sim.log"):
                os.remove(os.path.join(folder.path, "sim.log"))
            got, err, code = run(wine(), "sim_lock_holder", args, folder.path)
            line = lead + folder.windows(file) + ": a symbolic link, not followed\n"
            self.assertEqual((got, err, code), (out, line, 0))
            self.assertEqual(folder.read("sim.log"), line)
            self.assertEqual(folder.read_outside(victim), before)
            self.assertTrue(os.path.islink(os.path.join(folder.path, file)))


class FolderUnderWine(unittest.TestCase):
    def test_a_new_simulator_folder_is_private_to_the_user(self):
        with Folder() as folder:
            made = os.path.join(folder.path, "new")
            out, err, code = run_in(wine(), "sim_lock_holder", ["0"], folder.path, made)
            self.assertEqual((out, err, code), ("open 0\nclosed 0\n", "", 0))
            # The access list of the user alone: wine leaves the group its bits (0750 less
            # the umask), never anything for others.
            mode = os.stat(made).st_mode & 0o777
            self.assertEqual(mode & 0o707, 0o700, oct(mode))


def run_in(system, program, args, cwd, sim_folder):
    env = dict(os.environ, TORVEN_SIM_DIR=system.sim_dir(sim_folder))
    result = subprocess.run(system.command(program, args), cwd=cwd, env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return normalized(result.stdout.decode()), normalized(result.stderr.decode()), \
        result.returncode


class TruncatedUnderWine(unittest.TestCase):
    def test_a_flash_file_cut_short_from_linux_is_reported(self):
        with Folder() as folder:
            folder.write("cards.toml", CARDS_TOML)
            holder = Holder(wine(), folder.path, ["0", "--later", "600000?"])
            try:
                self.assertEqual(holder.line(), "open 0\n")
                os.truncate(os.path.join(folder.path, "card0.flash"), 0)
                holder.process.stdin.write(b"go\n")
                self.assertEqual(holder.line(), "read 0000\n")  # memory of its own: zeros
                line = ("torven-sim: card 0: %s: truncated while in use: what this use "
                        "programmed is not in the flash file\n" % folder.windows("card0.flash"))
                self.assertEqual(holder.close(), ("closed 522\n", 0))  # FLASH_REPLACED
                holder = None
                self.assertEqual(folder.read("sim.log"), line)
            finally:
                if holder is not None:
                    holder.kill()


class Folder:
    """A simulator folder, and a folder outside it for the targets of links."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="kalvex-links-")
        self.outside = tempfile.mkdtemp(prefix="kalvex-victims-")
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)
        shutil.rmtree(self.outside, ignore_errors=True)

    def windows(self, name):
        return wine().sim_dir(self.path) + "\\" + name

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as out:
            out.write(text)

    def exists(self, name):
        return os.path.lexists(os.path.join(self.path, name))

    def read(self, name):
        with open(os.path.join(self.path, name), "rb") as source:
            return normalized(source.read().decode())

    def read_outside(self, victim):
        with open(victim, "rb") as source:
            return source.read()

    def plant_link(self, name, contents):
        victim = os.path.join(self.outside, "victim")
        with open(victim, "wb") as out:
            out.write(contents)
        os.symlink(victim, os.path.join(self.path, name))
        return victim

    def move_out_and_link(self, name):
        victim = os.path.join(self.outside, name)
        os.rename(os.path.join(self.path, name), victim)
        os.symlink(victim, os.path.join(self.path, name))
        return victim


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: cross_system_test.py <windows build folder> <native build folder>")
    WINDOWS_DIR, NATIVE_DIR = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
