#!/usr/bin/python3
"""The HTTP/2 peer of the connection tests: a TLS server (ALPN "h2" only) on 127.0.0.1 at a port the
system picks, built on python3's h2 state machine, that records on standard output, one line each,
every frame a client sends and misbehaves when a request path asks for it:

    PORT <port>                                  once listening
    CONN <id>                                    a TLS connection with ALPN h2 was accepted
    FRAME <id> <type> <stream> <flags> <detail>  a frame read from the client; detail is
                                                 SETTINGS "id=value,..." in order, WINDOW_UPDATE the
                                                 increment, RST_STREAM and GOAWAY the error code,
                                                 anything else "-"
    SENT <id> SETTINGS_ACK                       the ack of the client's SETTINGS left
    REQUEST <id> <stream> <method> <path>        a request's headers arrived, then one
    HEADER <id> <stream> <name> <value>          line per field in order (pseudo-headers included)
    BODY <id> <stream> <length> <sha256>         the request's body is complete
    EOF <id>                                     the client ended its side of the connection (--hold-close)
    CLOSE <id>                                   the client closed the connection

Requests are answered by their path:
    /size/<n>        200 with n bytes of "x" and a content-length
    /length/<n>      200 announcing content-length n, then one DATA frame of 1024 bytes in the same
                     write as the headers, then nothing more
    /repeat          200 with "x-multi" sent twice ("a", then "b") and body "ok"
    /headers/<n>     n heads "103" with 140000 bytes of header fields each, then 200 "ok"
    /lines/<n>       a head "103" with n header fields "x-line-<i>: v", then 200 "ok"
    /gzip            200, a gzip body of "hello gzip" and content-encoding gzip
    /gzip-bad        200, content-encoding gzip and bytes that are no gzip
    /gzip-zeros/<n>  200, content-encoding gzip and a gzip body of n zero bytes (a few hundred KB
                     inflate to hundreds of MiB)
    /echo            200 with the sha256 of the request body (hex) as its body
    /set-cookies     200 "set" with the cookies a=1 and b=2 (path /), each in a set-cookie field of its own
    /echo-cookie     200 with the request's cookie field (or "(none)") as its body
    /stream/<n>      200 without a content-length, then n bytes of "z"
    /hold            nothing at all until the peer stops
    /refuse/<n>      RST_STREAM REFUSED_STREAM for the first n requests of this path, then 200 "ok"
    /ping            a PING and an unacked SETTINGS, then 200 "ok"
    /goaway-then-answer  GOAWAY (NO_ERROR) naming this stream the last one, then 300 ms later 200 "ok"
    anything else    200 "ok"
Cues given on the command line, for the first connection only:
    --ack-delay-ms <ms>   hold the SETTINGS ack this long while still reading (and recording) frames
    --goaway-after <n>    answer the first request, then once n more have arrived, answer the first
                          of those and send GOAWAY naming its stream as the last one processed; the
                          others get no answer there
    --goaway-before-ack   send GOAWAY (last stream 0) instead of acking the client's SETTINGS
    --hold-close          when the client ends its side, report EOF and keep the socket open
                          until the line "release" arrives on standard input, so that the peer's
                          close never overtakes what the client does on its own
and for every connection:
    --close-at-once       close each connection as soon as its TLS handshake chose h2, before
                          reading anything (a server that drops every session it opens)
    --misbehave <how>     break HTTP/2 on every connection, then keep it open and read on:
                          at its start, instead of its SETTINGS,
                            garbage        a few bytes that are no frame header of SETTINGS
                            http11         an HTTP/1.1 answer
                            goaway         a valid SETTINGS, then GOAWAY with last stream 0
                            slow-goaway    the same with 300 ms between them (and no ack)
                          or in answer to each request, once its headers arrived,
                            huge-header    a response header with a 1 MiB value
                            push-promise   a PUSH_PROMISE (the client disabled push)
                            bad-padding    a DATA frame whose pad length is over its length
                            data-stream-0  a DATA frame on stream 0
                            headers-stream-0  a HEADERS frame on stream 0
                            empty-data     a 200 head, then a DATA frame without payload or
                                           END_STREAM every 20 ms
It stops when its standard input closes or on SIGTERM.
"""

