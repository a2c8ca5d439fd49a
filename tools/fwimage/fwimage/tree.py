"""A flash image as a tree: firmware volumes, their files, the files'
sections, and the volumes and sections inside those (LZMA sections are
decompressed). Every node keeps its bytes and its place in its parent, so an
edit can be carried back up to the image."""
import struct

from . import FwImageError, depex, ffs, guid, pe

FV_SIGNATURE = b'_FVH'
FV_HEADER_MIN = 0x48
EFI_FVB2_ERASE_POLARITY = 0x800


class Node:
    def __init__(self, kind, start, raw, parent=None):
        self.kind = kind            # 'image', 'fv', 'file', 'section' or 'free'
        self.start = start          # offset in the parent's body
        self.raw = raw              # the node's own bytes, header included
        self.parent = parent
        self.children = []
        self.body = raw             # what the children's offsets refer to
        self.decoded = False        # body is the decompressed payload, not raw
        self.problems = []

    @property
    def size(self):
        return len(self.raw)

    def walk(self):
        yield self
        for child in self.children:
            yield from child.walk()

    def image_offset(self):
        """Offset in the flash image, or None inside decompressed data."""
        offset, node = 0, self
        while node.parent is not None:
            if node.parent.decoded:
                return None
            offset += node.start
            node = node.parent
        return offset

    def fv_offset(self):
        """Offset from the start of the enclosing FV, or None inside a decompressed section."""
        offset, node = 0, self
        while node.parent is not None and node.kind != 'fv':
            if node.parent.decoded:
                return None
            offset += node.start
            node = node.parent
        return offset if node.kind == 'fv' and node is not self else None

    def enclosing(self, kind):
        node = self.parent
        while node is not None and node.kind != kind:
            node = node.parent
        return node


