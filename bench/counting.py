"""Instructions and mispredicted branches under cachegrind: counts that do
not move with the load of a shared machine as times do. valgrind hides
AVX-512 from the program, so these are the counts of the AVX2 walk. The
program's start-up (the loader, libedit and the libraries it loads) is
counted on an empty file and taken off, so that the figures are the pass's
whatever the build links and whatever the size."""

import os
import re
import subprocess

from corpora import CORPORA, file_name, write_corpus
from timing import Failed

COUNTS_MAX = 32 << 20  # the size of the corpora counted under cachegrind


def counted(program, corpus, work):
    """Instructions and mispredicted branches of one run under cachegrind,
    and the lines it wrote."""
    out = os.path.join(work, "counted")
    names = f"{os.path.basename(corpus)}\n{os.path.relpath(out, work)}\n"
    proc = subprocess.run(["valgrind", "--tool=cachegrind", "--cache-sim=no", "--branch-sim=yes",
                           "--cachegrind-out-file=/dev/null", program], input=names.encode(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, cwd=work)
    report = proc.stderr.decode()
    if proc.returncode != 0:
        raise Failed(f"{program} under cachegrind failed with status {proc.returncode}:\n{report}")
    if not os.path.exists(out):
        raise Failed(f"{program} under cachegrind wrote no output from {corpus}")
    with open(out, "rb") as f:
        figures = {"lines": f.read().count(b"\n")}
    os.remove(out)
    for key, pattern in (("instructions", r"I\s+refs:\s+([\d,]+)"),
                         ("mispredicts", r"Mispredicts:\s+([\d,]+)")):
        found = re.search(pattern, report)
        if not found:
            raise Failed(f"cachegrind printed no {key}:\n{report}")
        figures[key] = int(found.group(1).replace(",", ""))
    return figures


def start_up(program, work):
    """The counts of a run on an empty file."""
    empty = os.path.join(work, "empty")
    open(empty, "wb").close()
    figures = counted(program, empty, work)
    os.remove(empty)
    return figures


def counts(program, work, seed, size):
    """Per corpus: instructions a byte and mispredicted branches a line
    written (a piece is a line: a corpus without line feeds is all pieces),
    the start-up's taken off."""
    size = min(size, COUNTS_MAX)
    base = start_up(program, work)
    print(f"\ncounts under cachegrind, {size >> 20} MiB, the AVX2 walk; the start-up "
          f"(a run on an empty file), taken off: {base['instructions'] / 1e6:.2f} million "
          f"instructions, {base['mispredicts']:,} mispredicted branches")
    found = {}
    for label, maker in CORPORA:
        corpus = os.path.join(work, file_name(label))
        write_corpus(corpus, maker, seed, size)
        figures = counted(program, corpus, work)
        os.remove(corpus)
        per_byte = (figures["instructions"] - base["instructions"]) / size
        per_line = (figures["mispredicts"] - base["mispredicts"]) / max(figures["lines"], 1)
        print(f"  {label:20} {per_byte:6.3f} instructions a byte  "
              f"{per_line:7.4f} mispredicted branches a line")
        found[label] = (per_byte, per_line)
    return found