import argparse
import gzip
import hashlib
import select
import socket
import ssl
import sys
import threading
import time
import zlib

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

REPORT_LOCK = threading.Lock()
STATE_LOCK = threading.Lock()
REFUSALS = {}
RELEASED = threading.Event()
FRAME_NAMES = {0: "DATA", 1: "HEADERS", 2: "PRIORITY", 3: "RST_STREAM", 4: "SETTINGS", 5: "PUSH_PROMISE",
               6: "PING", 7: "GOAWAY", 8: "WINDOW_UPDATE", 9: "CONTINUATION"}
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def report(line):
    with REPORT_LOCK:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def hpack_int(value):
    """An HPACK integer with a 7-bit prefix (the string-length form, Huffman bit clear)."""
    if value < 127:
        return bytes([value])
    out = bytearray([127])
    value -= 127
    while value >= 128:
        out.append((value & 127) | 128)
        value >>= 7
    out.append(value)
    return bytes(out)


def gzip_of_zeros(count):
    """A gzip member of count zero bytes, compressed a MiB at a time."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, 31, 9, zlib.Z_RLE)
    zeros = bytes(1 << 20)
    pieces = []
    while count > 0:
        pieces.append(compressor.compress(zeros[:min(count, len(zeros))]))
        count -= len(zeros)
    pieces.append(compressor.flush())
    return b"".join(pieces)


def raw_frame(ftype, flags, stream, payload):
    """One frame as given, whatever HTTP/2 allows."""
    return len(payload).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + payload


def header_frames(stream, block):
    """A header block as one HEADERS frame and CONTINUATION frames of at most 16384 bytes."""
    frames = b""
    pieces = [block[i:i + 16384] for i in range(0, len(block), 16384)]
    for index, piece in enumerate(pieces):
        ftype = 1 if index == 0 else 9
        flags = 4 if index == len(pieces) - 1 else 0
        frames += len(piece).to_bytes(3, "big") + bytes([ftype, flags]) + stream.to_bytes(4, "big") + piece
    return frames


class FrameRecorder:
    """Splits the client's bytes into frames, independently of h2, so that order and values are
    recorded exactly as sent."""

    def __init__(self, conn_id):
        self.conn_id = conn_id
        self.buffered = b""
        self.preface_seen = False

    def feed(self, data):
        self.buffered += data
        if not self.preface_seen:
            if len(self.buffered) < len(PREFACE):
                return
            self.buffered = self.buffered[len(PREFACE):]
            self.preface_seen = True
        while len(self.buffered) >= 9:
            length = int.from_bytes(self.buffered[0:3], "big")
            if len(self.buffered) < 9 + length:
                return
            ftype, flags = self.buffered[3], self.buffered[4]
            stream = int.from_bytes(self.buffered[5:9], "big") & 0x7FFFFFFF
            payload = self.buffered[9:9 + length]
            self.buffered = self.buffered[9 + length:]
            detail = "-"
            if ftype == 4:
                detail = ",".join("%d=%d" % (int.from_bytes(payload[i:i + 2], "big"), int.from_bytes(payload[i + 2:i + 6], "big"))
                                  for i in range(0, len(payload) - 5, 6)) or "-"
            elif ftype == 8:
                detail = str(int.from_bytes(payload[0:4], "big") & 0x7FFFFFFF)
            elif ftype == 3:
                detail = str(int.from_bytes(payload[0:4], "big"))
            elif ftype == 7:
                detail = str(int.from_bytes(payload[4:8], "big"))
            report("FRAME %d %s %d %d %s" % (self.conn_id, FRAME_NAMES.get(ftype, str(ftype)), stream, flags, detail))


class Connection:
    def __init__(self, sock, conn_id, cues):
        self.sock = sock
        self.conn_id = conn_id
        self.cues = cues
        self.recorder = FrameRecorder(conn_id)
        config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8", validate_inbound_headers=False)
        self.h2 = h2.connection.H2Connection(config=config)
        self.bodies = {}
        self.cookies = {}
        self.requests = []
        self.hold_until = time.monotonic() + cues.get("ack_delay", 0) / 1000.0
        self.goaway_sent = False
        self.warmed_up = False
        # Answers wait while the window is closed: (stream, remaining bytes).
        self.pending_data = []
        # Streams sent an empty DATA frame every 20 ms (--misbehave empty-data).
        self.drip = []
        # Answers due later: (time, stream).
        self.delayed = []

    def flush(self):
        data = self.h2.data_to_send()
        if data:
            self.sock.sendall(data)

    def may_send(self):
        return time.monotonic() >= self.hold_until

    def run(self):
        misbehave = self.cues.get("misbehave")
        if misbehave == "garbage":
            self.sock.sendall(b"\x00\x00\x04\x08\x00\x00\x00\x00\x00junk")
        elif misbehave == "http11":
            self.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n")
        else:
            self.h2.initiate_connection()
            if misbehave == "slow-goaway":
                self.flush()
                if not self.read_until(time.monotonic() + 0.3):
                    return
            if misbehave in ("goaway", "slow-goaway"):
                self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
            self.flush()
        if misbehave in ("garbage", "http11", "goaway", "slow-goaway"):
            self.read_until(None)
            return
        ack_reported = False
        while True:
            timeout = max(0.0, self.hold_until - time.monotonic()) if not self.may_send() else 1.0
            if self.drip:
                timeout = min(timeout, 0.02)
                for stream in self.drip:
                    self.sock.sendall(raw_frame(0, 0, stream, b""))
            if self.delayed:
                timeout = min(timeout, max(0.0, min(due for due, _ in self.delayed) - time.monotonic()))
                for due, stream in [item for item in self.delayed if item[0] <= time.monotonic()]:
                    self.delayed.remove((due, stream))
                    self.answer(stream, [], b"ok")
            # Bytes TLS already decrypted are not seen by select.
            readable = self.sock.pending() > 0 or select.select([self.sock], [], [], timeout)[0]
            if readable:
                try:
                    data = self.sock.recv(65536)
                except (ssl.SSLError, OSError):
                    data = b""
                if not data:
                    if self.cues.get("hold_close"):
                        report("EOF %d" % self.conn_id)
                        RELEASED.wait()
                    report("CLOSE %d" % self.conn_id)
                    return
                self.recorder.feed(data)
                events = self.h2.receive_data(data)
                for event in events:
                    self.handle(event)
            if self.cues.get("goaway_before_ack") and not self.goaway_sent:
                # The ack h2 queued is dropped: GOAWAY is all the client hears back.
                self.h2.data_to_send()
                self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=0)
                self.goaway_sent = True
                self.flush()
                continue
            if self.may_send():
                if not ack_reported and self.recorder.preface_seen:
                    ack_reported = True
                    self.flush()
                    report("SENT %d SETTINGS_ACK" % self.conn_id)
                self.send_pending()
                self.flush()

    def read_until(self, deadline):
        """Reads (and records) what the client sends, answering nothing, until the time.monotonic()
        deadline (None: none); False when the client closed first."""
        while deadline is None or time.monotonic() < deadline:
            wait = None if deadline is None else max(0.0, deadline - time.monotonic())
            if self.sock.pending() == 0 and not select.select([self.sock], [], [], wait)[0]:
                continue
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLError, OSError):
                data = b""
            if not data:
                report("CLOSE %d" % self.conn_id)
                return False
            self.recorder.feed(data)
        return True

    def misbehave(self, stream, how):
        """Answers the request's headers with a connection error of the kind asked for (or, for
        empty-data, a head and then DATA frames that carry nothing)."""
        self.flush()
        if how == "huge-header":
            block = b"\x88" + b"\x10" + hpack_int(7) + b"x-large" + hpack_int(1 << 20) + b"v" * (1 << 20)
            self.sock.sendall(header_frames(stream, block))
        elif how == "push-promise":
            block = b"\x82\x87\x84" + b"\x01" + hpack_int(9) + b"localhost"
            self.sock.sendall(raw_frame(5, 4, stream, (2).to_bytes(4, "big") + block))
        elif how == "bad-padding":
            self.h2.send_headers(stream, [(":status", "200")])
            self.flush()
            self.sock.sendall(raw_frame(0, 8, stream, bytes([200]) + b"abc"))
        elif how == "data-stream-0":
            self.sock.sendall(raw_frame(0, 0, 0, b"abc"))
        elif how == "headers-stream-0":
            self.sock.sendall(raw_frame(1, 4, 0, b"\x88"))
        elif how == "empty-data":
            self.h2.send_headers(stream, [(":status", "200")])
            self.flush()
            self.drip.append(stream)

    def send_pending(self):
        still = []
        for stream, remaining in self.pending_data:
            try:
                window = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size)
            except Exception:
                continue
            try:
                while remaining and window > 0:
                    piece = remaining[:window]
                    remaining = remaining[len(piece):]
                    self.h2.send_data(stream, piece, end_stream=not remaining)
                    window = min(self.h2.local_flow_control_window(stream), self.h2.max_outbound_frame_size)
            except h2.exceptions.StreamClosedError:
                continue
            if remaining:
                still.append((stream, remaining))
        self.pending_data = still

    def answer(self, stream, headers, body):
        self.h2.send_headers(stream, [(":status", "200")] + headers + [("content-length", str(len(body)))], end_stream=not body)
        if body:
            self.pending_data.append((stream, body))

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            headers = [(n if isinstance(n, str) else n.decode(), v if isinstance(v, str) else v.decode()) for n, v in event.headers]
            fields = dict(headers)
            report("REQUEST %d %d %s %s" % (self.conn_id, event.stream_id, fields.get(":method"), fields.get(":path")))
            for name, value in headers:
                report("HEADER %d %d %s %s" % (self.conn_id, event.stream_id, name, value))
            self.bodies[event.stream_id] = (fields.get(":path", ""), bytearray())
            self.cookies[event.stream_id] = fields.get("cookie", "(none)")
            if event.stream_ended:
                self.complete(event.stream_id)
        elif isinstance(event, h2.events.DataReceived):
            # Appended in place: a body copied whole for each frame costs time that grows with it.
            self.bodies.setdefault(event.stream_id, ("", bytearray()))[1].extend(event.data)
            self.h2.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if event.stream_ended:
                self.complete(event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            if event.stream_id in self.bodies and not getattr(self, "_done_%d" % event.stream_id, False):
                self.complete(event.stream_id)

    def complete(self, stream):
        if getattr(self, "_done_%d" % stream, False):
            return
        setattr(self, "_done_%d" % stream, True)
        path, body = self.bodies[stream]
        report("BODY %d %d %d %s" % (self.conn_id, stream, len(body), hashlib.sha256(body).hexdigest()))
        if self.cues.get("misbehave"):
            self.misbehave(stream, self.cues["misbehave"])
            return
        goaway_after = self.cues.get("goaway_after", 0)
        if goaway_after and self.warmed_up:
            self.requests.append(stream)
            if len(self.requests) == goaway_after:
                first = self.requests[0]
                self.answer(first, [], b"ok")
                self.send_pending()
                self.h2.close_connection(error_code=h2.errors.ErrorCodes.NO_ERROR, last_stream_id=first)
                self.goaway_sent = True
            return
        self.warmed_up = True
        self.respond(stream, path, body)

    def respond(self, stream, path, body):
        parts = path.split("/")
        if path.startswith("/size/"):
            self.answer(stream, [], b"x" * int(parts[2]))
        elif path.startswith("/length/"):
            self.h2.send_headers(stream, [(":status", "200"), ("content-length", parts[2])])
            self.h2.send_data(stream, b"y" * 1024)
        elif path.startswith("/stream/"):
            self.h2.send_headers(stream, [(":status", "200")])
            self.pending_data.append((stream, b"z" * int(parts[2])))
        elif path == "/repeat":
            self.answer(stream, [("x-multi", "a"), ("x-multi", "b")], b"ok")
        elif path.startswith("/headers/"):
            # Written by hand (literals, no Huffman, never indexed): h2's encoder takes far too long
            # on megabytes of header text.
            # nghttp2 takes a few CONTINUATION frames per block only, so the bytes come as n
            # informational (103) heads of 140000 bytes each before the final one.
            self.flush()
            frames = b""
            for _ in range(int(parts[2])):
                block = b"\x18\x03103"
                for i in range(7):
                    name = b"x-big-%d" % i
                    block += b"\x10" + hpack_int(len(name)) + name + hpack_int(20000) + b"h" * 20000
                frames += header_frames(stream, block)
            self.sock.sendall(frames)
            self.answer(stream, [], b"ok")
        elif path.startswith("/lines/"):
            self.flush()
            block = b"\x18\x03103"
            for i in range(int(parts[2])):
                name = b"x-line-%d" % i
                block += b"\x10" + hpack_int(len(name)) + name + b"\x01v"
            self.sock.sendall(header_frames(stream, block))
            self.answer(stream, [], b"ok")
        elif path == "/gzip":
            self.answer(stream, [("content-encoding", "gzip")], gzip.compress(b"hello gzip"))
        elif path == "/gzip-bad":
            self.answer(stream, [("content-encoding", "gzip")], b"this is not gzip at all")
        elif path.startswith("/gzip-zeros/"):
            self.answer(stream, [("content-encoding", "gzip")], gzip_of_zeros(int(parts[2])))
        elif path == "/set-cookies":
            self.answer(stream, [("set-cookie", "a=1; Path=/"), ("set-cookie", "b=2; Path=/")], b"set")
        elif path == "/echo-cookie":
            self.answer(stream, [], self.cookies.get(stream, "(none)").encode())
        elif path == "/echo":
            self.answer(stream, [], hashlib.sha256(body).hexdigest().encode())
        elif path == "/hold":
            pass
        elif path.startswith("/refuse/"):
            with STATE_LOCK:
                REFUSALS[path] = REFUSALS.get(path, 0) + 1
                count = REFUSALS[path]
            if count <= int(parts[2]):
                self.h2.reset_stream(stream, error_code=h2.errors.ErrorCodes.REFUSED_STREAM)
            else:
                self.answer(stream, [], b"ok")
        elif path == "/goaway-then-answer":
            # Written by hand: h2 sends nothing more once it sent GOAWAY itself.
            self.flush()
            self.sock.sendall(raw_frame(7, 0, 0, stream.to_bytes(4, "big") + (0).to_bytes(4, "big")))
            self.delayed.append((time.monotonic() + 0.3, stream))
        elif path == "/ping":
            self.h2.ping(b"12345678")
            self.h2.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: 50})
            self.answer(stream, [], b"ok")
        else:
            self.answer(stream, [], b"ok")


def serve(raw, conn_id, context, cues, close_at_once):
    try:
        sock = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    if sock.selected_alpn_protocol() != "h2":
        sock.close()
        return
    report("CONN %d" % conn_id)
    if close_at_once:
        report("CLOSE %d" % conn_id)
        sock.close()
        return
    try:
        Connection(sock, conn_id, cues).run()
    except (ssl.SSLError, OSError, h2.exceptions.ProtocolError) as error:
        report("ERROR %d %s" % (conn_id, str(error).replace("\n", " ")))
        report("CLOSE %d" % conn_id)
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--ack-delay-ms", type=int, default=0)
    parser.add_argument("--goaway-after", type=int, default=0)
    parser.add_argument("--goaway-before-ack", action="store_true")
    parser.add_argument("--hold-close", action="store_true")
    parser.add_argument("--close-at-once", action="store_true")
    parser.add_argument("--misbehave", choices=["garbage", "http11", "goaway", "slow-goaway", "huge-header", "push-promise", "bad-padding", "data-stream-0",
                                                "headers-stream-0", "empty-data"])
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    context.set_alpn_protocols(["h2"])

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    report("PORT %d" % listener.getsockname()[1])

    def accept_loop():
        conn_id = 0
        while True:
            raw, _ = listener.accept()
            conn_id += 1
            cues = {"misbehave": args.misbehave}
            if conn_id == 1:
                cues = {"ack_delay": args.ack_delay_ms, "goaway_after": args.goaway_after, "goaway_before_ack": args.goaway_before_ack,
                        "hold_close": args.hold_close, "misbehave": args.misbehave}
            threading.Thread(target=serve, args=(raw, conn_id, context, cues, args.close_at_once), daemon=True).start()

    threading.Thread(target=accept_loop, daemon=True).start()
    # Runs until the test closes our standard input; "release" lets held connections close.
    for line in sys.stdin:
        if line.strip() == "release":
            RELEASED.set()
    RELEASED.set()


if __name__ == "__main__":
    main()
