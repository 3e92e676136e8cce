#!/usr/bin/env python3
"""Times clewmark against cat and its peers on large generated corpora.

Usage: bench/run.py [--size 256M] [--rounds 9] [--program build/clewmark]
                    [--avx2 build-avx2/clewmark] [--disk DIR] [--counts] [--check]

Each corpus is made deterministically from a seed (corpora.py). The
program's output is checked byte for byte against a plain reference of the
trimming rules before anything is timed. It is then timed where users keep
their files, each time side by side with cat reading and writing in the same
place: input and output on the disk's file system (a folder beside the
program, or --disk), both on tmpfs (/dev/shm), and the input on tmpfs with
the output on the disk. Commands run alternately, round by round; the
figures printed are medians of pair-by-pair ratios measured in the same run,
with their spread (timing.py). The transform's own speed is the corpus over
the CPU time of a run writing /dev/null beyond that of cat reading the same
file to /dev/null, for the build and for --avx2, a build without the packed
AVX-512 walk. With --counts, the program also runs under cachegrind
(counting.py). The summary judges the figures against the project's goals
(judging.py); with --check the run exits with status 1 when a goal is short
or cannot be judged. A table of the figures for the README ends the run
(table.py). The expected duration is printed at the start, from a short
calibration on this machine.
"""

import sys

sys.dont_write_bytecode = True  # no cache beside the sources

import argparse
import os
import platform
import random
import re
import shutil
import signal
import tempfile
import time

from corpora import AWK, CORPORA, UNIQUE_MAX, file_name, realistic, reference, write_corpus
from counting import COUNTS_MAX, counted, counts, start_up
from judging import summary
from table import PLACES, report, report_transform, table, transform_table
from timing import (CORE_REPEAT, GIT_MISSING, GROWTH, TIME, Failed, alone, check_output, measure, run,
                    run_program, transform)

CALIBRATION = 16 << 20  # the most of the corpus timed once per command to foresee the run's duration
PACKED_WALK_FLAGS = ("avx512f", "avx512bw", "avx512vbmi", "avx512_vbmi2")  # /proc/cpuinfo's names
AVX2_BUILD = ("cmake -S . -B build-avx2 -DCMAKE_BUILD_TYPE=Release -DCLEWMARK_AVX512=OFF"
              " && cmake --build build-avx2 --parallel 4")


class Interrupted(Exception):
    """SIGTERM or SIGHUP: the run ends as at Ctrl-C, through the cleanup."""


def interrupted(number, _frame):
    raise Interrupted(number)


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            found = re.search(r"^flags\s*:\s*(.*)$", f.read(), re.M)
    except OSError:
        return set()
    return set(found.group(1).split()) if found else set()


def machine():
    """The processor, the system and the load, for the figures' context."""
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            found = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.M)
            model = found.group(1) if found else ""
    except OSError:
        pass
    return (f"{model or platform.machine()}, {os.cpu_count()} processors; "
            f"{platform.system()} {platform.release()}")


def load():
    one, five, fifteen = os.getloadavg()
    return f"load {one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 minutes)"


def missing_tools(counting):
    """What the run needs and does not find, with the package that brings it."""
    lacking = []
    if not os.access(TIME, os.X_OK):
        lacking.append((TIME, "time"))
    if counting and not shutil.which("valgrind"):
        lacking.append(("valgrind", "valgrind"))
    for tool, package in (("cat", "coreutils"), ("tr", "coreutils"), ("awk", "mawk")):
        if not shutil.which(tool):
            lacking.append((tool, package))
    return lacking


def install_hint(lacking):
    sudo = "" if os.geteuid() == 0 else "sudo "
    return ("missing: " + ", ".join(f"{tool} (Debian's package {package})" for tool, package in lacking)
            + f"\n{sudo}apt-get install " + " ".join(sorted({package for _, package in lacking})))


def timed(job):
    start = time.perf_counter()
    job()
    return time.perf_counter() - start


