# WebSocket servers for the client tests, on 127.0.0.1 at a port chosen when they start (printed as
# "port <n>"). Loopback only.
#   echo [cert key]  a websockets server (TLS with the certificate and key when given) that echoes every
#                    message; it refuses unmasked frames, as the protocol asks of a server.
#   wrongaccept      answers the upgrade with 101 and an accept value for another key.
#   frameafter       sends the 101 answer and a text frame "first" in one write.
#   drop             sends the 101 answer, then closes the socket without a close frame.
#   silent           reads the upgrade request ("request seen") and never answers.
# Each prints what it saw ("origin", "recv text", "recv binary", "closed <code> <reason>", "eof seen").
import asyncio
import base64
import hashlib
import socket
import ssl
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


async def echo(cert, key):
    import websockets

    async def handler(ws, path=None):
        print("origin", ws.request_headers.get("Origin", ""), flush=True)
        try:
            async for message in ws:
                if isinstance(message, str):
                    print("recv text", message, flush=True)
                else:
                    print("recv binary", message.hex(), flush=True)
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass
        print("closed", ws.close_code, ws.close_reason, flush=True)

    context = None
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=context, compression=None) as server:
        print("port", server.sockets[0].getsockname()[1], flush=True)
        await asyncio.sleep(60)


def raw(mode):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print("port", listener.getsockname()[1], flush=True)
    peer, _ = listener.accept()
    peer.settimeout(30)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = peer.recv(4096)
        if not chunk:
            return
        head += chunk
    if mode == "silent":
        print("request seen", flush=True)
        while peer.recv(4096):
            pass
        print("eof seen", flush=True)
        return
    key = b""
    for line in head.split(b"\r\n"):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    if mode == "wrongaccept":
        key = base64.b64encode(b"another key 16 b")
    answer = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept_value(key) + b"\r\n\r\n"
    if mode == "frameafter":
        answer += b"\x81\x05first"
    peer.sendall(answer)
    if mode == "drop":
        peer.close()
        print("dropped", flush=True)
        return
    while peer.recv(4096):
        pass
    print("eof seen", flush=True)


if sys.argv[1] == "echo":
    asyncio.run(echo(*(sys.argv[2:4] if len(sys.argv) > 3 else (None, None))))
else:
    raw(sys.argv[1])
