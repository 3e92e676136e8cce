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
are medians, and medians of pair-by-pair ratios measured in the same run
with their spread: the smallest and the largest ratio of a pair. The load
of the machine is printed at the start and at the end. With --counts, the program also runs under cachegrind on each corpus (at
most 32 MiB of it): instructions a byte and mispredicted branches a line do
not move with the load of a shared machine as times do. valgrind hides
AVX-512 from the program, so these are the counts of the AVX2 walk.

The summary compares the figures with the project's goals (GOALS below).
A figure whose pairs do not all give the same verdict, and whose spread is
wider than SPREAD_MAX of its median, or that has fewer than PAIRS_MIN
pairs, is too wide to judge: the summary says so instead of a verdict.
With --check the run exits with status 1 when a goal is short or cannot be
judged; without it, the status says only whether the run itself worked.
A table of the figures for the README ends the run.
"""

import argparse
import os
import platform
import random
import re
import shutil
import signal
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
SPREAD_MAX = 0.2  # the widest spread, as a share of its median, that is judged when its pairs disagree
PAIRS_MIN = 3  # the fewest pairs that a ratio is judged on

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
        try:
            if source is subprocess.PIPE:
                proc.stdin.write(stdin)
                proc.stdin.close()
            status = proc.wait()
        except BaseException:  # interrupted: the command goes too, before its folder is removed
            proc.kill()
            proc.wait()
            raise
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
    if not GIT_MISSING:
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


GIT_MISSING = "" if shutil.which("git") else "git is not installed (Debian's package git)"


def ratios(a, b):
    """The pair-by-pair ratios a / b, for their median and spread."""
    return [x / y for x, y in zip(a, b)]


def shown(pairs, places=2):
    """A ratio as its median with its spread: 1.11 (1.03-1.18)."""
    return (f"{statistics.median(pairs):.{places}f} "
            f"({min(pairs):.{places}f}-{max(pairs):.{places}f})")


def report(label, times, rss, awk_same):
    prog = times["clewmark"]
    print(f"\n{label}")
    for name, t in times.items():
        note = ""
        if name == "tr+awk" and not awk_same:
            note = "  (output not identical)"
        print(f"  {name:15} median {statistics.median(t) * 1000:9.1f} ms{note}")
    if GIT_MISSING:
        print(f"  git stripspace  left out: {GIT_MISSING}")
    print(f"  clewmark / cat            {shown(ratios(prog, times['cat']))}")
    for name in times:
        if name not in ("clewmark", "cat"):
            print(f"  {name + ' / clewmark':25} {shown(ratios(times[name], prog))}")
    print(f"  clewmark peak resident    {max(rss) / 1024:6.2f} MiB")


def verdict(pairs, meets):
    """True (met), False (short), or why it is not judged: the pairs are too
    few, or they disagree over a spread too wide for the median to decide."""
    if len(pairs) < PAIRS_MIN:
        return f"too few pairs to judge (fewer than {PAIRS_MIN})"
    median = statistics.median(pairs)
    disagree = len({meets(r) for r in pairs}) > 1
    if disagree and max(pairs) - min(pairs) > SPREAD_MAX * median:
        return "too wide to judge: its pairs fall on both sides of the goal"
    return meets(median)


def target(ok, text):
    """Prints one goal's line; ok is True, False or why it is not judged."""
    if ok is True or ok is False:
        print(f"{'ok   ' if ok else 'short'} {text}")
    else:
        print(f"?     {text}  {ok}")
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


def alone(program, work, seed, size, rounds):
    """Wall times and peak KiB of the program alone on realistic corpora of a
    quarter, the same and four times the size, run in turn round by round so
    that the times at two sizes pair up."""
    corpora = {}
    for factor in GROWTH:
        corpora[factor] = os.path.join(work, f"alone-{factor}")
        write_corpus(corpora[factor], realistic, seed, int(size * factor))
        check_output(program, corpora[factor], work)
    out = os.path.join(work, "out")
    walls = {factor: [] for factor in GROWTH}
    peaks = {factor: [] for factor in GROWTH}
    for r in range(rounds + 1):
        for factor in GROWTH if r % 2 == 0 else GROWTH[::-1]:
            wall, peak = run_program(program, corpora[factor], out)
            os.remove(out)
            if r > 0:
                walls[factor].append(wall)
                peaks[factor].append(peak)
    for path in corpora.values():
        os.remove(path)
    return walls, peaks


GROWTH = (0.25, 1, 4)  # the sizes, as factors of --size, at which memory and time are compared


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
    """Per place and corpus: the times of every command and the program's
    peaks. awk is timed on the realistic corpus on tmpfs."""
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
            report(f"{label}, {size >> 20} MiB, {place}", times, rss, awk_same)
            results[(place, label)] = (times, rss)
        for path in corpus.values():
            os.remove(path)
    return results