def calibrate(programs, folder, size, counting):
    """Seconds a run takes, as a fixed cost and a cost a byte, per command;
    and the generation's and the reference's cost a byte."""
    corpus = os.path.join(folder, "calibration")
    out = os.path.join(folder, "out")
    start = time.perf_counter()
    data = realistic(random.Random(0), min(size, CALIBRATION))
    rates = {"generate": (0, (time.perf_counter() - start) / len(data))}
    start = time.perf_counter()
    reference(data)
    rates["reference"] = (0, (time.perf_counter() - start) / len(data))
    with open(corpus, "wb") as f:
        f.write(data)
    fixed = min(run(["true"], b"", out)[0] for _ in range(3))
    commands = {name: lambda path=path: run_program(path, corpus, out)[0] for name, path in programs}
    commands.update({"cat": lambda: run(["cat", corpus], b"", out)[0],
                     "cat -s": lambda: run(["cat", "-s", corpus], b"", out)[0],
                     "git stripspace": lambda: run(["git", "stripspace"], corpus, out)[0],
                     "tr+awk": lambda: run(["sh", "-c", AWK, "sh", corpus], b"", out)[0]})
    for name, command in commands.items():
        if name == "git stripspace" and GIT_MISSING:
            continue
        rates[name] = (fixed, max(command() - fixed, 0) / len(data))
    if counting:  # valgrind's own start is long: a run on an empty file
        empty = timed(lambda: start_up(programs[0][1], folder))
        whole = timed(lambda: counted(programs[0][1], corpus, folder))
        rates["cachegrind"] = (empty, max(whole - empty, 0) / len(data))
    os.remove(corpus)
    return rates


def expected_seconds(rates, builds, size, rounds, counting):
    """The run's duration foreseen from the calibration's rates."""
    def cost(name, nbytes, times=1):
        fixed, per_byte = rates.get(name, (0, 0))
        return times * (fixed + per_byte * nbytes)
    total = 0.0
    for label, _ in CORPORA:
        total += cost("generate", min(size, UNIQUE_MAX)) + cost("reference", size)
        for place, _, _ in PLACES:
            core = builds if place == "tmpfs" else builds[:1]
            others = ["cat -s", "git stripspace"] + ["tr+awk"] * (label == "realistic" and place == "tmpfs")
            total += sum(cost(name, size, (rounds + 1) * CORE_REPEAT) for name in core + ["cat"])
            total += sum(cost(name, size, rounds + 1) for name in others)
        total += sum(cost(name, size, (rounds * CORE_REPEAT + 1)) for name in builds + ["cat"])
        if counting:
            total += cost("generate", min(size, COUNTS_MAX)) + cost("cachegrind", min(size, COUNTS_MAX))
    for factor in GROWTH:
        total += cost("generate", min(size * factor, UNIQUE_MAX)) + cost("reference", size * factor)
        total += cost("clewmark", size * factor, rounds * CORE_REPEAT + 2)
    return total


def side_by_side(programs, folders, seed, size, rounds):
    """Per place and corpus: the times of every command and the program's
    peaks; per corpus, the transform's CPU times. awk is timed on the
    realistic corpus on tmpfs, the build without the packed walk on tmpfs."""
    results, transforms = {}, {}
    for label, maker in CORPORA:
        corpus = {"tmpfs": os.path.join(folders["tmpfs"], file_name(label))}
        write_corpus(corpus["tmpfs"], maker, seed, size)
        corpus["disk"] = os.path.join(folders["disk"], file_name(label))
        shutil.copyfile(corpus["tmpfs"], corpus["disk"])
        with_awk = label == "realistic"
        awk_same = check_output(programs[0][1], corpus["tmpfs"], folders["tmpfs"], with_awk)
        for _, path in programs[1:]:
            check_output(path, corpus["tmpfs"], folders["tmpfs"])
        for place, source, target_folder in PLACES:
            here = programs if place == "tmpfs" else programs[:1]
            found = measure(here, corpus[source], folders[target_folder], rounds,
                            with_awk and place == "tmpfs")
            report(f"{label}, {size >> 20} MiB, {place}", found, awk_same, GIT_MISSING)
            results[(place, label)] = found
        transforms[label] = transform(programs, corpus["tmpfs"], rounds * CORE_REPEAT)
        report_transform(label, size, transforms[label])
        for path in corpus.values():
            os.remove(path)
    return results, transforms


def growth(program, folder, seed, size, rounds):
    """The program alone on realistic corpora of a quarter, the same and four
    times the size."""
    corpora = {}
    for factor in GROWTH:
        corpora[factor] = os.path.join(folder, f"alone-{factor}")
        write_corpus(corpora[factor], realistic, seed, int(size * factor))
        check_output(program, corpora[factor], folder)
    try:
        return alone(program, corpora, folder, rounds * CORE_REPEAT)
    finally:
        for path in corpora.values():
            os.remove(path)


