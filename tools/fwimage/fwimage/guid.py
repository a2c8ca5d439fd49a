"""EFI_GUID in its registry form (8-4-4-4-12) and its 16-byte encoding:
Data1..Data3 little-endian, Data4 as bytes."""
import re
import uuid

from . import FwImageError

_GUID_TEXT = re.compile(r'^[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}$')


def parse(text):
    """Registry form to the 16 bytes stored in firmware."""
    if not _GUID_TEXT.match(text):
        raise FwImageError(f'"{text}" is not a GUID (expected 8-4-4-4-12 hexadecimal digits)')
    return uuid.UUID(text).bytes_le


def text(raw):
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()


FFS2 = parse('8C8CE578-8A3D-4F1C-9935-896185C32DD3')
FFS3 = parse('5473C07A-3DCB-4DCA-BD6F-1E9689E7349A')
LZMA = parse('EE4E5898-3914-4259-9D6E-DC7BD79403CF')
PEI_APRIORI = parse('1B45CC0A-156A-428A-AF62-49864DA0E6E6')
DXE_APRIORI = parse('FC510EE7-FFDC-11D4-BD41-0080C73C8881')

KNOWN = {
    FFS2: 'FFS2',
    FFS3: 'FFS3',
    LZMA: 'LZMA',
    PEI_APRIORI: 'PEI apriori',
    DXE_APRIORI: 'DXE apriori',
    parse('FFF12B8D-7696-4C8B-A985-2747075B4F50'): 'NV store',
}
