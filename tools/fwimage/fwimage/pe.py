"""The parts of PE32 that placing an image in a firmware volume needs: its
section alignment, image base and base relocations, and rebasing it to the
address where it executes in place."""
import struct

from . import FwImageError

PE32_MAGIC = 0x10B
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
BASE_RELOCATION_DIRECTORY = 5
IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008


class Pe32:
    """A PE32 file as stored in a PE32 section: the file layout, not the loaded one."""

    def __init__(self, data, name='image'):
        self.name = name
        self.data = bytearray(data)
        d = self.data
        if len(d) < 0x40 or d[0:2] != b'MZ':
            raise FwImageError(f'{name}: not a PE32 image (no MZ header)')
        self.pe = struct.unpack_from('<I', d, 0x3C)[0]
        if self.pe + 24 > len(d) or d[self.pe:self.pe + 4] != b'PE\0\0':
            raise FwImageError(f'{name}: not a PE32 image (no PE signature)')
        coff = self.pe + 4
        self.machine, self.section_count = struct.unpack_from('<HH', d, coff)
        optional_size = struct.unpack_from('<H', d, coff + 16)[0]
        self.optional = coff + 20
        if self.optional + 96 > len(d):
            raise FwImageError(f'{name}: optional header truncated')
        magic = struct.unpack_from('<H', d, self.optional)[0]
        if magic != PE32_MAGIC:
            raise FwImageError(f'{name}: optional header magic 0x{magic:X} is not PE32 (0x10B)')
        (self.image_base, self.section_alignment,
         self.file_alignment) = struct.unpack_from('<III', d, self.optional + 28)
        self.size_of_image, self.size_of_headers = struct.unpack_from('<II', d, self.optional + 56)
        directories = struct.unpack_from('<I', d, self.optional + 92)[0]
        self.reloc_rva, self.reloc_size = (0, 0)
        if directories > BASE_RELOCATION_DIRECTORY:
            self.reloc_rva, self.reloc_size = struct.unpack_from(
                '<II', d, self.optional + 96 + 8 * BASE_RELOCATION_DIRECTORY)
        table = self.optional + optional_size
        self.sections = []
        for index in range(self.section_count):
            s = table + 40 * index
            if s + 40 > len(d):
                raise FwImageError(f'{name}: section table truncated')
            sname = d[s:s + 8].rstrip(b'\0').decode('ascii', 'replace')
            vsize, rva, raw_size, raw_offset = struct.unpack_from('<IIII', d, s + 8)
            self.sections.append((sname, rva, vsize, raw_offset, raw_size))

    def executes_in_place(self):
        """True when every section's file bytes stand at its RVA, so that the
        file itself is the loaded image and can run where it is stored."""
        return all(raw_offset == rva or raw_size == 0
                   for _, rva, _, raw_offset, raw_size in self.sections)

    def file_offset(self, rva):
        if rva < self.size_of_headers:
            return rva
        for sname, start, vsize, raw_offset, raw_size in self.sections:
            if start <= rva < start + max(vsize, raw_size):
                if rva - start >= raw_size:
                    raise FwImageError(f'{self.name}: RVA 0x{rva:X} in {sname} has no file data')
                return raw_offset + rva - start
        raise FwImageError(f'{self.name}: RVA 0x{rva:X} is in no section')

    def relocations(self):
        """(type, RVA) of every base relocation entry, in table order."""
        if self.reloc_size == 0:
            return []
        at = self.file_offset(self.reloc_rva)
        end = at + self.reloc_size
        entries = []
        while at + 8 <= end:
            page, block = struct.unpack_from('<II', self.data, at)
            if block < 8 or at + block > end:
                raise FwImageError(f'{self.name}: base relocation block at RVA 0x{page:X} has size {block}')
            for (entry,) in struct.iter_unpack('<H', self.data[at + 8:at + block]):
                entries.append((entry >> 12, page + (entry & 0xFFF)))
            at += block
        return entries

    def rebase(self, new_base):
        """Applies every base relocation for a move from ImageBase to new_base
        and stores new_base as ImageBase; the PE checksum follows when set."""
        if not self.executes_in_place():
            raise FwImageError(f'{self.name}: file layout differs from the loaded layout; '
                               'it cannot execute in place, so it is not rebased')
        if self.reloc_size == 0:
            raise FwImageError(f'{self.name}: has no base relocations to rebase with')
        delta = (new_base - self.image_base) & 0xFFFFFFFF
        for kind, rva in self.relocations():
            if kind == IMAGE_REL_BASED_ABSOLUTE:
                continue
            if kind != IMAGE_REL_BASED_HIGHLOW:
                raise FwImageError(f'{self.name}: base relocation type {kind} at RVA 0x{rva:X} '
                                   'is not supported (only HIGHLOW)')
            at = self.file_offset(rva)
            value = struct.unpack_from('<I', self.data, at)[0]
            struct.pack_into('<I', self.data, at, (value + delta) & 0xFFFFFFFF)
        struct.pack_into('<I', self.data, self.optional + 28, new_base & 0xFFFFFFFF)
        self.image_base = new_base & 0xFFFFFFFF
        if struct.unpack_from('<I', self.data, self.optional + 64)[0] != 0:
            struct.pack_into('<I', self.data, self.optional + 64, pe_checksum(self.data, self.optional + 64))
        return bytes(self.data)


def strip_symbols(data, name='image'):
    """The image without its COFF symbol and string tables, which no loader
    reads: they only cost flash. The tables must be the end of the file."""
    image = Pe32(data, name)
    out = bytearray(image.data)
    coff = image.pe + 4
    pointer, count = struct.unpack_from('<II', out, coff + 8)
    if pointer == 0:
        return bytes(out)
    section_end = max([raw_offset + raw_size for _, _, _, raw_offset, raw_size in image.sections]
                      + [image.size_of_headers])
    strings = pointer + 18 * count
    if pointer < section_end or strings + 4 > len(out) or \
            strings + struct.unpack_from('<I', out, strings)[0] != len(out):
        raise FwImageError(f'{name}: its symbol table is not at the end of the file; not stripped')
    del out[pointer:]
    struct.pack_into('<II', out, coff + 8, 0, 0)
    characteristics = struct.unpack_from('<H', out, coff + 18)[0]
    struct.pack_into('<H', out, coff + 18, characteristics | IMAGE_FILE_LOCAL_SYMS_STRIPPED)
    if struct.unpack_from('<I', out, image.optional + 64)[0] != 0:
        struct.pack_into('<I', out, image.optional + 64, pe_checksum(out, image.optional + 64))
    return bytes(out)


def pe_checksum(data, field):
    """The PE image checksum: 16-bit one's-complement sum of the file with the
    checksum field counted as zero, plus the file length."""
    padded = bytes(data[:field]) + b'\0\0\0\0' + bytes(data[field + 4:])
    if len(padded) % 2:
        padded += b'\0'
    total = 0
    for (word,) in struct.iter_unpack('<H', padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(data)
