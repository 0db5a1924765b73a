"""Builds a byte stream of TCP frames with the struct module and prints it as hex, for the frame
parser tests: every frame header is the payload length (uint32, little-endian) then a 4-byte magic.

Usage: tcpframes.py PIECE...
  frame:TEXT          a frame carrying the text (UTF-8)
  pattern:N           a frame carrying N bytes counting 0, 1, 2, ... modulo 251
  header:N            a header announcing N payload bytes, magic "QT01"
  header:N:HEX8       the same with the four magic bytes given in hex
  text:TEXT           the bytes of the text, unframed
"""
import struct
import sys

MAGIC = b"QT01"


def header(length, magic=MAGIC):
    return struct.pack("<I", length) + magic


def piece(arg):
    kind, _, rest = arg.partition(":")
    if kind == "frame":
        payload = rest.encode()
        return header(len(payload)) + payload
    if kind == "pattern":
        payload = bytes(i % 251 for i in range(int(rest)))
        return header(len(payload)) + payload
    if kind == "header":
        length, _, magic = rest.partition(":")
        return header(int(length), bytes.fromhex(magic) if magic else MAGIC)
    if kind == "text":
        return rest.encode()
    raise SystemExit("unknown piece " + arg)


def main():
    sys.stdout.write(b"".join(piece(arg) for arg in sys.argv[1:]).hex())


if __name__ == "__main__":
    main()
