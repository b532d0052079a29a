#!/usr/bin/env python3
"""Checks that no file in src/ includes a header of a layer above its own.

The layers, the files that belong to each and the sanctioned upward includes are read from
docs/architecture.md (its "Layers" and "Sanctioned upward includes" tables), so the document
and the check cannot disagree. A file of src/ that no layer names fails the check too: a new
unit is placed in a layer when it is added.

    tools/check_layers.py            # exit 0 when every include runs down or sideways
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOC = os.path.join(ROOT, "docs", "architecture.md")
SRC = os.path.join(ROOT, "src")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def section(text, title):
    m = re.search(r"^## " + re.escape(title) + r"\s*$(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not m:
        sys.exit(f"{DOC}: no section '## {title}'")
    return m.group(1)


def table_rows(body):
    """The cells of every table row after the header and its separator line."""
    rows = []
    for line in body.splitlines():
        line = line.strip()
        if not line.startswith("|"):
            continue
        cells = [c.strip() for c in line.strip("|").split("|")]
        if all(re.fullmatch(r":?-+:?", c) for c in cells):
            continue
        rows.append(cells)
    return rows[1:]  # the header row


def names(cell):
    return [n.strip().strip("`") for n in cell.split(",") if n.strip().strip("`")]


def main():
    text = open(DOC, encoding="utf-8").read()

    layer_of = {}  # unit stem relative to src/ ("position", "nnue_net/half_ka_v2_hm") -> rank
    layer_name = {}
    for cells in table_rows(section(text, "Layers")):
        rank, name, units = int(cells[0]), cells[1], names(cells[2])
        layer_name[rank] = name
        for u in units:
            layer_of[u] = rank

    allowed = set()
    for cells in table_rows(section(text, "Sanctioned upward includes")):
        allowed.add((cells[0].strip("`"), cells[1].strip("`")))

    problems, used = [], set()
    for dirpath, _, files in os.walk(SRC):
        for f in sorted(files):
            if not f.endswith((".h", ".cpp")):
                continue
            path = os.path.relpath(os.path.join(dirpath, f), SRC)
            stem = os.path.splitext(path)[0]
            if stem not in layer_of:
                problems.append(f"src/{path}: not in any layer of docs/architecture.md")
                continue
            here = os.path.dirname(path)
            for inc in INCLUDE.findall(open(os.path.join(dirpath, f), encoding="utf-8").read()):
                # Includes are relative to the including file's folder or to src/.
                target = os.path.normpath(os.path.join(here, inc))
                if not os.path.exists(os.path.join(SRC, target)):
                    target = os.path.normpath(inc)
                tstem = os.path.splitext(target)[0]
                if tstem not in layer_of:
                    continue  # reported when that file itself is visited
                if layer_of[tstem] > layer_of[stem]:
                    if (path, target) in allowed:
                        used.add((path, target))
                    else:
                        problems.append(f"src/{path} ({layer_name[layer_of[stem]]}) includes {target} "
                                        f"({layer_name[layer_of[tstem]]}): an upward include that "
                                        f"docs/architecture.md does not sanction")

    for edge in sorted(allowed - used):
        problems.append(f"docs/architecture.md sanctions {edge[0]} -> {edge[1]}, which no longer "
                        f"exists: remove it from the list")

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        return 1
    print(f"Include layers: {len(layer_of)} units, {len(used)} sanctioned upward includes, no other")
    return 0


if __name__ == "__main__":
    sys.exit(main())
