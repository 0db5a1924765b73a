"""Prints random IPv6 addresses as python's ipaddress module writes them, one a line:
the exploded text, the compressed text and the 16 bytes in hexadecimal.

Usage: ipv6_reference.py COUNT SEED

Groups are zero more often than not, so that runs of zero groups of every length and position
(and ties between runs) are common. The IPv4-mapped block ::ffff:0:0/96 is left out: newer python
versions write it in dotted form.
"""
import ipaddress
import random
import sys


def random_groups(rng):
    groups = []
    for _ in range(8):
        pick = rng.random()
        if pick < 0.55:
            groups.append(0)
        elif pick < 0.7:
            groups.append(rng.randrange(1, 16))
        else:
            groups.append(rng.randrange(1, 0x10000))
    return groups


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    mapped = ipaddress.IPv6Network("::ffff:0:0/96")
    printed = 0
    while printed < count:
        value = 0
        for group in random_groups(rng):
            value = (value << 16) | group
        address = ipaddress.IPv6Address(value)
        if address in mapped:
            continue
        print(address.exploded, address.compressed, address.packed.hex())
        printed += 1


if __name__ == "__main__":
    main()
