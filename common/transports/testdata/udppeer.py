#!/usr/bin/python3
"""A UDP peer for the transport tests.

Usage: udppeer.py BIND_IP TARGET_PORT EXPECT [HEX ...]

Binds to BIND_IP (a loopback address) at a port the system picks and prints "port N"; sends each HEX
datagram to 127.0.0.1:TARGET_PORT and prints "sent K"; then prints "recv IP PORT HEX" for each of the
EXPECT datagrams that arrive, "timeout" when one does not come within ten seconds, and "done".
"""
import socket
import sys


def main():
    bind_ip, target_port, expect = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if not bind_ip.startswith("127."):
        print("refusing a non-loopback address", flush=True)
        return 2
    payloads = [bytes.fromhex(text) for text in sys.argv[4:]]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((bind_ip, 0))
    print("port", sock.getsockname()[1], flush=True)
    for payload in payloads:
        sock.sendto(payload, ("127.0.0.1", target_port))
    print("sent", len(payloads), flush=True)
    sock.settimeout(10)
    for _ in range(expect):
        try:
            data, (ip, port) = sock.recvfrom(65536)
        except socket.timeout:
            print("timeout", flush=True)
            return 1
        print("recv", ip, port, data.hex(), flush=True)
    print("done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
