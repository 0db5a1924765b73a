#!/usr/bin/python3
"""The cookie server of the HTTP client tests: listens on 127.0.0.1 at a port the system picks, prints
"PORT <port>" once listening, and answers

    GET /set    200 with two Set-Cookie headers ("a=1; Path=/" and "b=2; Path=/")
    GET /echo   200 whose body is the request's Cookie header ("(none)" without one)
    GET /moved  302 to /echo with a Set-Cookie header ("c=3; Path=/")

over persistent HTTP/1.1 connections. It stops when its standard input closes or on SIGTERM.
"""

import http.server
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/set":
            body = b"set"
            self.send_response(200)
            self.send_header("Set-Cookie", "a=1; Path=/")
            self.send_header("Set-Cookie", "b=2; Path=/")
        elif self.path == "/moved":
            body = b"moved"
            self.send_response(302)
            self.send_header("Location", "/echo")
            self.send_header("Set-Cookie", "c=3; Path=/")
        else:
            body = (self.headers.get("Cookie") or "(none)").encode()
            self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
