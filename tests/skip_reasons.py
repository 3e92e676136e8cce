#!/usr/bin/env python3
"""Prints why each test that ctest counted as skipped did not run: the
message GoogleTest printed for it. Run by ctest after the tests (see
CTestCustom.cmake in the build directory), with that directory given.

ctest writes its log of this run to LastTest.log.tmp and renames it to
LastTest.log only after this runs; without a run's log nothing is printed."""

import os
import re
import sys

SKIPPED = "Skip regular expression found in output."


def reasons(log):
    """(number, name, reason) of every skipped test in the log, in order."""
    found = []
    for block in log.split("\n----------------------------------------------------------\n\n"):
        head = re.search(r"^(\d+)/\d+ Testing: (.*)$", block, re.M)
        if not head or SKIPPED not in block:
            continue
        said = re.search(r"^[^\n]*: Skipped\n(.*?)^\[  SKIPPED \]", block, re.M | re.S)
        reason = " ".join(said.group(1).split()) if said else ""
        found.append((int(head.group(1)), head.group(2), reason or "(no reason given)"))
    return found


def main():
    folder = os.path.join(sys.argv[1], "Testing", "Temporary")
    path = os.path.join(folder, "LastTest.log.tmp")
    if not os.path.exists(path):
        return
    with open(path, encoding="utf-8", errors="replace") as f:
        found = reasons(f.read())
    if found:
        print("\nWhy they did not run:")
    for number, name, reason in sorted(found):
        print(f"\t{number:3} - {name}: {reason}")


if __name__ == "__main__":
    main()
