#!/usr/bin/python3
"""Writes the pack fixtures of the file-system tests into the directory named by the first argument;
with "--seeds" instead, writes the small seed inputs of the pack fuzz target there.

Zip packs come from python's zipfile; "PK64" packs, map files and appended packs are put together
below. Next to a pack, <pack>.expected/<n> holds the bytes entry n reads as (the raw stored bytes of a
compressed entry) and <pack>.expected/names its names, one a line, in the same order. find/ holds three
directories for the find tests and find.expected.<n> the names a find of patterns[n] answers.
"""
import fnmatch
import io
import os
import struct
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")  # the duplicate-name fixture is meant

OUT = sys.argv[1]
SEEDS = len(sys.argv) > 2 and sys.argv[2] == "--seeds"


def data(n, seed):
    """Bytes that differ from entry to entry and from offset to offset."""
    return bytes(((i * 131 + seed * 17 + (i >> 8)) & 0xFF) for i in range(n))


def write(path, contents):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(contents)


def raw_entry_bytes(blob, info):
    """The stored bytes of an entry, as they sit after its local header."""
    name_len, extra_len = struct.unpack_from("<HH", blob, info.header_offset + 26)
    start = info.header_offset + 30 + name_len + extra_len
    return blob[start:start + info.compress_size]


