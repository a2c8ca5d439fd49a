"""fwimage on damaged and unusual input: each case of a reviewer's list as a
row, run through `map` and `insert` (and `ffs`/`strip` for PE32 images),
each refusal a one-line `fwimage: error:` naming what and where, status 1,
the output left as it was; and the rules for the output file.

Inputs as for test_fwimage.py (FWIMAGE_OVMF_CODE, FWIMAGE_CMOS_EFI,
FWIMAGE_CMOS_FFS, FWIMAGE_CONSUMER_FFS)."""
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import synthetic  # noqa: E402
from fwimage import edit, ffs, guid, pe, tree  # noqa: E402
from harness import read, run_cli  # noqa: E402

ENV = os.environ
PEI_FV = '6938079B-B503-4E3D-9D24-B28337A25806'
SEC_FV = '763BED0D-DE9F-48F5-81F1-3E90E1B1A015'
PLAIN_FV = '8A4A1C6E-0000-4000-8000-000000000003'
PEIM_NAME = '5C1F3A2B-0000-4000-8000-0000000000E1'
OTHER_FV = '8A4A1C6E-0000-4000-8000-000000000004'
INNER_FV = '8A4A1C6E-0000-4000-8000-000000000005'


def fixed_fv_checksum(raw, at):
    """The image with the FV header at `at` summing to zero again."""
    raw = bytearray(raw)
    header, = struct.unpack_from('<H', raw, at + 48)
    struct.pack_into('<H', raw, at + 50, 0)
    struct.pack_into('<H', raw, at + 50, -sum(struct.unpack_from(f'<{header // 2}H', raw, at)) & 0xFFFF)
    return bytes(raw)


def with_fv_field(raw, offset, fmt, value):
    """A volume with one header field changed and its checksum made right again."""
    raw = bytearray(raw)
    struct.pack_into(fmt, raw, offset, value)
    return fixed_fv_checksum(raw, 0)


def with_lzma_field(raw, offset, fmt, value):
    """synthetic.nested's image with one field of its LZMA header changed."""
    root = tree.parse_image(raw)
    section = next(n for n in root.walk() if n.kind == 'section' and n.decoded)
    raw = bytearray(raw)
    struct.pack_into(fmt, raw, section.image_offset() + section.data_offset + offset, value)
    return bytes(raw)


def with_relocation_block_size(image, size):
    """A PE32 image whose first base relocation block says `size` bytes."""
    image = bytearray(image)
    header = pe.Pe32(image)
    struct.pack_into('<I', image, header.file_offset(header.reloc_rva) + 4, size)
    return bytes(image)


def with_machine(image, machine):
    image = bytearray(image)
    struct.pack_into('<H', image, pe.Pe32(image).pe + 4, machine)
    return bytes(image)


def with_pe_header_at(image, at):
    image = bytearray(image)
    struct.pack_into('<I', image, 0x3C, at)
    image[at:at + 4] = b'PE\0\0'
    return bytes(image)


def with_image_option(image, offset, fmt, value):
    """A PE32 image with one optional-header field changed."""
    image = bytearray(image)
    struct.pack_into(fmt, image, pe.Pe32(image).optional + offset, value)
    return bytes(image)


class DamagedInputTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        ovmf = read(ENV['FWIMAGE_OVMF_CODE'])
        root = tree.parse_image(ovmf)
        sec = next(n for n in root.children if n.name == guid.parse(SEC_FV))
        outer = root.children[0]
        lzma_section = next(n for n in root.walk() if n.kind == 'section' and n.decoded)
        lzma_at = lzma_section.image_offset() + lzma_section.data_offset
        pei = tree.find_fv(root, PEI_FV)
        pcd = next(n for n in pei.children if n.kind == 'file' and n.type == ffs.FILE_PEIM)

        def put(name, data):
            path = os.path.join(w, name)
            with open(path, 'wb') as out:
                out.write(data)
            return path

        def changed(offset, data, image=ovmf):
            return image[:offset] + bytes(data) + image[offset + len(data):]

        longer_sec = bytearray(ovmf)
        struct.pack_into('<Q', longer_sec, sec.start + 32, sec.length + 0x1000)
        bad_file = bytearray(pcd.raw)
        bad_file[16] ^= 0x01
        lzma_size = struct.unpack_from('<Q', ovmf, lzma_at + 5)[0]
        cmos_efi = read(ENV['FWIMAGE_CMOS_EFI'])
        images = {
            'short optional header': with_image_option(cmos_efi, -4, '<H', 0x10),
            'SectionAlignment 0': with_image_option(cmos_efi, 32, '<I', 0),
            'SectionAlignment below FileAlignment': with_image_option(cmos_efi, 32, '<I', 0x10),
            'SectionAlignment 0x80000000': with_image_option(cmos_efi, 32, '<I', 0x80000000),
            'PE signature in the last 20 bytes': with_pe_header_at(cmos_efi, len(cmos_efi) - 20),
            'relocation block of size 0': with_relocation_block_size(cmos_efi, 0),
            'relocation block of size 6': with_relocation_block_size(cmos_efi, 6),
            'relocation block of odd size 9': with_relocation_block_size(cmos_efi, 9),
            'machine 0x1C0': with_machine(cmos_efi, 0x01C0),
        }
        cls.pe32, cls.pe_ffs = {}, {}
        for i, (label, image) in enumerate(images.items()):
            cls.pe32[label] = put(f'pe{i}.efi', image)
            cls.pe_ffs[label] = put(f'pe{i}.ffs', synthetic.peim_with_image(PEIM_NAME, image))
        cls.pe_fv = {}
        for i, label in enumerate(images):
            cls.pe_fv[label] = put(f'pe{i}.fd', synthetic.fv(PLAIN_FV, 0x8000, read(cls.pe_ffs[label])))
        # An FFS3 volume whose last 24 bytes are a file header with the large-file attribute.
        ffs3 = bytearray(synthetic.fv(PLAIN_FV, 0x4000, filesystem=guid.FFS3))
        free = tree.parse_image(bytes(ffs3)).children[0].free_start
        large = bytearray(ffs.build_file(guid.parse(PEIM_NAME), ffs.FILE_PEIM, 0, b''))
        large[19] |= ffs.FFS_ATTRIB_LARGE_FILE
        ffs3[free:] = ffs.pad_file(len(ffs3) - free - 24, 1) + bytes(large)
        cls.images = {
            'last volume cut short': put('cut.fd', ovmf[:-0x1000]),
            'volume runs past the end': put('long.fd', fixed_fv_checksum(longer_sec, sec.start)),
            'enclosing volume header checksum': put('outer.fd', changed(outer.start + 50, [ovmf[50] ^ 0x01])),
            'pad file header checksum': put('pad.fd', changed(0x48 + 16, [ovmf[0x48 + 16] ^ 0x01])),
            'target volume file header checksum': put('file.fd', edit.replace(pcd, bytes(bad_file), 0, [])),
            'LZMA stream damaged': put('lzma.fd', changed(lzma_at + 0x8000, b'\x00' * 16)),
            'LZMA header size wrong': put('lzmasize.fd', changed(lzma_at + 5, struct.pack('<Q', lzma_size + 1))),
            'large-file header at the volume end': put('large.fd', bytes(ffs3)),
        }
        cls.plain = put('plain.fd', synthetic.fv(PLAIN_FV, 0x8000))
        plain = read(cls.plain)
        other = synthetic.fv(OTHER_FV, 0x8000)
        nested = synthetic.nested(OTHER_FV, 0x4000, INNER_FV, 0x10000)
        lzma_size = len(next(n for n in tree.parse_image(nested).walk() if n.kind == 'section' and n.decoded).body)

        def large_section(size):
            body = struct.pack('<II', 0xFFFFFF | ffs.SECTION_RAW << 24, size) + bytes(8)
            return synthetic.fv(PLAIN_FV, 0x8000, ffs.build_file(guid.parse(PEIM_NAME), ffs.FILE_FREEFORM, 0, body))

        # A PEIM linked where it is stored, 0x1C bytes off its 32-byte
        # section alignment, in a volume that runs at 0x900000 by that image.
        misplaced_image = with_image_option(cmos_efi, 28, '<I', 0x900000 + 0x78 + 0x24)
        misplaced = synthetic.fv(PLAIN_FV, 0x8000, synthetic.peim_with_image(PEIM_NAME, misplaced_image))
        cls.images.update({
            'odd volume header length': put('odd.fd', other + with_fv_field(plain, 48, '<H', 0x49)),
            'block map covering more than the volume': put('blocks.fd', with_fv_field(plain, 56, '<I', 9)),
            'extended header offset not 4-aligned': put('ext.fd', other + with_fv_field(plain, 52, '<H', 0x4A)),
            'large section header of size 4': put('large4.fd', large_section(4)),
            'large section header of size 7': put('large7.fd', large_section(7)),
            'LZMA properties byte 0xE1': put('lzma-e1.fd', with_lzma_field(nested, 0, '<B', 0xE1)),
            'LZMA size unknown': put('lzma-unknown.fd', with_lzma_field(nested, 5, '<Q', 0xFFFFFFFFFFFFFFFF)),
            'LZMA header understating the payload': put('lzma-less.fd',
                                                        with_lzma_field(nested, 5, '<Q', lzma_size - 1)),
            'PEIM off its section alignment at rest': put('misplaced.fd', misplaced),
        })
        cls.output = os.path.join(w, 'out.fd')

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def refused(self, status, errors, message):
        """Status 1, one error line naming the problem, the output kept."""
        self.assertEqual(status, 1, errors)
        self.assertRegex(errors, '^fwimage: error: ')
        self.assertRegex(errors, message)
        self.assertNotIn('Traceback', errors)
        self.assertEqual(read(self.output), b'kept')
        self.assertEqual([n for n in os.listdir(self.work.name) if n.startswith('.fwimage-')], [])

    def keep_output(self):
        with open(self.output, 'wb') as out:
            out.write(b'kept')

    def test_damaged_images_are_mapped_with_their_problems_and_refused(self):
        cmos = ENV['FWIMAGE_CMOS_FFS']
        i = self.images
        # label, image, FV to insert into, what map and insert name
        cases = [
            ('last volume cut short', i['last volume cut short'], PEI_FV,
             r'image: FV header at 0x348000: length 0x34000 runs past the end of what holds it \(0x33000 bytes\)'),
            ('volume runs past the end', i['volume runs past the end'], PEI_FV,
             r'image: FV header at 0x348000: length 0x35000 runs past the end'),
            ('enclosing volume header checksum', i['enclosing volume header checksum'], PEI_FV,
             r'FV 48DB5E17-707C-472D-91CD-1613E7EF51B0 at 0x0: header checksum does not sum to 0'),
            ('pad file header checksum', i['pad file header checksum'], PEI_FV,
             r'file FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF at 0x48 in FV 48DB5E17-.*: header checksum wrong'),
            ('target volume file header checksum', i['target volume file header checksum'], PEI_FV,
             r'file 9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50 at FV\+0x5F68 in FV 6938079B-.*: header checksum wrong'),
            ('LZMA stream damaged', i['LZMA stream damaged'], PEI_FV,
             r'section GUID_DEFINED at 0x90 of file 9E21FD93-9C72-4C15-8C4B-E77F1DB2D792 in FV 48DB5E17-.*: '
             r'LZMA section: LZMA data does not decompress'),
            ('LZMA header size wrong', i['LZMA header size wrong'], PEI_FV, r'LZMA header says 13500561 bytes'),
            ('large-file header at the volume end', i['large-file header at the volume end'], PLAIN_FV,
             r'FV 8A4A1C6E-0000-4000-8000-000000000003 at 0x0: file at 0x3FE8: large-file header runs past the end '
             r'of the FV \(0x18 bytes left\)'),
            ('odd volume header length', i['odd volume header length'], OTHER_FV,
             r'image: FV header at 0x8000: header length 0x49 is not an even value from 0x48 to its length 0x8000'),
            ('block map covering more than the volume', i['block map covering more than the volume'], PLAIN_FV,
             r'FV 8A4A1C6E-0000-4000-8000-000000000003 at 0x0: block map covers 0x9000 bytes, the FV is 0x8000'),
            ('extended header offset not 4-aligned', i['extended header offset not 4-aligned'], OTHER_FV,
             r'FV #1 at 0x8000: extended header offset 0x4A is not 4-byte aligned past the header'),
            ('large section header of size 4', i['large section header of size 4'], PLAIN_FV,
             r'file 5C1F3A2B-.* at 0x78 in FV 8A4A1C6E-.*: section at 0x18 has size 0x4, smaller than its 8-byte '
             r'header'),
            ('large section header of size 7', i['large section header of size 7'], PLAIN_FV,
             r'section at 0x18 has size 0x7, smaller than its 8-byte header'),
            ('LZMA properties byte 0xE1', i['LZMA properties byte 0xE1'], INNER_FV,
             r'LZMA section: LZMA properties byte 0xE1 is not lc/lp/pb'),
            ('LZMA size unknown', i['LZMA size unknown'], INNER_FV,
             r'LZMA section: LZMA header gives no size \("unknown"\)'),
            ('LZMA header understating the payload', i['LZMA header understating the payload'], INNER_FV,
             r'LZMA section: LZMA header says 65539 bytes, data holds more'),
            ('PEIM off its section alignment at rest', i['PEIM off its section alignment at rest'], PLAIN_FV,
             r'section PE32 at 0x98 of file 5C1F3A2B-.*: image at 0x90009C \(the volume runs at 0x900000\) is off '
             r'its section alignment 0x20; PEI cannot run it in place'),
        ] + [(f'PE32 image: {label}', path, PLAIN_FV, message) for label, path, message in (
            ('short optional header', self.pe_fv['short optional header'],
             r'section PE32 at 0x.* of file 5C1F3A2B-.*: PE32 image: optional header of 0x10 bytes ends before its '
             r'data directories'),
            ('SectionAlignment 0', self.pe_fv['SectionAlignment 0'],
             r'PE32 image: SectionAlignment 0x0 is not a power of two'),
            ('SectionAlignment below FileAlignment', self.pe_fv['SectionAlignment below FileAlignment'],
             r'PE32 image: SectionAlignment 0x10 is below its FileAlignment 0x20'),
            ('PE signature in the last 20 bytes', self.pe_fv['PE signature in the last 20 bytes'],
             r'PE32 image: its PE and COFF headers at 0x[0-9A-F]+ run past the end of the image'),
            ('relocation block of size 0', self.pe_fv['relocation block of size 0'],
             r'PE32 image: base relocation block at RVA 0x[0-9A-F]+ has size 0 '),
            ('relocation block of odd size 9', self.pe_fv['relocation block of odd size 9'],
             r'PE32 image: base relocation block at RVA 0x[0-9A-F]+ has size 9 '))]
        for label, image, fv, message in cases:
            with self.subTest(label, command='map'):
                status, out, errors = run_cli('map', image)
                self.assertEqual(status, 1, errors)
                self.assertRegex(errors, '(?m)^fwimage: error: .*' + message)
                self.assertNotIn('Traceback', errors)
            with self.subTest(label, command='insert'):
                self.keep_output()
                status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, '--file', cmos)
                self.refused(status, errors, message)
        # What is carried over unchanged with --force, and said so.
        status, _, errors = run_cli('insert', i['pad file header checksum'], '-o', self.output, '--fv', PEI_FV,
                                    '--file', cmos, '--force', '--lzma-preset', '0')
        self.assertEqual(status, 0, errors)
        self.assertRegex(errors, r'^fwimage: warning: --force: carried over unchanged: file FFFFFFFF-.* at 0x48 .*: '
                         r'header checksum wrong\n$')
        self.assertEqual([p for _, p in tree.problems(tree.parse_image(read(self.output)))],
                         ['header checksum wrong'])
        # ... but never into a volume whose own header cannot be trusted.
        self.keep_output()
        status, _, errors = run_cli('insert', i['block map covering more than the volume'], '-o', self.output, '--fv',
                                    PLAIN_FV, '--file', ENV['FWIMAGE_CONSUMER_FFS'], '--force')
        self.refused(status, errors, r'^fwimage: error: FV 8A4A1C6E-0000-4000-8000-000000000003: block map covers '
                     r'0x9000 bytes, the FV is 0x8000\n$')

    def test_unusual_inputs_that_are_taken(self):
        w = self.work.name
        name = guid.parse(PEIM_NAME)
        deleted = bytearray(synthetic.raw_peim(PEIM_NAME, 0x40))
        deleted[23] = ffs.stored_state(ffs.STATE_VALID | ffs.EFI_FILE_DELETED, 1)
        # A 0x58-byte file puts the free space at 0xD0: a file whose data must
        # be 128-byte aligned then needs a gap of exactly one pad file header.
        filler = ffs.build_file(guid.parse('5C1F3A2B-0000-4000-8000-0000000000E2'), ffs.FILE_RAW, 0, bytes(0x40))
        aligned = ffs.build_file(guid.parse('5C1F3A2B-0000-4000-8000-0000000000E3'), ffs.FILE_FREEFORM, 0x10,
                                 ffs.section(ffs.SECTION_RAW, bytes(0x20)))
        paths = {}
        for label, data in (('deleted.fd', synthetic.fv(PLAIN_FV, 0x8000, bytes(deleted))),
                            ('renamed.ffs', synthetic.raw_peim(PEIM_NAME, 0x40)),
                            ('filler.fd', synthetic.fv(PLAIN_FV, 0x8000, filler)), ('aligned.ffs', aligned),
                            ('top.fd', synthetic.fv(PLAIN_FV, 0x4000))):
            paths[label] = os.path.join(w, label)
            with open(paths[label], 'wb') as out:
                out.write(data)
        consumer = ENV['FWIMAGE_CONSUMER_FFS']
        cases = [
            ('a name held only by a deleted file', [paths['deleted.fd'], '--file', paths['renamed.ffs']]),
            ('a gap of one pad file header', [paths['filler.fd'], '--file', paths['aligned.ffs']]),
            ('a volume that ends at 4 GiB', [paths['top.fd'], '--file', consumer, '--fv-base', '0xFFFFC000',
                                             '--rebase']),
        ]
        results = {}
        for label, argv in cases:
            with self.subTest(label):
                status, _, errors = run_cli('insert', argv[0], '-o', self.output, '--fv', PLAIN_FV, *argv[1:])
                self.assertEqual(status, 0, errors)
                self.assertNotIn('error', errors)
                root = tree.parse_image(read(self.output))
                self.assertEqual(tree.problems(root), [])
                results[label] = root.children[0]
        files = [(n.name, n.start, n.size, n.state & ffs.EFI_FILE_DELETED) for n in
                 results['a name held only by a deleted file'].children if n.kind == 'file' and n.name == name]
        self.assertEqual([deleted_flag for *_, deleted_flag in files], [ffs.EFI_FILE_DELETED, 0])
        layout = [(n.type, n.start, n.size) for n in results['a gap of one pad file header'].children
                  if n.kind == 'file'][1:]
        self.assertEqual(layout[:3], [(ffs.FILE_RAW, 0x78, 0x58), (ffs.FILE_PAD, 0xD0, 0x18),
                                      (ffs.FILE_FREEFORM, 0xE8, len(aligned))])
        top = results['a volume that ends at 4 GiB']
        placed = next(n for n in top.children if n.kind == 'file' and n.type == ffs.FILE_PEIM)
        (image,) = tree.image_sections(placed)
        address = 0xFFFFC000 + placed.start + tree.section_offset_in_file(image, placed) + image.header_size
        self.assertEqual(image.image.image_base, address)

    def test_pe32_images_that_cannot_be_right(self):
        # label, what the refusals name, the commands that take the image
        # (stripping does not place or load an image: an alignment or a
        # machine is no fault there)
        cases = [
            ('short optional header', 'optional header of 0x10 bytes ends before its data directories', ()),
            ('SectionAlignment 0', 'SectionAlignment 0x0 is not a power of two', ()),
            ('SectionAlignment below FileAlignment', 'SectionAlignment 0x10 is below its FileAlignment 0x20', ()),
            ('SectionAlignment 0x80000000', None, ('strip',)),
            ('PE signature in the last 20 bytes', 'its PE and COFF headers at 0x[0-9A-F]+ run past the end', ()),
            ('relocation block of size 0', 'base relocation block at RVA 0x[0-9A-F]+ has size 0 ', ()),
            ('relocation block of size 6', 'base relocation block at RVA 0x[0-9A-F]+ has size 6 ', ()),
            ('relocation block of odd size 9', 'base relocation block at RVA 0x[0-9A-F]+ has size 9 ', ()),
            ('machine 0x1C0', 'machine 0x1C0 is no machine a UEFI or PI module is built for', ('strip',)),
        ]
        for label, message, takes in cases:
            for command in ('ffs', 'strip', 'insert'):
                with self.subTest(label, command=command):
                    self.keep_output()
                    started = time.monotonic()
                    if command == 'ffs':
                        argv = ['ffs', '--name', PEIM_NAME, '--pe32', self.pe32[label], '-o', self.output]
                    elif command == 'strip':
                        argv = ['strip', self.pe32[label], '-o', self.output]
                    else:
                        argv = ['insert', self.plain, '-o', self.output, '--fv', PLAIN_FV,
                                '--file', self.pe_ffs[label], '--rebase', '--fv-base', '0x900000']
                    status, _, errors = run_cli(*argv)
                    if command in takes:
                        self.assertEqual(status, 0, errors)
                        continue
                    expected = message or {'ffs': 'would need a file past the 16 MiB',
                                           'insert': 'its alignment 0x80000000 exceeds the size of FV'}[command]
                    self.refused(status, errors, expected)
                    self.assertLess(time.monotonic() - started, 10)

    def test_lzma_payloads_share_one_budget(self):
        inner = ffs.section(ffs.SECTION_FV_IMAGE, synthetic.fv(PLAIN_FV, 0x10000))
        files = b''
        for i in range(2):
            files += ffs.build_file(guid.parse(f'3C4E1A94-6C2D-4C9B-9A1E-2E6A1B0C5D7{i}'), 0x0B, 0,
                                    synthetic.lzma_section(inner))
            files += b'\xff' * (-len(files) % 8)
        image = synthetic.fv('8A4A1C6E-0000-4000-8000-000000000001', 0x4000, files)
        with mock.patch.object(tree, 'MAX_UNPACKED', 0x18000):
            found = tree.problems(tree.parse_image(image))
        self.assertEqual(len(found), 1, found)
        self.assertRegex(found[0][1], r'LZMA header says 0x10004 bytes unpacked, more than 0x7FFC \(0x10004 bytes '
                         r'already unpacked in this image\)')

    def test_an_endless_input_is_not_read_to_its_end(self):
        for argv in (['map', '/dev/zero'], ['strip', '/dev/zero', '-o', self.output]):
            with self.subTest(argv[0]):
                self.keep_output()
                status, _, errors = run_cli(*argv)
                self.refused(status, errors, r'/dev/zero is larger than 256 MiB; not read')

    def test_rebase_addresses_that_cannot_be_right(self):
        plain = os.path.join(self.work.name, 'plain.fd')
        with open(plain, 'wb') as out:
            out.write(synthetic.fv(PLAIN_FV, 0x4000))
        consumer = ENV['FWIMAGE_CONSUMER_FFS']
        ovmf = ENV['FWIMAGE_OVMF_CODE']
        cases = [
            ('volume past 4 GiB', plain, PLAIN_FV, '0xFFFFE000',
             r'FV 8A4A1C6E-.*: at 0xFFFFE000 its 0x4000 bytes run past 4 GiB'),
            ('against the images', ovmf, PEI_FV, '0x900000',
             r'--fv-base 0x900000 differs from where its images run \(0x820000\)'),
        ]
        for label, image, fv, base, message in cases:
            for rebase in ([], ['--rebase']):
                with self.subTest(label, rebase=rebase):
                    self.keep_output()
                    status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, '--file', consumer,
                                                '--fv-base', base, *rebase)
                    self.refused(status, errors, message)
        status, _, errors = run_cli('insert', ovmf, '-o', self.output, '--fv', PEI_FV, '--file', consumer,
                                    '--rebase', '--fv-base', '0x820000', '--lzma-preset', '0')
        self.assertEqual((status, errors), (0, ''))
        status, _, errors = run_cli('insert', ovmf, '-o', self.output, '--fv', PEI_FV, '--file', consumer,
                                    '--rebase', '--fv-base', '0x900000', '--force', '--lzma-preset', '0')
        self.assertEqual(status, 0, errors)
        self.assertRegex(errors, r'^fwimage: warning: --force: FV 6938079B-.*: --fv-base 0x900000 differs from '
                         r'where its images run \(0x820000\)\n$')


