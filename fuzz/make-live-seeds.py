#!/usr/bin/env python3
"""Writes the seeds of cmosctl_live_fuzz into fuzz/live-corpus/.

Input layout (see LiveWriteFuzz.cpp): 242 board bytes (CMOS 0x0E..0xFF),
offset, count, the bytes to write, then pairs (kind, offset) with kind % 3
0 lost, 1 failed, 2 kept once. The board is the tool's healthy default image:

    build/host/tools/cmosctl/cmosctl boot --out /tmp/default.bin
    python3 fuzz/make-live-seeds.py /tmp/default.bin
"""
import os
import sys

image = open(sys.argv[1], 'rb').read()
assert len(image) == 256
board = image[14:]
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'live-corpus')
os.makedirs(out, exist_ok=True)


def seed(name, board_bytes, offset, data, faults=b''):
    with open(os.path.join(out, name), 'wb') as f:
        f.write(bytes(board_bytes) + bytes([offset, len(data)]) + bytes(data) + faults)


seed('seed-write-low-and-full', board, 0x3C, [1, 2, 3, 4, 5, 6])
# QEMU: every write to 0x80..0xFF lost.
seed('seed-upper-bank-lost', board, 0x7E, [1, 2, 3], bytes(b for o in range(0x80, 0x100) for b in (0, o)))
# A full-field byte fails, and 0x40 keeps only its first write, so its put-back fails.
seed('seed-field-fails-then-put-back-frozen', board, 0x40, [9], bytes([1, 0x59, 2, 0x40]))
seed('seed-refused-below-rtc', board, 0x0D, [1])
broken = bytearray(board)
broken[0x31 - 14] = 0  # 0x31 no complement of 0x30
seed('seed-broken-pair', broken, 0x40, [0x55])
