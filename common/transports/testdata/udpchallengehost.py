#!/usr/bin/python3
"""A host of the reliable datagram transport that only answers connect pings, for the transport tests.

Usage: udpchallengehost.py ADDED_PING_MS

Binds to 127.0.0.1 at a port the system picks and prints "port N"; answers every challenge request
(type 1) with a challenge reply that asks for ADDED_PING_MS added milliseconds, printing "answered K"
after each; runs until its standard input closes or it is stopped.
"""
import os
import select
import socket
import struct
import sys

HEADER = struct.Struct("<4sHBBIIIIIII")


def main():
    added_ping = int(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    print("port", sock.getsockname()[1], flush=True)
    answered = 0
    while True:
        readable, _, _ = select.select([sock, sys.stdin], [], [], 30)
        if not readable:
            return 1
        if sys.stdin in readable and not os.read(sys.stdin.fileno(), 1024):
            return 0
        if sock not in readable:
            continue
        data, peer = sock.recvfrom(2048)
        if len(data) < HEADER.size:
            continue
        magic, _, pkt_type, _, src_id, _, seq, _, _, _, _ = HEADER.unpack_from(data)
        if magic != b"QS01" or pkt_type != 1:
            continue
        reply = HEADER.pack(b"QS01", 8, 2, 0, 0, src_id, 1, seq, 0, 0, 0)
        reply += struct.pack("<II", 0x1234567, added_ping)
        sock.sendto(reply, peer)
        answered += 1
        print("answered", answered, flush=True)


if __name__ == "__main__":
    sys.exit(main())
