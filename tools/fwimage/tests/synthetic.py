"""Small firmware images built for the tests, from the PI formats: an FV
header with its name in an extended header, files, and an outer FV whose
only file holds an inner FV in an LZMA section."""
import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

from fwimage import depex, ffs, guid  # noqa: E402


def fv(name, length, files=b'', filesystem=guid.FFS2):
    """An FFS2 (or FFS3) volume of `length` bytes, erase polarity 1, named `name`."""
    ext = guid.parse(name) + struct.pack('<I', 20)
    pad = ffs.build_file(b'\xff' * 16, ffs.FILE_PAD, 0, ext)
    header = bytearray(0x48)
    header[16:32] = filesystem
    struct.pack_into('<Q', header, 32, length)
    header[40:44] = b'_FVH'
    struct.pack_into('<IHHHBB', header, 44, 0x0004FEFF, 0x48, 0, 0x48 + 24, 0, 2)
    struct.pack_into('<IIII', header, 56, length // 0x1000, 0x1000, 0, 0)
    struct.pack_into('<H', header, 50, -sum(struct.unpack('<36H', header)) & 0xFFFF)
    body = bytes(header) + pad
    body += b'\xff' * (ffs.align(len(body), 8) - len(body)) + files
    if len(body) > length:
        raise ValueError('files do not fit the synthetic FV')
    return body + b'\xff' * (length - len(body))


def lzma_section(payload):
    packed = bytearray(lzma.compress(payload, format=lzma.FORMAT_ALONE,
                                     filters=[dict(id=lzma.FILTER_LZMA1, preset=0, dict_size=1 << 16)]))
    struct.pack_into('<Q', packed, 5, len(payload))
    body = guid.LZMA + struct.pack('<HH', 24, ffs.EFI_GUIDED_SECTION_PROCESSING_REQUIRED) + bytes(packed)
    return ffs.section(ffs.SECTION_GUID_DEFINED, body)


def nested(outer, outer_length, inner, inner_length):
    """An outer FV holding one FV-image file with the inner FV LZMA-compressed."""
    inner_fv = ffs.section(ffs.SECTION_FV_IMAGE, fv(inner, inner_length))
    holder = ffs.build_file(guid.parse('3C4E1A94-6C2D-4C9B-9A1E-2E6A1B0C5D7F'), 0x0B, 0, lzma_section(inner_fv))
    return fv(outer, outer_length, holder)


def raw_peim(name, size):
    """A PEIM file holding a TRUE depex and `size` bytes of incompressible data."""
    body = ffs.depex_section(depex.and_of([])) + bytes(2) + ffs.section(ffs.SECTION_RAW, os.urandom(size))
    return ffs.build_file(guid.parse(name), ffs.FILE_PEIM, 0, body)


def peim_with_image(name, image):
    """A PEIM file holding a TRUE depex and `image` as its PE32 section, as
    it is: no check of the image."""
    body = ffs.depex_section(depex.and_of([])) + bytes(2) + ffs.section(ffs.SECTION_PE32, image)
    return ffs.build_file(guid.parse(name), ffs.FILE_PEIM, 0, body)
