"""Prints random IPv4 ranges and their prefix blocks as python's ipaddress module finds them
(summarize_address_range), one range a line: first, last, then the blocks as "address/bits".

Usage: ipv4_summarize.py COUNT SEED

Range lengths are spread over every power of two, and some ranges touch either end of the address
space, so blocks of every size and the /0 block come up.
"""
import ipaddress
import random
import sys

TOP = 2**32 - 1


def random_range(rng):
    length = rng.randrange(1, 2 ** rng.randrange(0, 33) + 1)
    pick = rng.random()
    if pick < 0.05:
        first = 0
    elif pick < 0.1:
        first = TOP - length + 1
    else:
        first = rng.randrange(0, TOP - length + 2)
    return first, min(first + length - 1, TOP)


def main():
    count, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    print("0.0.0.0 255.255.255.255 0.0.0.0/0")
    for _ in range(count - 1):
        first, last = random_range(rng)
        blocks = ipaddress.summarize_address_range(ipaddress.IPv4Address(first), ipaddress.IPv4Address(last))
        print(ipaddress.IPv4Address(first), ipaddress.IPv4Address(last), " ".join(str(b) for b in blocks))


if __name__ == "__main__":
    main()
