"""A flash image as a tree: firmware volumes, their files, the files'
sections, and the volumes and sections inside those (LZMA sections are
decompressed). Every node keeps its bytes and its place in its parent, so an
edit can be carried back up to the image."""
import struct

from . import FwImageError, depex, ffs, guid, pe, te, varstore

FV_SIGNATURE = b'_FVH'
FV_HEADER_MIN = 0x48
EFI_FVB2_ERASE_POLARITY = 0x800


class Node:
    def __init__(self, kind, start, raw, parent=None):
        self.kind = kind            # 'image', 'fv', 'file', 'section', 'free', 'store' or 'data'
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


MAX_NESTING = 16                 # sections and volumes inside one another
MAX_UNPACKED = 256 << 20         # all LZMA payloads of one image together, at most


def _checksum16(raw):
    return sum(struct.unpack('<%dH' % (len(raw) // 2), raw)) & 0xFFFF


def fv_header_problem(raw, at, room):
    """Why the FV header at `at` cannot be right, `room` bytes being what
    holds it from `at` on; None when its lengths hold."""
    if at + FV_HEADER_MIN > len(raw) or room < FV_HEADER_MIN:
        return f'its header runs past the end of what holds it (0x{room:X} bytes)'
    length, = struct.unpack_from('<Q', raw, at + 32)
    header, = struct.unpack_from('<H', raw, at + 48)
    if header < FV_HEADER_MIN or header % 2 or header > length:
        return f'header length 0x{header:X} is not an even value from 0x{FV_HEADER_MIN:X} to its length 0x{length:X}'
    if length > 0xFFFFFFFF:
        return f'length 0x{length:X} does not fit in 32 bits'
    if length > room:
        return f'length 0x{length:X} runs past the end of what holds it (0x{room:X} bytes)'
    return None


def fv_at(raw, at):
    """True when a plausible FV header stands at `at`."""
    return raw[at + 40:at + 44] == FV_SIGNATURE and fv_header_problem(raw, at, len(raw) - at) is None


def parse_image(raw):
    """The image's top-level volumes. A volume signature whose header cannot
    be right is a problem of the image: a volume cut short or running past
    the end of the file must not vanish from the map."""
    root = Node('image', 0, bytes(raw))
    at = 0
    while True:
        found = raw.find(FV_SIGNATURE, at + 40)
        if found < 0:
            break
        start = found - 40
        problem = fv_header_problem(raw, start, len(raw) - start)
        if problem is None:
            length, = struct.unpack_from('<Q', raw, start + 32)
            root.children.append(parse_fv(raw[start:start + length], start, root))
            at = start + length
        else:
            root.problems.append(f'FV header at 0x{start:X}: {problem}')
            at = found - 39
    if not root.children:
        detail = f' ({root.problems[0]})' if root.problems else ''
        raise FwImageError(f'no firmware volume found (no "_FVH" header with a valid length){detail}')
    for index, fv in enumerate(n for n in root.walk() if n.kind == 'fv'):
        fv.index = index
    for fv in (n for n in root.walk() if n.kind == 'fv'):
        _check_images_at_rest(fv)
    return root


def _block_map_problem(raw, header_length, length):
    total, at = 0, 0x38
    while at + 8 <= header_length:
        blocks, size = struct.unpack_from('<II', raw, at)
        if blocks == 0 and size == 0:
            if total != length:
                return f'block map covers 0x{total:X} bytes, the FV is 0x{length:X}'
            return None
        total += blocks * size
        at += 8
    return 'block map has no end entry inside the header'


def parse_fv(raw, start, parent, depth=0):
    fv = Node('fv', start, bytes(raw), parent)
    fv.length, = struct.unpack_from('<Q', raw, 32)
    fv.filesystem = bytes(raw[16:32])
    fv.attributes, fv.header_length, _, ext_offset = struct.unpack_from('<IHHH', raw, 44)
    fv.polarity = 1 if fv.attributes & EFI_FVB2_ERASE_POLARITY else 0
    fv.erase = ffs.erase_byte(fv.polarity)
    fv.name = None
    fv.free_start = None
    if _checksum16(raw[:fv.header_length]) != 0:
        fv.problems.append('header checksum does not sum to 0')
    revision = raw[55]
    if revision != 2:
        fv.problems.append(f'header revision {revision} is not 2')
    problem = _block_map_problem(raw, fv.header_length, fv.length)
    if problem:
        fv.problems.append(problem)
    if ext_offset:
        if ext_offset < fv.header_length or ext_offset % 4 or ext_offset + 20 > len(raw):
            fv.problems.append(f'extended header offset 0x{ext_offset:X} is not 4-byte aligned past the header '
                               'and inside the FV')
        else:
            ext_size, = struct.unpack_from('<I', raw, ext_offset + 16)
            if ext_size < 20 or ext_offset + ext_size > len(raw):
                fv.problems.append(f'extended header at 0x{ext_offset:X} has size 0x{ext_size:X}, '
                                   'past the end of the FV')
            else:
                fv.name = bytes(raw[ext_offset:ext_offset + 16])
    if fv.filesystem not in (guid.FFS2, guid.FFS3):
        # Not a volume of files: a variable store is listed as one, any other
        # format as data; both are kept byte for byte.
        fv.children = varstore.parse(fv, raw, Node)
        return fv
    large_files = fv.filesystem == guid.FFS3
    at = fv.header_length
    while True:
        at = ffs.align(at, 8)
        if at + ffs.FILE_HEADER_SIZE > len(raw) or raw[at:at + ffs.FILE_HEADER_SIZE] == bytes([fv.erase]) * 24:
            fv.free_start = min(at, len(raw))
            rest = raw[fv.free_start:]
            free = Node('free', fv.free_start, bytes(rest), fv)
            if rest.strip(bytes([fv.erase])):
                free.problems.append(f'free space holds bytes other than 0x{fv.erase:02X}'
                                     + (' (a file header cut short by the end of the FV?)'
                                        if at + ffs.FILE_HEADER_SIZE > len(raw) else ''))
            if rest:
                fv.children.append(free)
            break
        problem = ffs.file_header_problem(raw, at, len(raw), large_files)
        if problem:
            fv.problems.append(f'file at 0x{at:X}: {problem}')
            break
        size = ffs.file_size(raw, at)
        fv.children.append(parse_file(raw[at:at + size], at, fv, depth))
        at += size
    return fv


def parse_file(raw, start, fv, depth=0):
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
    alignment = ffs.data_alignment(node.attributes)
    if alignment > len(fv.raw) and fv.raw:
        node.problems.append(f'data alignment {alignment} exceeds the FV')
    elif fv.raw and node.fv_offset() is not None and (start + node.header_size) % alignment:
        node.problems.append(f'data at FV offset 0x{start + node.header_size:X} is off its {alignment}-byte alignment')
    if node.type not in ffs.FILE_TYPES_WITHOUT_SECTIONS:
        try:
            node.children = parse_sections(node, node.raw, node.header_size, len(raw), depth + 1)
        except FwImageError as error:
            node.problems.append(str(error))
    return node


def parse_sections(parent, body, at, end, depth):
    if depth > MAX_NESTING:
        raise FwImageError(f'sections nested more than {MAX_NESTING} deep')
    sections = []
    while at < end:
        at = ffs.align(at, 4)
        if at >= end:
            break
        kind, header, size = ffs.section_bounds(body, at, end)
        sections.append(parse_section(body[at:at + size], at, kind, header, parent, depth))
        parent.children = sections
        at += size
    return sections


def parse_section(raw, start, kind, header, parent, depth):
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
    elif kind in (ffs.SECTION_PE32, ffs.SECTION_TE):
        node.image = None
        try:
            node.image = pe.Pe32(body, 'PE32 image') if kind == ffs.SECTION_PE32 else te.Te(body)
        except FwImageError as error:
            node.problems.append(str(error))
        else:
            problem = node.image.header_problem()
            if problem:
                node.problems.append(problem)
    elif kind == ffs.SECTION_FV_IMAGE:
        if body[40:44] != FV_SIGNATURE:
            node.problems.append('holds no firmware volume header')
        else:
            problem = fv_header_problem(body, 0, len(body))
            if problem:
                node.problems.append(f'its FV: {problem}')
            else:
                length, = struct.unpack_from('<Q', body, 32)
                if length != len(body):
                    node.problems.append(f'holds 0x{len(body):X} bytes, its FV is 0x{length:X}')
                node.children = [parse_fv(body[:length], header, node, depth + 1)]
    elif kind == ffs.SECTION_DISPOSABLE:
        node.children = parse_sections(node, node.raw, header, len(raw), depth + 1)
    elif kind == ffs.SECTION_GUID_DEFINED:
        if len(body) < 20:
            raise FwImageError(f'GUID-defined section at 0x{start:X} is shorter than its header')
        node.guid = bytes(body[:16])
        node.data_offset, node.guid_attributes = struct.unpack_from('<HH', body, 16)
        if node.data_offset < header + 20 or node.data_offset > len(raw):
            raise FwImageError(f'GUID-defined section at 0x{start:X} has data offset 0x{node.data_offset:X}')
        data = raw[node.data_offset:]
        if node.guid == guid.LZMA:
            where = 'LZMA section'
            root = node
            while root.parent is not None:
                root = root.parent
            spent = getattr(root, 'unpacked', 0)
            try:
                node.body, node.lzma_properties, node.lzma_dictionary = ffs.lzma_decode(
                    data, where, MAX_UNPACKED - spent)
            except FwImageError as error:
                node.problems.append(str(error) + (f' (0x{spent:X} bytes already unpacked in this image)'
                                                   if spent else ''))
                return node
            root.unpacked = spent + len(node.body)
            node.decoded = True
            node.children = parse_sections(node, node.body, 0, len(node.body), depth + 1)
        elif not node.guid_attributes & ffs.EFI_GUIDED_SECTION_PROCESSING_REQUIRED:
            node.children = parse_sections(node, node.raw, node.data_offset, len(raw), depth + 1)
    return node


def problems(root):
    """(where, problem) for every problem in the tree, in tree order."""
    found = []
    for node in root.walk():
        for problem in node.problems:
            found.append((describe(node), problem))
    return found


def describe(node):
    """The node's kind, name and offset, as a problem names it."""
    if node.kind == 'image':
        return 'image'
    offset = node.image_offset()
    where = f'0x{offset:X}' if offset is not None else f'FV+0x{node.fv_offset():X}' \
        if node.fv_offset() is not None else f'+0x{node.start:X}'
    if node.kind == 'fv':
        return f'{fv_label(node)} at {where}'
    fv = node.enclosing('fv')
    in_fv = f' in {fv_label(fv)}' if fv is not None and (getattr(fv, 'name', None) or hasattr(fv, 'index')) else ''
    if node.kind == 'file':
        return f'file {guid.text(node.name)} at {where}{in_fv}'
    if node.kind == 'free':
        return f'free space at {where}{in_fv}'
    if node.kind in ('store', 'data'):
        return f'{varstore.KIND_NAMES[node.kind]} at {where}{in_fv}'
    holder = node.enclosing('file')
    of = f' of file {guid.text(holder.name)}' if holder is not None else ''
    return f'section {ffs.SECTION_TYPES.get(node.type, "0x%02X" % node.type)} at {where}{of}{in_fv}'


# Queries used by the editor and the map.

def fv_label(fv):
    """'FV GUID' for a named volume, 'FV #N' (its place in the map) for one without a name."""
    if getattr(fv, 'name', None):
        return f'FV {guid.text(fv.name)}'
    return f'FV #{fv.index}' if hasattr(fv, 'index') else 'FV (no name)'


def find_fv(root, selector):
    """The volume `selector` names: a GUID (the volume's name), #N or N (its
    number in the map, counted from 0 in map order, nested volumes included)
    or @OFFSET (where it starts in the flash image)."""
    volumes = [n for n in root.walk() if n.kind == 'fv']
    text = selector.strip()
    if text.startswith('@'):
        try:
            offset = int(text[1:], 0)
        except ValueError:
            raise FwImageError(f'"{selector}" is not a volume offset (@ and a number, e.g. @0x84000)') from None
        matches = [n for n in volumes if n.image_offset() == offset]
        if not matches:
            starts = ', '.join(f'@0x{n.image_offset():X}' for n in volumes if n.image_offset() is not None)
            raise FwImageError(f'no firmware volume starts at 0x{offset:X} in the image (volumes in the flash '
                               f'image start at {starts}; volumes inside packed sections are chosen by number)')
        return matches[0]
    number = text[1:] if text.startswith('#') else text
    if number.isdigit():
        index = int(number)
        if index >= len(volumes):
            raise FwImageError(f'no firmware volume #{index} in the image (it has {len(volumes)}, #0 to '
                               f'#{len(volumes) - 1})')
        return volumes[index]
    name = guid.parse(text)
    matches = [n for n in volumes if n.name == name]
    if not matches:
        names = ', '.join(guid.text(n.name) for n in volumes if n.name)
        raise FwImageError(f'no firmware volume named {text} in the image (volumes: {names or "none named"})')
    if len(matches) > 1:
        raise FwImageError(f'{len(matches)} firmware volumes are named {text}; choose one by number '
                           f'({", ".join(f"#{n.index}" for n in matches)})')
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


def fv_images(fv):
    """(file, section, offset of the image data in the FV) of every PE32, PE32+
    and TE image stored directly in the FV's files."""
    for file_node in fv.children:
        if file_node.kind != 'file':
            continue
        for section in image_sections(file_node):
            if getattr(section, 'image', None) is not None:
                yield file_node, section, file_node.start + section_offset_in_file(section, file_node) + \
                    section.header_size


def fv_run_addresses(fv):
    """The addresses the FV executes at by the images already placed in it:
    each image executing in place was linked at the address of its data (a
    TE image at that of its header, which stands where the stripped headers
    ended)."""
    bases = set()
    for _, section, data in fv_images(fv):
        image = section.image
        if image.image_base:
            linked = image.header_address() if section.type == ffs.SECTION_TE else image.image_base
            # A PE32 image lives in a 32-bit address space; PE32+ and TE images may not.
            wide = section.type == ffs.SECTION_TE or image.plus
            bases.add((linked - data) & (0xFFFFFFFFFFFFFFFF if wide else 0xFFFFFFFF))
    return bases


def fv_run_address(fv):
    """Where the FV executes; None when no image tells, or when they disagree."""
    bases = fv_run_addresses(fv)
    return bases.pop() if len(bases) == 1 else None


def _check_images_at_rest(fv):
    """In a volume with a fixed run address, a PEIM's image that does not
    start on its section alignment cannot run: the PEI Foundation refuses it
    before memory, and after memory it would be loaded elsewhere."""
    run = fv_run_address(fv)
    if run is None:
        return
    for file_node, section, data in fv_images(fv):
        if file_node.type not in ffs.PEIM_FILE_TYPES or section.type != ffs.SECTION_PE32:
            continue
        alignment = section.image.section_alignment
        if (run + data) % alignment:
            section.problems.append(f'image at 0x{run + data:X} (the volume runs at 0x{run:X}) is off its section '
                                    f'alignment 0x{alignment:X}; PEI cannot run it in place')


def machines(fv):
    """The machines of the images stored directly in the FV's files."""
    return {section.image.machine for _, section, _ in fv_images(fv)}


def apriori_guids(file_node):
    for section in file_node.children:
        if section.type == ffs.SECTION_RAW:
            body = section.raw[section.header_size:]
            return [bytes(body[i:i + 16]) for i in range(0, len(body) - 15, 16)]
    return []
