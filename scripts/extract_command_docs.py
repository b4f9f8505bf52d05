#!/usr/bin/env python3
"""Builds the table of command descriptions from the design documents, once.

usage: extract_command_docs.py COMMANDS.json DOCS_DIR > desktop/app/tests/data/command_descriptions.json

COMMANDS.json is the output of `tavrin commands` (only the names are taken from it). A description is taken where the documents quote it
for exactly one command: a table row with a command column and a quoted doc-text column, or a
sentence that names the command right before the quoted text. "\\n" inside a quote stands for a line
break. Where the documents quote only the first line(s) of a longer description, the table holds
those lines."""
import json, re, sys, glob

names = {c['name'] if isinstance(c, dict) else c for c in json.load(open(sys.argv[1]))}
docs = {}
QUOTE = r'"((?:[^"\\]|\\.)*)"'


def unq(t):
    return t.replace('\\n', '\n').replace('\\"', '"')


def norm(t):
    return '\n'.join(l[1:] if l.startswith(' ') else l for l in t.split('\n'))


def put(name, text, where):
    text = unq(text)
    old = docs.get(name)
    if old is not None and old != text:
        if norm(old) == norm(text):
            if not old.startswith(' '): docs[name] = text  # keep the form with its leading blank
            return
        if norm(old).startswith(norm(text)): return  # the longer quote wins
        if not norm(text).startswith(norm(old)):
            print('conflict', name, repr(old), repr(text), where, file=sys.stderr)
            return
    docs[name] = text


def cells(line):
    return [p.strip() for p in line.strip().strip('|').split('|')]


for path in sorted(glob.glob(sys.argv[2] + '/*.md')):
    lines = open(path, encoding='utf-8').read().split('\n')
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith('|') and i + 1 < len(lines) and re.match(r'^\|[\s:|-]+\|$', lines[i + 1].strip()):
            head = [h.lower() for h in cells(line)]
            cmd_col = next((k for k, h in enumerate(head) if h in ('command', 'commands')), None)
            doc_col = next((k for k, h in enumerate(head) if 'doc' in h), None)
            i += 2
            while i < len(lines) and lines[i].startswith('|'):
                row = cells(lines[i])
                if cmd_col is not None and doc_col is not None and max(cmd_col, doc_col) < len(row):
                    cmds = [c for c in re.findall(r'`([a-z0-9_]+)`', row[cmd_col]) if c in names]
                    m = re.match(r'\s*' + QUOTE, row[doc_col])
                    if len(cmds) == 1 and m:
                        put(cmds[0], m.group(1), f'{path}:{i + 1}')
                i += 1
            continue
        if re.search(r'documentation|doc comment|doc text', line):
            # `name` "text" pairs, and "the documentation of `name` is "text"".
            for m in re.finditer(r'`([a-z0-9_]+)`(?: is| "?)? ?' + QUOTE, line):
                if m.group(1) in names: put(m.group(1), m.group(2), f'{path}:{i + 1}')
            for m in re.finditer(r'(?:documentation|doc text|doc comment) of `([a-z0-9_]+)` is ' + QUOTE, line):
                if m.group(1) in names: put(m.group(1), m.group(2), f'{path}:{i + 1}')
            for m in re.finditer(r'that of `([a-z0-9_]+)` ' + QUOTE, line):
                if m.group(1) in names: put(m.group(1), m.group(2), f'{path}:{i + 1}')
            cmds = {c for c in re.findall(r'`([a-z0-9_]+)`', line) if c in names}
            if len(cmds) == 1:
                m = re.search(r"(?:command's doc text,|The doc comment of its typed description begins|"
                              r"carries the doc comment that sums it up:) " + QUOTE, line)
                if m: put(next(iter(cmds)), m.group(1), f'{path}:{i + 1}')
        i += 1

json.dump(dict(sorted(docs.items())), sys.stdout, ensure_ascii=False, indent=1)
sys.stdout.write('\n')
