"""The parts of PE32 and PE32+ that placing an image in a firmware volume
needs: its machine, section alignment, image base and base relocations, and
rebasing a PE32 image to the address where it executes in place."""
import struct

from . import FwImageError

PE32_MAGIC = 0x10B
PE32_PLUS_MAGIC = 0x20B
MAGIC_NAMES = {PE32_MAGIC: 'PE32', PE32_PLUS_MAGIC: 'PE32+'}
# The machines a UEFI or PI module is built for, with the optional header
# each takes (EBC byte code runs on either).
MACHINES = {
    0x014C: ('IA32', PE32_MAGIC), 0x01C2: ('ARM', PE32_MAGIC), 0x8664: ('X64', PE32_PLUS_MAGIC),
    0xAA64: ('AARCH64', PE32_PLUS_MAGIC), 0x5064: ('RISCV64', PE32_PLUS_MAGIC),
    0x6264: ('LOONGARCH64', PE32_PLUS_MAGIC), 0x0200: ('IA64', PE32_PLUS_MAGIC), 0x0EBC: ('EBC', None),
}
MACHINE_EBC = 0x0EBC
IMAGE_REL_BASED_ABSOLUTE = 0
IMAGE_REL_BASED_HIGHLOW = 3
BASE_RELOCATION_DIRECTORY = 5
IMAGE_FILE_LOCAL_SYMS_STRIPPED = 0x0008


def machine_text(machine):
    """'IA32 (0x14C)', or the number alone for a machine no module is built for."""
    known = MACHINES.get(machine)
    return f'{known[0]} (0x{machine:X})' if known else f'machine 0x{machine:X}'


