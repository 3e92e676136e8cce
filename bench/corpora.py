"""The corpora, made deterministically from a seed, and the bytes the program
must write for each: the trimming rules written plainly in Python and as a
tr | awk pipeline."""

import random

WHITE = b" \t\n\v\f\r"
PIECE_MAX = 255
UNIQUE_MAX = 32 << 20  # generated text beyond this is the same text again

WORDS = ("the of and to in is it for on that with as was by this be are or from at "
         "line file text copy value result table order system count error item "
         "name list data record entry field index buffer piece output input").split()
CODE = ["int {w} = {n};", "if ({w} > {n}) {{", "return {w};", "}}", "{w}({w}, {n});",
        "for (i = 0; i < {n}; i++)", "/* {w} {w} */", "#define {W} {n}", "\t{w} += {n};"]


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


CORPORA = [("realistic", realistic), ("no line feed", no_line_feed),
           ("mostly white space", mostly_white), ("CR-separated", carriage_returns),
           ("long lines", long_lines)]


def file_name(label):
    return label.replace(" ", "-")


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
