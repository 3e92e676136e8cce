#!/usr/bin/env python3
"""Times clewmark against cat and its peers on large generated corpora.

Usage: bench/run.py [--size 256M] [--rounds 9] [--program build/clewmark]
                    [--disk DIR] [--counts] [--check]

Each corpus is made deterministically from a seed. The program's output is
checked byte for byte against a plain reference of the trimming rules
before anything is timed. It is then timed where users keep their files,
each time side by side with cat reading and writing in the same place: input
and output on the disk's file system (a folder beside the program, or
--disk), both on tmpfs (/dev/shm), and the input on tmpfs with the output on
the disk. Commands run alternately, round by round, and the figures printed
are medians and medians of pair-by-pair ratios measured in the same run.
With --counts, the program also runs under cachegrind on each corpus (at
most 32 MiB of it): instructions a byte and mispredicted branches a line do
not move with the load of a shared machine as times do. valgrind hides
AVX-512 from the program, so these are the counts of the AVX2 walk.

The summary compares the figures with the project's goals (GOALS below).
With --check the run exits with status 1 when any is short; without it,
the status says only whether the run itself worked.
"""

import argparse
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

WHITE = b" \t\n\v\f\r"
PIECE_MAX = 255
UNIQUE_MAX = 32 << 20  # generated text beyond this is the same text again
TIME = "/usr/bin/time"  # GNU time, Debian's package time
COUNTS_MAX = 32 << 20  # the size of the corpora counted under cachegrind

WORDS = ("the of and to in is it for on that with as was by this be are or from at "
         "line file text copy value result table order system count error item "
         "name list data record entry field index buffer piece output input").split()
CODE = ["int {w} = {n};", "if ({w} > {n}) {{", "return {w};", "}}", "{w}({w}, {n});",
        "for (i = 0; i < {n}; i++)", "/* {w} {w} */", "#define {W} {n}", "\t{w} += {n};"]


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text[-1].upper() in units:
        return int(float(text[:-1]) * units[text[-1].upper()])
    return int(text)


