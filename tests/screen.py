#!/usr/bin/env python3
"""Prints what a terminal of 80 columns and 24 lines shows once it has been
sent the bytes of the file given: each line without its trailing blanks,
then where the cursor stands."""

import sys

import pyte

screen = pyte.Screen(80, 24)
stream = pyte.ByteStream(screen)
with open(sys.argv[1], "rb") as sent:
    stream.feed(sent.read())
for line in screen.display:
    print(line.rstrip())
print(f"cursor at line {screen.cursor.y}, column {screen.cursor.x}")
