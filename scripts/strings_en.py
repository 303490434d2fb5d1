#!/usr/bin/env python3
"""Transcribe the English UI string list into text/strings_en.cpp, or compare the two.

The list is a Markdown document whose string section holds one line per entry:
    - <number> "<text>"
where \\" inside the quotes stands for a double quote of the text.

    strings_en.py gen   <list.md> [out.cpp]    write the C++ table (default text/strings_en.cpp)
    strings_en.py check <list.md> [table.cpp]  compare entry by entry; exit 1 on any difference

A few entries are deliberately reworded for this system (REWORDED below); `check`
reports them as expected and fails on any other difference. Texts this system adds for its
own platform (ADDED below) follow in a second table numbered from ADDED_BASE, so the fixed
numbers never shift.
"""
import os
import re
import sys

COUNT = 522
SECTION = re.compile(r'^# .*UI string table')
ENTRY = re.compile(r'^- (\d+) "(.*)"$')

# Entries whose wording differs from the list on purpose, with the reason.
REWORDED = {
    86: ("the secret store denied access to the wallet key — unlock the login keyring "
         "(or allow the 'vexonet' item), then relaunch",
         "names the desktop secret store instead of another system's keychain"),
    152: ("signing key: %s",
          "the Receive screen fills in where the key really lives (secret store or file)"),
    196: ("port redirect :443→:8445",
          "the redirect goes to the proxy's redirect listener on 8445"),
    454: ("this wallet was just created and exists only on this computer. its 12-word recovery "
          "phrase is the ONLY way to get your coins and names back if the machine is lost or "
          "the secret store breaks — no server has a copy, and nobody can reset it for you.",
          "names this computer and its secret store"),
}

# Texts the list does not have, numbered from ADDED_BASE in order, with the reason.
ADDED_BASE = 1000
ADDED = [
    ("web access needs the vexonet package — install it first",
     "web access asked for while the privileged helper that the package installs is missing"),
    ("the op queue refused this request",
     "a confirm the op queue refused, shown in the dialog"),
    ("an op is still queued for this wallet — restore once it has been sent",
     "a restore refused while an op is queued or building"),
    ("a transaction of this wallet is still in flight — restore once it confirms",
     "a restore refused while a transaction is in flight"),
    ("a claim or settle of this wallet is parked — restore once it lands",
     "a restore refused while a claim or settle is parked"),
    ("⏳ commit not sent yet — no peer took it; it goes out again when one answers",
     "the status bar while a parked claim's commit has reached no peer"),
    ("commit not sent yet · goes out when a peer answers",
     "a claim-pending row whose commit has reached no peer"),
    ("disk full",
     "the chain sync stopped because the chain db's disk has no space left"),
    ("Chain: disk full",
     "the same in the tray's chain row"),
    ("web access not enabled — %s",
     "web access switched on and the privileged helper did not succeed; nothing of the user's "
     "was changed (%s: one of 1011 to 1014, or the helper's own line)"),
    ("web access not removed — %s",
     "the same when web access is switched off"),
    ("the administrator authorisation was cancelled",
     "pkexec exit 126: the administrator's authorisation was dismissed or refused"),
    ("pkexec could not run the helper",
     "pkexec exit 127: not authorised, or the helper could not run"),
    ("pkexec is not installed",
     "pkexec itself could not be started"),
    ("the helper failed (exit status %d)",
     "the helper failed without a line of its own"),
]


def read_list(path):
    entries = {}
    inside = False
    with open(path, encoding='utf-8') as f:
        for line in f:
            line = line.rstrip('\n')
            if SECTION.match(line):
                inside = True
                continue
            if inside and line.startswith('# '):
                break
            if not inside:
                continue
            m = ENTRY.match(line)
            if not m:
                continue
            n = int(m.group(1))
            if n in entries:
                sys.exit(f'entry {n} appears twice')
            entries[n] = m.group(2).replace('\\"', '"')
    missing = [n for n in range(COUNT) if n not in entries]
    extra = [n for n in entries if n >= COUNT]
    if missing or extra:
        sys.exit(f'list is not 0..{COUNT - 1}: missing {missing[:10]} extra {extra[:10]}')
    return [entries[n] for n in range(COUNT)]


