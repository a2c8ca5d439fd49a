"""TE images: a PE32 or PE32+ image whose DOS, COFF and optional headers are
replaced by one small header, as PEIMs that run in place are often stored.
What placing one needs is read: its machine, its image base and where its
header stands in the loaded image. TE images are never rebased here."""
import struct

from . import FwImageError
from .pe import MACHINES, machine_text

TE_SIGNATURE = b'VZ'
TE_HEADER_SIZE = 40


class Te:
    def __init__(self, data, name='TE image'):
        self.name = name
        d = bytes(data)
        if len(d) < TE_HEADER_SIZE or d[0:2] != TE_SIGNATURE:
            raise FwImageError(f'{name}: not a TE image (no "VZ" header)')
        (self.machine, self.section_count, _, self.stripped_size, _, _,
         self.image_base) = struct.unpack_from('<HBBHIIQ', d, 2)
        if self.stripped_size < TE_HEADER_SIZE:
            raise FwImageError(f'{name}: stripped size 0x{self.stripped_size:X} is smaller than the TE header')
        table = TE_HEADER_SIZE
        if table + 40 * self.section_count > len(d):
            raise FwImageError(f'{name}: section table of {self.section_count} entries runs past the end of the '
                               f'image (0x{len(d):X} bytes)')
        # Section data offsets are those of the original file; the TE file
        # lacks its first stripped_size bytes but for its own header.
        shift = self.stripped_size - TE_HEADER_SIZE
        for index in range(self.section_count):
            s = table + 40 * index
            sname = d[s:s + 8].rstrip(b'\0').decode('ascii', 'replace')
            raw_size, raw_offset = struct.unpack_from('<II', d, s + 16)
            if raw_size and (raw_offset < shift or raw_offset - shift + raw_size > len(d)):
                raise FwImageError(f'{name}: section {sname} at file offset 0x{raw_offset:X} of 0x{raw_size:X} '
                                   'bytes lies outside the image')

    @property
    def machine_name(self):
        return machine_text(self.machine)

    def header_address(self):
        """Where the TE header stands when the image runs at its ImageBase."""
        return self.image_base + self.stripped_size - TE_HEADER_SIZE

    def header_problem(self):
        if self.machine not in MACHINES:
            return f'{self.name}: {machine_text(self.machine)} is no machine a UEFI or PI module is built for'
        return None
