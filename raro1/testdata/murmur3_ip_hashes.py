"""Prints the hashes of address values, computed with a pure-python MurmurHash3 x86_32.

Usage: murmur3_ip_hashes.py ADDRESS PORT [ADDRESS PORT ...]

One line an address: the address hash and the address-and-port hash, in decimal.
IPv4: the address hash is fmix32 of the value; the endpoint hash runs over the 12 bytes
{uint16 port, uint16 0, uint32 address, uint32 3} in native byte order with seed 1047.
IPv6: the address hash runs over the 16 bytes reversed with seed 1047; the endpoint hash over the
bytes in order with the seed fmix32(port).
"""
import ipaddress
import struct
import sys

MASK = 0xFFFFFFFF


def fmix32(h):
    h ^= h >> 16
    h = (h * 0x85EBCA6B) & MASK
    h ^= h >> 13
    h = (h * 0xC2B2AE35) & MASK
    h ^= h >> 16
    return h


def rotl32(x, r):
    return ((x << r) | (x >> (32 - r))) & MASK


def murmur3_x86_32(data, seed):
    c1, c2 = 0xCC9E2D51, 0x1B873593
    h = seed & MASK
    whole = len(data) // 4 * 4
    for i in range(0, whole, 4):
        k = struct.unpack_from("<I", data, i)[0]
        k = rotl32((k * c1) & MASK, 15)
        h ^= (k * c2) & MASK
        h = (rotl32(h, 13) * 5 + 0xE6546B64) & MASK
    k = 0
    tail = data[whole:]
    for i, byte in enumerate(tail):
        k |= byte << (8 * i)
    if tail:
        k = rotl32((k * c1) & MASK, 15)
        h ^= (k * c2) & MASK
    h ^= len(data)
    return fmix32(h)


def main():
    args = sys.argv[1:]
    for text, port in zip(args[0::2], args[1::2]):
        address = ipaddress.ip_address(text)
        port = int(port)
        if address.version == 4:
            value = int(address)
            print(fmix32(value), murmur3_x86_32(struct.pack("=HHII", port, 0, value, 3), 1047))
        else:
            packed = address.packed
            print(murmur3_x86_32(packed[::-1], 1047), murmur3_x86_32(packed, fmix32(port)))


if __name__ == "__main__":
    main()
