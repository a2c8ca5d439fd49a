"""Volumes that do not hold files: the NV variable store's volume, whose
variable store header is listed (format, size, state), and volumes of any
other file system, listed as data. Neither is ever edited: an insert carries
them over byte for byte."""
import struct

from . import guid

NV_STORE = guid.parse('FFF12B8D-7696-4C8B-A985-2747075B4F50')
STORE_FORMATS = {
    guid.parse('AAF32C78-947B-439A-A180-2E144EC37792'): 'authenticated variables',
    guid.parse('DDCF3616-3275-4164-98B6-FE85707FFE7D'): 'variables',
}
STORE_HEADER_SIZE = 28
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE
KIND_NAMES = {'store': 'variable store', 'data': 'data'}


def parse(fv, raw, node_class):
    """The children of a volume that is not FFS."""
    at = fv.header_length
    rest = len(raw) - at
    if fv.filesystem != NV_STORE:
        data = node_class('data', at, bytes(raw[at:]), fv)
        data.note = f'file system {guid.text(fv.filesystem)}, not parsed'
        return [data] if rest > 0 else []
    if rest < STORE_HEADER_SIZE:
        fv.problems.append(f'variable store header at 0x{at:X} runs past the end of the FV')
        return []
    signature = bytes(raw[at:at + 16])
    size, store_format, state = struct.unpack_from('<IBB', raw, at + 16)
    if size < STORE_HEADER_SIZE or size > rest:
        fv.problems.append(f'variable store at 0x{at:X} has size 0x{size:X}, past the end of the FV '
                           f'(0x{rest:X} bytes left)')
        return []
    store = node_class('store', at, bytes(raw[at:at + size]), fv)
    kind = STORE_FORMATS.get(signature, f'signature {guid.text(signature)}')
    formatted = 'formatted' if store_format == STORE_FORMATTED else f'format 0x{store_format:02X}'
    healthy = 'healthy' if state == STORE_HEALTHY else f'state 0x{state:02X}'
    store.note = f'{kind}, {formatted}, {healthy}'
    children = [store]
    if at + size < len(raw):
        data = node_class('data', at + size, bytes(raw[at + size:]), fv)
        data.note = 'after the variable store, not parsed'
        children.append(data)
    return children
