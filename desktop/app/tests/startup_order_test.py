#!/usr/bin/env python3
"""scripts/startup_order.py with stand-ins for valgrind, on the probe link of `tavrin`:

  startup_order_test.py SCRIPT NM PROBE CLIP...

The stand-in that profiles names, for each command, the same functions in another order at every run (as
threads do); the broken ones cannot run the program, in the ways a sandbox, an emulator or a broken
install fail.
"""
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

SCRIPT, NM, PROBE, CLIPS = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

# A profile of the command in its argument list: a fixed choice of NAMES, in an order of the moment,
# some named again by calls and recursion levels. Each run adds a line to CALLS.
PROFILING = r'''#!%(python)s
import hashlib, json, os, random, sys
at = next(i for i, a in enumerate(sys.argv) if a.startswith("--callgrind-out-file="))
out = sys.argv[at].split("=", 1)[1]
argv = sys.argv[at + 2:]
with open(%(names)r) as f:
    names = f.read().split()
command = json.dumps([os.path.basename(a) for a in argv]).encode()  # not the private folder's name
chosen = names[:40] + [n for n in names[40:] if hashlib.sha256(command + n.encode()).digest()[0] < 96]
with open(%(calls)r, "a") as f:
    f.write(json.dumps({"argv": argv, "ran": sorted(chosen)}) + "\n")
random.SystemRandom().shuffle(chosen)
with open(out, "w") as f:
    f.write("events: Ir\n")
    for i, n in enumerate(chosen):
        f.write("fn=(%%d) %%s\n" %% (i, n))
        if i %% 7 == 3:
            f.write("cfn=(%%d) %%s'2\n" %% (i, n))
        f.write("0 1\n")
'''

# Each broken stand-in, and what the warning says of it.
BROKEN = {
    # valgrind that cannot start its tool (a broken install): its message, no profile.
    "no profile": ("#!/bin/sh\necho 'valgrind: failed to start tool callgrind' >&2\nexit 1\n",
                   "failed to start tool callgrind"),
    # A profile of the dynamic loader alone: the program itself never ran (an emulator).
    "none of the program's functions": ("#!/bin/sh\nfor a; do case $a in --callgrind-out-file=*) "
                                        "printf 'fn=(1) _dl_start\\nfn=(2) _dl_start_user\\n' >\"${a#*=}\";; esac; done\n",
                                        "holds none of its functions"),
    # Not a program this machine runs.
    "cannot be started": ("\x7fELF\x02\x01\x01garbage", "could not be started"),
}


def text_offset(path):
    """Where the file's .text section starts."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
        shoff, = struct.unpack_from("<Q", data, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
        f.seek(shoff)
        table = f.read(shentsize * shnum)
        headers = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
        f.seek(headers[shstrndx][4])
        names = f.read(headers[shstrndx][5])
    for name, _, _, _, offset, _ in headers:
        if names[name:names.index(b"\0", name)] == b".text":
            return offset
    raise AssertionError("no .text in " + path)


class StartupOrder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([NM, "--defined-only", PROBE], check=True, capture_output=True, text=True).stdout
        functions = sorted({p[2] for p in (line.split() for line in out.splitlines()) if len(p) == 3 and p[1] in "tT"})
        cls.names = functions[::max(1, len(functions) // 600)]

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="startup order ")
        self.addCleanup(shutil.rmtree, self.dir)
        self.calls = os.path.join(self.dir, "calls")
        names = os.path.join(self.dir, "names")
        with open(names, "w") as f:
            f.write("\n".join(self.names))
        self.profiling = self.stand_in("profiling", PROFILING % {
            "python": sys.executable, "calls": self.calls, "names": names})

    def stand_in(self, name, text):
        path = os.path.join(self.dir, name.replace(" ", "-"), "valgrind")
        os.makedirs(os.path.dirname(path))
        with open(path, "w", errors="surrogateescape") as f:
            f.write(text)
        os.chmod(path, stat.S_IRWXU)
        return path

    def make(self, valgrind, out, program=PROBE):
        args = [sys.executable, SCRIPT, "--out", out, "--valgrind", valgrind, "--nm", NM]
        for clip in CLIPS:
            args += ["--clip", clip]
        r = subprocess.run(args + [program], capture_output=True, text=True, timeout=600)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def changed_copy(self, name):
        """A copy of the probe with one byte of its code changed."""
        program = os.path.join(self.dir, name)
        shutil.copy2(PROBE, program)
        with open(program, "r+b") as f:
            f.seek(text_offset(program) + 16)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0xFF]))
        return program

    def runs(self):
        try:
            with open(self.calls) as f:
                return len(f.readlines())
        except FileNotFoundError:
            return 0

    def read(self, path):
        with open(path) as f:
            return f.read()

    def test_the_order_is_the_same_whatever_order_the_profiles_name_functions_in(self):
        orders = []
        for i in range(3):
            out = os.path.join(self.dir, "order%d" % i)
            self.make(self.profiling, out)
            orders.append(self.read(out))
        listed = orders[0].split()
        self.assertGreater(len(listed), 40)
        self.assertEqual(len(listed), len(set(listed)))
        self.assertEqual(orders[1], orders[0])
        self.assertEqual(orders[2], orders[0])
        # What the leading command (the first clip's metadata) ran comes first, whichever of the commands
        # profiled at once ended first.
        with open(self.calls) as f:
            calls = [json.loads(line) for line in f]
        def of_first_clip(argv):
            return "get_media_metadata" in argv and json.loads(argv[-1]).get("p") == os.path.abspath(CLIPS[0])
        lead = [c["ran"] for c in calls if of_first_clip(c["argv"])]
        self.assertTrue(lead)
        self.assertEqual(sorted(listed[:len(lead[0])]), lead[0])

    def test_the_order_is_kept_while_the_code_is_unchanged_and_made_again_when_it_changes(self):
        program = os.path.join(self.dir, "probe")
        shutil.copy2(PROBE, program)
        out = os.path.join(self.dir, "order")
        self.make(self.profiling, out, program)
        profiled = self.runs()
        self.assertGreater(profiled, 0)
        before = os.stat(out).st_mtime_ns
        # A relink that leaves the code as it was (a new time on the file) profiles nothing.
        os.utime(program)
        r = self.make(self.profiling, out, program)
        self.assertEqual(self.runs(), profiled)
        self.assertIn("kept", r.stdout)
        self.assertEqual(os.stat(out).st_mtime_ns, before)
        # A change in the code is profiled again.
        self.make(self.profiling, out, self.changed_copy("changed probe"))
        self.assertGreater(self.runs(), profiled)

    def test_valgrind_that_cannot_run_the_program_leaves_the_plain_link_with_a_warning(self):
        for why, (text, said) in BROKEN.items():
            with self.subTest(why):
                out = os.path.join(self.dir, "order " + why)
                # An order made earlier is not left in place for code it was not made for.
                self.make(self.profiling, out)
                self.assertTrue(os.path.exists(out + ".key"))
                r = self.make(self.stand_in(why, text), out, self.changed_copy("probe " + why))
                self.assertIn("warning", r.stderr)
                self.assertIn("linked without the start-up order", r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(self.read(out), "")
                self.assertFalse(os.path.exists(out + ".key"))
                # The check of the link says it has nothing to check.
                c = subprocess.run([sys.executable, SCRIPT, "--check", out, "--nm", NM, PROBE], capture_output=True, text=True)
                self.assertEqual(c.returncode, 77, c.stdout + c.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
