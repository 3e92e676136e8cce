"""The figures as the run prints them: a block for each corpus and place as
it is timed, the transform's speed, and at the end the table for the README."""

import statistics

from corpora import CORPORA
from judging import figure, shown

PLACES = [("disk", "disk", "disk"), ("tmpfs", "tmpfs", "tmpfs"),
          ("tmpfs to disk", "tmpfs", "disk")]  # where: the input's and the output's folder
BUILDS = ("clewmark", "clewmark AVX2")  # the build timed, and the one without the packed walk


def report(label, found, awk_same, git_missing):
    print(f"\n{label}")
    for name, t in found.walls.items():
        note = "  (output not identical)" if name == "tr+awk" and not awk_same else ""
        print(f"  {name:15} median {statistics.median(t) * 1000:9.1f} ms{note}")
    if git_missing:
        print(f"  git stripspace  left out: {git_missing}")
    for (name, base), pairs in found.ratios.items():
        print(f"  {name + ' / ' + base:25} {shown(pairs)}")
    print(f"  clewmark peak resident    {max(found.peaks) / 1024:6.2f} MiB")


def least_speed(size, found, cat):
    """The speed from the least CPU time of the build's runs and of cat's."""
    beyond = min(found.cpu) - min(cat.cpu)
    return size / beyond / 1e9 if beyond > 0 else float("inf")


def speed_cell(size, found, cat):
    return (f"{figure(least_speed(size, found, cat), 1)}; "
            f"{shown(found.speeds, 1)}")


def report_transform(label, size, found):
    """The transform's CPU time and speed per build on one corpus."""
    cat = found["cat"]
    print(f"  transform, output to /dev/null: CPU time least of {len(cat.cpu)}, "
          f"cat {min(cat.cpu) * 1000:.1f} ms")
    for name in BUILDS:
        if name in found:
            print(f"    {name:14} {min(found[name].cpu) * 1000:7.1f} ms, transform "
                  f"{speed_cell(size, found[name], cat)} GB/s (least-of; median of pairs, spread)")


def table(results, counted_figures, git_missing):
    """The figures as the README's table: ratios with their spreads."""
    print("\ntable for the README")
    print("| corpus | clewmark / cat: disk | tmpfs | tmpfs to disk "
          "| cat -s / clewmark: disk, tmpfs, tmpfs to disk "
          "| git stripspace / clewmark: the same | instructions a byte | mispredicts a line |")
    print("|---|---|---|---|---|---|---|---|")
    for label, _ in CORPORA:
        cells = [label]
        for place, _, _ in PLACES:
            cells.append(shown(results[(place, label)].ratios[("clewmark", "cat")]))
        for peer in ("cat -s", "git stripspace"):
            each = [results[(place, label)].ratios.get((peer, "clewmark")) for place, _, _ in PLACES]
            cells.append(f"left out: {git_missing}" if None in each else
                         ", ".join(shown(pairs) for pairs in each))
        counted_here = counted_figures.get(label)
        cells += [f"{counted_here[0]:.3f}", f"{counted_here[1]:.4f}"] if counted_here else ["", ""]
        print("| " + " | ".join(cells) + " |")


def transform_table(results, transform, size):
    """The transform's speed per corpus and build beside the paired wall
    ratios against cat on tmpfs."""
    builds = [name for name in BUILDS if name in next(iter(transform.values()))]
    print("\ntransform: the corpus over the CPU time beyond cat's, output to /dev/null, "
          "GB/s: least-of; median of pairs (spread)")
    print("| corpus | " + " | ".join(f"{name}: transform | {name} / cat, tmpfs"
                                     for name in builds) + " |")
    print("|---|" + "---|---|" * len(builds))
    for label, _ in CORPORA:
        found = transform[label]
        cells = [label]
        for name in builds:
            cells += [speed_cell(size, found[name], found["cat"]),
                      shown(results[("tmpfs", label)].ratios[(name, "cat")])]
        print("| " + " | ".join(cells) + " |")
