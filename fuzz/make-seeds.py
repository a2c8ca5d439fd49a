#!/usr/bin/env python3
"""Writes the seed inputs of cmos_fuzz into fuzz/corpus/, one file per path
that the fuzzer must start from. The byte layout is the one FuzzInput.h and
FuzzSession.cpp decode: image mode, boot faults, 256 image bytes, the mode's
extra bytes, then steps (an opcode byte and its arguments).

    python3 fuzz/make-seeds.py [CORPUS_DIR]

Regression inputs found by the fuzzer are kept beside the seeds under their
own names and are not touched by this script."""
import os
import random
import struct
import sys

(GET_SIZE, READ, WRITE, RESET, OUTSIDE, OUTSIDE_FIXED, SET_VALID, HOLD_RTC, REBOOT, OUTSIDE_ALIAS_LOW,
 HOB_LIST_FAILS, MOVE, PLANT_HOB, TIMER) = range(14)
RAW, VALID, STALE_LOW, BROKEN_PAIR, ALIASED_LOW, ALIASED_LOW_COUNTED = range(6)
NO_VARIABLE_PPI, CREATE_HOB_FAILS, INSTALL_PPI_FAILS = 1, 2, 4
LOCATE_PPI_NULL, CREATE_HOB_NULL, AFTER_MOVE = 8, 0x10, 0x20
# HOB kinds: under the mirror's name, under another name, shorter than a
# header or a name (HobLength 0..23), another type carrying the mirror's name.
MIRROR_NAMED, OTHER_NAMED, SHORT, OTHER_TYPE = range(4)


def image(seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(256))


def args(offset, count, null=False, negate=False):
    """Flags byte, then the offset and count, each in one byte when it fits."""
    flags = 0
    out = b""
    if 0 <= offset <= 0xFF:
        out += bytes([offset])
    else:
        flags |= 0x02
        out += struct.pack("<I", offset & 0xFFFFFFFF)
    if 1 <= count <= 256:
        out += bytes([count - 1])
    else:
        flags |= 0x04
        out += struct.pack("<I", count & 0xFFFFFFFF)
    if negate:
        flags |= 0x08
    if null:
        flags |= 0x30
    return bytes([flags]) + out


def read(offset, count, **kw):
    return bytes([READ]) + args(offset, count, **kw)


def write(offset, data, count=None, **kw):
    """The fuzzer takes as many data bytes as the call can use: 1 for Count 0,
    at most 242."""
    count = len(data) if count is None else count
    size = 1 if count == 0 else min(count, 242)
    data = (data + bytes(size))[:size]
    return bytes([WRITE]) + args(offset, count, **kw) + data


def outside(pairs, fixed=False):
    body = bytes([len(pairs) - 1]) + b"".join(bytes([o, v]) for o, v in pairs)
    return bytes([OUTSIDE_FIXED if fixed else OUTSIDE]) + body


def seed(mode, faults, img, extra=b"", steps=b"", hobs=()):
    """hobs: the HOBs planted before the boot, at most three (bits 6..7 of the faults)."""
    assert len(hobs) <= 3
    return bytes([mode, faults | (len(hobs) << 6)]) + img + extra + b"".join(hobs) + steps


def hob(kind, length, fill=0):
    """A HOB of another module: kind, HobLength in two bytes, fill. Kinds 0, 1 and 3 are at
    least 24 bytes (length taken modulo 400), kind 2 below 24."""
    return bytes([kind, length & 0xFF, length >> 8, fill])


def plant(kind, length, fill=0):
    return bytes([PLANT_HOB]) + hob(kind, length, fill)


def timer(periodic, divide, step, initial=0, count=0):
    return bytes([TIMER, 1 if periodic else 0]) + struct.pack("<IIII", divide, step, initial, count)


