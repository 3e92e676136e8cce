"""The figures against the project's goals.

A ratio is judged by the median of its pairs, each pair two commands run one
right after the other, and by the range in which that median lies at a
confidence of 95 % whatever the spread of the times: from the k-th smallest
to the k-th largest pair, k taken from the binomial distribution (no
assumption about how the load spreads the times). A goal is met when the
whole range meets it, short when none of it does, and not judged when the
goal falls inside the range: the load left too much doubt. Under a steady
load two runs then agree, or one of them at least says "not judged"; a goal
a run judges is seldom judged the other way by the next.
"""

import math
import statistics

CONFIDENCE = 0.95

# The project's goals for a build on a processor with AVX-512 VBMI2; the
# counts are of the AVX2 walk, which cachegrind runs, with the program's
# start-up taken off.
GOALS = {
    "same place": 1.2,         # clewmark / cat at most, input and output on one file system
    "tmpfs to disk": 1.3,      # clewmark / cat at most, input on tmpfs, output on the disk
    "peers": 2.5,              # cat -s / clewmark and git stripspace / clewmark at least
    "peak MiB": 4.0,           # peak resident at most, and within 10 % at 1/4 and 4 times the size
    "growth": (3.5, 4.5),      # time at 4 times the size
    "instructions": 3.95,      # a byte on realistic text, at most
    "mispredicts": 0.155,      # a line on realistic text, at most
    "transform GB/s": 8.0,     # the packed walk's own speed on every corpus, at least
}


def ratios(a, b):
    """The pair-by-pair ratios a / b."""
    return [x / y for x, y in zip(a, b)]


def figure(value, places=2):
    return "inf" if value == math.inf else f"{value:.{places}f}"


def shown(pairs, places=2):
    """A figure as the median of its pairs with their spread: 1.11 (1.03-1.18)."""
    return (f"{figure(statistics.median(pairs), places)} "
            f"({figure(min(pairs), places)}-{figure(max(pairs), places)})")


def rank_of_bounds(n):
    """The k for which the k-th smallest and the k-th largest of n pairs hold
    their median at CONFIDENCE at least; 0 when n pairs are too few."""
    k, below = 0, 0.0  # below: the chance that fewer than k + 1 pairs fall below the median
    while True:
        below += math.comb(n, k) / 2 ** n
        if below > (1 - CONFIDENCE) / 2:
            return k
        k += 1


def pairs_needed():
    """The fewest pairs whose median can be bounded at CONFIDENCE."""
    n = 1
    while rank_of_bounds(n) == 0:
        n += 1
    return n


PAIRS_MIN = pairs_needed()


def median_range(pairs):
    """The range that holds the median of the pairs at CONFIDENCE, or None."""
    k = rank_of_bounds(len(pairs))
    if k == 0:
        return None
    ordered = sorted(pairs)
    return ordered[k - 1], ordered[-k]


def verdict(pairs, least=-math.inf, most=math.inf):
    """True (met), False (short), or why it is not judged: the goal is a
    figure from least to most."""
    bounds = median_range(pairs)
    if bounds is None:
        return f"too few pairs to judge (fewer than {PAIRS_MIN})"
    low, high = bounds
    if least <= low and high <= most:
        return True
    if high < least or low > most:
        return False
    return "not judged: the goal lies within the range of the median"


def judged(pairs, places=2):
    """The median, the range that holds it and the spread of the pairs."""
    bounds = median_range(pairs)
    within = f", {figure(bounds[0], places)} to {figure(bounds[1], places)}" if bounds else ""
    return (f"{figure(statistics.median(pairs), places)}{within} "
            f"(pairs {figure(min(pairs), places)}-{figure(max(pairs), places)})")


def target(ok, text):
    """Prints one goal's line; ok is True, False or why it is not judged."""
    if ok is True or ok is False:
        print(f"{'ok   ' if ok else 'short'} {text}")
    else:
        print(f"?     {text}  {ok}")
    return ok


def count_goals(counted_figures):
    per_byte, per_line = counted_figures["realistic"]
    return [target(per_byte <= GOALS["instructions"],
                   f"instructions a byte on realistic {per_byte:.3f} "
                   f"(at most {GOALS['instructions']})"),
            target(per_line <= GOALS["mispredicts"],
                   f"mispredicted branches a line on realistic {per_line:.4f} "
                   f"(at most {GOALS['mispredicts']})")]


def ratio_goals(results, git_missing):
    oks = []
    for (place, label), found in results.items():
        most = GOALS["tmpfs to disk"] if place == "tmpfs to disk" else GOALS["same place"]
        pairs = found.ratios[("clewmark", "cat")]
        oks.append(target(verdict(pairs, most=most),
                          f"clewmark / cat on {label}, {place}: {judged(pairs)} (at most {most})"))
        if label != "realistic":
            continue
        for peer in ("git stripspace", "cat -s"):
            pairs = found.ratios.get((peer, "clewmark"))
            if pairs is None:
                print(f"-     {peer} / clewmark on {label}, {place}: left out, {git_missing}")
                continue
            oks.append(target(verdict(pairs, least=GOALS["peers"]),
                              f"{peer} / clewmark on {label}, {place}: {judged(pairs)} "
                              f"(at least {GOALS['peers']})"))
    return oks


def size_goals(walls, peaks):
    base_rss = max(peaks[1])
    oks = [target(base_rss <= GOALS["peak MiB"] * 1024,
                  f"peak resident {base_rss / 1024:.2f} MiB (at most {GOALS['peak MiB']})")]
    for factor in (0.25, 4):
        grown = max(peaks[factor]) / base_rss
        oks.append(target(0.9 <= grown <= 1.1,
                          f"peak resident at {factor}x the size: {grown:.3f}x (within 10 %)"))
    low, high = GOALS["growth"]
    pairs = ratios(walls[4], walls[1])
    oks.append(target(verdict(pairs, low, high),
                      f"time at 4x the size: {judged(pairs)}x ({low} to {high})"))
    return oks


def transform_goals(transform, packed_here):
    """The packed walk's own speed on each corpus, where the processor has it."""
    least = GOALS["transform GB/s"]
    if not packed_here:
        print(f"-     transform at least {least} GB/s: left out, this processor "
              "lacks the packed walk's AVX-512 extensions")
        return []
    return [target(verdict(found["clewmark"].speeds, least=least),
                   f"transform on {label}: {judged(found['clewmark'].speeds, 1)} GB/s "
                   f"(at least {least})")
            for label, found in transform.items()]


def summary(results, walls, peaks, counted_figures, transform, packed_here, git_missing):
    """Each figure against its goal; whether every goal was met."""
    print("\nsummary against the project's goals: the median of the pairs, the range "
          f"that holds it at {CONFIDENCE:.0%}, the spread of the pairs")
    oks = count_goals(counted_figures) if counted_figures else []
    oks += ratio_goals(results, git_missing)
    oks += size_goals(walls, peaks)
    oks += transform_goals(transform, packed_here)
    met = [ok for ok in oks if ok is True]
    short = [ok for ok in oks if ok is False]
    print(f"{len(met)} ok, {len(short)} short, {len(oks) - len(met) - len(short)} not judged")
    return len(met) == len(oks)
