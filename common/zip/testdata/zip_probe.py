#!/usr/bin/python3
"""What python's zipfile makes of an archive, for the zip writer tests, and one archive made by it.

  zip_probe.py list ARCHIVE OUTDIR   OUTDIR/listing.txt: "testzip <first bad name or None>", then per
                                       entry "name|flag_bits|external_attr|date_time|central extra|local
                                       extra|size" (numbers in hex, extras as hex bytes); OUTDIR/<n> holds
                                       entry n's bytes.
  zip_probe.py count ARCHIVE         prints "<entries> <testzip result>".
  zip_probe.py modes ARCHIVE         prints "name|create_system|Unix type and mode (octal)" per entry.
  zip_probe.py make ARCHIVE          writes "first.txt" (deflated) and "second/stored.bin" (stored).
  zip_probe.py make-streamed ARCHIVE the same through a stream that cannot seek, so every entry's
                                       sizes follow its data in a descriptor.
"""
import os
import struct
import sys
import zipfile


def local_extra(path, info):
    with open(path, "rb") as f:
        f.seek(info.header_offset)
        header = f.read(30)
        name_len, extra_len = struct.unpack("<HH", header[26:30])
        f.seek(info.header_offset + 30 + name_len)
        return f.read(extra_len)


def list_archive(path, outdir):
    os.makedirs(outdir, exist_ok=True)
    lines = []
    with zipfile.ZipFile(path) as z:
        lines.append("testzip %s" % z.testzip())
        for i, info in enumerate(z.infolist()):
            data = z.read(info)
            with open(os.path.join(outdir, str(i)), "wb") as f:
                f.write(data)
            lines.append("|".join([
                info.filename,
                "%x" % info.flag_bits,
                "%x" % info.external_attr,
                "%d-%d-%d %d:%d:%d" % info.date_time,
                info.extra.hex(),
                local_extra(path, info).hex(),
                "%x" % len(data),
            ]))
    with open(os.path.join(outdir, "listing.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


class Unseekable:
    def __init__(self, f):
        self.f = f

    def write(self, data):
        return self.f.write(data)

    def flush(self):
        self.f.flush()

    def seekable(self):
        return False

    def tell(self):
        raise OSError("not seekable")


def main():
    command = sys.argv[1]
    if command == "list":
        list_archive(sys.argv[2], sys.argv[3])
    elif command == "count":
        with zipfile.ZipFile(sys.argv[2]) as z:
            print(len(z.infolist()), z.testzip())
    elif command == "modes":
        with zipfile.ZipFile(sys.argv[2]) as z:
            for info in z.infolist():
                print("%s|%d|%o" % (info.filename, info.create_system, info.external_attr >> 16))
    elif command in ("make", "make-streamed"):
        with open(sys.argv[2], "wb") as f:
            with zipfile.ZipFile(f if command == "make" else Unseekable(f), "w") as z:
                z.writestr("first.txt", b"made by python " * 100, compress_type=zipfile.ZIP_DEFLATED)
                z.writestr("second/stored.bin", bytes(range(256)), compress_type=zipfile.ZIP_STORED)
    else:
        sys.exit("unknown command " + command)


main()
