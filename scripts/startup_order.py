#!/usr/bin/env python3
"""Writes the start-up order of `tavrin`, a step of its build (desktop/app/src/CMakeLists.txt):

  startup_order.py --out ORDER --valgrind VALGRIND --nm NM --clip MXF --clip MP4 PROGRAM [ARCHIVE...]
  startup_order.py --check ORDER --nm NM PROGRAM

PROGRAM is a link of `tavrin` without the order (its symbol table kept). Each of the commands below runs
under valgrind's callgrind with a private home; ORDER gets the program's functions they run, one name a
line, in the order the executable's link places them at the front of its code (lld's
--symbol-ordering-file), so that a short command's first touches of code take few page faults. The
functions of the leading command come first, those more of the commands run before the others, and
among equals by name: the order is a function of what the commands ran, never of when a thread first ran
a function, so two builds of one commit give one executable. Functions of the ARCHIVEs (system archives
built without a section for each function, which the linker can move only with the whole code of their
object) come last: placed early they would spread the rest.

The commands run under valgrind at once, each in a home of its own as the commands before it leave it
(they run there first without valgrind). ORDER.key records what the order was made from (the
program's code and symbol table, this script, the clips, the archives as installed): while it is unchanged, ORDER is
kept as it is and nothing is profiled, so relinking for a change that leaves the code as it was costs no
profile.

A profile that cannot be made (valgrind that cannot run the program: a sandbox, an emulator, a broken
install; a profile holding none of the program's functions) leaves ORDER empty with a warning: the link
is then the plain one, and the program only slower to start.

--check: whether PROGRAM (the linked `tavrin`; its symbols from PROGRAM.debug where that is) places the
first functions of ORDER at the front of its code, in their order (the test tavrin_startup_order); an
empty ORDER (the plain link) is a skip, exit status 77.
"""
import argparse
import collections
import concurrent.futures
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# A command under valgrind takes a second or two; one that has not ended in this long never will here.
PROFILE_TIMEOUT = 300


# The commands the layout is made for, the first (the metadata of the first clip) the one whose start-up
# bench/startup measures first. (The first database command makes the database, the second opens it.)
def commands(clips, missing):
    metadata = [["invoke", "get_media_metadata", json.dumps({"p": c})] for c in clips]
    return metadata[:1] + [["--help"], ["invoke", "get_gpu_info"]] + metadata[1:] + [
        ["invoke", "get_media_metadata", json.dumps({"p": missing})],
        ["invoke", "no_such_command"],
        ["invoke", "db_get_migration_info"],
        ["invoke", "db_get_migration_info"],
    ]


def defined_functions(nm, path):
    """Each function name the file defines, with how many definitions it has (local names repeat)."""
    out = subprocess.run([nm, "--defined-only", path], check=True, capture_output=True, text=True).stdout
    count = collections.Counter()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            count[parts[2]] += 1
    return count


def code_digest(path):
    """A digest of the code and the symbol table of an ELF file (of the whole file when it is not 64-bit ELF)."""
    with open(path, "rb") as f:
        data = f.read()
    digest = hashlib.sha256()
    if data[:6] != b"\x7fELF\x02\x01":
        digest.update(data)
        return digest.digest()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names_at = headers[shstrndx][4]
    for name, kind, flags, address, offset, size in headers:
        label = data[names_at + name:data.index(b"\0", names_at + name)]
        # The executable sections (SHF_EXECINSTR, not SHT_NOBITS), and the names of the functions in them.
        if (flags & 0x4 and kind != 8) or label in (b".symtab", b".strtab"):
            digest.update(b"%s %d %d\n" % (label, address, size))
            digest.update(data[offset:offset + size])
    return digest.digest()


# "fn=(12) name" and "cfn=(12) name" name a function the first time the profile mentions it.
NAMED = re.compile(r"^c?fn=\(\d+\) (.*)$")


def environment(home):
    return {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
    }


def make_home(home):
    os.makedirs(os.path.join(home, "run"), mode=0o700)


class Unprofiled(Exception):
    """Why no profile could be made."""