class OutputFileTest(unittest.TestCase):
    """Where the output goes and what it replaces, with `strip` (quick) and
    `insert` (whose input is an image)."""

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.efi = os.path.join(self.work.name, 'in.efi')
        with open(self.efi, 'wb') as out:
            out.write(read(ENV['FWIMAGE_CMOS_EFI']))
        self.stripped = pe.strip_symbols(read(self.efi))

    def tearDown(self):
        self.work.cleanup()

    def path(self, name):
        return os.path.join(self.work.name, name)

    def test_output_rules(self):
        original = read(self.efi)
        os.link(self.efi, self.path('hard.efi'))
        os.symlink(self.efi, self.path('soft.efi'))
        read_only = self.path('read-only.efi')
        with open(read_only, 'wb') as out:
            out.write(b'kept')
        os.chmod(read_only, 0o444)
        cases = [
            ('the input', self.efi, r'output .*in.efi is the input .*in.efi; give --in-place'),
            ('a hard link to the input', self.path('hard.efi'), r'output .* is the input .*in.efi; give --in-place'),
            ('a symbolic link to the input', self.path('soft.efi'),
             r'output .* is the input .*in.efi; give --in-place'),
            ('a read-only file', read_only, r'cannot write .*read-only.efi: it is read-only; not replaced'),
            ('in a folder that is not there', self.path('absent/out.efi'),
             r'cannot create a temporary file in the folder .*/absent for .*out.efi: No such file or directory'),
            ('a folder', self.work.name, 'cannot write .*: not a regular file'),
        ]
        for label, output, message in cases:
            with self.subTest(label):
                status, _, errors = run_cli('strip', self.efi, '-o', output)
                self.assertEqual(status, 1, errors)
                self.assertRegex(errors, '^fwimage: error: ' + message)
                self.assertEqual(read(self.efi), original)
                self.assertEqual(read(read_only), b'kept')
        self.assertEqual([n for n in os.listdir(self.work.name) if n.startswith('.fwimage-')], [])

    def test_an_output_another_user_owns_is_not_replaced_in_a_folder_anyone_may_write(self):
        if os.geteuid() != 0:
            self.skipTest('needs root to run fwimage as another user')
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fwimage.py')
        # The system's interpreter: the one running the tests may live where that user cannot reach.
        interpreter = shutil.which('python3', path=os.defpath) or sys.executable
        os.chmod(self.work.name, 0o777)
        os.chmod(self.efi, 0o644)
        owned = self.path('owned.efi')
        with open(owned, 'wb') as out:
            out.write(b'kept')
        os.chmod(owned, 0o644)
        result = subprocess.run([interpreter, tool, 'strip', self.efi, '-o', owned], user=65534, group=65534,
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stderr, r'^fwimage: error: cannot write .*owned.efi: it is read-only; not replaced\n$')
        self.assertEqual(read(owned), b'kept')
        self.assertEqual([n for n in os.listdir(self.work.name) if n.startswith('.fwimage-')], [])

    def test_in_place_mode_and_symbolic_links(self):
        status, _, errors = run_cli('strip', self.efi, '-o', self.efi, '--in-place')
        self.assertEqual((status, errors), (0, ''))
        self.assertEqual(read(self.efi), self.stripped)
        kept = self.path('kept-mode.efi')
        with open(kept, 'wb') as out:
            out.write(b'old')
        os.chmod(kept, 0o640)
        target = self.path('target.efi')
        with open(target, 'wb') as out:
            out.write(b'old')
        os.symlink('target.efi', self.path('link.efi'))
        for output in (kept, self.path('link.efi')):
            status, _, errors = run_cli('strip', self.efi, '-o', output)
            self.assertEqual((status, errors), (0, ''))
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o640)
        self.assertEqual(read(kept), self.stripped)
        self.assertTrue(os.path.islink(self.path('link.efi')))
        self.assertEqual(read(target), self.stripped)

    def test_insert_into_its_own_input_needs_in_place(self):
        image = self.path('nested.fd')
        inner = '8A4A1C6E-0000-4000-8000-000000000002'
        with open(image, 'wb') as out:
            out.write(synthetic.nested('8A4A1C6E-0000-4000-8000-000000000001', 0x4000, inner, 0x10000))
        before = read(image)
        consumer = ENV['FWIMAGE_CONSUMER_FFS']
        status, _, errors = run_cli('insert', image, '-o', image, '--fv', inner, '--file', consumer)
        self.assertEqual(status, 1)
        self.assertRegex(errors, r'^fwimage: error: output .*nested.fd is the input .*nested.fd; give --in-place')
        self.assertEqual(read(image), before)
        status, _, errors = run_cli('insert', image, '-o', consumer, '--fv', inner, '--file', consumer)
        self.assertRegex(errors, r'^fwimage: error: output .* is the FFS file')
        status, _, errors = run_cli('insert', image, '-o', image, '--in-place', '--fv', inner, '--file', consumer,
                                    '-q')
        # An empty volume with no image around it: nothing to judge the module by, and that is said.
        self.assertEqual(status, 0, errors)
        self.assertRegex(errors, r'^fwimage: warning: CmosConsumerPei.ffs: no image in FV 8A4A1C6E-.* or the volumes '
                         r'around it tells their machine; IA32 \(0x14C\) is not checked\n'
                         r'fwimage: warning: CmosConsumerPei.ffs: FV 8A4A1C6E-.* holds no files; the PEIM goes into '
                         r'it as asked\n$')
        self.assertNotEqual(read(image), before)


class PlantedFaultTest(unittest.TestCase):
    """The fuzzer's invariants catch a fault of the writer: every file
    header written with a wrong checksum, and insert's check of its own
    output taken out so that the output reaches the disk."""

    def test_the_fuzzer_finds_a_wrong_checksum_written(self):
        import fuzz_fwimage
        sound = ffs.refresh_file

        def wrong_checksum(raw, polarity):
            out = bytearray(sound(raw, polarity))
            out[16] ^= 0x01
            return bytes(out)

        with mock.patch.object(ffs, 'refresh_file', wrong_checksum), \
                mock.patch.object(edit, '_check_result', lambda result, before: None):
            results = fuzz_fwimage._worker((1, range(60), 60))
        found = [failure for _, _, _, _, failure, _ in results if failure]
        self.assertTrue(any('accepted output has a new problem: header checksum wrong' in f for f in found), found)


if __name__ == '__main__':
    unittest.main()