def realistic_line(rng):
    if rng.random() < 0.5:
        w = rng.choice(WORDS)
        line = " " * (4 * rng.randrange(4)) + rng.choice(CODE).format(
            w=w, W=w.upper(), n=rng.randrange(1000))
    else:
        line = " ".join(rng.choices(WORDS, k=rng.randrange(3, 16))).capitalize() + "."
    if rng.random() < 0.002:
        line = " ".join([line] * (300 // len(line) + 2))  # longer than a piece
    if rng.random() < 0.001:
        line = "\f"
    if rng.random() < 0.2:
        line += "".join(rng.choices(" \t", k=rng.randrange(1, 6)))
    return line.encode()


def realistic(rng, size):
    parts, total = [], 0
    while total < size:
        line = realistic_line(rng)
        if rng.random() < 0.08:
            line += b"\n" * rng.randrange(1, 6)  # a blank run of 1 to 5 lines
        line += b"\r\n" if rng.random() < 0.5 else b"\n"
        parts.append(line)
        total += len(line)
    return b"".join(parts)


def no_line_feed(rng, size):
    return bytes(rng.choice(b"abcdefgh   \t") for _ in range(1 << 16)) * (size >> 16)


def mostly_white(rng, size):
    return realistic(rng, size).translate(bytes.maketrans(b"aeiounrst.", b"     \t \t  "))


def carriage_returns(rng, size):
    return realistic(rng, size).replace(b"\r\n", b"\n").replace(b"\n", b"\r")


def long_lines(rng, size):
    """Generated JSON records and minified code, 200 to 2,000 bytes a line,
    a third of them ending in CR LF."""
    parts, total = [], 0
    while total < size:
        target = rng.randrange(200, 2001)
        fields = []
        length = 2
        while length < target:
            w = rng.choice(WORDS)
            field = rng.choice([f'"{w}":{rng.randrange(100000)}', f'"{w}":"{" ".join(rng.choices(WORDS, k=3))}"',
                                f'"{w}":[{rng.randrange(99)},{rng.randrange(99)}]', f'function {w}(a,b){{return a+b;}}'])
            fields.append(field)
            length += len(field) + 1
        line = ("{" + ",".join(fields) + "}")[:target]
        if rng.random() < 0.1:
            line += " " * rng.randrange(1, 4)
        line = line.encode() + (b"\r\n" if rng.random() < 1 / 3 else b"\n")
        parts.append(line)
        total += len(line)
    return b"".join(parts)


def write_corpus(path, maker, seed, size):
    block = maker(random.Random(seed), min(size, UNIQUE_MAX))[:UNIQUE_MAX]
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(block[:left])
            left -= len(block[:left])


def reference(data):
    """The trimming rules written plainly: the bytes the program must write."""
    data = data.split(b"\x1a", 1)[0].replace(b"\r", b"")
    out, blank_run = [], 0
    lines = data.split(b"\n")
    last = lines.pop()
    lines = [line + b"\n" for line in lines] + ([last] if last else [])
    for line in lines:
        for at in range(0, len(line), PIECE_MAX):
            piece = line[at:at + PIECE_MAX].rstrip(WHITE)
            if piece:
                blank_run = 0
            else:
                blank_run += 1
                if blank_run > 1:
                    continue
            out.append(piece + b"\r\n")
    return b"".join(out)


# The same bytes as the program where the corpus has no Ctrl-Z: CRs dropped,
# pieces of 255 bytes, trailing white space trimmed, blank runs squeezed.
AWK = (r"""tr -d '\r' < "$1" | LC_ALL=C awk 'BEGIN { ORS = "" } { line = $0 "\n"; """
       r"""while (line != "") { p = substr(line, 1, 255); line = substr(line, 256); """
       r"""sub(/[[:space:]]+$/, "", p); if (p == "") { if (++b > 1) continue } else b = 0; """
       r"""print p "\r\n" } }'""")


def run(argv, stdin, stdout_path, cwd=None, peak_file=None):
    """Runs one command; its wall time in seconds and peak resident KiB.
    stdin is bytes to send, or the path of a file to read from. GNU time
    reports the peak: a child forked from this large Python process would
    count Python's own pages in its rusage."""
    peak_file = peak_file or stdout_path + ".peak"
    with open(stdout_path, "wb") as out:
        source = open(stdin, "rb") if isinstance(stdin, str) else subprocess.PIPE
        start = time.perf_counter()
        proc = subprocess.Popen([TIME, "-f", "%M", "-o", peak_file] + argv, stdin=source,
                                stdout=out, stderr=subprocess.DEVNULL, cwd=cwd)
        if source is subprocess.PIPE:
            proc.stdin.write(stdin)
            proc.stdin.close()
        status = proc.wait()
        wall = time.perf_counter() - start
        if source is not subprocess.PIPE:
            source.close()
    if status != 0:
        sys.exit(f"{argv[0]} failed with status {status}")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    os.remove(peak_file)
    return wall, peak


def run_program(program, corpus, out):
    if os.path.exists(out):
        os.remove(out)
    # The program takes names of at most 29 bytes: it runs in the output's
    # folder, where a link leads to a corpus kept elsewhere. The output is
    # new each run, so the overwrite question is never asked.
    work = os.path.dirname(out)
    name = os.path.basename(corpus)
    if os.path.dirname(corpus) != work:
        name = "corpus-link"
        link = os.path.join(work, name)
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(corpus, link)
    names = f"{name}\n{os.path.basename(out)}\n"
    return run([program], names.encode(), os.devnull, cwd=work, peak_file=out + ".peak")


def peers(corpus, with_awk):
    """Name, argv and standard input of each command timed beside the program.
    awk cuts long lines slowly, so it is timed on the realistic corpus only."""
    found = [("cat", ["cat", corpus], b""), ("cat -s", ["cat", "-s", corpus], b"")]
    if shutil.which("git"):
        found.append(("git stripspace", ["git", "stripspace"], corpus))
    if with_awk:
        found.append(("tr+awk", ["sh", "-c", AWK, "sh", corpus], b""))
    return found


def measure(program, corpus, work, rounds, with_awk):
    """Wall times per command and the program's peak KiB, round by round,
    every output written in work."""
    out = os.path.join(work, "out")
    entries = [("clewmark", None, None)] + peers(corpus, with_awk)
    times = {name: [] for name, _, _ in entries}
    rss = []
    for r in range(rounds + 1):
        order = entries if r % 2 == 0 else entries[::-1]
        for name, argv, stdin in order:
            if argv is None:
                wall, peak = run_program(program, corpus, out)
                rss.append(peak)
            else:
                wall, peak = run(argv, stdin, out)
            if r > 0:  # the first round warms the caches
                times[name].append(wall)
            os.remove(out)
    return times, rss


def check_output(program, corpus, work, with_awk=False):
    out = os.path.join(work, "check")
    run_program(program, corpus, out)
    with open(corpus, "rb") as f:
        expected = reference(f.read())
    with open(out, "rb") as f:
        same = f.read() == expected
    os.remove(out)
    if not same:
        sys.exit(f"clewmark's output differs from the reference on {corpus}")
    if not with_awk:
        return False
    awk_out = os.path.join(work, "check-awk")
    run(["sh", "-c", AWK, "sh", corpus], b"", awk_out)
    with open(awk_out, "rb") as f:
        awk_same = f.read() == expected
    os.remove(awk_out)
    return awk_same


def ratios(a, b):
    return statistics.median(x / y for x, y in zip(a, b))


def report(label, times, rss, awk_same):
    prog = times["clewmark"]
    print(f"\n{label}")
    for name, t in times.items():
        note = ""
        if name == "tr+awk" and not awk_same:
            note = "  (output not identical)"
        print(f"  {name:15} median {statistics.median(t) * 1000:9.1f} ms{note}")
    print(f"  clewmark / cat            {ratios(prog, times['cat']):6.2f}")
    for name in times:
        if name not in ("clewmark", "cat"):
            print(f"  {name + ' / clewmark':25} {ratios(times[name], prog):6.2f}")
    print(f"  clewmark peak resident    {max(rss) / 1024:6.2f} MiB")
    return ratios(prog, times["cat"])


def target(ok, text):
    print(f"{'ok   ' if ok else 'short'} {text}")
    return ok


# The project's goals for a build on a processor with AVX-512 VBMI2 (the
# instruction counts are of the AVX2 walk, which cachegrind runs).
GOALS = {
    "same place": 1.2,         # clewmark / cat at most, input and output on one file system
    "tmpfs to disk": 1.3,      # clewmark / cat at most, input on tmpfs, output on the disk
    "peers": 2.5,              # cat -s / clewmark and git stripspace / clewmark at least
    "peak MiB": 4.0,           # peak resident at most, and within 10 % at 1/4 and 4 times the size
    "growth": (3.5, 4.5),      # time at 4 times the size
    "instructions": 3.94,      # a byte on realistic text, at most
    "mispredicts": 0.155,      # a line on realistic text, at most
}


def program_alone(program, work, maker, seed, size, rounds):
    """Median wall time and peak KiB of the program alone on a fresh corpus."""
    corpus = os.path.join(work, "alone")
    out = os.path.join(work, "out")
    write_corpus(corpus, maker, seed, size)
    check_output(program, corpus, work)
    walls, peaks = [], []
    for r in range(rounds + 1):
        wall, peak = run_program(program, corpus, out)
        os.remove(out)
        if r > 0:
            walls.append(wall)
            peaks.append(peak)
    os.remove(corpus)
    return statistics.median(walls), max(peaks)


def counted(program, corpus, work):
    """Instructions and mispredicted branches of one run under cachegrind,
    and the lines it wrote."""
    out = os.path.join(work, "counted")
    names = f"{os.path.basename(corpus)}\n{os.path.relpath(out, work)}\n"
    proc = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no", "--branch-sim=yes",
                           "--cachegrind-out-file=/dev/null", program], input=names.encode(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=work, check=True)
    with open(out, "rb") as f:
        figures = {"lines": max(f.read().count(b"\n"), 1)}
    os.remove(out)
    report = proc.stderr.decode()
    for key, pattern in (("instructions", r"I\s+refs:\s+([\d,]+)"),
                         ("mispredicts", r"Mispredicts:\s+([\d,]+)")):
        found = re.search(pattern, report)
        if not found:
            sys.exit(f"cachegrind printed no {key}:\n{report}")
        figures[key] = int(found.group(1).replace(",", ""))
    return figures


def counts(program, work, seed, size):
    """Per corpus: instructions a byte and mispredicted branches a line written
    (a piece is a line: a corpus without line feeds is all pieces)."""
    size = min(size, COUNTS_MAX)
    print(f"\ncounts under cachegrind, {size >> 20} MiB")
    found = {}
    for label, maker in CORPORA:
        corpus = os.path.join(work, label.replace(" ", "-"))
        write_corpus(corpus, maker, seed, size)
        figures = counted(program, corpus, work)
        os.remove(corpus)
        per_byte = figures["instructions"] / size
        per_line = figures["mispredicts"] / figures["lines"]
        print(f"  {label:20} {per_byte:6.2f} instructions a byte  "
              f"{per_line:6.3f} mispredicted branches a line")
        found[label] = (per_byte, per_line)
    return found


CORPORA = [("realistic", realistic), ("no line feed", no_line_feed),
           ("mostly white space", mostly_white), ("CR-separated", carriage_returns),
           ("long lines", long_lines)]


# Where the corpus and the outputs are: the input's and the output's folder.
PLACES = [("disk", "disk", "disk"), ("tmpfs", "tmpfs", "tmpfs"),
          ("tmpfs to disk", "tmpfs", "disk")]


def side_by_side(program, folders, seed, size, rounds):
    """Per place and corpus: the program/cat ratio, the times of every
    command, the peaks. awk is timed on the realistic corpus on tmpfs."""
    results = {}
    for label, maker in CORPORA:
        corpus = {"tmpfs": os.path.join(folders["tmpfs"], label.replace(" ", "-"))}
        write_corpus(corpus["tmpfs"], maker, seed, size)
        corpus["disk"] = os.path.join(folders["disk"], os.path.basename(corpus["tmpfs"]))
        shutil.copyfile(corpus["tmpfs"], corpus["disk"])
        with_awk = label == "realistic"
        awk_same = check_output(program, corpus["tmpfs"], folders["tmpfs"], with_awk)
        for place, source, target_folder in PLACES:
            awk_here = with_awk and place == "tmpfs"
            times, rss = measure(program, corpus[source], folders[target_folder], rounds, awk_here)
            ratio = report(f"{label}, {size >> 20} MiB, {place}", times, rss, awk_same)
            results[(place, label)] = (ratio, times, rss)
        for path in corpus.values():
            os.remove(path)
    return results


def summary(results, alone, counted_figures):
    """Each figure against its goal; whether all were met."""
    print("\nsummary against the project's goals")
    oks = []
    if counted_figures:
        per_byte, per_line = counted_figures["realistic"]
        oks.append(target(per_byte <= GOALS["instructions"],
                          f"instructions a byte on realistic {per_byte:.2f} "
                          f"(at most {GOALS['instructions']})"))
        oks.append(target(per_line <= GOALS["mispredicts"],
                          f"mispredicted branches a line on realistic {per_line:.4f} "
                          f"(at most {GOALS['mispredicts']})"))
    for (place, label), (r, times, _) in results.items():
        most = GOALS["tmpfs to disk"] if place == "tmpfs to disk" else GOALS["same place"]
        oks.append(target(r <= most, f"clewmark / cat on {label}, {place}: {r:.2f} (at most {most})"))
        if label == "realistic":
            for peer in ("git stripspace", "cat -s"):
                if peer in times:
                    pr = ratios(times[peer], times["clewmark"])
                    oks.append(target(pr >= GOALS["peers"], f"{peer} / clewmark on {label}, "
                                      f"{place}: {pr:.2f} (at least {GOALS['peers']})"))
    base_wall, base_rss = alone[1]
    oks.append(target(base_rss <= GOALS["peak MiB"] * 1024,
                      f"peak resident {base_rss / 1024:.2f} MiB (at most {GOALS['peak MiB']})"))
    for factor in (0.25, 4):
        grown = alone[factor][1] / base_rss
        oks.append(target(0.9 <= grown <= 1.1,
                          f"peak resident at {factor}x the size: {grown:.3f}x (within 10 %)"))
    growth = alone[4][0] / base_wall
    low, high = GOALS["growth"]
    oks.append(target(low <= growth <= high,
                      f"time at 4x the size: {growth:.2f}x ({low} to {high})"))
    print(f"{sum(oks)} ok, {len(oks) - sum(oks)} short")
    return all(oks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="256M", help="corpus size (default 256M)")
    parser.add_argument("--rounds", type=int, default=9, help="counted rounds (default 9)")
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--program", default=os.path.join(here, "..", "build", "clewmark"))
    parser.add_argument("--disk", help="a folder on the disk's file system "
                        "(default: the program's folder)")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--counts", action="store_true",
                        help="also count instructions and mispredicted branches (valgrind)")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a figure falls short of its goal")
    args = parser.parse_args()
    if not os.access(TIME, os.X_OK):
        sys.exit(f"{TIME} is missing: apt-get install time")
    if args.counts and not shutil.which("valgrind"):
        sys.exit("valgrind is missing: apt-get install valgrind")
    if not os.path.isdir("/dev/shm"):
        sys.exit("/dev/shm is missing: the benchmark times tmpfs")
    size = parse_size(args.size)
    program = os.path.abspath(args.program)
    disk = os.path.abspath(args.disk or os.path.dirname(program))
    folders = {"tmpfs": tempfile.mkdtemp(prefix="clewmark-bench-", dir="/dev/shm"),
               "disk": tempfile.mkdtemp(prefix="bench-", dir=disk)}
    try:
        print(f"{program}; disk: {folders['disk']}")
        counted_figures = counts(program, folders["tmpfs"], args.seed, size) if args.counts else {}
        results = side_by_side(program, folders, args.seed, size, args.rounds)
        # Peak memory and time of the program alone at a quarter, the same
        # and four times the size, for growth with the input.
        alone = {factor: program_alone(program, folders["tmpfs"], realistic, args.seed,
                                       int(size * factor), args.rounds)
                 for factor in (0.25, 1, 4)}
        met = summary(results, alone, counted_figures)
    finally:
        for folder in folders.values():
            shutil.rmtree(folder, ignore_errors=True)
    if args.check and not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
