#!/usr/bin/python3
"""Writes a signed KeyValues text the way an outside signer would: its own serialisation of the
tree, signed with a fresh Ed25519 key (python3-cryptography). The inner "Hosts" section is signed
among its peers, then the whole document.

usage: sign_keyvalues.py OUTDIR   ->  OUTDIR/signed.txt, OUTDIR/public.txt (64 hex digits)
"""
import struct
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey


def serialise(name, value):
    """The typed form: lower-case name, NUL; a section's count and children, or a value's text."""
    out = bytearray(name.encode().lower() + b"\0")
    if isinstance(value, list):
        out += b"\0" + struct.pack("<I", len(value))
        for child_name, child_value in value:
            out += serialise(child_name, child_value)
    else:
        out += b"\1" + str(value).encode() + b"\0"
    return bytes(out)


def text(name, value, depth=0):
    tabs = "\t" * depth
    if isinstance(value, list):
        inner = "".join(text(n, v, depth + 1) for n, v in value)
        return f'{tabs}"{name}"\n{tabs}{{\n{inner}{tabs}}}\n'
    # Numbers go unquoted, as a hand-written file would have them.
    shown = str(value) if isinstance(value, int) else f'"{value}"'
    return f'{tabs}"{name}"\t{shown}\n'


def main():
    key = Ed25519PrivateKey.generate()
    public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    hosts = [
        ("1", [("host", "cdn-a.example"), ("weight", 30), ("Realm", 1)]),
        ("2", [("host", "cdn-b.example"), ("weight", 70), ("Realm", 2)]),
    ]
    body = [
        ("Name", "Kestrel test depot"),
        ("build", 1700000123),
        ("negative", -42),
        ("serial", "007"),
        ("Nested", [("Deeper", [("x", 5), ("EmptyOne", [])])]),
        ("Hosts", hosts),
        ("kvsign2", [("Hosts", key.sign(serialise("Hosts", hosts)).hex())]),
    ]
    document = text("depot", body) + text("kvsign2", [("depot", key.sign(serialise("depot", body)).hex())])

    out_dir = sys.argv[1]
    with open(f"{out_dir}/signed.txt", "w") as f:
        f.write(document)
    with open(f"{out_dir}/public.txt", "w") as f:
        f.write(public.hex())


if __name__ == "__main__":
    main()
