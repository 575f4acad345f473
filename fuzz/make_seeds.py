#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into the folder given: small
archives, zlib streams and gzip images of the kinds the tests make."""
import gzip
import io
import os
import struct
import sys
import zipfile
import zlib

out = sys.argv[1]


def put(target, name, data):
    os.makedirs(os.path.join(out, target), exist_ok=True)
    with open(os.path.join(out, target, name), "wb") as f:
        f.write(data)


def archive(entries, comment=b"", compression=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as z:
        for name, data in entries:
            z.writestr(name, data)
        z.comment = comment
    return buf.getvalue()


text = b"The quick brown fox jumps over the lazy dog.\n" * 20
zips = {
    "deflated": archive([("a.txt", text), ("dir/b.txt", b"bee"), ("dir/", b"")]),
    "stored": archive([("s.bin", bytes(range(256)))], compression=zipfile.ZIP_STORED),
    "comment": archive([("c.txt", b"c")], comment=b"archive comment"),
    "empty": archive([]),
    "climbing": archive([("../up.txt", b"x"), ("/abs.txt", b"y"), ("a/../../z.txt", b"z")]),
}
for name, data in zips.items():
    put("unzip_memory_fuzz", name + ".zip", data)
    put("extract_fuzz", name + ".zip", b"\x00\x00" + data)

for level in (0, 1, 9):
    stream = zlib.compress(text, level)
    # buffer size and piece size come first (two bytes each), then the stream
    put("zlib_fuzz", "level%d" % level, struct.pack(">HH", 512, 100) + stream)
put("zlib_fuzz", "empty", struct.pack(">HH", 16, 1) + zlib.compress(b""))

ops = struct.pack(">8H", 100, 1, 2, 3, 4000, 5, 6, 7)
put("gzip_fuzz", "text", ops + gzip.compress(text))
put("gzip_fuzz", "two-members", ops + gzip.compress(b"one") + gzip.compress(b"two"))
put("gzip_fuzz", "plain", ops + b"not compressed at all")
