"""Inserting FFS files into a firmware volume of a flash image. Existing
files keep their offsets; the change is carried up through every enclosing
section, file and volume, with sizes and checksums recomputed and LZMA
sections recompressed."""
import struct

from . import FwImageError, ffs, fitness, guid, pe, tree

DEFAULT_LZMA_PRESET = 6


class InputFile:
    """An FFS file given for insertion, checked and taken apart."""

    def __init__(self, raw, label, apriori):
        self.label = label
        self.apriori = apriori
        if bytes(raw[:2]) in (b'MZ', b'VZ'):
            raise FwImageError(f'{label}: is a PE or TE image, not an FFS file; make one of it with '
                               '`fwimage ffs` (a PEIM, or --type driver for a DXE driver)')
        if len(raw) < ffs.FILE_HEADER_SIZE:
            raise FwImageError(f'{label}: {len(raw)} bytes is too short for an FFS file')
        if raw[19] & ffs.FFS_ATTRIB_LARGE_FILE:
            raise FwImageError(f'{label}: has the large-file attribute, which this tool does not write')
        size = ffs.file_size(raw, 0)
        if size != len(raw):
            raise FwImageError(f'{label}: header says 0x{size:X} bytes, the file has 0x{len(raw):X}')
        holder = tree.Node('fv', 0, b'')
        holder.polarity = 1
        node = tree.parse_file(raw, 0, holder)
        found = [f'{tree.describe(n)}: {p}' if n is not node else p for n in node.walk() for p in n.problems]
        if found:
            raise FwImageError(f'{label}: {"; ".join(found)}')
        if ffs.logical_state(raw[23], 1) != ffs.STATE_VALID:
            raise FwImageError(f'{label}: state byte 0x{raw[23]:02X} is not "data valid"')
        if node.type == ffs.FILE_PAD:
            raise FwImageError(f'{label}: is a pad file')
        self.raw = bytearray(raw)
        self.node = node
        self.name = node.name
        self.images = []   # (offset of the image data in the file, section alignment, section node)
        for section in tree.image_sections(node):
            data = tree.section_offset_in_file(section, node) + section.header_size
            alignment = 4
            if section.type == ffs.SECTION_PE32 and section.image is not None:
                alignment = section.image.section_alignment
            self.images.append((data, alignment, section))

    def placement_ok(self, base, offset):
        if (base + offset + self.node.header_size) % ffs.data_alignment(self.node.attributes):
            return False
        return all((base + offset + data) % alignment == 0 for data, alignment, _ in self.images)

    def rebased(self, address_of_file, polarity):
        raw = bytearray(self.raw)
        for data, _, section in self.images:
            if section.type != ffs.SECTION_PE32:
                raise FwImageError(f'{self.label}: TE images are not rebased')
            image = pe.Pe32(section.raw[section.header_size:], self.label)
            raw[data:data + len(image.data)] = image.rebase(address_of_file + data)
        raw[23] = ffs.stored_state(ffs.STATE_VALID, polarity)
        return ffs.refresh_file(raw, polarity)

    def for_polarity(self, polarity):
        raw = bytearray(self.raw)
        raw[23] = ffs.stored_state(ffs.STATE_VALID, polarity)
        return bytes(raw)


def _place(inputs, start, base, fv_length, label):
    """Offsets for the files from `start` on: each at the first 8-byte step
    where its data and images land on their alignments, with a pad file
    filling any gap (a gap is never smaller than a pad file's header). The
    alignments are powers of two, so the offsets that satisfy all of them are
    those that satisfy the largest; it is found by arithmetic, not by search."""
    placed, at = [], start
    for item in inputs:
        at = ffs.align(at, 8)
        needs = [(data, alignment) for data, alignment, _ in item.images]
        needs.append((item.node.header_size, ffs.data_alignment(item.node.attributes)))
        needs.append((0, 8))
        data, largest = max(needs, key=lambda need: need[1])
        if largest > fv_length:
            raise FwImageError(f'{item.label}: its alignment 0x{largest:X} exceeds the size of {label} '
                               f'(0x{fv_length:X})')
        offset = at + (-(base + at + data) % largest)
        if not item.placement_ok(base, offset) or offset % 8:
            raise FwImageError(f'{item.label}: no offset satisfies its alignments (its images and data cannot '
                               f'all be aligned at once in a volume running at 0x{base:X})')
        while offset != at and offset - at < ffs.MIN_PAD_FILE:
            offset += largest
        placed.append((item, at, offset))
        at = offset + len(item.raw)
        if at > fv_length:
            break
    return placed, at


