#!/usr/bin/env python3
"""Builds the table of command descriptions from the design documents, once.

usage: extract_command_docs.py COMMANDS.json DOCS_DIR > desktop/app/tests/data/command_descriptions.json

COMMANDS.json is the output of `tavrin commands` (only the names are taken from it). A description is taken where the documents quote it
for exactly one command: a table row with a command column and a quoted doc-text (description,
summary line, first and second paragraph) column, or a "Doc comment:" in such a row; a sentence that
names the command right before the quoted text; a sentence about "its" or "the command's" doc text
(the command is the last one named before it on the line, or the only one the section has named);
a list of quoted doc texts given for the commands of the table just above, in its order; and a
bulleted list of `command`: "text" under a sentence about their descriptions. "\\n" inside a quote
stands for a line break; quotes joined by "and" are successive lines. Where the documents quote only
the first line(s) of a longer description, the table holds those lines."""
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


def quotes_from(text, chain=True):
    """The quotes of a list such as '"A" (followed by "x"), "B", with "y" and "z", and "C".': the
    top-level ones, each with the quotes chained to it by a bare "and"; quotes inside brackets or
    after a "with" since the last quote continue the one before and are left out. Without `chain` (a list of items,
    "A", "B" and "C") a bare "and" starts the next item. Ends at the sentence's end."""
    out, depth, k, cont, prev_end = [], 0, 0, False, 0
    while k < len(text):
        ch = text[k]
        if ch == '(':
            depth += 1
        elif ch == ')':
            depth -= 1
        elif ch == '"':
            m = re.match(QUOTE, text[k:])
            if not m: break
            before, gap = text[:k], text[prev_end:k]
            chained = re.search(r'"\s+and\s+$', before) is not None
            if depth > 0 or re.search(r'\bwith\b', gap):
                cont = True
            elif chained and cont:
                pass  # the second of two continuation quotes
            elif chained and out and chain:
                out[-1].append(m.group(1))
                cont = False
            else:
                out.append([m.group(1)])
                cont = False
            k += m.end()
            prev_end = k
            continue
        elif ch == '.' and depth == 0 and (k + 1 == len(text) or text[k + 1] == ' '):
            break
        k += 1
    return out


def running_text(line, where):
    # "Its doc text is "X"", "The command's doc comment reads "X" and "Y"": the command last named
    # before it on the line, or the only one its Part has named so far.
    for m in re.finditer(r"(?:\b[Ii]ts|[Tt]he command's|[Tt]he typed description of the command|[Tt]he first line of the command's)"
                         r"(?: typed description)?(?: carries)?(?: the)? (?:doc text|doc comment)(?: is| reads| says so:| states the procedure:|,)? ?(?=\")", line):
        before = [c for c in re.findall(r'`([a-z0-9_]+)`', line[:m.start()]) if c in names]
        subject = before[-1] if before else (next(iter(part_cmds)) if len(part_cmds) == 1 else None)
        got = quotes_from(line[m.end():])
        if subject and got: put(subject, '\\n'.join(got[0]), where)
    # A list of doc texts for the commands of the table just above, in its order.
    m = re.search(r'(?:doc comments|description text:|doc text whose first line is|whose doc text begins) (?=\")', line)
    if m and last_table:
        got = quotes_from(line[m.end():], chain=False)
        if len(got) == len(last_table) > 1:
            for name, texts in zip(last_table, got): put(name, texts[0], where)


bullets = False
for path in sorted(glob.glob(sys.argv[2] + '/*.md')):
    lines = open(path, encoding='utf-8').read().split('\n')
    part_cmds, last_table = set(), []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith('|') and i + 1 < len(lines) and re.match(r'^\|[\s:|-]+\|$', lines[i + 1].strip()):
            head = [h.lower() for h in cells(line)]
            cmd_col = next((k for k, h in enumerate(head) if h in ('command', 'commands')), None)
            doc_col = next((k for k, h in enumerate(head) if 'doc' in h or 'description' in h or h == 'first paragraph'), None)
            second_col = next((k for k, h in enumerate(head) if h == 'second paragraph'), None)
            i += 2
            table = []
            while i < len(lines) and lines[i].startswith('|'):
                row = cells(lines[i])
                cmds = [c for c in re.findall(r'`([a-z0-9_]+)`', row[cmd_col]) if c in names] if cmd_col is not None and cmd_col < len(row) else []
                if len(cmds) == 1:
                    table.append(cmds[0])
                    m = re.match(r'\s*' + QUOTE, row[doc_col]) if doc_col is not None and doc_col < len(row) else None
                    if m:
                        text = m.group(1)
                        m2 = re.match(r'\s*' + QUOTE + r'\s*$', row[second_col]) if second_col is not None and second_col < len(row) else None
                        if m2: text += '\\n\\n' + m2.group(1)
                        put(cmds[0], text, f'{path}:{i + 1}')
                    else:
                        m = re.search(r'Doc comment: ' + QUOTE, lines[i])
                        if m: put(cmds[0], m.group(1), f'{path}:{i + 1}')
                i += 1
            if table: last_table = table
            continue
        if line.startswith('# Part '):
            part_cmds = set()
            last_table = []
        part_cmds |= {c for c in re.findall(r'`([a-z0-9_]+)`', line) if c in names}
        running_text(line, f'{path}:{i + 1}')
        # "Their descriptions ... say ...:" then "- `name`: "text"" lines.
        if re.search(r'descriptions .*:$', line):
            bullets = True
        elif bullets and line.startswith('- '):
            m = re.match(r'- `([a-z0-9_]+)`: ' + QUOTE, line)
            if m and m.group(1) in names: put(m.group(1), m.group(2), f'{path}:{i + 1}')
        else:
            bullets = False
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
