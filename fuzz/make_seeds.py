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


def zip64_end(z):
    """The same entries and comment behind zip64 end records."""
    e = z.rindex(b"PK\x05\x06")
    n, size, offset, length = struct.unpack_from("<HIIH", z, e + 10)
    body = z[:offset + size]
    return (body + struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, n, n, size, offset)
            + struct.pack("<IIQI", 0x07064b50, 0, len(body), 1)
            + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, length)
            + z[e + 22:e + 22 + length])


def twice_listed(z):
    """A second central record for the first entry's local header."""
    e = z.rindex(b"PK\x05\x06")
    n, size, offset = struct.unpack_from("<HII", z, e + 10)
    first = z[offset:offset + 46 + sum(struct.unpack_from("<HHH", z, offset + 28))]
    cd = z[offset:offset + size] + first
    return z[:offset] + cd + struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, n + 1, n + 1, len(cd), offset, 0)


text = b"The quick brown fox jumps over the lazy dog.\n" * 20
zips = {
    "deflated": archive([("a.txt", text), ("dir/b.txt", b"bee"), ("dir/", b"")]),
    "stored": archive([("s.bin", bytes(range(256)))], compression=zipfile.ZIP_STORED),
    "comment": archive([("c.txt", b"c")], comment=b"archive comment"),
    "empty": archive([]),
    "climbing": archive([("../up.txt", b"x"), ("/abs.txt", b"y"), ("a/../../z.txt", b"z")]),
}
zips["zip64-end"] = zip64_end(archive([("a.txt", text), ("b.txt", b"b")], comment=b"zip64 comment"))
zips["stub-zip64-end"] = b"MZ stub " * 8 + zips["zip64-end"]
zips["twice-listed"] = twice_listed(zips["deflated"])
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