SEEDS = {
    "healthy-read-write-reset": seed(VALID, 0, image(1), steps=
        read(0x0E, 242) + write(0x40, b"\x5a") + write(0x30, b"\x3c") + bytes([GET_SIZE]) +
        bytes([RESET]) + bytes([RESET]) + read(0, 256)),
    "stale-low-field": seed(STALE_LOW, 0, image(2), b"\x05\x10", read(0x0E, 48)),
    "broken-pair-boot": seed(BROKEN_PAIR, 0, image(3), b"\x01", read(0x2F, 3) + write(0x20, b"\x11")),
    "recovery-with-variable": seed(RAW, 0, image(4), steps=read(0x0E, 242)),
    "recovery-no-variable-ppi": seed(RAW, NO_VARIABLE_PPI, image(5), steps=read(0x30, 2)),
    "create-hob-fails": seed(VALID, CREATE_HOB_FAILS, image(6), steps=
        write(0x50, b"\x01") + read(0x0E, 242) + bytes([RESET])),
    "install-ppi-fails": seed(VALID, INSTALL_PPI_FAILS, image(7), steps=read(0x10, 4)),
    "rtc-held-in-update": seed(VALID, 0, image(8), steps=
        bytes([HOLD_RTC, 1, 0]) + read(0x00, 16) + read(0x0A, 4) + bytes([HOLD_RTC, 2, 99]) +
        read(0x08, 3) + bytes([HOLD_RTC, 2, 150]) + read(0x05, 2) + bytes([HOLD_RTC, 0, 0])),
    "outside-write-fields-left": seed(VALID, 0, image(9), steps=
        outside([(0x40, 0x77), (0x90, 0x01)]) + read(0x40, 1) + write(0x41, b"\x02") + read(0x0E, 242)),
    "outside-write-fields-fixed": seed(VALID, 0, image(10), steps=
        outside([(0x40, 0x77), (0x30, 0x12)], fixed=True) + read(0x30, 17) + write(0x70, b"\x03\x04")),
    "valid-cleared": seed(VALID, 0, image(11), steps=
        outside([(0x60, 0x66)]) + bytes([SET_VALID, 0x00]) + read(0x60, 1) +
        bytes([SET_VALID, 0xFF, 0x02]) + write(0x61, b"\x09")),
    "reboot": seed(VALID, 0, image(12), steps=
        write(0x80, bytes(range(128))) + bytes([REBOOT, 0]) + outside([(0x90, 0xEE)]) +
        bytes([REBOOT, NO_VARIABLE_PPI | CREATE_HOB_FAILS]) + read(0x0E, 242) + bytes([REBOOT, INSTALL_PPI_FAILS])),
    # image(15) has bit 7 set in its low checksum, so the field has other forms.
    "aliased-low-field-at-boot": seed(ALIASED_LOW, 0, image(15), b"\x01", read(0x3E, 2)),
    "aliased-low-field-counted": seed(ALIASED_LOW_COUNTED, 0, image(15), b"\x01", read(0x3E, 2)),
    "aliased-low-field-outside": seed(VALID, 0, image(15), steps=
        bytes([OUTSIDE_ALIAS_LOW, 0]) + read(0x3E, 2) + write(0x40, b"\x01") + read(0x3E, 2) +
        bytes([OUTSIDE_ALIAS_LOW, 1]) + write(0x20, b"\x02")),
    "hob-list-fails": seed(VALID, 0, image(16), steps=
        bytes([HOB_LIST_FAILS, 1]) + write(0x40, b"\x05") + read(0x40, 1) + bytes([RESET]) +
        bytes([HOB_LIST_FAILS, 0]) + read(0x40, 1) + write(0x41, b"\x06")),
    # Another module's HOB under the mirror's name with room for 16 data bytes,
    # then one under another name: both stepped over, the module's own is the mirror.
    "short-mirror-named-hob": seed(VALID, 0, image(17), hobs=(hob(MIRROR_NAMED, 40), hob(OTHER_NAMED, 56, 0x5C)),
        steps=write(0x40, b"\x5a") + read(0x0E, 242) + bytes([RESET])),
    # A HOB under the mirror's name long enough for the record comes first: it is the mirror.
    "foreign-mirror-first": seed(VALID, 0, image(18), hobs=(hob(MIRROR_NAMED, 288), hob(MIRROR_NAMED, 280, 1)),
        steps=read(0x0E, 242) + write(0x41, b"\x01\x02") + bytes([RESET])),
    # A HOB of length 0 first hides the rest; later ones after the own mirror do not.
    "damaged-hob-list": seed(VALID, 0, image(19), hobs=(hob(SHORT, 0),),
        steps=write(0x40, b"\x01") + read(0x40, 1) + bytes([REBOOT, 0x80]) + hob(SHORT, 16) + hob(OTHER_TYPE, 40) +
        plant(SHORT, 5) + write(0x42, b"\x03") + read(0x0E, 242)),
    # No mirror of its own, then a late HOB under the name becomes the mirror.
    "late-foreign-mirror": seed(VALID, CREATE_HOB_FAILS, image(20), steps=
        write(0x40, b"\x07") + plant(MIRROR_NAMED, 281, 0) + read(0x40, 2) + write(0x50, b"\x08") +
        plant(MIRROR_NAMED, 30) + plant(OTHER_NAMED, 24) + bytes([RESET])),
    "null-pointers-with-success": seed(RAW, LOCATE_PPI_NULL | CREATE_HOB_NULL, image(21), steps=
        read(0x0E, 242) + write(0x60, b"\x09") + bytes([REBOOT, LOCATE_PPI_NULL])),
    # The move between writes, a second move that finds it done, then a boot after memory.
    "move-to-permanent-memory": seed(VALID, 0, image(22), steps=
        write(0x40, b"\x11") + bytes([MOVE]) + write(0x41, b"\x22") + read(0x0E, 242) + bytes([RESET]) +
        bytes([MOVE]) + bytes([REBOOT, AFTER_MOVE]) + write(0x42, b"\x33") + bytes([MOVE]) + read(0x40, 3)),
    # Periodic timers whose count reloads in a stall at divisor 128, from
    # initial counts below and above 2^31, with the RTC held in its update cycle.
    "periodic-timer-reloads": seed(VALID, 0, image(23), steps=
        bytes([HOLD_RTC, 1, 0]) +
        timer(True, 0x0A, 1000, 0x000F4240, 5000) + read(0x00, 1) +
        timer(True, 0x0A, 1000, 0x80000001, 5000) + read(0x00, 1) +
        timer(True, 0x0A, 1000, 0xC0000000, 3000) + read(0x00, 1) +
        timer(True, 0x0A, 1000, 0xFFFFFFFE, 2000) + read(0x00, 1) +
        timer(False, 0x0B, 0x300000, 0, 0x00100000) + read(0x00, 1) + bytes([HOLD_RTC, 0, 0])),
    # A free-running timer at divisor 128 whose step is exactly the 10,414
    # counts of a stall: one reading passes as many counts as asked for, the
    # stall must wait for a second.
    "stall-of-one-step": seed(VALID, 0, image(24), steps=
        timer(False, 0x0A, 10414, 0, 0x00100000) + bytes([HOLD_RTC, 2, 1]) + read(0x00, 1)),
    "refused-arguments": seed(VALID, 0, image(13), steps=
        read(0x0E, 4, null=True) + read(0x10, 0) + read(1, 256) + read(256, 1) +
        read(0xFFFFFFFF, 2) + read(4, 8, negate=True) + write(0x0D, b"\x01") + write(0xFF, b"\x01\x02") +
        write(0x0E, bytes(243)) + write(0x20, b"\x01", null=True) + write(0x20, b"", count=0) +
        write(0xFFFFFFF0, b"\x01" * 0x20) + write(0x0E, bytes(242)) + write(0xFF, b"\x01")),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)
    print(f"{len(SEEDS)} seeds written to {out}")


if __name__ == "__main__":
    main()
