"""FFS files and their sections: encoding, decoding and checksums."""
import lzma
import struct

from . import FwImageError, guid

FILE_HEADER_SIZE = 24
LARGE_FILE_HEADER_SIZE = 32
MIN_PAD_FILE = FILE_HEADER_SIZE

# File types.
FILE_TYPES = {
    0x01: 'RAW', 0x02: 'FREEFORM', 0x03: 'SEC_CORE', 0x04: 'PEI_CORE', 0x05: 'DXE_CORE',
    0x06: 'PEIM', 0x07: 'DRIVER', 0x08: 'COMBINED_PEIM_DRIVER', 0x09: 'APPLICATION',
    0x0A: 'MM', 0x0B: 'FIRMWARE_VOLUME_IMAGE', 0x0C: 'COMBINED_MM_DXE', 0x0D: 'MM_CORE',
    0x0E: 'MM_STANDALONE', 0x0F: 'MM_CORE_STANDALONE', 0xF0: 'FFS_PAD',
}
FILE_RAW, FILE_FREEFORM, FILE_PEIM, FILE_DRIVER, FILE_PAD = 0x01, 0x02, 0x06, 0x07, 0xF0
FILE_TYPES_WITHOUT_SECTIONS = {FILE_RAW, FILE_PAD}
PEI_FILE_TYPES = {0x03, 0x04, 0x06, 0x08}
PEIM_FILE_TYPES = {0x06, 0x08}                   # dispatched by the PEI Foundation

# File attributes.
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_FIXED = 0x04
FFS_ATTRIB_DATA_ALIGNMENT = 0x38
FFS_ATTRIB_CHECKSUM = 0x40
DATA_ALIGNMENTS = [1, 16, 128, 512, 1024, 4096, 32768, 65536]
FILE_CHECKSUM_NOT_COMPUTED = 0xAA

# File states as set bits; with erase polarity 1 they are stored inverted.
EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04
EFI_FILE_DELETED = 0x10
STATE_VALID = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID

# Section types.
SECTION_TYPES = {
    0x01: 'COMPRESSION', 0x02: 'GUID_DEFINED', 0x03: 'DISPOSABLE', 0x10: 'PE32', 0x11: 'PIC',
    0x12: 'TE', 0x13: 'DXE_DEPEX', 0x14: 'VERSION', 0x15: 'USER_INTERFACE',
    0x16: 'COMPATIBILITY16', 0x17: 'FIRMWARE_VOLUME_IMAGE', 0x18: 'FREEFORM_SUBTYPE_GUID',
    0x19: 'RAW', 0x1B: 'PEI_DEPEX', 0x1C: 'MM_DEPEX',
}
SECTION_GUID_DEFINED, SECTION_PE32, SECTION_TE = 0x02, 0x10, 0x12
SECTION_UI, SECTION_FV_IMAGE, SECTION_RAW, SECTION_PEI_DEPEX = 0x15, 0x17, 0x19, 0x1B
SECTION_DISPOSABLE, SECTION_DXE_DEPEX = 0x03, 0x13
EFI_GUIDED_SECTION_PROCESSING_REQUIRED = 0x01

LZMA_HEADER_SIZE = 13
LZMA_MEMORY_LIMIT = 1 << 30   # what the decoder may take for its dictionary


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def u24(raw, at):
    return raw[at] | raw[at + 1] << 8 | raw[at + 2] << 16


def erase_byte(polarity):
    return 0xFF if polarity else 0x00


def stored_state(state, polarity):
    return (~state & 0xFF) if polarity else state


def logical_state(stored, polarity):
    return (~stored & 0xFF) if polarity else stored


# Sections.

def section_header(kind, body_size):
    size = 4 + body_size
    if size < 0xFFFFFF:
        return struct.pack('<I', size | kind << 24)
    return struct.pack('<II', 0xFFFFFF | kind << 24, size + 4)


