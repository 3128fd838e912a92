#!/usr/bin/env python3
"""Reads the run-time requirements table under the README's "System requirements",
so the release command and the clean-system check test exactly what it promises.

usage: requirements.py packages <Debian release number>   the packages, one a line
       requirements.py libraries <installer|plug-ins>     the libraries it may link

Each row names libraries, the Debian 12 and Debian 13 packages that hold them, and
which binaries need them; a row whose libraries are loaded at run time is marked so.
"""
import os
import re
import sys

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def table():
    text = open(README, encoding="utf-8").read()
    section = text.split("\n## System requirements\n", 1)[1].split("\n## ", 1)[0]
    lines = [line for line in section.splitlines() if line.startswith("|")]
    cells = [[cell.strip() for cell in line.strip().strip("|").split("|")] for line in lines]
    header, rows = cells[0], cells[2:]
    return [dict(zip(header, row)) for row in rows]


def names(cell):
    return re.findall(r"`([^`]+)`", cell)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("packages", "libraries"):
        sys.exit(__doc__)

    rows = table()
    found = []

    if sys.argv[1] == "packages":
        column = f"Debian {sys.argv[2]} package"
        if column not in rows[0]:
            sys.exit(f"requirements.py: the README's table has no column '{column}'")
        for row in rows:
            found += names(row[column])
    else:
        for row in rows:
            if sys.argv[2] in [who.strip() for who in row["needed by"].split(",")]:
                found += names(row["library"])

    for name in dict.fromkeys(found):
        print(name)


if __name__ == "__main__":
    main()