def _no_warning(text):
    pass


def insert(image, fv_name, inputs, rebase=False, fv_base=None, preset=DEFAULT_LZMA_PRESET, force=False,
           warn=_no_warning):
    """Returns the new image and lines that say what was done. The image
    must have no problem, since every byte of it is carried over; with force,
    its problems are carried over unchanged, each passed to warn. The new
    image is parsed again and refused if it shows a problem the old one did
    not have."""
    said = []    # warnings, given once the new image stands
    root = tree.parse_image(image)
    found = tree.problems(root)
    try:
        fv = tree.find_fv(root, fv_name)
    except FwImageError as error:
        if found:
            raise FwImageError(f'{error}; the image has problems that may hide it: '
                               + '; '.join(f'{where}: {problem}' for where, problem in found)) from None
        raise
    label = tree.fv_label(fv)
    if found and not force:
        raise FwImageError(f'the image has {len(found)} problem{"s" if len(found) > 1 else ""} it would carry '
                           'over: ' + '; '.join(f'{where}: {problem}' for where, problem in found)
                           + ' (--force to carry them over unchanged)')
    for where, problem in found:
        said.append(f'--force: carried over unchanged: {where}: {problem}')
    if fv.problems:
        raise FwImageError(f'{label}: {"; ".join(fv.problems)}')
    if fv.filesystem not in (guid.FFS2, guid.FFS3):
        raise FwImageError(f'{label}: is not a volume of files ({guid.KNOWN.get(fv.filesystem, "file system")} '
                           f'{guid.text(fv.filesystem)}); nothing is inserted into it')
    free = fv.children[-1] if fv.children and fv.children[-1].kind == 'free' else None
    if fv.free_start is None or (free is not None and free.problems):
        raise FwImageError(f'{label}: its free space is not clean erased flash; nothing to insert into')
    seen = set()
    for item in inputs:
        if item.name in seen:
            raise FwImageError(f'{item.label}: a file named {guid.text(item.name)} is given twice')
        seen.add(item.name)
    warnings = []
    findings = (fitness.machine_findings(fv, label, inputs, warnings) + fitness.name_findings(root, inputs)
                + fitness.type_findings(fv, label, inputs, warnings) + fitness.apriori_findings(inputs))
    if findings and not force:
        raise FwImageError('; '.join(findings) + ' (--force to insert anyway)')
    said += [f'--force: {finding}' for finding in findings] + warnings

    told = tree.fv_run_addresses(fv)
    if fv_base is not None and told and told != {fv_base}:
        told_text = ', '.join(f'0x{t:X}' for t in sorted(told))
        if not force:
            raise FwImageError(f'{label}: --fv-base 0x{fv_base:X} differs from where its images run ({told_text}); '
                               'the volume would be linked for two bases (--force to insert anyway)')
        said.append(f'--force: {label}: --fv-base 0x{fv_base:X} differs from where its images run ({told_text})')
    known_base = fv_base if fv_base is not None else (next(iter(told)) if len(told) == 1 else None)
    if rebase and known_base is None:
        why = 'its images disagree' if told else 'no image in it is linked at its place'
        raise FwImageError(f'{label}: cannot tell where it executes ({why}); give its address with --fv-base')
    if (rebase or fv_base is not None) and known_base + fv.length > 0x100000000:
        raise FwImageError(f'{label}: at 0x{known_base:X} its 0x{fv.length:X} bytes run past 4 GiB')
    base = known_base or 0

    report = []
    new_raw = bytearray(fv.raw)
    queue = list(inputs)
    apriori_items = [item for item in inputs if item.apriori]
    if apriori_items:
        queue.insert(0, _apriori_file(fv, apriori_items, new_raw, report))

    placed, end = _place(queue, fv.free_start, base, fv.length, label)
    if end > fv.length:
        raise FwImageError(f'{label}: the files need 0x{end - fv.free_start:X} bytes from offset '
                           f'0x{fv.free_start:X}, the FV has 0x{fv.length - fv.free_start:X} free')
    for item, gap_start, offset in placed:
        if offset > gap_start:
            new_raw[gap_start:offset] = ffs.pad_file(offset - gap_start, fv.polarity)
        raw = item.rebased(base + offset, fv.polarity) if rebase and item.images else item.for_polarity(fv.polarity)
        new_raw[offset:offset + len(raw)] = raw
        what = f'{guid.text(item.name)} ({item.label}) at FV offset 0x{offset:X}'
        for data, _, _ in item.images:
            where = f'0x{base + offset + data:X}' if known_base is not None else f'FV offset 0x{offset + data:X}'
            what += f', image at {where}' + (' (rebased)' if rebase else '')
        report.append('inserted ' + what)
    report.append(f'{label}: 0x{fv.length - min(ffs.align(end, 8), fv.length):X} bytes free')
    result = replace(fv, bytes(new_raw), preset, report)
    _check_result(result, found)
    for text in said:
        warn(text)
    return result, report