def c_literal(text):
    out = []
    for ch in text:
        if ch == '\\':
            out.append('\\\\')
        elif ch == '"':
            out.append('\\"')
        elif ord(ch) < 0x20:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    return '"' + ''.join(out) + '"'


def c_unliteral(lit):
    body = lit[1:-1]
    out = []
    i = 0
    while i < len(body):
        ch = body[i]
        if ch == '\\':
            nxt = body[i + 1]
            if nxt in '\\"':
                out.append(nxt)
                i += 2
                continue
            if nxt.isdigit():
                out.append(chr(int(body[i + 1:i + 4], 8)))
                i += 4
                continue
            sys.exit(f'unexpected escape in table: {lit}')
        out.append(ch)
        i += 1
    return ''.join(out)


def generate(texts, out_path):
    lines = [
        '// Generated by scripts/strings_en.py from the English string list; do not edit by hand.',
        '// Entry numbers are fixed: callers address texts by number.',
        '#include "text/strings.h"',
        '',
        'const char *const STR_EN[STR_EN_COUNT] = {',
    ]
    for n, text in enumerate(texts):
        if n in REWORDED:
            text = REWORDED[n][0]
            lines.append(f'    // {n}: {REWORDED[n][1]}')
        lines.append(f'    /* {n} */ {c_literal(text)},')
    lines.append('};')
    lines.append('')
    lines.append('const char *const STR_EN_ADDED[STR_EN_ADDED_COUNT] = {')
    for i, (text, why) in enumerate(ADDED):
        lines.append(f'    // {ADDED_BASE + i}: {why}')
        lines.append(f'    /* {ADDED_BASE + i} */ {c_literal(text)},')
    lines.append('};')
    with open(out_path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(lines) + '\n')


def read_table(path):
    rx = re.compile(r'^\s*/\* (\d+) \*/ ("(?:[^"\\]|\\.)*"),$')
    texts = {}
    with open(path, encoding='utf-8') as f:
        for line in f:
            m = rx.match(line.rstrip('\n'))
            if m:
                texts[int(m.group(1))] = c_unliteral(m.group(2))
    return texts


def check(texts, table_path):
    both = read_table(table_path)
    table = {n: t for n, t in both.items() if n < ADDED_BASE}
    added = {n - ADDED_BASE: t for n, t in both.items() if n >= ADDED_BASE}
    bad = 0
    if sorted(added) != list(range(len(ADDED))):
        print(f'added table does not hold entries {ADDED_BASE}..{ADDED_BASE + len(ADDED) - 1} exactly once')
        bad += 1
    for i, (text, why) in enumerate(ADDED):
        if added.get(i) != text:
            print(f'entry {ADDED_BASE + i}: table {added.get(i)!r} != expected {text!r}')
            bad += 1
    if sorted(table) != list(range(COUNT)):
        print(f'table does not hold entries 0..{COUNT - 1} exactly once')
        bad += 1
    for n in range(COUNT):
        got = table.get(n)
        want = REWORDED[n][0] if n in REWORDED else texts[n]
        if got != want:
            print(f'entry {n}: table {got!r} != expected {want!r}')
            bad += 1
        elif n in REWORDED:
            print(f'entry {n}: reworded on purpose ({REWORDED[n][1]})')
    same = COUNT - len(REWORDED) - bad
    print(f'{COUNT} entries compared: {same} identical, {len(REWORDED)} reworded on purpose, '
          f'{len(ADDED)} added, {bad} wrong')
    return 1 if bad else 0


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ('gen', 'check'):
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    table = sys.argv[3] if len(sys.argv) > 3 else os.path.join(root, "text", "strings_en.cpp")
    texts = read_list(sys.argv[2])
    if sys.argv[1] == 'gen':
        generate(texts, table)
        return 0
    return check(texts, table)


if __name__ == '__main__':
    sys.exit(main())
