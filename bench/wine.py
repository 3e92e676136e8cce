#!/usr/bin/env python3
"""Times the Windows programs under Wine beside this build's Linux program.

Usage: bench/wine.py [--size 256M] [--rounds 7] [--linux build/clewmark]
                     [--windows build-win32/clewmark.exe ...]

One corpus of ordinary text lines with blanks after them is written to a
folder beside the programs. Each round runs every program once, in turn,
trimming it to a new file through a pipe, as a user's batch file would;
Wine's server is started first and kept for the whole run, so that no round
pays for it. Before anything is timed every program's output is compared
with the Linux program's. Printed: each program's median time, its start-up
(a run whose input does not exist), and the median of its ratios to the
Linux program's time in the same round, with the smallest and largest.
WINEPREFIX and WINEDEBUG are taken from the environment; the 64-bit program
needs a 64-bit prefix, which runs the 32-bit one too.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LINE = b"a line of ordinary text, with some blanks after it   \r\n"


def size_of(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def command(program):
    return ["wine", program] if program.endswith(".exe") else [program]


def run(program, folder, answers):
    started = time.monotonic()
    subprocess.run(command(program), input=answers, cwd=folder, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=False)
    return time.monotonic() - started


def trim(program, folder):
    out = os.path.join(folder, "out.txt")
    if os.path.exists(out):
        os.remove(out)
    return run(program, folder, b"in.txt\nout.txt\n\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--size", default="256M")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--linux", default="build/clewmark")
    parser.add_argument("--windows", nargs="+",
                        default=["build-win32/clewmark.exe", "build-win64/clewmark.exe"])
    args = parser.parse_args()
    programs = [os.path.abspath(p) for p in [args.linux] + args.windows]
    for program in programs:
        if not os.path.exists(program):
            sys.exit(f"no program {program}")
    if shutil.which("wine") is None:
        sys.exit("no wine")
    folder = tempfile.mkdtemp(prefix="clewmark-wine-", dir=os.getcwd())
    server = subprocess.Popen(["wineserver", "-f", "-p"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        with open(os.path.join(folder, "in.txt"), "wb") as corpus:
            corpus.write(LINE * (size_of(args.size) // len(LINE)))
        expected = None
        for program in programs:
            trim(program, folder)
            with open(os.path.join(folder, "out.txt"), "rb") as out:
                got = out.read()
            if expected is None:
                expected = got
            elif got != expected:
                sys.exit(f"{program}: its output differs from the Linux program's")
        times = {p: [] for p in programs}
        starts = {p: [] for p in programs}
        for _ in range(args.rounds):
            for program in programs:
                times[program].append(trim(program, folder))
                starts[program].append(run(program, folder, b"missing.txt\n\n"))
        linux = times[programs[0]]
        print(f"{args.size} of text, {args.rounds} rounds, load {os.getloadavg()[0]:.1f}")
        print(f"{'program':40} {'median s':>9} {'start s':>8} {'x Linux':>8} {'spread':>13}")
        for program in programs:
            ratios = [t / l for t, l in zip(times[program], linux)]
            print(f"{os.path.relpath(program):40} {statistics.median(times[program]):9.3f} "
                  f"{statistics.median(starts[program]):8.3f} {statistics.median(ratios):8.2f} "
                  f"{min(ratios):6.2f}-{max(ratios):<6.2f}")
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