def _check_result(result, before):
    """Refuses an output that does not parse, or parses with a problem the
    input did not have: a fault of this tool must not reach a flash."""
    try:
        after = tree.problems(tree.parse_image(result))
    except FwImageError as error:
        raise FwImageError(f'the new image would not parse ({error}); nothing written') from None
    old = [problem for _, problem in before]
    new = []
    for where, problem in after:
        if problem in old:
            old.remove(problem)
        else:
            new.append(f'{where}: {problem}')
    if new:
        raise FwImageError('the new image would have problems the input did not have: ' + '; '.join(new)
                           + '; nothing written')


def _apriori_file(fv, items, new_raw, report):
    """A new apriori file listing the old entries and then the new files. The
    old file becomes a pad file of its own size rather than growing, since
    growing it would move every file after it; a pad file, unlike a deleted
    file, leaves no second file of that name for a reader to trip on."""
    pei = [item.node.type in ffs.PEI_FILE_TYPES for item in items]
    if any(pei) != all(pei):
        raise FwImageError('the apriori files mix PEI and DXE file types; insert them in two steps')
    name = guid.PEI_APRIORI if pei[0] else guid.DXE_APRIORI
    old = [n for n in fv.children if n.kind == 'file' and n.name == name
           and not n.state & ffs.EFI_FILE_DELETED]
    entries = tree.apriori_guids(old[0]) if old else []
    for item in items:
        if item.name not in entries:
            entries.append(item.name)
    if old:
        new_raw[old[0].start:old[0].start + old[0].size] = ffs.pad_file(old[0].size, fv.polarity)
        report.append(f'apriori file at FV offset 0x{old[0].start:X} replaced by a pad file of its size')
    names = ', '.join(guid.text(g) for g in entries)
    report.append(f'{guid.KNOWN[name]} file lists {names}')
    body = ffs.section(ffs.SECTION_RAW, b''.join(entries))
    return InputFile(ffs.build_file(name, ffs.FILE_FREEFORM, 0, body), 'apriori file', False)


# Carrying a changed node up to the image.

