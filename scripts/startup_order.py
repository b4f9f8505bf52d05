#!/usr/bin/env python3
"""Writes the start-up order of `tavrin`, a step of its build (desktop/app/src/CMakeLists.txt):

  startup_order.py --out ORDER --valgrind VALGRIND --nm NM --clip MXF --clip MP4 PROGRAM [ARCHIVE...]
  startup_order.py --check ORDER --nm NM PROGRAM

PROGRAM is a link of `tavrin` without the order (its symbol table kept). Each of the commands below runs
under valgrind's callgrind with a private home; ORDER gets the program's functions they run, one name a
line, in the order the executable's link places them at the front of its code (lld's
--symbol-ordering-file), so that a short command's first touches of code take few page faults. The
functions of the leading command come first, those more of the commands run before the others. Functions
of the ARCHIVEs (system archives built without a section for each function, which the linker can move
only with the whole code of their object) come last: placed early they would spread the rest.

--check: whether PROGRAM (the linked `tavrin`; its symbols from PROGRAM.debug where that is) places the
first functions of ORDER at the front of its code, in their order (the test tavrin_startup_order).

Fails, naming the command, when a profile shows none of the program's functions (valgrind could not
run it): a build must not be laid out by an empty profile without saying so.
"""
import argparse
import collections
import json
import os
import re
import subprocess
import sys
import tempfile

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


# "fn=(12) name" and "cfn=(12) name" name a function the first time the profile mentions it.
NAMED = re.compile(r"^c?fn=\(\d+\) (.*)$")


def profile(valgrind, program, argv, home, out):
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "LANG": "C.UTF-8",
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, "data"),
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_RUNTIME_DIR": os.path.join(home, "run"),
    }
    # The command's own failure (a missing file) is part of what is profiled.
    subprocess.run([valgrind, "--tool=callgrind", "--demangle=no", "--callgrind-out-file=" + out, program, *argv],
                   env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    names = []
    try:
        with open(out, errors="replace") as f:
            for line in f:
                m = NAMED.match(line.rstrip("\n"))
                if m:
                    names.append(re.sub(r"'\d+$", "", m.group(1)))  # "name'2": a recursion level
    except FileNotFoundError:
        pass
    return list(dict.fromkeys(names))


def check(order, nm, program, leading=200):
    if os.path.exists(program + ".debug"):  # the symbols split off beside it
        program += ".debug"
    out = subprocess.run([nm, "--defined-only", program], check=True, capture_output=True, text=True).stdout
    where = collections.defaultdict(list)
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            where[parts[2]].append(int(parts[0], 16))
    with open(order) as f:
        names = [n for n in (line.strip() for line in f) if len(where.get(n, ())) == 1][:leading]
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

    functions = defined_functions(a.nm, a.program)
    coarse = set()
    for archive in a.archives:
        coarse.update(defined_functions(a.nm, archive))

    count = collections.Counter()
    first = {}
    lead = set()
    with tempfile.TemporaryDirectory() as work:
        home = os.path.join(work, "home")
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        for i, argv in enumerate(commands([os.path.abspath(c) for c in a.clip], os.path.join(work, "missing.mxf"))):
            touched = [n for n in profile(a.valgrind, a.program, argv, home, os.path.join(work, "cg.%d" % i))
                       if n in functions]
            if not touched:
                sys.exit("startup_order.py: valgrind's profile of `%s %s` holds none of its functions"
                         % (a.program, " ".join(argv)))
            if i == 0:
                lead = set(touched)
            for n in touched:
                count[n] += 1
                first.setdefault(n, len(first))

    def key(n):
        return (
            n in coarse,  # functions that move with their whole object last
            n not in lead,  # what the leading command runs, then the others
            functions[n] > 1,  # a local name defined in many objects moves every copy: those later
            -count[n],  # what more of the commands run (start-up itself) first
            first[n],
        )

    tmp = a.out + ".tmp"
    with open(tmp, "w") as f:
        for n in sorted(first, key=key):
            f.write(n + "\n")
    os.replace(tmp, a.out)


if __name__ == "__main__":
    main()
