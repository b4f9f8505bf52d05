#!/usr/bin/env python3
"""Helpers of scripts/startup-order.sh.

  startup_order.py touched SYMBOLS < lackey-trace
      The executable's data objects that a valgrind lackey trace touches, each once, in order of first
      touch. SYMBOLS: lines "address size name" (nm -S, hex).
  startup_order.py rank SYMBOLS COARSE PROFILE...
      The order file: the functions and data objects that the profiles (one name per line each, the
      first profile the command that matters most) touch, in the order the linker should place them.
      The leading command's own global functions come first, under the comment line HOT_HEADER: every
      build has them whatever it inlines, so scripts/startup_order_check.sh requires each of them.
"""
import bisect
import collections
import sys


def read_symbols(path):
    """(address, size, type, name) of each defined symbol of nm -S output."""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4:
                out.append((int(parts[0], 16), int(parts[1], 16), parts[2], parts[3]))
    return out


def touched(symbols_path):
    objects = sorted((a, max(s, 1), n) for a, s, t, n in read_symbols(symbols_path) if t in "bBdDrRvVu")
    if not objects:
        return
    starts = [o[0] for o in objects]
    low, high = starts[0], objects[-1][0] + objects[-1][1]
    seen = set()
    for line in sys.stdin:
        # " L 0423c0a8,8", " S ...", " M ...": data accesses; "I ..." lines are instruction fetches.
        if len(line) < 4 or line[0] != " " or line[1] not in "LSM":
            continue
        try:
            address = int(line[3:].split(",", 1)[0], 16)
        except ValueError:
            continue
        if address < low or address >= high:
            continue
        start, size, name = objects[bisect.bisect_right(starts, address) - 1]
        if address < start + size and name not in seen:
            seen.add(name)
            print(name)


HOT_HEADER = "# The leading command's path: each name down to the next comment must be in the program."
REST_HEADER = "# The rest of what the profiled commands touch."


def rank(symbols_path, coarse_path, profiles):
    copies = collections.Counter()
    kind = {}
    strong = set()
    for _, _, t, n in read_symbols(symbols_path):
        copies[n] += 1
        kind[n] = "code" if t in "tTwW" else "data"
        if t == "T":
            strong.add(n)
    with open(coarse_path) as f:
        coarse = set(line.strip() for line in f)
    count = collections.Counter()
    first = {}
    lead = set()
    for i, p in enumerate(profiles):
        with open(p) as f:
            names = dict.fromkeys(line.strip() for line in f if line.strip())
        if i == 0:
            lead = set(names)
        for name in names:
            count[name] += 1
            first.setdefault(name, len(first))

    def hot(name):
        return kind[name] == "code" and name in lead and name in strong and name not in coarse and copies[name] == 1

    def key(name):
        return (
            kind[name] == "data",  # the code first; the order within each section is what counts
            name in coarse,  # functions that move with their whole object, which would spread the rest
            name not in lead,  # what the leading command touches, then the others
            not hot(name),  # of that, its global functions first: the part the check requires
            copies[name] > 1,  # a local name defined in many objects moves every copy: those last
            -count[name],  # what more of the commands touch (start-up itself) first
            first[name],
        )

    # The linker skips lines that begin with "#".
    print(HOT_HEADER)
    in_hot = True
    for name in sorted((n for n in first if n in kind), key=key):
        if in_hot and not hot(name):
            print(REST_HEADER)
            in_hot = False
        print(name)


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "touched":
        touched(sys.argv[2])
    elif len(sys.argv) >= 5 and sys.argv[1] == "rank":
        rank(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
