#!/usr/bin/python3
# A scripted TLS server for the connection tests: serves one connection on 127.0.0.1 at a port the
# system picks, prints "PORT <n>" first and then what happened, one line each.
#   records N       reads until N bytes arrived, printing "RECORD <size>" for every read (one record each)
#   send N          sends N bytes (byte i is i % 251), then closes its side of the socket without close_notify
#   close_notify    sends close_notify and waits for the peer's, then prints "UNWRAPPED"
import argparse
import socket
import ssl

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("mode", choices=["records", "send", "close_notify"])
parser.add_argument("count", type=int, nargs="?", default=0)
args = parser.parse_args()

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("PORT", listener.getsockname()[1], flush=True)
raw, _ = listener.accept()
raw.settimeout(20)
conn = context.wrap_socket(raw, server_side=True)
print("HANDSHAKE", conn.version(), flush=True)

if args.mode == "records":
    total = 0
    while total < args.count:
        data = conn.recv(65536)
        if not data:
            break
        total += len(data)
        print("RECORD", len(data), flush=True)
    print("TOTAL", total, flush=True)
elif args.mode == "send":
    conn.sendall(bytes(i % 251 for i in range(args.count)))
    conn.shutdown(socket.SHUT_WR)
    print("SENT", args.count, flush=True)
    raw.recv(1)
elif args.mode == "close_notify":
    conn.unwrap()
    print("UNWRAPPED", flush=True)
