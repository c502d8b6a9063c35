#!/usr/bin/env python3
"""Scrambles a plug-in script into the ".rbc" form, written from the format's description
alone: combine byte i with key byte i mod 3, then, for i from 0 up to n - 1, swap byte i
with byte (m * (i + 1)) mod n. The plug-in undoes the swaps from the top down, then the
key.

usage: scramble_script.py <script> <script.rbc> [<script> <script.rbc> ...]"""
import sys

MULTIPLIER = 2654435761
KEY = (0x5B, 0xC3, 0x1E)


def scramble(data: bytes) -> bytes:
    out = bytearray(b ^ KEY[i % 3] for i, b in enumerate(data))
    n = len(out)
    for i in range(n):
        j = (MULTIPLIER * (i + 1)) % n
        out[i], out[j] = out[j], out[i]
    return bytes(out)


if __name__ == '__main__':
    for plain, scrambled in zip(sys.argv[1::2], sys.argv[2::2]):
        with open(plain, 'rb') as source:
            text = source.read()
        with open(scrambled, 'wb') as target:
            target.write(scramble(text))
