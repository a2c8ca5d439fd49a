"""The harnesses' own account of the CMOS rules (the end-to-end boot's and the
emulated boot's on Bochs), written apart from the module and from cmosctl
(the same account as the emulated-boot kernel's): the
checksum computed bit by bit, the two field forms, the boot's reading of
0x30, its low checksum repair, and the reset's preserved bytes."""

LOW_FIRST, LOW_LAST = 0x0E, 0x3D
FULL_FIRST, FULL_LAST = 0x0E, 0xFF
LOW_FIELD = (0x3E, 0x3F)
FULL_FIELD = (0x58, 0x59)
CHECKSUM_FIELDS = LOW_FIELD + FULL_FIELD
# The reset keeps 0x0E..0x3F and these, and clears the rest of 0x0E..0xFF.
PRESERVED = tuple(range(0x0E, 0x40)) + (0x57, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F)


def _parity(value):
    return bin(value).count('1') & 1


def _entry(byte):
    # Bit 0: parity of the byte; bit 7 + k: parity of its lowest k + 1 bits.
    entry = _parity(byte)
    for k in range(7):
        entry |= _parity(byte & ((2 << k) - 1)) << (7 + k)
    return entry


def checksum_over(image, first, last):
    r = 0
    for offset in range(first, last + 1):
        r = ((r >> 7) & 0xFE) ^ _entry((r ^ image[offset]) & 0xFF)
    return r


def low_field(image):
    return image[0x3E] | (image[0x3F] << 7)


def full_field(image):
    return (image[0x58] << 8) | image[0x59]


def set_low_field(image, value):
    image[0x3E] = value & 0xFF
    image[0x3F] = (value >> 7) & 0xFE


def set_full_field(image, value):
    image[0x58] = value >> 8
    image[0x59] = value & 0xFF


def low_checksum(image):
    return checksum_over(image, LOW_FIRST, LOW_LAST)


def full_checksum(image):
    copy = bytearray(image)
    set_full_field(copy, 0)
    return checksum_over(copy, FULL_FIRST, FULL_LAST)


def low_valid(image):
    return low_field(image) == low_checksum(image)


def full_valid(image):
    return full_field(image) == full_checksum(image)


def recompute(image):
    set_low_field(image, low_checksum(image))
    set_full_field(image, full_checksum(image))


def boot_image(hardware):
    """What the boot reads and verifies before any recovery: what a saved
    "RtcData0000" holds. 0x00..0x0D are the RTC's and held as 0; 0x30 reads
    as 0 unless 0x31 holds its complement; a wrong low checksum is repaired."""
    image = bytearray(256)
    image[0x0E:] = hardware[0x0E:]
    if image[0x30] ^ image[0x31] != 0xFF:
        image[0x30] = 0
    set_low_field(image, low_checksum(image))
    return image


def after_reset(hardware):
    """CMOS 0x0E..0xFF as the recovery's reset stores it over hardware (the
    CMOS before the boot), had every byte kept what was written: the kept
    bytes, zeros elsewhere, 0x31 the complement of 0x30, both checksums."""
    image = bytearray(256)
    for offset in PRESERVED:
        image[offset] = hardware[offset]
    image[0x31] = ~image[0x30] & 0xFF
    recompute(image)
    return image


def differences(a, b, first=FULL_FIRST, last=FULL_LAST):
    return [offset for offset in range(first, last + 1) if a[offset] != b[offset]]