def replace(node, new_raw, preset, report):
    parent = node.parent
    if parent.kind == 'image':
        if len(new_raw) != node.size:
            raise FwImageError('a firmware volume changed its length')
        out = bytearray(parent.raw)
        out[node.start:node.start + node.size] = new_raw
        return bytes(out)
    if parent.kind == 'fv':
        new_parent = _fv_with_file(parent, node, new_raw)
    elif parent.kind == 'file':
        body = _splice_sections(parent, node, new_raw)
        size = len(body)
        if size > 0xFFFFFF or parent.header_size != ffs.FILE_HEADER_SIZE:
            raise FwImageError(f'file {guid.text(parent.name)} would need a large-file header')
        out = bytearray(body)
        out[20:23] = size.to_bytes(3, 'little')
        new_parent = ffs.refresh_file(out, parent.parent.polarity)
    else:
        new_parent = _section_with_child(parent, node, new_raw, preset, report)
    return replace(parent, new_parent, preset, report)


def _splice_sections(parent, child, new_raw):
    """The parent's body with one section replaced; later sections move to
    the next 4-byte boundary, unless one of them holds an image."""
    body = parent.body
    later = [c for c in parent.children if c.start > child.start]
    if not later:
        return bytes(body[:child.start]) + new_raw + bytes(body[child.start + child.size:])
    next_start = ffs.align(child.start + len(new_raw), 4)
    if next_start != later[0].start:
        for sibling in later:
            if any(n.kind == 'section' and n.type in (ffs.SECTION_PE32, ffs.SECTION_TE) for n in sibling.walk()):
                raise FwImageError('the change would move an image section that follows it')
    gap = next_start - child.start - len(new_raw)
    return bytes(body[:child.start]) + new_raw + bytes(gap) + bytes(body[later[0].start:])


def _with_size(header, size):
    header = bytearray(header)
    if struct.unpack_from('<I', header, 0)[0] & 0xFFFFFF == 0xFFFFFF:
        struct.pack_into('<I', header, 4, size)
    elif size >= 0xFFFFFF:
        raise FwImageError(f'a section would grow to 0x{size:X} bytes, past its 24-bit size field')
    else:
        header[0:3] = size.to_bytes(3, 'little')
    return bytes(header)


def _section_with_child(section, child, new_raw, preset, report):
    body = _splice_sections(section, child, new_raw)
    if section.decoded:
        old_packed = section.size - section.data_offset
        packed = ffs.lzma_encode(body, section.lzma_properties, section.lzma_dictionary, preset)
        report.append(f'LZMA section: {old_packed} bytes packed before, {len(packed)} after '
                      f'({len(body)} unpacked)')
        header = section.raw[:section.data_offset]
        return _with_size(header, section.data_offset + len(packed)) + packed
    return _with_size(body[:section.header_size], len(body)) + bytes(body[section.header_size:])


def _fv_with_file(fv, child, new_raw):
    """The FV with one file's bytes replaced. The files after it stay where
    they are: a smaller file leaves a pad file behind, a larger one must end
    before the next file or in free space."""
    label = tree.fv_label(fv)
    out = bytearray(fv.raw)
    end = child.start + len(new_raw)
    later = [c for c in fv.children if c.start > child.start and c.kind == 'file']
    if later:
        next_start = later[0].start
        if ffs.align(end, 8) > next_start:
            raise FwImageError(f'{label}: file {guid.text(child.name)} would grow into the file after it')
        gap = next_start - ffs.align(end, 8)
        if 0 < gap < ffs.MIN_PAD_FILE:
            raise FwImageError(f'{label}: file {guid.text(child.name)} would leave a gap of {gap} bytes '
                               'before the next file, too small for a pad file')
        out[child.start:next_start] = bytes([fv.erase]) * (next_start - child.start)
        if gap:
            out[ffs.align(end, 8):next_start] = ffs.pad_file(gap, fv.polarity)
    else:
        if end > fv.length:
            raise FwImageError(f'{label}: does not fit: file {guid.text(child.name)} would need 0x{end - child.start:X} '
                               f'bytes at offset 0x{child.start:X}, the FV ends 0x{fv.length - child.start:X} '
                               'bytes after it')
        out[child.start:] = bytes([fv.erase]) * (fv.length - child.start)
    out[child.start:end] = new_raw
    return bytes(out)