class Pe32:
    """A PE32 or PE32+ file as stored in a PE32 section: the file layout, not
    the loaded one. Only PE32 images are rebased."""

    def __init__(self, data, name='image'):
        self.name = name
        self.data = bytearray(data)
        d = self.data
        if len(d) < 0x40 or d[0:2] != b'MZ':
            raise FwImageError(f'{name}: not a PE32 image (no MZ header)')
        self.pe = struct.unpack_from('<I', d, 0x3C)[0]
        if self.pe + 24 > len(d):
            raise FwImageError(f'{name}: its PE and COFF headers at 0x{self.pe:X} run past the end of the image '
                               f'(0x{len(d):X} bytes)')
        if d[self.pe:self.pe + 4] != b'PE\0\0':
            raise FwImageError(f'{name}: not a PE32 image (no PE signature)')
        coff = self.pe + 4
        self.machine, self.section_count = struct.unpack_from('<HH', d, coff)
        optional_size = struct.unpack_from('<H', d, coff + 16)[0]
        self.optional = coff + 20
        if self.optional + 2 > len(d):
            raise FwImageError(f'{name}: optional header at 0x{self.optional:X} runs past the end of the image')
        self.magic = struct.unpack_from('<H', d, self.optional)[0]
        if self.magic not in MAGIC_NAMES:
            raise FwImageError(f'{name}: optional header magic 0x{self.magic:X} is neither PE32 (0x10B) '
                               'nor PE32+ (0x20B)')
        self.plus = self.magic == PE32_PLUS_MAGIC
        directories_at = 112 if self.plus else 96
        if optional_size < directories_at:
            raise FwImageError(f'{name}: optional header of 0x{optional_size:X} bytes ends before its data '
                               f'directories (0x{directories_at:X})')
        if self.optional + optional_size > len(d):
            raise FwImageError(f'{name}: optional header of 0x{optional_size:X} bytes at 0x{self.optional:X} '
                               f'runs past the end of the image (0x{len(d):X} bytes)')
        if self.plus:
            self.image_base, = struct.unpack_from('<Q', d, self.optional + 24)
        else:
            self.image_base, = struct.unpack_from('<I', d, self.optional + 28)
        self.section_alignment, self.file_alignment = struct.unpack_from('<II', d, self.optional + 32)
        for what, value in (('SectionAlignment', self.section_alignment), ('FileAlignment', self.file_alignment)):
            if value == 0 or value & (value - 1):
                raise FwImageError(f'{name}: {what} 0x{value:X} is not a power of two')
        if self.section_alignment < self.file_alignment:
            raise FwImageError(f'{name}: SectionAlignment 0x{self.section_alignment:X} is below its FileAlignment '
                               f'0x{self.file_alignment:X}')
        self.size_of_image, self.size_of_headers = struct.unpack_from('<II', d, self.optional + 56)
        if self.size_of_headers > len(d):
            raise FwImageError(f'{name}: SizeOfHeaders 0x{self.size_of_headers:X} runs past the end of the image')
        directories = struct.unpack_from('<I', d, self.optional + directories_at - 4)[0]
        if directories_at + 8 * min(directories, 16) > optional_size:
            raise FwImageError(f'{name}: {directories} data directories do not fit in the optional header '
                               f'of 0x{optional_size:X} bytes')
        self.reloc_rva, self.reloc_size = (0, 0)
        if directories > BASE_RELOCATION_DIRECTORY:
            self.reloc_rva, self.reloc_size = struct.unpack_from(
                '<II', d, self.optional + directories_at + 8 * BASE_RELOCATION_DIRECTORY)
        table = self.optional + optional_size
        if table + 40 * self.section_count > len(d):
            raise FwImageError(f'{name}: section table of {self.section_count} entries at 0x{table:X} runs past '
                               'the end of the image')
        self.sections = []
        for index in range(self.section_count):
            s = table + 40 * index
            sname = d[s:s + 8].rstrip(b'\0').decode('ascii', 'replace')
            vsize, rva, raw_size, raw_offset = struct.unpack_from('<IIII', d, s + 8)
            if raw_size and raw_offset + raw_size > len(d):
                raise FwImageError(f'{name}: section {sname} at file offset 0x{raw_offset:X} of 0x{raw_size:X} '
                                   'bytes runs past the end of the image')
            if rva + max(vsize, raw_size) > 0xFFFFFFFF:
                raise FwImageError(f'{name}: section {sname} at RVA 0x{rva:X} does not fit in 32 bits')
            self.sections.append((sname, rva, vsize, raw_offset, raw_size))
        self.relocation_count = len(self.relocations())

    @property
    def machine_name(self):
        return machine_text(self.machine)

    def header_problem(self):
        """Why a loader of the image's own machine could not take it; None
        when its machine is a module's and its optional header fits it."""
        known = MACHINES.get(self.machine)
        if known is None:
            return f'{self.name}: {machine_text(self.machine)} is no machine a UEFI or PI module is built for'
        if known[1] is not None and known[1] != self.magic:
            return (f'{self.name}: a {known[0]} image needs a {MAGIC_NAMES[known[1]]} optional header, '
                    f'it has {MAGIC_NAMES[self.magic]}')
        return None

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
        if end > len(self.data):
            raise FwImageError(f'{self.name}: base relocation table at RVA 0x{self.reloc_rva:X} of '
                               f'0x{self.reloc_size:X} bytes runs past the end of the image')
        entries = []
        while at + 8 <= end:
            page, block = struct.unpack_from('<II', self.data, at)
            if block < 8 or block % 2 or at + block > end:
                raise FwImageError(f'{self.name}: base relocation block at RVA 0x{page:X} has size {block} '
                                   f'(a header of 8 bytes and 2-byte entries, inside the table of '
                                   f'0x{self.reloc_size:X} bytes)')
            for (entry,) in struct.iter_unpack('<H', self.data[at + 8:at + block]):
                entries.append((entry >> 12, page + (entry & 0xFFF)))
            at += block
        return entries

    def rebase(self, new_base):
        """Applies every base relocation for a move from ImageBase to new_base
        and stores new_base as ImageBase; the PE checksum follows when set."""
        if self.plus:
            raise FwImageError(f'{self.name}: a PE32+ image ({self.machine_name}) is not rebased; only PE32 '
                               'images with HIGHLOW relocations are')
        if new_base % self.section_alignment:
            raise FwImageError(f'{self.name}: address 0x{new_base:X} is off its SectionAlignment '
                               f'0x{self.section_alignment:X}')
        if new_base + self.size_of_image > 0x100000000:
            raise FwImageError(f'{self.name}: at 0x{new_base:X} its 0x{self.size_of_image:X} bytes run past 4 GiB')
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
            if at + 4 > len(self.data):
                raise FwImageError(f'{self.name}: base relocation at RVA 0x{rva:X} runs past the end of the image')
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
