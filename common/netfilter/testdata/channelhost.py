"""The host side of channel encryption, as a reference for the tests: reads one command a line on
standard input and answers one line.

  unwrap <private key PEM file> <response hex>  -> "version length crc_ok tail key_and_challenge_hex"
  encrypt <key hex> <counter> <plaintext hex>    -> record hex
  decrypt <key hex> <record hex>                 -> "counter plaintext_hex" or "FAIL"
"""
import hashlib
import hmac
import struct
import sys
import zlib

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import padding as asym_padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def unwrap(key_file, response):
    with open(key_file, "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    emsg, = struct.unpack_from("<I", response, 0)
    version, length = struct.unpack_from("<II", response, 20)
    blob = response[28:28 + length]
    crc, tail = struct.unpack_from("<II", response, 28 + length)
    plain = key.decrypt(blob, asym_padding.OAEP(mgf=asym_padding.MGF1(algorithm=hashes.SHA1()), algorithm=hashes.SHA1(), label=None))
    return "%d %d %d %d %d %s" % (emsg, version, length, crc == zlib.crc32(blob), tail, plain.hex())


def encrypt(key, counter, plain):
    c3 = struct.pack("<I", counter)[:3]
    iv = hmac.new(key[:16], c3 + plain, hashlib.sha1).digest()[:13] + c3
    head = Cipher(algorithms.AES(key), modes.ECB()).encryptor().update(iv)
    padder = padding.PKCS7(128).padder()
    body = padder.update(plain) + padder.finalize()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return head + enc.update(body) + enc.finalize()


def decrypt(key, record):
    if len(record) < 32 or len(record) % 16:
        return "FAIL"
    iv = Cipher(algorithms.AES(key), modes.ECB()).decryptor().update(record[:16])
    dec = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = dec.update(record[16:]) + dec.finalize()
    try:
        unpadder = padding.PKCS7(128).unpadder()
        plain = unpadder.update(padded) + unpadder.finalize()
    except ValueError:
        return "FAIL"
    if not hmac.compare_digest(hmac.new(key[:16], iv[13:] + plain, hashlib.sha1).digest()[:13], iv[:13]):
        return "FAIL"
    counter = iv[13] | iv[14] << 8 | iv[15] << 16
    return "%d %s" % (counter, plain.hex() or "-")


def main():
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "unwrap":
            out = unwrap(words[1], bytes.fromhex(words[2]))
        elif words[0] == "encrypt":
            plain = b"" if words[3] == "-" else bytes.fromhex(words[3])
            out = encrypt(bytes.fromhex(words[1]), int(words[2]), plain).hex()
        elif words[0] == "decrypt":
            out = decrypt(bytes.fromhex(words[1]), bytes.fromhex(words[2]))
        else:
            out = "?"
        print(out, flush=True)


main()
