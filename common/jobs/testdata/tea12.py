#!/usr/bin/python3
# Reference for the job ids: TEA with 12 cycles over a 64-bit counter (low word first).
#   tea12.py encrypt K0 K1 K2 K3 COUNTER N   prints the ids of COUNTER .. COUNTER+N-1, one per line
#   tea12.py decrypt K0 K1 K2 K3 VALUE       prints the counter whose id is VALUE
import sys

DELTA = 0x9E3779B9
MASK = 0xFFFFFFFF
CYCLES = 12


def encrypt(value, key):
    v0, v1 = value & MASK, value >> 32
    total = 0
    for _ in range(CYCLES):
        total = (total + DELTA) & MASK
        v0 = (v0 + ((((v1 << 4) + key[0]) & MASK) ^ ((v1 + total) & MASK) ^ (((v1 >> 5) + key[1]) & MASK))) & MASK
        v1 = (v1 + ((((v0 << 4) + key[2]) & MASK) ^ ((v0 + total) & MASK) ^ (((v0 >> 5) + key[3]) & MASK))) & MASK
    return (v1 << 32) | v0


def decrypt(value, key):
    v0, v1 = value & MASK, value >> 32
    total = (DELTA * CYCLES) & MASK
    for _ in range(CYCLES):
        v1 = (v1 - ((((v0 << 4) + key[2]) & MASK) ^ ((v0 + total) & MASK) ^ (((v0 >> 5) + key[3]) & MASK))) & MASK
        v0 = (v0 - ((((v1 << 4) + key[0]) & MASK) ^ ((v1 + total) & MASK) ^ (((v1 >> 5) + key[1]) & MASK))) & MASK
        total = (total - DELTA) & MASK
    return (v1 << 32) | v0


def main():
    mode = sys.argv[1]
    key = [int(k, 0) for k in sys.argv[2:6]]
    value = int(sys.argv[6], 0)
    if mode == "encrypt":
        for i in range(int(sys.argv[7])):
            print(encrypt((value + i) & 0xFFFFFFFFFFFFFFFF, key))
    else:
        print(decrypt(value, key))


main()
