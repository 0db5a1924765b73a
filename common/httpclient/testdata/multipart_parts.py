# Reads a multipart/form-data body from standard input with python3's email package, given the
# Content-Type value as the first argument, and prints one line per part: the name, the file name
# ("-" when none), the content type and the payload in hex; then "defects <n>".
import email
import sys
from email import policy

content_type = sys.argv[1].encode()
message = email.message_from_bytes(b"Content-Type: " + content_type + b"\r\n\r\n" + sys.stdin.buffer.read(),
                                   policy=policy.HTTP)
if not message.is_multipart():
    print("not multipart")
    sys.exit(1)
defects = len(message.defects)
for part in message.iter_parts():
    defects += len(part.defects)
    name = part.get_param("name", header="content-disposition")
    print(name, part.get_filename() or "-", part.get_content_type(), part.get_payload(decode=True).hex())
print("defects", defects)
