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


# The readers' deeper paths: zip64 extra fields, data descriptors, traditional
# encryption, Unicode-path extras and data in front of the archive.
class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self):
        self.buf = io.BytesIO()

    def writable(self):
        return True

    def write(self, b):
        return self.buf.write(b)


def zipcrypto(data, password, check):
    """Traditional PKWARE encryption of `data` with its 12-byte header."""
    crc = zlib.crc32
    keys = [0x12345678, 0x23456789, 0x34567890]

    def update(c):
        keys[0] = ~crc(bytes([c]), ~keys[0] & 0xFFFFFFFF) & 0xFFFFFFFF
        keys[1] = (keys[1] + (keys[0] & 0xFF)) & 0xFFFFFFFF
        keys[1] = (keys[1] * 134775813 + 1) & 0xFFFFFFFF
        keys[2] = ~crc(bytes([keys[1] >> 24]), ~keys[2] & 0xFFFFFFFF) & 0xFFFFFFFF

    for c in password:
        update(c)
    out = bytearray()
    for c in bytes(range(11)) + bytes([check]) + data:
        t = (keys[2] | 2) & 0xFFFF
        out.append(c ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(c)
    return bytes(out)


def raw_entry(name, data, method=8, flags=0, local_extra=b"", central_extra=b"", password=None):
    """One entry's local record and central record (offset filled by `raw_zip`)."""
    body = zlib.compress(data)[2:-4] if method == 8 else data
    crc = zlib.crc32(data)
    if password is not None:
        flags |= 1
        body = zipcrypto(body, password, crc >> 24)
    head = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, flags, method, 0, 0x21, crc, len(body), len(data),
                       len(name), len(local_extra))
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, flags, method, 0, 0x21, crc, len(body),
                          len(data), len(name), len(central_extra), 0, 0, 0, 0, 0)
    return head + name + local_extra + body, central + name + central_extra


def raw_zip(entries, prefix=b""):
    out, directory = bytearray(prefix), bytearray()
    for local, central in entries:
        directory += central[:42] + struct.pack("<I", len(out)) + central[46:]
        out += local
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(directory), len(out), 0)
    return bytes(out + directory + end)


def zip64_archive():
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        with z.open("big.txt", "w", force_zip64=True) as f:
            f.write(text)
        z.writestr("small.txt", b"small")
    return buf.getvalue()


def descriptor_archive():
    stream = Unseekable()
    with zipfile.ZipFile(stream, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("streamed.txt", text)
        with z.open("opened.txt", "w") as f:
            f.write(b"written through a stream")
    return stream.buf.getvalue()


unicode_extra = b"up" + struct.pack("<HBI", 5 + len("\u00e9.txt".encode()), 1, zlib.crc32(b"e.txt")) + "\u00e9.txt".encode()
deep = {
    "zip64-extras": zip64_archive(),
    "descriptors": descriptor_archive(),
    "encrypted": raw_zip([raw_entry(b"secret.txt", text, password=b"secret"),
                          raw_entry(b"stored.txt", b"plain", method=0, password=b"secret")]),
    "unicode-path": raw_zip([raw_entry(b"e.txt", b"accent", local_extra=unicode_extra, central_extra=unicode_extra)]),
    "stub": raw_zip([raw_entry(b"after.txt", text)], prefix=b"#!/bin/sh\nexit 0\n" * 4),
}
for name, data in deep.items():
    put("unzip_memory_fuzz", name + ".zip", data)
    put("extract_fuzz", name + ".zip", b"\x00\x00" + data)

# The differential inflate target: a byte for the wrapping (0 raw deflate, 1
# zlib, 2 gzip) and the output bound (bits 2-5), then the stream.
for name, data in (("text", text), ("noise", os.urandom(3000)), ("empty", b""), ("one", b"x")):
    for level, strategy in ((0, 0), (1, 0), (6, 0), (9, 0), (6, zlib.Z_HUFFMAN_ONLY), (6, zlib.Z_RLE),
                            (6, zlib.Z_FIXED)):
        for wrap, bits in ((0, -15), (1, 15), (2, 31)):
            c = zlib.compressobj(level, zlib.DEFLATED, bits, 8, strategy)
            put("inflate_diff_fuzz", "%s-%d-%d-%d" % (name, level, strategy, wrap),
                bytes([wrap | 10 << 2]) + c.compress(data) + c.flush())

# The writers' and the batch target's inputs are operation codes; a few runs
# of fixed pseudo-random bytes start them off.
state = 12345
for target in ("zipwrite_fuzz", "gzip_write_fuzz", "batch_fuzz"):
    for i in range(4):
        ops = bytearray()
        for _ in range(64 * (i + 1)):
            state = (state * 1103515245 + 12345) & 0x7FFFFFFF
            ops.append(state >> 16 & 0xFF)
        put(target, "ops%d" % i, bytes(ops))
