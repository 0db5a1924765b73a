#!/usr/bin/python3
"""Test-only: a slow line in front of a loopback server. Listens on a free 127.0.0.1 port, relays every
connection to 127.0.0.1:--upstream, and lets the bytes towards the clients through at --rate bytes a
second all together: one budget, dealt out to the connections with bytes waiting in turn, as a slow
access line shares itself among every connection that crosses it (HTTP/1.1 connections and the one
connection of HTTP/2 streams alike). Bytes towards the server pass at once. With --drop-after N the
rate becomes --drop-rate once N bytes have gone to the clients (a line that slows part-way).

Prints "PORT <port>" once listening and "OPEN <n>" each time a connection opens (n: how many are open
then). Runs until its standard input closes."""

import argparse
import select
import socket
import sys
import time

TICK_SECONDS = 0.01
# A relay held up for a moment (a loaded machine) catches up by at most this much of a second's budget.
BURST_SECONDS = 0.5
# Bytes read ahead from the server per connection, and the receive buffer under them: enough that a
# server held up for a moment (a loaded machine) leaves the line no idle time, little enough that the
# rest waits at the server, as it does behind a slow line, and one connection's backlog does not hide
# for long what the server would send on another (or on another HTTP/2 stream).
READ_AHEAD = 64 * 1024


class Relay:
    def __init__(self, client, upstream):
        self.client = client
        self.upstream = upstream
        self.down = bytearray()  # from the server, waiting for the budget
        self.up = bytearray()  # from the client, waiting for the server's socket
        self.upstream_done = False
        self.closed = False

    def close(self):
        if not self.closed:
            self.closed = True
            self.client.close()
            self.upstream.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", type=int, required=True)
    parser.add_argument("--rate", type=float, required=True)
    parser.add_argument("--drop-after", type=int, default=0)
    parser.add_argument("--drop-rate", type=float, default=0.0)
    args = parser.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    listener.setblocking(False)
    print("PORT %d" % listener.getsockname()[1], flush=True)

    relays = []
    rate = args.rate
    # A line has no bytes in hand when it starts: the first connection gets no head start.
    budget = 0.0
    last = time.monotonic()
    sent_total = 0
    turn = 0
    stdin = sys.stdin.fileno()

    while True:
        readers = [listener, stdin]
        writers = []
        for relay in relays:
            readers.append(relay.client)
            if not relay.upstream_done and len(relay.down) < READ_AHEAD:
                readers.append(relay.upstream)
            if relay.up:
                writers.append(relay.upstream)
        waiting = any(relay.down for relay in relays)
        readable, writable, _ = select.select(readers, writers, [], TICK_SECONDS if waiting else 0.5)

        if stdin in readable and not sys.stdin.buffer.read1(4096):
            break
        if listener in readable:
            try:
                client, _ = listener.accept()
                upstream = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                upstream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READ_AHEAD)
                upstream.connect(("127.0.0.1", args.upstream))
                client.setblocking(False)
                upstream.setblocking(False)
                relays.append(Relay(client, upstream))
                print("OPEN %d" % len(relays), flush=True)
            except OSError:
                pass
        for relay in relays:
            try:
                if relay.client in readable:
                    data = relay.client.recv(65536)
                    if not data:
                        relay.close()
                        continue
                    relay.up += data
                if relay.upstream in writable and relay.up:
                    del relay.up[: relay.upstream.send(relay.up)]
                if relay.upstream in readable:
                    data = relay.upstream.recv(READ_AHEAD)
                    if data:
                        relay.down += data
                    else:
                        relay.upstream_done = True
            except BlockingIOError:
                pass
            except OSError:
                relay.close()

        # The budget grows with the time that passed, up to a short burst; an idle line banks nothing.
        now = time.monotonic()
        budget = min(max(1.0, rate * BURST_SECONDS), budget + rate * (now - last))
        last = now
        if not any(relay.down for relay in relays if not relay.closed):
            budget = 0.0
        # Dealt out in turn, an equal share each, so no connection waits on another.
        while budget >= 1.0:
            pending = [relay for relay in relays if relay.down and not relay.closed]
            if not pending:
                break
            share = max(1, int(budget // len(pending)))
            moved = 0
            for i in range(len(pending)):
                relay = pending[(turn + i) % len(pending)]
                count = min(len(relay.down), share, int(budget))
                if count <= 0:
                    break
                try:
                    sent = relay.client.send(relay.down[:count])
                except BlockingIOError:
                    sent = 0
                except OSError:
                    relay.close()
                    sent = 0
                del relay.down[:sent]
                budget -= sent
                moved += sent
                sent_total += sent
            turn += 1
            if args.drop_after and sent_total >= args.drop_after and rate != args.drop_rate:
                rate = args.drop_rate
                budget = min(budget, max(1.0, rate * BURST_SECONDS))
            if moved == 0:
                break

        for relay in relays:
            if relay.upstream_done and not relay.down and not relay.closed:
                relay.close()
        relays = [relay for relay in relays if not relay.closed]

    for relay in relays:
        relay.close()


if __name__ == "__main__":
    main()