def section(kind, body):
    return section_header(kind, len(body)) + bytes(body)


def section_bounds(raw, at, end):
    """(type, header size, total size) of the section at `at`."""
    if at + 4 > end:
        raise FwImageError(f'section header at 0x{at:X} runs past its container')
    size, kind = u24(raw, at), raw[at + 3]
    header = 4
    if size == 0xFFFFFF:
        if at + 8 > end:
            raise FwImageError(f'large section header at 0x{at:X} runs past its container')
        size = struct.unpack_from('<I', raw, at + 4)[0]
        header = 8
    if size < header:
        raise FwImageError(f'section at 0x{at:X} has size 0x{size:X}, smaller than its {header}-byte header')
    if at + size > end:
        raise FwImageError(f'section at 0x{at:X} has size 0x{size:X}, past its container')
    return kind, header, size


def ui_section(name):
    return section(SECTION_UI, name.encode('utf-16-le') + b'\0\0')


def ui_name(body):
    return bytes(body).decode('utf-16-le', 'replace').split('\0', 1)[0]


def depex_section(code, dxe=False):
    """A PEI or DXE dependency section holding the depex code."""
    return section(SECTION_DXE_DEPEX if dxe else SECTION_PEI_DEPEX, code)


def lzma_decode(body, where, limit):
    """The payload of an LZMA GUID-defined section: the 'alone' format, whose
    64-bit size field must hold the uncompressed size (the decoder in SEC
    sizes its buffer from it), at most `limit` bytes."""
    if len(body) < LZMA_HEADER_SIZE:
        raise FwImageError(f'{where}: LZMA data shorter than its header')
    properties = body[0]
    dictionary, size = struct.unpack_from('<IQ', body, 1)
    if properties >= 9 * 5 * 5:
        raise FwImageError(f'{where}: LZMA properties byte 0x{properties:02X} is not lc/lp/pb')
    if size == 0xFFFFFFFFFFFFFFFF:
        raise FwImageError(f'{where}: LZMA header gives no size ("unknown"); a decoder that sizes its buffer '
                           'from it cannot take it')
    if size > limit:
        raise FwImageError(f'{where}: LZMA header says 0x{size:X} bytes unpacked, more than 0x{limit:X}')
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=LZMA_MEMORY_LIMIT)
    try:
        payload = decoder.decompress(bytes(body), max_length=size + 1)
    except lzma.LZMAError as error:
        if _holds_more(body, size):
            raise FwImageError(f'{where}: LZMA header says {size} bytes, data holds more') from None
        raise FwImageError(f'{where}: LZMA data does not decompress ({error})') from None
    if len(payload) != size:
        raise FwImageError(f'{where}: LZMA header says {size} bytes, data holds '
                           + (f'more' if len(payload) > size else f'{len(payload)}'))
    return payload, properties, dictionary


def _holds_more(body, size):
    """True when the stream gives more than `size` bytes: a decoder held to
    the header's size reports it corrupt, so it is decoded again as of
    unknown size, and stopped one byte past what the header says."""
    unsized = bytearray(body)
    unsized[5:13] = b'\xff' * 8
    decoder = lzma.LZMADecompressor(format=lzma.FORMAT_ALONE, memlimit=LZMA_MEMORY_LIMIT)
    try:
        return len(decoder.decompress(bytes(unsized), max_length=size + 1)) > size
    except lzma.LZMAError:
        return False