def _checksum16(raw):
    return sum(struct.unpack('<%dH' % (len(raw) // 2), raw)) & 0xFFFF


def fv_at(raw, at):
    """True when a plausible FV header stands at `at`."""
    if at + FV_HEADER_MIN > len(raw) or raw[at + 40:at + 44] != FV_SIGNATURE:
        return False
    length, = struct.unpack_from('<Q', raw, at + 32)
    header, = struct.unpack_from('<H', raw, at + 48)
    return FV_HEADER_MIN <= header <= length and at + length <= len(raw) and header % 2 == 0


def parse_image(raw):
    root = Node('image', 0, bytes(raw))
    at = 0
    while True:
        found = raw.find(FV_SIGNATURE, at + 40)
        if found < 0:
            break
        start = found - 40
        if fv_at(raw, start):
            length, = struct.unpack_from('<Q', raw, start + 32)
            root.children.append(parse_fv(raw[start:start + length], start, root))
            at = start + length
        else:
            at = found - 39
    if not root.children:
        raise FwImageError('no firmware volume found (no "_FVH" header with a valid length)')
    return root


def parse_fv(raw, start, parent):
    fv = Node('fv', start, bytes(raw), parent)
    fv.length, = struct.unpack_from('<Q', raw, 32)
    fv.filesystem = bytes(raw[16:32])
    fv.attributes, fv.header_length, _, ext_offset = struct.unpack_from('<IHHH', raw, 44)
    fv.polarity = 1 if fv.attributes & EFI_FVB2_ERASE_POLARITY else 0
    fv.erase = ffs.erase_byte(fv.polarity)
    fv.name = None
    if ext_offset and ext_offset + 20 <= len(raw):
        fv.name = bytes(raw[ext_offset:ext_offset + 16])
    if _checksum16(raw[:fv.header_length]) != 0:
        fv.problems.append('header checksum does not sum to 0')
    fv.free_start = None
    if fv.filesystem not in (guid.FFS2, guid.FFS3):
        fv.problems.append(f'file system {guid.text(fv.filesystem)} is not FFS; files not listed')
        return fv
    at = fv.header_length
    while True:
        at = ffs.align(at, 8)
        if at + ffs.FILE_HEADER_SIZE > len(raw) or raw[at:at + ffs.FILE_HEADER_SIZE] == bytes([fv.erase]) * 24:
            fv.free_start = min(at, len(raw))
            rest = raw[fv.free_start:]
            free = Node('free', fv.free_start, bytes(rest), fv)
            if rest.strip(bytes([fv.erase])):
                free.problems.append(f'free space holds bytes other than 0x{fv.erase:02X}')
            if rest:
                fv.children.append(free)
            break
        size = ffs.file_size(raw, at)
        if size < ffs.file_header_size(raw, at) or at + size > len(raw):
            fv.problems.append(f'file at 0x{at:X} has size 0x{size:X}, past the end of the FV')
            fv.free_start = None
            break
        fv.children.append(parse_file(raw[at:at + size], at, fv))
        at += size
    return fv


def parse_file(raw, start, fv):
    node = Node('file', start, bytes(raw), fv)
    node.name = bytes(raw[:16])
    node.type = raw[18]
    node.attributes = raw[19]
    node.header_size = ffs.file_header_size(raw, 0)
    node.state = ffs.logical_state(raw[23], fv.polarity)
    if ffs.header_checksum(raw[:node.header_size]) != raw[16]:
        node.problems.append('header checksum wrong')
    if ffs.file_checksum(node.attributes, raw[node.header_size:]) != raw[17]:
        node.problems.append('file checksum wrong')
    if node.type not in ffs.FILE_TYPES_WITHOUT_SECTIONS:
        try:
            node.children = parse_sections(node, node.raw, node.header_size, len(raw))
        except FwImageError as error:
            node.problems.append(str(error))
            node.children = []
    return node


def parse_sections(parent, body, at, end):
    sections = []
    while at < end:
        at = ffs.align(at, 4)
        if at >= end:
            break
        kind, header, size = ffs.section_bounds(body, at, end)
        sections.append(parse_section(body[at:at + size], at, kind, header, parent))
        at += size
    return sections


def parse_section(raw, start, kind, header, parent):
    node = Node('section', start, bytes(raw), parent)
    node.type = kind
    node.header_size = header
    body = raw[header:]
    if kind in (ffs.SECTION_PEI_DEPEX, ffs.SECTION_DXE_DEPEX):
        node.depex = None
        try:
            node.depex = depex.expression_text(body, kind == ffs.SECTION_DXE_DEPEX)
        except FwImageError as error:
            node.problems.append(str(error))
    elif kind == ffs.SECTION_FV_IMAGE:
        if fv_at(raw, header):
            node.children = [parse_fv(body, header, node)]
        else:
            node.problems.append('holds no firmware volume header')
    elif kind == ffs.SECTION_DISPOSABLE:
        node.children = parse_sections(node, node.raw, header, len(raw))
    elif kind == ffs.SECTION_GUID_DEFINED:
        if len(body) < 20:
            raise FwImageError(f'GUID-defined section at 0x{start:X} is shorter than its header')
        node.guid = bytes(body[:16])
        node.data_offset, node.guid_attributes = struct.unpack_from('<HH', body, 16)
        if node.data_offset < header + 20 or node.data_offset > len(raw):
            raise FwImageError(f'GUID-defined section at 0x{start:X} has data offset 0x{node.data_offset:X}')
        data = raw[node.data_offset:]
        if node.guid == guid.LZMA:
            where = f'LZMA section at 0x{start:X}'
            node.body, node.lzma_properties, node.lzma_dictionary = ffs.lzma_decode(data, where)
            node.decoded = True
            node.children = parse_sections(node, node.body, 0, len(node.body))
        elif not node.guid_attributes & ffs.EFI_GUIDED_SECTION_PROCESSING_REQUIRED:
            node.children = parse_sections(node, node.raw, node.data_offset, len(raw))
    return node


# Queries used by the editor and the map.

def find_fv(root, name_text):
    name = guid.parse(name_text)
    matches = [n for n in root.walk() if n.kind == 'fv' and n.name == name]
    if not matches:
        names = ', '.join(guid.text(n.name) for n in root.walk() if n.kind == 'fv' and n.name)
        raise FwImageError(f'no firmware volume named {name_text} in the image (volumes: {names or "none named"})')
    if len(matches) > 1:
        raise FwImageError(f'{len(matches)} firmware volumes are named {name_text}')
    return matches[0]


def file_ui(node):
    for section in node.children:
        if section.type == ffs.SECTION_UI:
            return ffs.ui_name(section.raw[section.header_size:])
    return None


def image_sections(file_node):
    """The PE32 and TE sections stored directly in a file (not compressed)."""
    found = []
    for section in file_node.walk():
        if section.kind == 'section' and section.type in (ffs.SECTION_PE32, ffs.SECTION_TE):
            node, direct = section.parent, True
            while node is not file_node:
                direct = direct and not node.decoded
                node = node.parent
            if direct:
                found.append(section)
    return found


def section_offset_in_file(section, file_node):
    offset, node = 0, section
    while node is not file_node:
        offset += node.start
        node = node.parent
    return offset


def fv_run_address(fv):
    """Where the FV executes, from the images already placed in it: each PE32
    image executing in place was linked at the address of its data. None when
    no image tells, or when they disagree."""
    bases = set()
    for file_node in fv.children:
        if file_node.kind != 'file':
            continue
        for section in image_sections(file_node):
            if section.type != ffs.SECTION_PE32:
                continue
            try:
                image = pe.Pe32(section.raw[section.header_size:])
            except FwImageError:
                continue
            data = file_node.start + section_offset_in_file(section, file_node) + section.header_size
            if image.image_base:
                bases.add((image.image_base - data) & 0xFFFFFFFF)
    return bases.pop() if len(bases) == 1 else None


def apriori_guids(file_node):
    for section in file_node.children:
        if section.type == ffs.SECTION_RAW:
            body = section.raw[section.header_size:]
            return [bytes(body[i:i + 16]) for i in range(0, len(body) - 15, 16)]
    return []