def zip_bytes(entries, comment=b""):
    """entries: (name, bytes, compression) tuples."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, contents, compression in entries:
            z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), contents, compress_type=compression)
        z.comment = comment
    return buf.getvalue()


def write_zip(path, entries, comment=b""):
    blob = zip_bytes(entries, comment)
    write(path, blob)
    write_expected(path, blob)


def write_expected(path, blob):
    with zipfile.ZipFile(io.BytesIO(blob)) as z:
        infos = z.infolist()
    folder = path + ".expected"
    os.makedirs(folder, exist_ok=True)
    for i, info in enumerate(infos):
        write(os.path.join(folder, str(i)), raw_entry_bytes(blob, info))
    with open(os.path.join(folder, "names"), "w") as f:
        f.write("".join(info.filename + "\n" for info in infos))


def pk64_bytes(records):
    """records: (name, bytes); the directory follows the data."""
    body = bytearray(b"PK64" + bytes(16))
    directory = bytearray()
    for name, contents in records:
        field = name.encode()[:112].ljust(112, b"\0")
        directory += field + struct.pack("<QQ", len(body), len(contents))
        body += contents
    struct.pack_into("<QQ", body, 4, len(body), len(directory))
    return bytes(body + directory)


def map_bytes(version, pack):
    """A map file whose pack lump (the 41st of 64) holds the pack."""
    header = bytearray(b"QBSP" + struct.pack("<i", version) + bytes(64 * 16) + struct.pack("<i", 1))
    offset = len(header) + 100
    struct.pack_into("<iiii", header, 8 + 40 * 16, offset, len(pack), 0, 0)
    return bytes(header) + bytes(100) + pack


STORED = zipfile.ZIP_STORED
DEFLATED = zipfile.ZIP_DEFLATED

if SEEDS:
    write(os.path.join(OUT, "stored.zip"), zip_bytes([("a.txt", b"alpha\n", STORED), ("d/b.bin", data(40, 1), STORED)]))
    write(os.path.join(OUT, "deflated.zip"), zip_bytes([("c.txt", b"gamma " * 8, DEFLATED)]))
    write(os.path.join(OUT, "empty.zip"), zip_bytes([]))
    write(os.path.join(OUT, "pack.pk64"), pk64_bytes([("E\\F.txt", b"pk64 entry\n"), ("g.bin", data(16, 2))]))
    sys.exit(0)

# Stored entries of several sizes, one compressed entry, and a name in mixed case.
write_zip(os.path.join(OUT, "plain/zip0.zip"), [
    ("readme.txt", b"read me first\n", STORED),
    ("Dir/Sub/Data.bin", data(5000, 3), STORED),
    ("empty.txt", b"", STORED),
    ("packed.txt", b"compress me " * 200, DEFLATED),
    ("last.bin", data(300, 4), STORED),
])
write_zip(os.path.join(OUT, "deflated/zip0.zip"), [("only.txt", b"only entry, compressed " * 50, DEFLATED)])
write_zip(os.path.join(OUT, "longname/zip0.zip"), [("n" * 1100, b"long name\n", STORED), ("after.txt", b"after\n", STORED)])
write_zip(os.path.join(OUT, "empty/zip0.zip"), [])
write_zip(os.path.join(OUT, "comment/zip0.zip"), [("commented.txt", b"behind a long comment\n", STORED)], comment=b"c" * 60 * 1024)
write_zip(os.path.join(OUT, "twice/zip0.zip"), [("same.txt", b"first\n", STORED), ("same.txt", b"second\n", STORED)])

# Three numbered packs beside a plain file: pack n holds n + 1 entries and its own which.txt.
for n in range(3):
    write_zip(os.path.join(OUT, "order/zip%d.zip" % n),
              [("which.txt", b"zip%d" % n, STORED)] + [("only%d_%d.txt" % (n, i), b"x", STORED) for i in range(n)])
write(os.path.join(OUT, "order/plain.txt"), b"directory\n")

# "PK64" packs: upper case and backslashes in names, and record counts on both sides of the limit.
write(os.path.join(OUT, "pk64/zip0.zip"), pk64_bytes([("Sub\\Upper.TXT", b"upper case\n"), ("plain.bin", data(700, 5))]))
# A directory that claims ten records but ends, with the pack, after two.
short = pk64_bytes([("kept%d.txt" % i, b"kept %d\n" % i) for i in range(2)])
write(os.path.join(OUT, "pk64_short/zip0.zip"), short[:12] + struct.pack("<Q", 10 * 128) + short[20:])
for count in (32768, 32769):
    write(os.path.join(OUT, "pk64_%d/zip0.zip" % count),
          pk64_bytes([("r%03d.bin" % (i % 200), bytes([i & 0xFF])) for i in range(count)]))

# Map files whose pack lump holds a zip pack.
write(os.path.join(OUT, "maps/first.bsp"), map_bytes(19, zip_bytes([("maps/first.txt", b"first map\n", STORED)])))
write(os.path.join(OUT, "maps/second.bsp"), map_bytes(19, zip_bytes([("maps/second.txt", b"second map\n", STORED)])))
write(os.path.join(OUT, "maps/newer.bsp"), map_bytes(20, zip_bytes([("maps/newer.txt", b"newer map\n", STORED)])))

# A pack appended to 1 MB of other bytes, marked by its trailer, and a file without the trailer.
prefix = data(1024 * 1024, 6)
pack = zip_bytes([("appended.txt", b"appended entry\n", STORED), ("more.bin", data(64, 7), STORED)])
write(os.path.join(OUT, "appended.bin"), prefix + pack + b"PACKAPPE" + struct.pack("<I", len(prefix)) + bytes(12))
write_expected(os.path.join(OUT, "appended.bin"), pack)
write(os.path.join(OUT, "notappended.bin"), prefix + pack + b"PACKAPPX" + struct.pack("<I", len(prefix)) + bytes(12))

# Finds: three directories with names shared between them (also in other letter case) and a
# subdirectory; the expected answers merge the listings in search order, each name once.
tree = {
    "a": ["Shared.txt", "alpha.txt", "notes.md", "sub/"],
    "b": ["SHARED.TXT", "beta.txt", "alpha.txt", "zeta.TXT"],
    "c": ["gamma.txt", "sub/", "beta.md", "Alpha.txt"],
}
for folder, names in tree.items():
    for name in names:
        path = os.path.join(OUT, "find", folder, name)
        if name.endswith("/"):
            os.makedirs(path, exist_ok=True)
        else:
            write(path, folder.encode())
patterns = ["*.txt", "*", "*.md", "s*"]
for n, pattern in enumerate(patterns):
    answered = []
    for folder in tree:
        for name in sorted(os.listdir(os.path.join(OUT, "find", folder))):
            if fnmatch.fnmatchcase(name.lower(), pattern.lower()) and name.lower() not in (a.lower() for a in answered):
                answered.append(name)
    with open(os.path.join(OUT, "find.expected.%d" % n), "w") as f:
        f.write(pattern + "\n" + "".join(a + "\n" for a in answered))