def lzma_encode(payload, properties, dictionary, preset):
    """Compresses with the properties byte and dictionary size of the original
    section and stores the real size in the header: a decoder that sizes its
    buffer from it cannot take the 'unknown' value. The encoder's window is
    no larger than the payload needs (a stream made with a smaller window
    decodes under the header's larger one), so a dictionary size far above
    the payload costs the encoder no memory."""
    lc = properties % 9
    lp = properties // 9 % 5
    pb = properties // 45
    window = 4096
    while window < min(dictionary, len(payload)):
        window *= 2
    window = min(window, max(dictionary, 4096))
    lzma_filter = dict(id=lzma.FILTER_LZMA1, preset=preset, dict_size=window, lc=lc, lp=lp, pb=pb)
    try:
        packed = bytearray(lzma.compress(bytes(payload), format=lzma.FORMAT_ALONE, filters=[lzma_filter]))
    except lzma.LZMAError as error:
        raise FwImageError(f'cannot pack an LZMA section again with its properties 0x{properties:02X} and '
                           f'dictionary size {dictionary} ({error})') from None
    struct.pack_into('<IQ', packed, 1, dictionary, len(payload))
    return bytes(packed)


# Files.

def file_header_problem(raw, at, end, large_files):
    """Why the file header at `at` cannot be right in a volume ending at
    `end`; None when its size fits."""
    if at + FILE_HEADER_SIZE > end:
        return f'header runs past the end of the FV (0x{end - at:X} bytes left)'
    large = raw[at + 19] & FFS_ATTRIB_LARGE_FILE
    if large and not large_files:
        return 'has the large-file attribute, which an FFS2 volume does not take'
    if large and at + LARGE_FILE_HEADER_SIZE > end:
        return f'large-file header runs past the end of the FV (0x{end - at:X} bytes left)'
    size = file_size(raw, at)
    header = LARGE_FILE_HEADER_SIZE if large else FILE_HEADER_SIZE
    if size < header:
        return f'size 0x{size:X} is smaller than its header'
    if at + size > end:
        return f'size 0x{size:X} runs past the end of the FV (0x{end - at:X} bytes left)'
    return None


def file_header_size(raw, at):
    return LARGE_FILE_HEADER_SIZE if raw[at + 19] & FFS_ATTRIB_LARGE_FILE else FILE_HEADER_SIZE


def file_size(raw, at):
    if raw[at + 19] & FFS_ATTRIB_LARGE_FILE:
        return struct.unpack_from('<Q', raw, at + 24)[0]
    return u24(raw, at + 20)


def header_checksum(header):
    """The header byte that makes the header sum to zero, State and the file
    checksum counted as zero."""
    counted = bytearray(header)
    counted[16] = counted[17] = counted[23] = 0
    return -sum(counted) & 0xFF


def file_checksum(attributes, data):
    if attributes & FFS_ATTRIB_CHECKSUM:
        return -sum(data) & 0xFF
    return FILE_CHECKSUM_NOT_COMPUTED


def build_file(name, kind, attributes, data, polarity=1):
    """An FFS file: header with both checksums, State 'data valid'."""
    size = FILE_HEADER_SIZE + len(data)
    if size > 0xFFFFFF:
        raise FwImageError(f'file {guid.text(name)} of {size} bytes needs a large-file header, '
                           'which this FV format does not take')
    header = bytearray(name + bytes([0, 0, kind, attributes]) + size.to_bytes(3, 'little') + b'\0')
    header[16] = header_checksum(header)
    header[17] = file_checksum(attributes, data)
    header[23] = stored_state(STATE_VALID, polarity)
    return bytes(header) + bytes(data)


def refresh_file(raw, polarity):
    """The same file with its checksums recomputed over its present bytes."""
    raw = bytearray(raw)
    header = file_header_size(raw, 0)
    raw[16] = header_checksum(raw[:header])
    raw[17] = file_checksum(raw[19], raw[header:])
    return bytes(raw)


def pad_file(size, polarity):
    """A pad file of exactly `size` bytes (at least a header), filled with the erase value."""
    if size < MIN_PAD_FILE:
        raise FwImageError(f'a gap of {size} bytes is too small for a pad file')
    return build_file(b'\xff' * 16, FILE_PAD, 0, bytes([erase_byte(polarity)]) * (size - FILE_HEADER_SIZE),
                      polarity)


def data_alignment(attributes):
    return DATA_ALIGNMENTS[(attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3]
