#!/usr/bin/python3
"""Writes the zip fixtures of the archive tests into the directory named by the first argument; with
"--counts" after it, only the two large archives of 65,535 and 65,536 entries.

Archives come from python's zipfile, from the zip program, and from a small writer below that sets
every header field by hand (code-page-437 names, attributes, times, links, names that climb out).
Next to each archive, <archive>.expected/<n> holds the bytes entry n must extract to.
"""
import os
import struct
import subprocess
import sys
import zipfile
import zlib

OUT = sys.argv[1]
DOS_2020 = ((2020 - 1980) << 9) | (1 << 5) | 1  # 2020-01-01, time 00:00:00
LINK = 0xA1FF0000  # symbolic link, rwxrwxrwx


def mixed(n, seed):
    """Compressible but not trivial bytes."""
    words = [b"alpha ", b"beta ", b"gamma\n", b"delta ", bytes([seed & 0xFF, 0x80, 0xFF])]
    out = bytearray()
    x = seed
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += words[x % len(words)]
    return bytes(out[:n])


def expect(archive, entries):
    folder = os.path.join(OUT, archive + ".expected")
    os.makedirs(folder, exist_ok=True)
    for i, data in enumerate(entries):
        with open(os.path.join(folder, str(i)), "wb") as f:
            f.write(data)


def raw_zip(name, entries):
    """entries: dicts with name (bytes), data, and optional method, flags, attr, time, date, extra, crc."""
    body = bytearray()
    central = bytearray()
    for e in entries:
        data = e.get("data", b"")
        method = e.get("method", 8 if data else 0)
        stored = zlib.compress(data, 9)[2:-4] if method == 8 else e.get("stored", data)
        crc = e.get("crc", zlib.crc32(data))
        fields = (20, e.get("flags", 0), method, e.get("time", 0), e.get("date", 0x21), crc, len(stored), len(data))
        extra = e.get("extra", b"")
        offset = len(body)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, *fields, len(e["name"]), len(extra)) + e["name"] + extra + stored
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, *fields, len(e["name"]), len(extra), 0, 0, 0,
                               e.get("attr", 0), offset) + e["name"] + extra
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(body), 0)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(body + central + end)


def main():
    os.makedirs(OUT, exist_ok=True)
    if sys.argv[2:] == ["--counts"]:
        # 65,535 entries: a classic count of 0xFFFF and no ZIP64 locator. 65,536: a ZIP64 end record.
        for count in (65535, 65536):
            with zipfile.ZipFile(os.path.join(OUT, "count%d.zip" % count), "w", zipfile.ZIP_STORED) as z:
                for i in range(count):
                    z.writestr("%x" % i, b"")
        return

    # Stored, deflated, empty and directory entries from zipfile.
    stored, deflated = mixed(3000, 1), mixed(200000, 2)
    with zipfile.ZipFile(os.path.join(OUT, "basic.zip"), "w") as z:
        z.writestr(zipfile.ZipInfo("stored.bin", (2021, 6, 1, 12, 0, 0)), stored, zipfile.ZIP_STORED)
        z.writestr("sub/Deflated.TXT", deflated, zipfile.ZIP_DEFLATED)
        z.writestr("empty", b"", zipfile.ZIP_DEFLATED)
        z.writestr("dir/", b"")
    expect("basic.zip", [stored, deflated, b"", b""])

    # The zip program writing into a pipe cannot seek back: sizes follow the data (flag bit 3).
    piped = mixed(50000, 3)
    zipped = subprocess.run(["zip", "-q", "-", "-"], input=piped, stdout=subprocess.PIPE, check=True).stdout
    with open(os.path.join(OUT, "descriptor.zip"), "wb") as f:
        f.write(zipped)
    expect("descriptor.zip", [piped])

    # A link kept as a link by zip -y, and a file whose extended timestamp zip records.
    tree = os.path.join(OUT, "tree")
    os.makedirs(tree, exist_ok=True)
    with open(os.path.join(tree, "target.txt"), "wb") as f:
        f.write(b"link target\n")
    os.utime(os.path.join(tree, "target.txt"), (1600000000, 1600000000))
    if not os.path.islink(os.path.join(tree, "link")):
        os.symlink("target.txt", os.path.join(tree, "link"))
    subprocess.run(["zip", "-q", "-y", "../links.zip", "target.txt", "link"], cwd=tree, check=True)
    subprocess.run(["zip", "-q", "-Z", "bzip2", "../bzip2.zip", "target.txt"], cwd=tree, check=True)
    with open(os.path.join(tree, "big.txt"), "wb") as f:
        f.write(mixed(100000, 4))
    subprocess.run(["zip", "-q", "-Z", "bzip2", "../bzip2big.zip", "big.txt"], cwd=tree, check=True)
    subprocess.run(["zip", "-q", "-P", "secret", "../encrypted.zip", "target.txt"], cwd=tree, check=True)

    # Header fields set by hand.
    utc_2001 = struct.pack("<HHBI", 0x5455, 5, 1, 1000000000)
    raw_zip("fields.zip", [
        {"name": b"caf\x82 \xe9t\xe9.txt", "data": b"cp437"},                       # 0: code page 437 name
        {"name": "caf\u00e9.txt".encode(), "data": b"utf8", "flags": 0x800},        # 1: UTF-8 flagged
        {"name": b"mode", "data": b"x", "attr": 0xA1ED0000},                         # 2: link, 0755
        {"name": b"nomode", "data": b"y", "attr": 0},                                # 3: DOS attributes only
        {"name": b"dos2020", "data": b"t", "time": 0, "date": DOS_2020},             # 4: DOS time only
        {"name": b"ut2001", "data": b"u", "time": 0, "date": DOS_2020, "extra": utc_2001},  # 5: extended timestamp
        {"name": b"a" * 4095, "data": b"n"},                                         # 6
        {"name": b"b" * 4096, "data": b"m"},                                         # 7
        {"name": b"badcrc", "data": mixed(5000, 5), "crc": 0x12345678},              # 8
        {"name": b"Dir/Sub/Leaf.Bin", "data": b"leaf"},                              # 9
    ])

    # Names and link targets for extraction under a root.
    raw_zip("escapes.zip", [
        {"name": b"../x", "data": b"1"},
        {"name": b"a/../../x", "data": b"2"},
        {"name": b"/abs/x", "data": b"3"},
        {"name": b"C:\\x", "data": b"4"},
        {"name": b"plain/f", "data": b"5"},
    ])
    raw_zip("links.raw.zip", [
        {"name": b"etc", "data": b"/etc", "attr": LINK},          # 0: absolute
        {"name": b"a/up", "data": b"../../x", "attr": LINK},      # 1: climbs out
        {"name": b"sub/f", "data": b"kept"},                      # 2
        {"name": b"ok", "data": b"sub/f", "attr": LINK},          # 3: stays inside
        {"name": b"d", "data": b".", "attr": LINK},               # 4: the root itself
        {"name": b"d/f", "data": b"through d"},                   # 5: would be written through d
        {"name": b"planted", "data": b"new content"},             # 6
    ])


if __name__ == "__main__":
    main()
