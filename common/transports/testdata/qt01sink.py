#!/usr/bin/python3
# A TCP peer on a loopback port chosen at run time: prints "PORT <n>", takes one connection and prints
# each "QT01" frame it receives as "FRAME <length> <magic> <payload as hex>" until the sender closes.
import socket
import struct
import sys

listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("PORT %d" % listener.getsockname()[1], flush=True)
listener.settimeout(20)
conn, _ = listener.accept()
conn.settimeout(20)


def read_exactly(n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


while True:
    header = read_exactly(8)
    if header is None:
        break
    (length,) = struct.unpack("<I", header[:4])
    payload = read_exactly(length)
    if payload is None:
        break
    print("FRAME %d %s %s" % (length, header[4:].decode("latin-1"), payload.hex()), flush=True)
print("CLOSED", flush=True)
