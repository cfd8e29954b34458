#!/usr/bin/env python3
"""Checks that a Windows executable exports exactly the names of exported_names.txt.

    check_exports.py OBJDUMP EXE NAMES_TXT

Reads the export table that `OBJDUMP -p EXE` prints and compares its names with the list
('#' starts a comment, blank lines ignored). Prints every missing and every extra name and
exits 1 when the two differ, so a name lost from the .def file, one the linker added of its
own accord, or one exported twice all fail.
"""

import collections
import re
import subprocess
import sys


def listed_names(path):
    names = []
    with open(path, encoding="utf-8") as listing:
        for line in listing:
            line = line.split("#", 1)[0].strip()
            if line:
                names.append(line)
    return names


def exported_names(objdump, exe):
    dump = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    names = []
    in_table = False
    for line in dump.splitlines():
        if line.startswith("[Ordinal/Name Pointer] Table"):
            in_table = True
            continue
        if in_table:
            entry = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if not entry:
                break
            names.append(entry.group(1))
    return names


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    objdump, exe, listing = sys.argv[1:]
    wanted = listed_names(listing)
    exported = exported_names(objdump, exe)
    failures = []
    for name, count in collections.Counter(wanted).items():
        if count > 1:
            failures.append(f"listed {count} times: {name}")
    for name, count in collections.Counter(exported).items():
        if count > 1:
            failures.append(f"exported {count} times: {name}")
    failures += [f"not exported: {name}" for name in sorted(set(wanted) - set(exported))]
    failures += [f"exported but not listed: {name}" for name in sorted(set(exported) - set(wanted))]
    if not exported:
        failures.append(f"{exe} has no export table")
    for failure in failures:
        print(failure)
    print(f"{len(set(exported))} names exported, {len(set(wanted))} listed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