def options():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="256M", help="corpus size (default 256M)")
    parser.add_argument("--rounds", type=int, default=9, help="counted rounds (default 9); the builds and cat run three times a round")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--program", default=os.path.join(here, "..", "build", "clewmark"))
    parser.add_argument("--avx2", help="a build without the packed AVX-512 walk, timed beside "
                        f"the program on tmpfs and for the transform ({AVX2_BUILD})")
    parser.add_argument("--disk", help="a folder on the disk's file system "
                        "(default: the program's folder)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--counts", action="store_true",
                        help="also count instructions and mispredicted branches (valgrind)")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a figure falls short of its goal")
    return parser.parse_args()


def builds(args):
    """Name and path of each build timed, or why the run cannot start."""
    programs = [("clewmark", os.path.abspath(args.program))]
    if args.avx2:
        programs.append(("clewmark AVX2", os.path.abspath(args.avx2)))
    for _, path in programs:
        if not os.access(path, os.X_OK):
            raise Failed(f"{path} is missing: build it first (see the README's Set-up)")
    return programs


def bench(args, programs, folders):
    """The whole run; whether every goal was met."""
    size = parse_size(args.size)
    names = [name for name, _ in programs]
    print(f"{', '.join(path for _, path in programs)}; disk: {folders['disk']}")
    print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {machine()}")
    print(f"at the start: {load()}")
    if not args.avx2:
        print(f"the AVX2 walk not timed: build it ({AVX2_BUILD}) and name it with --avx2")
    rates = calibrate(programs, folders["tmpfs"], size, args.counts)
    expected = expected_seconds(rates, names, size, args.rounds, args.counts)
    about = f"{expected / 60:.0f} min" if expected >= 90 else f"{expected:.0f} s"
    print(f"{size >> 20} MiB corpora, {args.rounds} round{'s' * (args.rounds != 1)}: "
          f"expected to take about {about} (from a calibration just now)")
    start = time.perf_counter()
    counted_figures = counts(programs[0][1], folders["tmpfs"], args.seed, size) if args.counts else {}
    results, transforms = side_by_side(programs, folders, args.seed, size, args.rounds)
    walls, peaks = growth(programs[0][1], folders["tmpfs"], args.seed, size, args.rounds)
    packed_here = set(PACKED_WALK_FLAGS) <= cpu_flags()
    met = summary(results, walls, peaks, counted_figures, transforms, packed_here, GIT_MISSING)
    table(results, counted_figures, GIT_MISSING)
    transform_table(results, transforms, size)
    print(f"\nat the end: {load()}; the run took {time.perf_counter() - start:.0f} s")
    return met


def main():
    sys.stdout.reconfigure(line_buffering=True)  # each line as it comes, through a pipe too
    args = options()
    lacking = missing_tools(args.counts)
    if lacking:
        sys.exit(install_hint(lacking))
    if not os.path.isdir("/dev/shm"):
        sys.exit("/dev/shm is missing: the benchmark times tmpfs")
    try:
        programs = builds(args)
    except Failed as failure:
        sys.exit(str(failure))
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    disk = os.path.abspath(args.disk or os.path.dirname(programs[0][1]))
    folders = {"tmpfs": tempfile.mkdtemp(prefix="clewmark-bench-", dir="/dev/shm"),
               "disk": tempfile.mkdtemp(prefix="bench-", dir=disk)}
    try:
        met = bench(args, programs, folders)
    except KeyboardInterrupt:
        ended = signal.SIGINT
    except Interrupted as signalled:
        ended = signalled.args[0]
    except BrokenPipeError:  # the reader of the output has gone (| head)
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        ended = signal.SIGPIPE
    except Failed as failure:
        ended = failure
    else:
        ended = None
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C does not cut the cleanup short
        for folder in folders.values():
            shutil.rmtree(folder, ignore_errors=True)
    if isinstance(ended, Failed):
        sys.exit(f"bench/run.py: {ended}")
    if ended is not None:
        print(f"\nbench/run.py: stopped by {signal.Signals(ended).name}; "
              "its corpora and outputs are removed", file=sys.stderr)
        sys.exit(128 + ended)
    if args.check and not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
