#!/usr/bin/python3
"""The scripted server of the HTTP connection tests: listens on 127.0.0.1 at a port the system picks
and plays a script on every connection it accepts, over plain TCP or, with --cert and --key, TLS.

The script (--script, JSON) is a list of steps for every connection, or a list of such lists: the
n-th connection plays the n-th (the last one again once they run out). A step is an object:

    {"read": "head"}                    reads until a whole request head has arrived
    {"send": "<text>"}                  sends the text (latin-1) at once; with "piece": n, n bytes
                                        at a time (1: byte by byte), and "gap_ms": t, a pause after
                                        each piece (a trickle)
    {"stall_ms": t}                     does nothing for t ms
    {"close": "fin"}                    closes the TCP connection (over TLS without a close_notify)
    {"close": "notify"}                 TLS only: sends close_notify, waits for the peer's, then closes
    {"close": "notify_fin"}             TLS only: sends close_notify and closes at once
    {"close": "reset"}                  closes with a reset
    {"await_eof": t}                    reads until the peer closes, at most t ms
    {"hold": true}                      reads nothing more and keeps the connection until it stops
    {"relay": port}                     connects to 127.0.0.1 at the port and carries bytes both
                                        ways (what was read past a request head first) until either
                                        side closes: a proxy's tunnel

It reports on standard output, one line each:

    PORT <port>                         once listening
    CONN <id>                           a connection was accepted (ids count from 0)
    REQUEST <id> <head as hex>          a request head was read
    EOF <id> | NOEOF <id>               what an await_eof step saw
    DONE <id>                           the script ended on that connection
    ERROR <id> <text>                   a step failed (the peer went away, say)

It stops when its standard input closes or on SIGTERM.
"""

import argparse
import json
import socket
import ssl
import struct
import sys
import threading
import time

REPORT_LOCK = threading.Lock()


def report(line):
    with REPORT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def send_paced(conn, data, piece, gap_ms):
    piece = piece or len(data) or 1
    for start in range(0, len(data), piece):
        conn.sendall(data[start:start + piece])
        if gap_ms:
            time.sleep(gap_ms / 1000.0)


def read_head(conn, pending):
    while b"\r\n\r\n" not in pending:
        data = conn.recv(65536)
        if not data:
            raise ConnectionError("closed before a whole request head")
        pending += data
    end = pending.index(b"\r\n\r\n") + 4
    return pending[:end], pending[end:]


def raw_socket(conn):
    """The TCP socket under a TLS one, given up by TLS without a close_notify."""
    if isinstance(conn, ssl.SSLSocket):
        return socket.socket(fileno=conn.detach())
    return conn


def close(conn, how):
    if how == "notify":
        conn.settimeout(2.0)
        try:
            conn = conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
    elif how == "notify_fin":
        # close_notify, then the TCP close at once, without waiting for the peer's
        conn.setblocking(False)
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
    conn = raw_socket(conn)
    if how == "reset":
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def await_eof(conn, ms):
    conn.settimeout(ms / 1000.0)
    try:
        while conn.recv(65536):
            pass
        return True
    except (socket.timeout, ssl.SSLError, OSError):
        return False


def relay(conn, port, pending):
    upstream = socket.create_connection(("127.0.0.1", port))
    try:
        upstream.sendall(pending)

        def carry(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for sock in (source, sink):
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        back = threading.Thread(target=carry, args=(upstream, conn), daemon=True)
        back.start()
        carry(conn, upstream)
        back.join()
    finally:
        upstream.close()


def play(conn, conn_id, steps, holders):
    pending = b""
    closed = False
    try:
        for step in steps:
            if "read" in step:
                head, pending = read_head(conn, pending)
                report("REQUEST %d %s" % (conn_id, head.hex()))
            elif "send" in step:
                send_paced(conn, step["send"].encode("latin-1"), step.get("piece"), step.get("gap_ms"))
            elif "stall_ms" in step:
                time.sleep(step["stall_ms"] / 1000.0)
            elif "close" in step:
                close(conn, step["close"])
                closed = True
            elif "await_eof" in step:
                report("%s %d" % ("EOF" if await_eof(conn, step["await_eof"]) else "NOEOF", conn_id))
            elif "relay" in step:
                relay(conn, step["relay"], pending)
                pending = b""
            elif "hold" in step:
                holders.append(conn)
                closed = True
        report("DONE %d" % conn_id)
    except (OSError, ssl.SSLError, ConnectionError) as e:
        report("ERROR %d %s" % (conn_id, e))
    finally:
        if not closed:
            try:
                raw_socket(conn).close()
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    script = json.loads(args.script)
    if not script or isinstance(script[0], dict):
        script = [script]

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    report("PORT %d" % listener.getsockname()[1])

    holders = []

    def accept_loop():
        conn_id = 0
        while True:
            conn, _ = listener.accept()
            report("CONN %d" % conn_id)
            steps = script[min(conn_id, len(script) - 1)]

            def run(conn=conn, conn_id=conn_id, steps=steps):
                if context:
                    try:
                        conn = context.wrap_socket(conn, server_side=True)
                    except (OSError, ssl.SSLError) as e:
                        report("ERROR %d %s" % (conn_id, e))
                        conn.close()
                        return
                play(conn, conn_id, steps, holders)

            threading.Thread(target=run, daemon=True).start()
            conn_id += 1

    threading.Thread(target=accept_loop, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