def summary(results, walls, peaks, counted_figures):
    """Each figure against its goal; whether every goal was met."""
    print("\nsummary against the project's goals")
    oks = []
    if counted_figures:
        per_byte, per_line = counted_figures["realistic"]
        oks.append(target(per_byte <= GOALS["instructions"],
                          f"instructions a byte on realistic {per_byte:.3f} "
                          f"(at most {GOALS['instructions']})"))
        oks.append(target(per_line <= GOALS["mispredicts"],
                          f"mispredicted branches a line on realistic {per_line:.4f} "
                          f"(at most {GOALS['mispredicts']})"))
    for (place, label), (times, _) in results.items():
        most = GOALS["tmpfs to disk"] if place == "tmpfs to disk" else GOALS["same place"]
        pairs = ratios(times["clewmark"], times["cat"])
        oks.append(target(verdict(pairs, lambda r: r <= most),
                          f"clewmark / cat on {label}, {place}: {shown(pairs)} (at most {most})"))
        if label == "realistic":
            for peer in ("git stripspace", "cat -s"):
                if peer not in times:
                    print(f"-     {peer} / clewmark on {label}, {place}: left out, {GIT_MISSING}")
                    continue
                pairs = ratios(times[peer], times["clewmark"])
                oks.append(target(verdict(pairs, lambda r: r >= GOALS["peers"]),
                                  f"{peer} / clewmark on {label}, {place}: {shown(pairs)} "
                                  f"(at least {GOALS['peers']})"))
    base_rss = max(peaks[1])
    oks.append(target(base_rss <= GOALS["peak MiB"] * 1024,
                      f"peak resident {base_rss / 1024:.2f} MiB (at most {GOALS['peak MiB']})"))
    for factor in (0.25, 4):
        grown = max(peaks[factor]) / base_rss
        oks.append(target(0.9 <= grown <= 1.1,
                          f"peak resident at {factor}x the size: {grown:.3f}x (within 10 %)"))
    low, high = GOALS["growth"]
    pairs = ratios(walls[4], walls[1])
    oks.append(target(verdict(pairs, lambda r: low <= r <= high),
                      f"time at 4x the size: {shown(pairs)}x ({low} to {high})"))
    met = [ok for ok in oks if ok is True]
    short = [ok for ok in oks if ok is False]
    print(f"{len(met)} ok, {len(short)} short, {len(oks) - len(met) - len(short)} not judged")
    return len(met) == len(oks)


def table(results, counted_figures):
    """The figures as the README's table: ratios with their spreads."""
    print("\ntable for the README")
    print("| corpus | clewmark / cat: disk | tmpfs | tmpfs to disk "
          "| cat -s / clewmark: disk, tmpfs, tmpfs to disk "
          "| git stripspace / clewmark: the same | instructions a byte | mispredicts a line |")
    print("|---|---|---|---|---|---|---|---|")
    for label, _ in CORPORA:
        cells = [label]
        for place, _, _ in PLACES:
            times = results[(place, label)][0]
            cells.append(shown(ratios(times["clewmark"], times["cat"])))
        for peer in ("cat -s", "git stripspace"):
            each = [results[(place, label)][0].get(peer) for place, _, _ in PLACES]
            prog = [results[(place, label)][0]["clewmark"] for place, _, _ in PLACES]
            cells.append(f"left out: {GIT_MISSING}" if None in each else
                         ", ".join(shown(ratios(t, p)) for t, p in zip(each, prog)))
        counted_here = counted_figures.get(label)
        cells += [f"{counted_here[0]:.3f}", f"{counted_here[1]:.4f}"] if counted_here else ["", ""]
        print("| " + " | ".join(cells) + " |")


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


def interrupted(number, _frame):
    """SIGTERM and SIGHUP end the run as Ctrl-C does: through the cleanup."""
    raise SystemExit(128 + number)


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
    program = os.path.abspath(args.program)
    lacking = missing_tools(args.counts)
    if lacking:
        sys.exit("missing: " + ", ".join(f"{tool} (Debian's package {package})" for tool, package in lacking)
                 + "\napt-get install " + " ".join(sorted({package for _, package in lacking})))
    if not os.access(program, os.X_OK):
        sys.exit(f"{program} is missing: build it first (see the README's Set-up)")
    if not os.path.isdir("/dev/shm"):
        sys.exit("/dev/shm is missing: the benchmark times tmpfs")
    size = parse_size(args.size)
    disk = os.path.abspath(args.disk or os.path.dirname(program))
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, interrupted)
    folders = {"tmpfs": tempfile.mkdtemp(prefix="clewmark-bench-", dir="/dev/shm"),
               "disk": tempfile.mkdtemp(prefix="bench-", dir=disk)}
    try:
        print(f"{program}; disk: {folders['disk']}")
        print(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; {machine()}")
        print(f"at the start: {load()}")
        print(f"{size >> 20} MiB corpora, {args.rounds} rounds")
        counted_figures = counts(program, folders["tmpfs"], args.seed, size) if args.counts else {}
        results = side_by_side(program, folders, args.seed, size, args.rounds)
        walls, peaks = alone(program, folders["tmpfs"], args.seed, size, args.rounds)
        met = summary(results, walls, peaks, counted_figures)
        table(results, counted_figures)
        print(f"\nat the end: {load()}")
    finally:
        for folder in folders.values():
            shutil.rmtree(folder, ignore_errors=True)
    if args.check and not met:
        sys.exit(1)


if __name__ == "__main__":
    main()
