# Writes Debian's machine-readable copyright file from LICENSE, so that the
# licence text is kept in one place. Run with -DLICENSE=... -DOUTPUT=...
file(READ ${LICENSE} licence)
# The licence's own words, after its title and copyright line, indented by
# one blank, an empty line written as a dot.
string(FIND "${licence}" "Permission is hereby" at)
string(SUBSTRING "${licence}" ${at} -1 body)
string(STRIP "${body}" body)
string(REPLACE "\n\n" "\n.\n" body "${body}")
string(REPLACE "\n" "\n " body "${body}")
file(WRITE ${OUTPUT} "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: clewmark
Upstream-Contact: The clewmark developers <developers@clewmark.invalid>

Files: *
Copyright: 2026 The clewmark developers
License: Expat
 ${body}
")
