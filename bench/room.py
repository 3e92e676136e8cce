#!/usr/bin/env python3
"""Times a trim to a new file on ext4 with room reserved and without.

Usage: bench/room.py [--size 1024] [--rounds 7] [--folder DIR]
                     PROGRAM FAULT_LIBRARY [PROGRAM FAULT_LIBRARY ...]

Each PROGRAM trims the same input (--size MiB of short lines with trailing
white space) in DIR, which must be on ext4, the only file system on which
room is reserved. Without reserving, the fault library refuses the first
fallocate (EOPNOTSUPP), as on a file system that has none; with reserving,
it is loaded too and refuses nothing, so that both runs pay alike for it.
The runs alternate round by round; printed are the medians in seconds and
the median of the pair-by-pair ratios with their spread, for each program
(two builds side by side: before and after a change).
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time


def make_input(path, mib):
    line = b"a line of text with white space after it \t \n"
    block = line * ((1 << 20) // len(line) + 1)
    with open(path, "wb") as out:
        left = mib << 20
        while left > 0:
            out.write(block[:left])
            left -= len(block[:left])


def timed_trim(program, library, folder, refuse):
    out = os.path.join(folder, "out.txt")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, LD_PRELOAD=library)
    if refuse:
        env.update(CLEWMARK_FAULT_CALL="fallocate", CLEWMARK_FAULT_N="1",
                   CLEWMARK_FAULT_ERRNO=str(95))
    start = time.monotonic()
    run = subprocess.run([program], input=b"in.txt\nout.txt\n", cwd=folder, env=env,
                         stdout=subprocess.PIPE, check=False)
    seconds = time.monotonic() - start
    if b"File is trimmed and saved." not in run.stdout:
        raise SystemExit(program + " did not save: " + run.stdout.decode(errors="replace"))
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", type=int, default=1024, help="MiB of input")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--folder", default=None)
    parser.add_argument("pairs", nargs="+", help="PROGRAM FAULT_LIBRARY ...")
    args = parser.parse_args()
    if len(args.pairs) % 2:
        raise SystemExit("give each program with its fault library")
    builds = [(os.path.abspath(p), os.path.abspath(l)) for p, l in zip(args.pairs[::2], args.pairs[1::2])]
    with tempfile.TemporaryDirectory(dir=args.folder) as folder:
        stat = subprocess.run(["stat", "-f", "-c", "%T", folder], stdout=subprocess.PIPE,
                              text=True, check=True).stdout.strip()
        if stat != "ext2/ext3":
            raise SystemExit(folder + " is on " + stat + ", not ext4")
        make_input(os.path.join(folder, "in.txt"), args.size)
        print("load at start:", os.getloadavg())
        for program, library in builds:
            reserving, plain = [], []
            for _ in range(args.rounds):
                reserving.append(timed_trim(program, library, folder, False))
                plain.append(timed_trim(program, library, folder, True))
            ratios = sorted(r / p for r, p in zip(reserving, plain))
            print(f"{program}: {args.size} MiB, reserving {statistics.median(reserving):.3f} s, "
                  f"not reserving {statistics.median(plain):.3f} s, reserving/not "
                  f"{statistics.median(ratios):.3f} ({ratios[0]:.3f}-{ratios[-1]:.3f})")
        print("load at end:", os.getloadavg())


if __name__ == "__main__":
    main()
