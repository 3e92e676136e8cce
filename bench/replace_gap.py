#!/usr/bin/env python3
"""Times the moment between an in-place trim's last check of the original and
its rename, where no lease can be had: a line written then is lost.

Usage: bench/replace_gap.py --before OTHER_PROGRAM [--program build/clewmark]
                            [--library build/tests/libfault_inject.so] [--runs 200]

Runs as root: root without CAP_LEASE trims another user's file, so no lease
is had. The fault library, preloaded, notes the end of every fstat and
fstatat and writes at each rename the nanoseconds since the last one. The
two programs run alternately, run by run, on ext4 (a folder beside the
program) and on tmpfs (/dev/shm); the line gives the median gap of each and
the median of the pair-by-pair ratios (after / before) with their spread.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

NOBODY = 65534
TEXT = b"line  \n" * 2000


def gap_ns(program, library, parent):
    """One in-place run; the gap before its first rename, in nanoseconds."""
    folder = tempfile.mkdtemp(dir=parent)
    try:
        os.chown(folder, NOBODY, NOBODY)
        notes = os.path.join(folder, "notes.txt")
        with open(notes, "wb") as f:
            f.write(TEXT)
        os.chown(notes, NOBODY, NOBODY)
        log = folder + ".gap"
        env = dict(os.environ, LD_PRELOAD=library, CLEWMARK_GAP_LOG=log)
        run = subprocess.run(["setpriv", "--bounding-set=-lease", program], cwd=folder, env=env,
                             input=b"notes.txt\nnotes.txt\ny\n", capture_output=True, timeout=30)
        if b"File is trimmed and saved." not in run.stdout:
            sys.exit(f"{program} did not save in {folder}")
        with open(log) as f:
            gaps = [int(line.split()[1]) for line in f if line.startswith("gap ")]
        os.remove(log)
        return gaps[0]
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--program", default="build/clewmark")
    parser.add_argument("--library", default="build/tests/libfault_inject.so")
    parser.add_argument("--runs", type=int, default=200)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root, to trim another user's file without CAP_LEASE")
    library = os.path.abspath(args.library)
    programs = [os.path.abspath(args.before), os.path.abspath(args.program)]
    print("load", " ".join(f"{x:.2f}" for x in os.getloadavg()))
    beside = os.path.dirname(programs[1])
    for place, parent in (("ext4", beside), ("tmpfs", "/dev/shm")):
        before, after = [], []
        for _ in range(args.runs):
            before.append(gap_ns(programs[0], library, parent))
            after.append(gap_ns(programs[1], library, parent))
        ratios = sorted(a / b for a, b in zip(after, before))
        print(f"check-to-rename gap without a lease, {place}, {args.runs} pairs: "
              f"before {statistics.median(before) / 1000:.1f} us, "
              f"after {statistics.median(after) / 1000:.1f} us, "
              f"after/before {statistics.median(ratios):.2f} "
              f"({ratios[len(ratios) // 10]:.2f}-{ratios[-len(ratios) // 10 - 1]:.2f}, 10th-90th)")
    print("load", " ".join(f"{x:.2f}" for x in os.getloadavg()))


if __name__ == "__main__":
    main()
