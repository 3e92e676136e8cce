#!/usr/bin/env python3
"""Prints what a terminal shows once it has been sent the bytes of the file
given: of 80 columns and 24 lines, or as many as the second and third
arguments say, reading the bytes in the character set the fourth names
(UTF-8 unless told); with a fifth and a sixth, resized to that many columns
once that many bytes have been shown. Each line without its trailing
blanks, then where the cursor stands."""

import sys

import pyte

columns = int(sys.argv[2]) if len(sys.argv) > 2 else 80
lines = int(sys.argv[3]) if len(sys.argv) > 3 else 24
encoding = sys.argv[4] if len(sys.argv) > 4 else "utf-8"
with open(sys.argv[1], "rb") as sent:
    data = sent.read()
resize_at = int(sys.argv[5]) if len(sys.argv) > 6 else len(data)
screen = pyte.Screen(columns, lines)
stream = pyte.Stream(screen)
stream.feed(data[:resize_at].decode(encoding, errors="replace"))
if len(sys.argv) > 6:
    screen.resize(lines, int(sys.argv[6]))
stream.feed(data[resize_at:].decode(encoding, errors="replace"))
for line in screen.display:
    print(line.rstrip())
print(f"cursor at line {screen.cursor.y}, column {screen.cursor.x}")
