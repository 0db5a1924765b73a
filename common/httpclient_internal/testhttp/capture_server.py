#!/usr/bin/python3
"""The capture server of the HTTP connection tests: listens on 127.0.0.1 at a port the system picks
and reports on standard output, one line each, what every connection does:

    PORT <port>                    once listening
    CONN <id>                      a connection was accepted
    RECV <id> <count>              bytes arrived on it
    REQUEST <id> <head as hex>     a whole request head (through its empty line)
    BODY <id> <length> <sha256>    the request's body, read by its Content-Length
    CLOSE <id>                     the client closed it

Every request is answered with --status (204 by default) and no body, and the connection is kept
open; with --status 0 nothing is answered. It stops when its standard input closes or on SIGTERM.
"""

import argparse
import hashlib
import socket
import sys
import threading


REPORT_LOCK = threading.Lock()


def report(line):
    with REPORT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def serve(conn, conn_id, status):
    buffered = b""
    try:
        while True:
            data = conn.recv(65536)
            if not data:
                report("CLOSE %d" % conn_id)
                return
            report("RECV %d %d" % (conn_id, len(data)))
            buffered += data
            while True:
                end = buffered.find(b"\r\n\r\n")
                if end < 0:
                    break
                head = buffered[:end + 4]
                length = 0
                for line in head.split(b"\r\n")[1:]:
                    name, _, value = line.partition(b":")
                    if name.strip().lower() == b"content-length":
                        length = int(value.strip())
                if len(buffered) < len(head) + length:
                    break
                body = buffered[len(head):len(head) + length]
                buffered = buffered[len(head) + length:]
                report("REQUEST %d %s" % (conn_id, head.hex()))
                report("BODY %d %d %s" % (conn_id, len(body), hashlib.sha256(body).hexdigest()))
                if status:
                    conn.sendall(b"HTTP/1.1 %d Test\r\n\r\n" % status)
    except OSError:
        report("CLOSE %d" % conn_id)
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--status", type=int, default=204)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    report("PORT %d" % listener.getsockname()[1])

    def accept_loop():
        conn_id = 0
        while True:
            conn, _ = listener.accept()
            conn_id += 1
            report("CONN %d" % conn_id)
            threading.Thread(target=serve, args=(conn, conn_id, args.status), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
