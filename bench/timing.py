"""Runs the program and its peers and takes their times: wall times paired
with cat's, peak resident memory, and the CPU time of the transform."""

import os
import shutil
import subprocess
import time
from dataclasses import dataclass, field

from corpora import AWK, reference

TIME = "/usr/bin/time"  # GNU time, Debian's package time
GIT_MISSING = "" if shutil.which("git") else "git is not installed (Debian's package git)"
CORE_REPEAT = 3  # times a round the builds and cat run, for more pairs at little cost
GROWTH = (0.25, 1, 4)  # the sizes, as factors of --size, at which memory and time are compared


class Failed(Exception):
    """A command the benchmark runs failed: the run ends, saying which."""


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
        raise Failed(f"{argv[0]} failed with status {status}")
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    os.remove(peak_file)
    return wall, peak


def names_in(folder, corpus):
    """The name by which the program, run in folder, reads the corpus. The
    program takes names of at most 29 bytes: a corpus kept elsewhere is
    reached through a link in folder."""
    if os.path.dirname(corpus) == folder:
        return os.path.basename(corpus)
    link = os.path.join(folder, "corpus-link")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(corpus, link)
    return "corpus-link"


def run_program(program, corpus, out):
    """Runs the program in the output's folder; the output is new each run,
    so the overwrite question is never asked."""
    if os.path.exists(out):
        os.remove(out)
    work = os.path.dirname(out)
    names = f"{names_in(work, corpus)}\n{os.path.basename(out)}\n"
    return run([program], names.encode(), os.devnull, cwd=work, peak_file=out + ".peak")


def cpu_time(argv, stdin, cwd):
    """Runs one command with its output to /dev/null; its user and system
    CPU time in seconds."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, cwd=cwd)
    try:
        proc.stdin.write(stdin)
        proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise Failed(f"{argv[0]} failed with status {proc.returncode}")
    return usage.ru_utime + usage.ru_stime


def program_to_null(program, corpus):
    """The program's argv and input for a trim of corpus to /dev/null, which
    exists: the overwrite question is answered yes."""
    return [program], f"{os.path.basename(corpus)}\n/dev/null\ny\n".encode()


def peers(corpus, with_awk):
    """Name, argv and standard input of each command timed beside the program.
    awk cuts long lines slowly, so it is timed on the realistic corpus only."""
    found = [("cat", ["cat", corpus], b""), ("cat -s", ["cat", "-s", corpus], b"")]
    if not GIT_MISSING:
        found.append(("git stripspace", ["git", "stripspace"], corpus))
    if with_awk:
        found.append(("tr+awk", ["sh", "-c", AWK, "sh", corpus], b""))
    return found


@dataclass
class Measured:
    """One corpus in one place: each command's wall times, the pairs'
    ratios by the names of the two commands, and the program's peaks."""
    walls: dict = field(default_factory=dict)
    ratios: dict = field(default_factory=dict)
    peaks: list = field(default_factory=list)


def timed_in_turn(entries, reverse, out, found, counted):
    """Runs each entry once, in turn or the other way round, each writing
    out; their walls."""
    walls = {}
    for name, start in entries[::-1] if reverse else entries:
        walls[name], peak = start()
        os.remove(out)
        if counted:
            found.walls[name].append(walls[name])
            if name == "clewmark":
                found.peaks.append(peak)
    return walls


def measure(programs, corpus, work, rounds, with_awk):
    """Round by round, every output written in work: the builds and cat
    CORE_REPEAT times, each time side by side, and the peers once beside the
    first of them. programs: name and path of each build timed, the first
    named clewmark. The first round warms the caches and is not counted."""
    out = os.path.join(work, "out")
    core = [(name, lambda path=path: run_program(path, corpus, out)) for name, path in programs]
    others = []
    for name, argv, stdin in peers(corpus, with_awk):
        entry = (name, lambda argv=argv, stdin=stdin: run(argv, stdin, out))
        (core if name == "cat" else others).append(entry)
    found = Measured(walls={name: [] for name, _ in core + others})
    for r in range(rounds + 1):
        for rep in range(CORE_REPEAT):
            reverse = (r * CORE_REPEAT + rep) % 2 == 1
            walls = timed_in_turn(core, reverse, out, found, r > 0)
            if rep == 0:
                walls.update(timed_in_turn(others, reverse, out, found, r > 0))
            if r == 0:
                continue
            for name, _ in programs:
                found.ratios.setdefault((name, "cat"), []).append(walls[name] / walls["cat"])
            for name, _ in others if rep == 0 else []:
                found.ratios.setdefault((name, "clewmark"), []).append(
                    walls[name] / walls["clewmark"])
    return found


@dataclass
class Transform:
    """The CPU time of one build's runs to /dev/null, and the speed of its
    transform in GB/s pair by pair: the corpus over the CPU time beyond
    cat's in the same round."""
    cpu: list = field(default_factory=list)
    speeds: list = field(default_factory=list)


def speed(size, cpu, cat_cpu):
    beyond = cpu - cat_cpu
    return size / beyond / 1e9 if beyond > 0 else float("inf")


def transform(programs, corpus, rounds):
    """Per build, and for cat, the CPU time of each round's run reading the
    corpus and writing /dev/null, in turn and the other way round in the next
    round; the speeds of the builds' transforms."""
    folder = os.path.dirname(corpus)
    entries = [(name, *program_to_null(path, corpus)) for name, path in programs]
    entries.append(("cat", ["cat", corpus], b""))
    found = {name: Transform() for name, _, _ in entries}
    for r in range(rounds + 1):
        for name, argv, stdin in entries if r % 2 == 0 else entries[::-1]:
            cpu = cpu_time(argv, stdin, folder)
            if r > 0:
                found[name].cpu.append(cpu)
    size = os.path.getsize(corpus)
    for name, _ in programs:
        found[name].speeds = [speed(size, a, b) for a, b in zip(found[name].cpu, found["cat"].cpu)]
    return found


def check_output(program, corpus, work, with_awk=False):
    """Ends the run unless the program writes the reference's bytes; whether
    the tr | awk pipeline does too."""
    out = os.path.join(work, "check")
    run_program(program, corpus, out)
    if not os.path.exists(out):
        raise Failed(f"{program} wrote no output from {corpus}")
    with open(corpus, "rb") as f:
        expected = reference(f.read())
    with open(out, "rb") as f:
        same = f.read() == expected
    os.remove(out)
    if not same:
        raise Failed(f"{program}'s output differs from the reference on {corpus}")
    if not with_awk:
        return False
    awk_out = os.path.join(work, "check-awk")
    run(["sh", "-c", AWK, "sh", corpus], b"", awk_out)
    with open(awk_out, "rb") as f:
        awk_same = f.read() == expected
    os.remove(awk_out)
    return awk_same


def alone(program, corpora, work, rounds):
    """Wall times and peak KiB of the program alone on the corpora of each
    factor of GROWTH, run in turn round by round so that the times at two
    sizes pair up."""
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
    return walls, peaks
