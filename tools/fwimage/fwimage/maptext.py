"""The tree of a flash image as text, one node a line."""
from . import depex, ffs, guid, pe, tree, varstore


def _where(node):
    offset = node.image_offset()
    if offset is not None:
        return f'0x{offset:X}'
    fv_offset = node.fv_offset()
    return f'FV+0x{fv_offset:X}' if fv_offset is not None else f'+0x{node.start:X}'


def _state(node):
    if node.state & ffs.EFI_FILE_DELETED:
        return ' DELETED'
    if node.state != ffs.STATE_VALID:
        return f' state 0x{node.state:02X}'
    return ''


def node_line(node):
    if node.kind == 'fv':
        name = guid.text(node.name) if node.name else '(no name)'
        run = tree.fv_run_address(node)
        text = (f'FV #{node.index} {name} at {_where(node)} length 0x{node.length:X} '
                f'{guid.KNOWN.get(node.filesystem, guid.text(node.filesystem))} erase 0x{node.erase:02X}')
        if node.free_start is not None:
            text += f', 0x{node.length - node.free_start:X} free'
        if run is not None:
            text += f', runs at 0x{run:X}'
        return text
    if node.kind == 'free':
        return f'free space at {_where(node)} size 0x{node.size:X}'
    if node.kind in ('store', 'data'):
        return f'{varstore.KIND_NAMES[node.kind]} at {_where(node)} size 0x{node.size:X} {node.note}'
    if node.kind == 'file':
        kind = ffs.FILE_TYPES.get(node.type, f'type 0x{node.type:02X}')
        name = '(pad)' if node.type == ffs.FILE_PAD else guid.text(node.name)
        text = f'file {name} {kind} at {_where(node)} size 0x{node.size:X}{_state(node)}'
        ui = tree.file_ui(node)
        if ui:
            text += f' "{ui}"'
        if node.name in (guid.PEI_APRIORI, guid.DXE_APRIORI):
            text += f' {guid.KNOWN[node.name]}: ' + ', '.join(guid.text(g) for g in tree.apriori_guids(node))
        if node.attributes & ffs.FFS_ATTRIB_DATA_ALIGNMENT:
            text += f' data aligned {ffs.data_alignment(node.attributes)}'
        return text
    kind = ffs.SECTION_TYPES.get(node.type, f'type 0x{node.type:02X}')
    text = f'section {kind} at {_where(node)} size 0x{node.size:X}'
    body = node.raw[node.header_size:]
    if node.type == ffs.SECTION_GUID_DEFINED:
        text += f' {guid.KNOWN.get(node.guid, guid.text(node.guid))}'
        if node.decoded:
            text += f', 0x{len(node.body):X} bytes unpacked'
    elif node.type == ffs.SECTION_UI:
        text += f' "{ffs.ui_name(body)}"'
    elif node.type in (ffs.SECTION_PEI_DEPEX, ffs.SECTION_DXE_DEPEX):
        text += ' ' + (node.depex if node.depex is not None else depex.postfix_text(body))
    elif node.type == ffs.SECTION_PE32 and node.image is not None:
        image = node.image
        text += (f' {pe.MACHINES.get(image.machine, ("0x%X" % image.machine,))[0]} {pe.MAGIC_NAMES[image.magic]}'
                 f' ImageBase 0x{image.image_base:X} alignment 0x{image.section_alignment:X}')
    elif node.type == ffs.SECTION_TE and node.image is not None:
        image = node.image
        text += f' {pe.MACHINES.get(image.machine, ("0x%X" % image.machine,))[0]} TE ImageBase 0x{image.image_base:X}'
    return text


def render(root, depth=None):
    lines = []

    def visit(node, level):
        if node.kind != 'image':
            line = '  ' * (level - 1) + node_line(node)
            if node.problems:
                line += '  [' + '; '.join(node.problems) + ']'
            lines.append(line)
        if depth is None or level < depth:
            for child in node.children:
                visit(child, level + 1)

    visit(root, 0)
    return lines
