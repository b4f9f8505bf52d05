#!/usr/bin/env python3
"""Writes the benchmark's interface folder: a page shell with many inline style elements and
scripts, and a 450 KB script chunk of JavaScript-like text."""
import os
import random
import sys

out = sys.argv[1]
os.makedirs(os.path.join(out, "_nuxt"), exist_ok=True)
rng = random.Random(7)
words = ["const", "let", "function", "return", "if", "else", "for", "await", "async", "this",
         "props", "emit", "value", "ref", "computed", "watch", "import", "export", "default"]

def chunk(size):
    parts = []
    n = 0
    i = 0
    while n < size:
        line = "function f%d(a,b){%s %s=a+%d;return b?%s:\"%s\"}\n" % (
            i, rng.choice(words), rng.choice(words) + str(i), rng.randint(0, 99999),
            rng.choice(words), "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(12)))
        parts.append(line)
        n += len(line)
        i += 1
    return "".join(parts)[:size]

with open(os.path.join(out, "_nuxt", "big.js"), "w") as f:
    f.write(chunk(451514))
for k in range(20):
    with open(os.path.join(out, "_nuxt", "c%02d.js" % k), "w") as f:
        f.write(chunk(8000))
styles = "".join("<style>.p-c%d{color:#%06x;padding:%dpx}</style>\n" % (k, rng.randint(0, 0xffffff), k)
                 for k in range(192))
preloads = "".join('<link rel="modulepreload" href="/_nuxt/c%02d.js">\n' % k for k in range(20))
page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\">\n"
        "<script type=\"importmap\">{\"imports\":{\"#entry\":\"/_nuxt/big.js\"}}</script>\n"
        + preloads + styles +
        "<script>window.__mode=localStorage.getItem('nuxt-color-mode')||'system'</script>\n"
        "<script type=\"module\" src=\"/_nuxt/big.js\"></script></head>\n"
        "<body><div id=\"__nuxt\"></div><script>window.__config={baseURL:'/'}</script>\n"
        "<script type=\"application/json\" id=\"__NUXT_DATA__\">{\"serverRendered\":false}</script>\n"
        + "<!-- " + chunk(200000).replace("--", "- ") + " -->\n</body></html>\n")
with open(os.path.join(out, "index.html"), "w") as f:
    f.write(page)
