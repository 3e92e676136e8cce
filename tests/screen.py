#!/usr/bin/env python3
"""Prints what a terminal of 24 lines, and of 80 columns or as many as the
second argument says, shows once it has been sent the bytes of the file
given: each line without its trailing blanks, then where the cursor stands."""

import sys

import pyte

screen = pyte.Screen(int(sys.argv[2]) if len(sys.argv) > 2 else 80, 24)
stream = pyte.ByteStream(screen)
with open(sys.argv[1], "rb") as sent:
    stream.feed(sent.read())
for line in screen.display:
    print(line.rstrip())
print(f"cursor at line {screen.cursor.y}, column {screen.cursor.x}")
