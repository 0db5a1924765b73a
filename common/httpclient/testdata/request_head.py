# Reads an HTTP/1.1 request head from standard input the way a python3 http.server handler does and
# prints what it understood: "<method> <target> <version>", one "<name>: <value>" line per header in
# order, and "rest <n>" with the number of bytes after the head. Exit status 1 when it refuses the head.
import io
import sys
from http.server import BaseHTTPRequestHandler


class HeadReader(BaseHTTPRequestHandler):
    def __init__(self, data):
        self.rfile = io.BytesIO(data)
        self.wfile = io.BytesIO()
        self.refusal = None
        self.raw_requestline = self.rfile.readline(65537)
        self.parsed = self.parse_request()

    def send_error(self, code, message=None, explain=None):
        self.refusal = code


reader = HeadReader(sys.stdin.buffer.read())
if not reader.parsed:
    print("refused", reader.refusal)
    sys.exit(1)
print(reader.command, reader.path, reader.request_version)
for name, value in reader.headers.items():
    print(f"{name}: {value}")
print("rest", len(reader.rfile.read()))
