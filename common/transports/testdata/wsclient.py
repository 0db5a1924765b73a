# A WebSocket client for the transport tests: it opens ws://127.0.0.1:<port>/, sends a text and a
# binary message, prints the two messages it receives, pings, and then either closes itself
# ("client-close") or waits for the server's close ("server-close"). Loopback only.
import asyncio
import sys

import websockets


async def main(port, mode):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", open_timeout=10, close_timeout=10, compression=None) as ws:
        print("open", flush=True)
        await ws.send("text-up")
        await ws.send(b"\x00bin-up")
        for _ in range(2):
            message = await asyncio.wait_for(ws.recv(), 10)
            if isinstance(message, str):
                print("recv text", message, flush=True)
            else:
                print("recv binary", message.hex(), flush=True)
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, 10)
        print("pong", flush=True)
        if mode == "client-close":
            await ws.close(1000, "client done")
        else:
            try:
                await asyncio.wait_for(ws.recv(), 10)
            except websockets.ConnectionClosed:
                pass
    print("closed", ws.close_code, ws.close_reason, flush=True)


asyncio.run(main(int(sys.argv[1]), sys.argv[2]))