def profile(valgrind, program, argv, home, out):
    """The names of the functions the command ran, as the profile first names them, and the last line
    valgrind and the command wrote to standard error."""
    # The command's own failure (a missing file) is part of what is profiled.
    try:
        r = subprocess.run([valgrind, "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out, program, *argv],
                           env=environment(home), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, timeout=PROFILE_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise Unprofiled("`%s` under valgrind had not ended after %d s" % (" ".join(argv), PROFILE_TIMEOUT))
    except OSError as e:
        raise Unprofiled("valgrind (%s) could not be started: %s" % (valgrind, e.strerror))
    names = []
    try:
        with open(out, errors="replace") as f:
            for line in f:
                m = NAMED.match(line.rstrip("\n"))
                if m:
                    names.append(re.sub(r"'\d+$", "", m.group(1)))  # "name'2": a recursion level
    except FileNotFoundError:
        pass
    said = [l for l in r.stderr.decode(errors="replace").splitlines() if l.strip()]
    return list(dict.fromkeys(names)), said[-1] if said else ""


def profiles(valgrind, program, clips, work, pool):
    """What each command ran, as futures in the order of commands()."""
    runs = commands(clips, os.path.join(work, "missing.mxf"))

    def run(i, argv, home):
        return argv, profile(valgrind, program, argv, home, os.path.join(work, "cg.%d" % i))

    # Each command runs in a home as the commands before it leave it: they run there first without
    # valgrind, a tenth of a second each, so that the profiles can be made at once.
    seed = os.path.join(work, "seed")
    make_home(seed)
    started = []
    for i, argv in enumerate(runs):
        home = os.path.join(work, "home%d" % i)
        shutil.copytree(seed, home, symlinks=True)
        started.append(pool.submit(run, i, argv, home))
        try:
            subprocess.run([program, *argv], env=environment(seed), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=PROFILE_TIMEOUT)
        except (OSError, subprocess.TimeoutExpired):
            pass  # the profiles say what went wrong
    return started


def order_of(touched, functions, coarse):
    """The order of the functions the commands ran (touched: each command's, the leading one first)."""
    count = collections.Counter(n for names in touched for n in set(names))
    lead = set(touched[0])

    def key(n):
        return (
            n in coarse,  # functions that move with their whole object last
            n not in lead,  # what the leading command runs, then the others
            functions[n] > 1,  # a local name defined in many objects moves every copy: those later
            -count[n],  # what more of the commands run (start-up itself) first
            n,  # then by name, which no thread's timing moves
        )

    return sorted(count, key=key)


def replace(path, text):
    """Writes the file through a temporary one, leaving it untouched (its time too) when it holds the text."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def check(order, nm, program, leading=200):
    if os.path.exists(program + ".debug"):  # the symbols split off beside it
        program += ".debug"
    with open(order) as f:
        listed = [n for n in (line.strip() for line in f) if n]
    if not listed:
        print("%s is empty: the program was linked without the start-up order (the build said why)" % order)
        sys.exit(77)
    out = subprocess.run([nm, "--defined-only", program], check=True, capture_output=True, text=True).stdout
    where = collections.defaultdict(list)
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            where[parts[2]].append(int(parts[0], 16))
    names = [n for n in listed if len(where.get(n, ())) == 1][:leading]
    if not names:
        sys.exit("startup_order.py: %s names none of the functions of %s" % (order, program))
    addresses = [where[n][0] for n in names]
    lowest = min(a for v in where.values() for a in v)
    # A function that shares its section with an earlier one (an alias, a constructor's two names) sits
    # before its place in the list: a few of the pairs may go back.
    ascending = sum(1 for a, b in zip(addresses, addresses[1:]) if b >= a)
    if addresses[0] != lowest or ascending < 0.9 * (len(addresses) - 1):
        sys.exit("startup_order.py: %s is not laid out by %s: the first listed function at %#x, the code from "
                 "%#x; %d of its first %d pairs of functions placed in the list's order"
                 % (program, order, addresses[0], lowest, ascending, len(addresses) - 1))
    print("the first %d functions of %s lead the code of %s, in order" % (len(names), order, program))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--out")
    p.add_argument("--check", metavar="ORDER")
    p.add_argument("--valgrind")
    p.add_argument("--nm", required=True)
    p.add_argument("--clip", action="append", help="a media file (again for more)")
    p.add_argument("program")
    p.add_argument("archives", nargs="*")
    a = p.parse_args()
    if a.check:
        return check(a.check, a.nm, a.program)
    if not (a.out and a.valgrind and a.clip):
        p.error("--out, --valgrind and --clip are needed to make the order")

    clips = [os.path.abspath(c) for c in a.clip]

    # What the order is made from: the program's code and function names, the clips, the archives (as
    # installed) and this script, which holds the commands.
    made_from = hashlib.sha256()
    with open(__file__, "rb") as f:
        made_from.update(hashlib.sha256(f.read()).digest())
    for clip in clips:
        with open(clip, "rb") as f:
            made_from.update(clip.encode() + b"\0" + hashlib.sha256(f.read()).digest())
    for archive in a.archives:
        st = os.stat(archive)
        made_from.update(b"%s\0%d %d\n" % (os.path.abspath(archive).encode(), st.st_size, st.st_mtime_ns))
    made_from.update(code_digest(a.program))
    key = made_from.hexdigest() + "\n"
    key_file = a.out + ".key"
    try:
        with open(key_file) as f, open(a.out):
            if f.read() == key:
                print("the start-up order in %s is kept: the program's code is as it was profiled" % a.out)
                return
    except FileNotFoundError:
        pass

    try:
        with tempfile.TemporaryDirectory() as work, concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            started = profiles(a.valgrind, a.program, clips, work, pool)
            listed = [pool.submit(defined_functions, a.nm, f) for f in [a.program, *a.archives]]
            functions = listed[0].result()
            coarse = set(n for f in listed[1:] for n in f.result())
            touched = []
            for f in started:
                argv, (names, said) = f.result()
                names = [n for n in names if n in functions]
                if not names:
                    raise Unprofiled("valgrind's profile of `%s %s` holds none of its functions%s"
                                     % (a.program, " ".join(argv), " (it said: %s)" % said if said else ""))
                touched.append(names)
    except Unprofiled as e:
        print("startup_order.py: warning: %s: `tavrin` is linked without the start-up order of its code, and "
              "starts slower" % e, file=sys.stderr)
        if os.path.exists(key_file):
            os.remove(key_file)
        replace(a.out, "")
        return
    replace(a.out, "".join(n + "\n" for n in order_of(touched, functions, coarse)))
    replace(key_file, key)


if __name__ == "__main__":
    main()
