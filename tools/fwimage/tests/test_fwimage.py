"""fwimage against Debian's 32-bit OVMF image and small images built here:
what it changes and what it leaves alone, the images it places, an
independent parser's view (UEFIExtract), and its refusals.

Inputs come from the environment (the IA32 build's CTest sets them):
FWIMAGE_OVMF_CODE, FWIMAGE_CMOS_EFI, FWIMAGE_CMOS_LINKED_AT_847000,
FWIMAGE_CMOS_FFS, FWIMAGE_CONSUMER_FFS, FWIMAGE_INF, FWIMAGE_OBJCOPY,
FWIMAGE_UEFIEXTRACT, FWIMAGE_DOC (docs/integration.md, whose example
session is run here)."""
import contextlib
import shutil
import io
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import synthetic  # noqa: E402
from fwimage import cli, depex, ffs, guid, pe, tree  # noqa: E402

ENV = os.environ
PEI_FV = '6938079B-B503-4E3D-9D24-B28337A25806'
DXE_FV = '7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1'
PCD_PEIM = guid.parse('9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50')
CONSUMER = guid.parse('2A97FBAA-BE87-4324-A48B-5784F77A58E3')


def read(path):
    with open(path, 'rb') as handle:
        return handle.read()


def text_of(path):
    with open(path) as handle:
        return handle.read()


def inf_file_guid():
    text = text_of(ENV['FWIMAGE_INF'])
    return guid.parse(re.search(r'FILE_GUID\s*=\s*([0-9A-Fa-f-]+)', text).group(1))


def run_cli(*argv):
    """fwimage's exit status and what it printed on stderr."""
    errors = io.StringIO()
    with contextlib.redirect_stderr(errors), contextlib.redirect_stdout(io.StringIO()):
        status = cli.main([str(a) for a in argv])
    return status, errors.getvalue()


def file_named(fv, name):
    return next(n for n in fv.children if n.kind == 'file' and n.name == name)


def lzma_node(root):
    return next(n for n in root.walk() if n.kind == 'section' and n.decoded)


def changed_ranges(a, b):
    """(start, end) runs of differing bytes of two equally long byte strings."""
    assert len(a) == len(b)
    ranges, start = [], None
    for offset in range(0, len(a), 4096):
        if a[offset:offset + 4096] == b[offset:offset + 4096]:
            continue
        for at in range(offset, min(offset + 4096, len(a))):
            if a[at] != b[at]:
                if start is None or at > ranges[-1][1]:
                    ranges.append([at, at + 1])
                else:
                    ranges[-1][1] = at + 1
                start = at
    return [tuple(r) for r in ranges]


class OvmfInsertTest(unittest.TestCase):
    """The CMOS PEIM into the apriori list and the consumer example after
    it, both rebased, into OVMF's PEI FV, which lives LZMA-compressed inside
    FVMAIN_COMPACT."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.out = os.path.join(cls.work.name, 'ovmf-cmos.fd')
        status, errors = run_cli('insert', ENV['FWIMAGE_OVMF_CODE'], '-o', cls.out, '--fv', PEI_FV,
                                 '--apriori', ENV['FWIMAGE_CMOS_FFS'], '--file', ENV['FWIMAGE_CONSUMER_FFS'],
                                 '--rebase')
        assert status == 0, errors
        cls.before = read(ENV['FWIMAGE_OVMF_CODE'])
        cls.after = read(cls.out)
        cls.old = tree.parse_image(cls.before)
        cls.new = tree.parse_image(cls.after)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_bytes_outside_the_change_are_unchanged(self):
        self.assertEqual(len(self.before), len(self.after))
        old_section, new_section = lzma_node(self.old), lzma_node(self.new)
        old_file, new_file = old_section.parent, new_section.parent
        start = old_file.image_offset()
        # The flash image: only the FV-image file, and the free space its new length gives or takes.
        self.assertEqual(self.before[:start], self.after[:start])
        end = start + max(old_file.size, new_file.size)
        compact = old_file.parent
        self.assertEqual(self.before[end:], self.after[end:])
        self.assertEqual(self.after[start + new_file.size:compact.image_offset() + compact.length].strip(b'\xff'), b'')
        # The unpacked volumes: only the old apriori file and the PEI FV's free space changed.
        old_pei = tree.find_fv(self.old, PEI_FV)
        apriori = file_named(old_pei, guid.PEI_APRIORI)
        pei_start = old_pei.start + old_pei.parent.start   # in the unpacked payload
        allowed = [(pei_start + apriori.start, pei_start + apriori.start + apriori.size),
                   (pei_start + old_pei.free_start, pei_start + old_pei.length)]
        for first, last in changed_ranges(old_section.body, new_section.body):
            self.assertTrue(any(a <= first and last <= b for a, b in allowed),
                            f'unpacked bytes 0x{first:X}..0x{last:X} changed outside the apriori file and free space')
        self.assertEqual(len(old_section.body), len(new_section.body))
        # The 'alone' header carries the real unpacked size.
        packed = new_section.raw[new_section.data_offset:]
        self.assertEqual(struct.unpack_from('<Q', packed, 5)[0], len(new_section.body))

    def test_inserted_files_are_exact_and_their_images_aligned(self):
        pei = tree.find_fv(self.new, PEI_FV)
        run_at = tree.fv_run_address(pei)
        self.assertEqual(run_at, 0x820000)
        for path, name in ((ENV['FWIMAGE_CMOS_FFS'], inf_file_guid()), (ENV['FWIMAGE_CONSUMER_FFS'], CONSUMER)):
            given = read(path)
            placed = file_named(pei, name)
            self.assertEqual(placed.size, len(given))
            (image,) = tree.image_sections(placed)
            data = tree.section_offset_in_file(image, placed) + image.header_size
            address = run_at + placed.start + data
            linked = pe.Pe32(given[data:data + image.size - image.header_size])
            self.assertEqual(address % linked.section_alignment, 0, f'{path}: image at 0x{address:X}')
            rebased = pe.Pe32(placed.raw[data:]).image_base
            self.assertEqual(rebased, address)
            # Byte for byte the given file, but the rebased image and the file checksum.
            expected = bytearray(given)
            expected[data:data + len(linked.data)] = pe.Pe32(linked.data).rebase(address)
            self.assertEqual(placed.raw[:16], expected[:16])
            self.assertEqual(placed.raw[18:], bytes(expected[18:]))
            self.assertEqual(placed.problems, [])

    def test_every_checksum_holds_and_the_apriori_list_grows(self):
        problems = [(n.kind, n.problems) for n in self.new.walk() if n.problems]
        self.assertEqual(problems, [])
        pei = tree.find_fv(self.new, PEI_FV)
        aprioris = [n for n in pei.children if n.kind == 'file' and n.name == guid.PEI_APRIORI]
        self.assertEqual(len(aprioris), 1)
        self.assertEqual(tree.apriori_guids(aprioris[0]), [PCD_PEIM, inf_file_guid()])
        old_pei = tree.find_fv(self.old, PEI_FV)
        kept = [(n.start, n.raw) for n in old_pei.children if n.kind == 'file' and n.name != guid.PEI_APRIORI]
        self.assertTrue(all(pei_file in [(n.start, n.raw) for n in pei.children] for pei_file in kept),
                        'an existing file moved or changed')

    def test_uefiextract_lists_them_as_pei_modules(self):
        result = subprocess.run([ENV['FWIMAGE_UEFIEXTRACT'], self.out, 'report'], capture_output=True, text=True,
                                cwd=self.work.name)
        self.assertEqual(result.stdout + result.stderr, '', 'UEFIExtract reports a problem')
        report = text_of(self.out + '.report.txt')
        for name, ui in ((inf_file_guid(), 'CmosPei'), (CONSUMER, 'CmosConsumerPei')):
            self.assertRegex(report, re.compile(r'^ File +\| PEI module +\|.* ' + guid.text(name) + r' \| ' + ui + '$',
                                                re.M))
        self.assertEqual(report.count('| PEI apriori file'), 1)


class FfsFileTest(unittest.TestCase):
    def test_cmos_pei_ffs_is_a_peim_with_true_depex_padded_image_and_name(self):
        raw = read(ENV['FWIMAGE_CMOS_FFS'])
        holder = tree.Node('fv', 0, b'')
        holder.polarity = 1
        node = tree.parse_file(raw, 0, holder)
        self.assertEqual(node.problems, [])
        self.assertEqual((node.name, node.type, node.size), (inf_file_guid(), ffs.FILE_PEIM, len(raw)))
        kinds = [s.type for s in node.children]
        self.assertEqual(kinds, [ffs.SECTION_PEI_DEPEX, ffs.SECTION_RAW, ffs.SECTION_PE32, ffs.SECTION_UI])
        dependencies, _, image, ui = node.children
        self.assertEqual(dependencies.raw[4:], bytes([depex.TRUE, depex.END]))
        self.assertEqual(ffs.ui_name(ui.raw[4:]), 'CmosPei')
        self.assertEqual((image.start + 4) % 0x20, 0, 'image data off its 32-byte alignment in the file')
        # The image is CmosPei.efi as binutils strips it, but for objcopy's new time stamp and checksum.
        with tempfile.TemporaryDirectory() as work:
            stripped = os.path.join(work, 'stripped.efi')
            subprocess.run([ENV['FWIMAGE_OBJCOPY'], '--strip-all', ENV['FWIMAGE_CMOS_EFI'], stripped], check=True)
            reference = read(stripped)
        ours = image.raw[4:]
        self.assertEqual(len(ours), len(reference))
        image_pe = pe.Pe32(ours)
        ignored = {image_pe.pe + 8 + i for i in range(4)} | {image_pe.optional + 64 + i for i in range(4)}
        self.assertEqual([i for i in range(len(ours)) if ours[i] != reference[i] and i not in ignored], [])
        self.assertEqual(struct.unpack_from('<I', ours, image_pe.optional + 64)[0],
                         pe.pe_checksum(ours, image_pe.optional + 64))


VARIABLE_ARCH = '1E5668E2-8481-11D4-BCF1-0080C73C8881'
VARIABLE_WRITE_ARCH = '6441F818-6362-4E44-B570-7DBA31DD2453'
TEST_DRIVER = guid.parse('3F0E5B7A-6D1C-4E8B-9A2F-0C4D7E1B2A93')
PAGE_DRIVER = guid.parse('3F0E5B7A-6D1C-4E8B-9A2F-0C4D7E1B2A94')
APRIORI_DRIVER = guid.parse('3F0E5B7A-6D1C-4E8B-9A2F-0C4D7E1B2A95')


class OvmfDxeInsertTest(unittest.TestCase):
    """DXE driver files into OVMF's DXE volume (LZMA-packed beside the PEI
    volume): the build helper's file with the variable arch protocols as its
    depex, one built here whose image asks for 4 KiB alignment and whose
    depex uses OR, NOT and TRUE, and one with a TRUE depex appended to the
    DXE apriori list."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        image = bytearray(read(ENV['FWIMAGE_CMOS_EFI']))
        struct.pack_into('<I', image, pe.Pe32(image).optional + 32, 0x1000)
        with open(os.path.join(w, 'page.efi'), 'wb') as out:
            out.write(image)
        cls.expression = f'NOT ({VARIABLE_ARCH} OR FALSE) AND (TRUE OR {VARIABLE_WRITE_ARCH})'
        cls.page_ffs = os.path.join(w, 'page.ffs')
        status, errors = run_cli('ffs', '--type', 'driver', '--name', guid.text(PAGE_DRIVER), '--ui', 'PageDxe',
                                 '--pe32', os.path.join(w, 'page.efi'), '--depex', cls.expression,
                                 '-o', cls.page_ffs)
        assert status == 0, errors
        cls.apriori_ffs = os.path.join(w, 'apriori.ffs')
        status, errors = run_cli('ffs', '--type', 'driver', '--name', guid.text(APRIORI_DRIVER), '--pe32',
                                 ENV['FWIMAGE_CMOS_EFI'], '-o', cls.apriori_ffs)
        assert status == 0, errors
        cls.out = os.path.join(w, 'ovmf-dxe.fd')
        status, errors = run_cli('insert', ENV['FWIMAGE_OVMF_CODE'], '-o', cls.out, '--fv', DXE_FV,
                                 '--file', ENV['FWIMAGE_DRIVER_FFS'], '--file', cls.page_ffs,
                                 '--apriori', cls.apriori_ffs)
        assert status == 0, errors
        cls.old = tree.parse_image(read(ENV['FWIMAGE_OVMF_CODE']))
        cls.new = tree.parse_image(read(cls.out))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_the_build_helper_makes_a_driver_with_a_dxe_depex(self):
        holder = tree.Node('fv', 0, b'')
        holder.polarity = 1
        node = tree.parse_file(read(ENV['FWIMAGE_DRIVER_FFS']), 0, holder)
        self.assertEqual(node.problems, [])
        self.assertEqual((node.name, node.type), (TEST_DRIVER, ffs.FILE_DRIVER))
        self.assertEqual([s.type for s in node.children],
                         [ffs.SECTION_DXE_DEPEX, ffs.SECTION_RAW, ffs.SECTION_PE32, ffs.SECTION_UI])
        code = node.children[0].raw[4:]
        self.assertEqual(code, bytes([depex.PUSH]) + guid.parse(VARIABLE_ARCH) + bytes([depex.PUSH])
                         + guid.parse(VARIABLE_WRITE_ARCH) + bytes([depex.AND, depex.END]))

    def test_drivers_land_exact_on_their_image_alignment_and_map_back(self):
        dxe = tree.find_fv(self.new, DXE_FV)
        for path, name, alignment in ((ENV['FWIMAGE_DRIVER_FFS'], TEST_DRIVER, 0x20),
                                      (self.page_ffs, PAGE_DRIVER, 0x1000)):
            placed = file_named(dxe, name)
            given = read(path)
            self.assertEqual(placed.raw, given, 'a driver is stored as given (not rebased)')
            (image,) = tree.image_sections(placed)
            data = placed.start + tree.section_offset_in_file(image, placed) + image.header_size
            self.assertEqual(pe.Pe32(image.raw[4:]).section_alignment, alignment)
            self.assertEqual(data % alignment, 0, f'{path}: image at FV offset 0x{data:X}')
        self.assertEqual([(n.kind, n.problems) for n in self.new.walk() if n.problems], [])
        apriori = file_named(dxe, guid.DXE_APRIORI)
        self.assertEqual(tree.apriori_guids(apriori)[-1], APRIORI_DRIVER)
        self.assertEqual(tree.apriori_guids(apriori)[:-1], tree.apriori_guids(file_named(
            tree.find_fv(self.old, DXE_FV), guid.DXE_APRIORI)))
        errors = io.StringIO()
        lines = io.StringIO()
        with contextlib.redirect_stdout(lines), contextlib.redirect_stderr(errors):
            self.assertEqual(cli.main(['map', self.out]), 0, errors.getvalue())
        text = lines.getvalue()
        self.assertRegex(text, rf'file {guid.text(TEST_DRIVER)} DRIVER at FV\+0x[0-9A-F]+ size 0x[0-9A-F]+ '
                         rf'"FwImageTestDxe"\n +section DXE_DEPEX at FV\+0x[0-9A-F]+ size 0x28 '
                         rf'{VARIABLE_ARCH} AND {VARIABLE_WRITE_ARCH}\n')
        self.assertIn(f'size 0x2D {self.expression}\n', text)

    def test_uefiextract_lists_them_as_dxe_drivers(self):
        result = subprocess.run([ENV['FWIMAGE_UEFIEXTRACT'], self.out, 'report'], capture_output=True, text=True,
                                cwd=self.work.name)
        self.assertEqual(result.stdout + result.stderr, '', 'UEFIExtract reports a problem')
        report = text_of(self.out + '.report.txt')
        for name, ui in ((TEST_DRIVER, 'FwImageTestDxe'), (PAGE_DRIVER, 'PageDxe')):
            self.assertRegex(report, re.compile(r'^ File +\| DXE driver +\|.* ' + guid.text(name) + r' \| ' + ui
                                                + '$', re.M))


class DepexTest(unittest.TestCase):
    """Expressions in words to depex code and back, and the ones refused."""

    A, B = VARIABLE_ARCH, VARIABLE_WRITE_ARCH

    def test_expressions_round_trip(self):
        a, b = guid.parse(self.A), guid.parse(self.B)
        push_a, push_b = bytes([depex.PUSH]) + a, bytes([depex.PUSH]) + b
        cases = [
            ('TRUE', False, bytes([depex.TRUE, depex.END]), 'TRUE'),
            (f'{self.A} and {self.B}', False, push_a + push_b + bytes([depex.AND, depex.END]),
             f'{self.A} AND {self.B}'),
            (f'{self.A} OR {self.B} AND FALSE', True,
             push_a + push_b + bytes([depex.FALSE, depex.AND, depex.OR, depex.END]),
             f'{self.A} OR {self.B} AND FALSE'),
            (f'({self.A} OR {self.B}) AND NOT NOT {self.A}', True,
             push_a + push_b + bytes([depex.OR]) + push_a + bytes([depex.NOT, depex.NOT, depex.AND, depex.END]),
             f'({self.A} OR {self.B}) AND NOT NOT {self.A}'),
            (f'{self.A} AND ({self.B} AND TRUE)', True,
             push_a + push_b + bytes([depex.TRUE, depex.AND, depex.AND, depex.END]),
             f'{self.A} AND ({self.B} AND TRUE)'),
            (f'BEFORE {self.A}', True, bytes([depex.BEFORE]) + a + bytes([depex.END]), f'BEFORE {self.A}'),
            (f'AFTER {self.B}', True, bytes([depex.AFTER]) + b + bytes([depex.END]), f'AFTER {self.B}'),
            (f'SOR {self.A}', True, bytes([depex.SOR]) + push_a + bytes([depex.END]), f'SOR {self.A}'),
        ]
        for text, dxe, code, shown in cases:
            with self.subTest(text):
                self.assertEqual(depex.compile_expression(text, dxe), code)
                self.assertEqual(depex.expression_text(code, dxe), shown)

    def test_refusals(self):
        a = guid.parse(self.A)
        expressions = [
            ('', False, 'empty'), (f'BEFORE {self.A}', False, 'PEI expression cannot hold'),
            (f'{self.A} AND', True, 'ends early'), (f'({self.A}', True, 'not closed'),
            (f'{self.A} {self.A}', True, 'unexpected'), ('AND TRUE', True, 'expected a GUID'),
            (f'{self.A} AND SOR TRUE', True, 'expected a GUID, found SOR'), ('TRUE; rm', True, 'cannot read it'),
        ]
        for text, dxe, message in expressions:
            with self.subTest(text):
                with self.assertRaisesRegex(Exception, message):
                    depex.compile_expression(text, dxe)
        codes = [
            (bytes([depex.AND, depex.END]), 'fewer than two operands'),
            (bytes([depex.PUSH]) + a[:8], 'GUID cut short'),
            (bytes([depex.TRUE]), 'no END'),
            (bytes([depex.TRUE, depex.END, depex.TRUE]), 'followed by more code'),
            (bytes([depex.TRUE, depex.TRUE, depex.END]), 'leaves 2 values'),
            (bytes([depex.TRUE, depex.BEFORE]) + a + bytes([depex.END]), 'not the whole expression'),
            (bytes([depex.TRUE, depex.SOR, depex.END]), 'SOR at \\+0x1 is not the first'),
            (bytes([0x0A, depex.END]), 'opcode 0x0A at \\+0x0 is not known'),
            (bytes([depex.NOT, depex.END]), 'NOT at \\+0x0 has no operand'),
        ]
        for code, message in codes:
            with self.subTest(code.hex()):
                with self.assertRaisesRegex(Exception, message):
                    depex.expression_text(code, True)
        with self.assertRaisesRegex(Exception, 'in a PEI expression'):
            depex.expression_text(bytes([depex.SOR, depex.TRUE, depex.END]), False)

    def test_ffs_depex_options_that_contradict_each_other_are_refused(self):
        efi = ENV['FWIMAGE_CMOS_EFI']
        cases = [
            (['--type', 'driver', '--depex-ppi', self.A], 'a DXE expression names protocols; give --depex-protocol'),
            (['--depex-protocol', self.A], 'a PEI expression names PPIs; give --depex-ppi'),
            (['--depex', 'TRUE', '--depex-ppi', self.A], '--depex and --depex-ppi both give'),
            (['--no-depex', '--depex-ppi', self.A], '--no-depex and a dependency expression were both given'),
            (['--depex', f'AFTER {self.A}'], 'AFTER orders DXE drivers'),
        ]
        with tempfile.TemporaryDirectory() as work:
            output = os.path.join(work, 'out.ffs')
            for options, message in cases:
                with self.subTest(' '.join(options)):
                    status, errors = run_cli('ffs', '--name', guid.text(TEST_DRIVER), '--pe32', efi, *options,
                                             '-o', output)
                    self.assertEqual(status, 1)
                    self.assertIn(message, errors)
                    self.assertFalse(os.path.exists(output))


class RebaseTest(unittest.TestCase):
    def test_rebase_gives_the_image_linked_at_that_base(self):
        # Without the symbol tables, whose absolute symbols follow the link base.
        rebased = pe.strip_symbols(pe.Pe32(read(ENV['FWIMAGE_CMOS_EFI'])).rebase(0x00847000))
        linked = pe.strip_symbols(read(ENV['FWIMAGE_CMOS_LINKED_AT_847000']))
        image = pe.Pe32(linked)
        stamp = image.pe + 8
        checksum = image.optional + 64
        self.assertEqual(len(rebased), len(linked))
        differ = [i for i in range(len(linked)) if rebased[i] != linked[i]
                  and not stamp <= i < stamp + 4 and not checksum <= i < checksum + 4]
        self.assertEqual(differ, [])
        self.assertEqual(struct.unpack_from('<I', linked, checksum)[0], pe.pe_checksum(linked, checksum),
                         'the PE checksum is not computed as the linker computes it')

    def test_rebase_refuses_an_image_without_relocations(self):
        image = pe.Pe32(read(ENV['FWIMAGE_CMOS_EFI']))
        data = bytearray(image.data)
        struct.pack_into('<II', data, image.optional + 96 + 8 * pe.BASE_RELOCATION_DIRECTORY, 0, 0)
        with self.assertRaisesRegex(Exception, 'has no base relocations'):
            pe.Pe32(data).rebase(0x1000)


class NestedImageTest(unittest.TestCase):
    """An image of this test's own making: the change goes through an LZMA
    section of a file of an outer FV, as in OVMF, with nothing else around."""

    def test_insert_into_an_fv_inside_an_lzma_section(self):
        with tempfile.TemporaryDirectory() as work:
            image = os.path.join(work, 'nested.fd')
            with open(image, 'wb') as out:
                out.write(synthetic.nested('8A4A1C6E-0000-4000-8000-000000000001', 0x4000,
                                           '8A4A1C6E-0000-4000-8000-000000000002', 0x10000))
            status, errors = run_cli('insert', image, '-o', image, '--in-place',
                                     '--fv', '8A4A1C6E-0000-4000-8000-000000000002',
                                     '--apriori', ENV['FWIMAGE_CONSUMER_FFS'], '--fv-base', '0x900000', '--rebase')
            self.assertEqual(status, 0, errors)
            root = tree.parse_image(read(image))
            self.assertEqual([(n.kind, n.problems) for n in root.walk() if n.problems], [])
            inner = tree.find_fv(root, '8A4A1C6E-0000-4000-8000-000000000002')
            self.assertEqual(tree.apriori_guids(file_named(inner, guid.PEI_APRIORI)), [CONSUMER])
            placed = file_named(inner, CONSUMER)
            (section,) = tree.image_sections(placed)
            address = 0x900000 + placed.start + tree.section_offset_in_file(section, placed) + 4
            self.assertEqual(pe.Pe32(section.raw[4:]).image_base, address)
            self.assertEqual(address % 0x20, 0)
            result = subprocess.run([ENV['FWIMAGE_UEFIEXTRACT'], image, 'report'], capture_output=True, text=True,
                                    cwd=work)
            # A bare pair of volumes has no reset vector file, as a whole flash image would.
            self.assertEqual(result.stdout + result.stderr,
                             'parse: not a single Volume Top File is found, the image may be corrupted\n')
            self.assertRegex(text_of(image + '.report.txt'), r'PEI module .*' + guid.text(CONSUMER))


class RefusalTest(unittest.TestCase):
    """Bad requests and bad input: a clear message, status 1, and the output
    file left as it was."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name

        def put(name, data):
            path = os.path.join(w, name)
            with open(path, 'wb') as out:
                out.write(data)
            return path

        cmos = read(ENV['FWIMAGE_CMOS_FFS'])
        bad_checksum = bytearray(cmos)
        bad_checksum[16] ^= 0x01
        # Header valid, data not: a file whose writing never ended (the state is outside both checksums).
        unfinished = bytearray(cmos)
        unfinished[23] = ffs.stored_state(ffs.EFI_FILE_HEADER_CONSTRUCTION | ffs.EFI_FILE_HEADER_VALID, 1)
        # An empty volume packed inside an outer one whose PEIM is IA32: an
        # ARM PEIM for the inner volume is judged by the outer one's image.
        efi = bytearray(read(ENV['FWIMAGE_CMOS_EFI']))
        struct.pack_into('<H', efi, pe.Pe32(efi).pe + 4, 0x01C2)
        arm = cli.build_ffs(guid.parse('5C1F3A2B-0000-4000-8000-00000000000D'), ffs.FILE_PEIM, bytes(efi), None,
                            depex.and_of([]))
        inner = ffs.section(ffs.SECTION_FV_IMAGE, synthetic.fv('8A4A1C6E-0000-4000-8000-000000000006', 0x10000))
        holder = ffs.build_file(guid.parse('3C4E1A94-6C2D-4C9B-9A1E-2E6A1B0C5D7F'), 0x0B, 0,
                                synthetic.lzma_section(inner))
        around = synthetic.fv('8A4A1C6E-0000-4000-8000-000000000007', 0x8000,
                              holder + b'\xff' * (-len(holder) % 8) + cmos)
        cls.files = {
            'arm': put('arm.ffs', arm),
            'around': put('around.fd', around),
            'big': put('big.ffs', synthetic.raw_peim('5C1F3A2B-0000-4000-8000-00000000000B', 0xC0000)),
            'fits-unpacked': put('random.ffs', synthetic.raw_peim('5C1F3A2B-0000-4000-8000-00000000000C', 0x8000)),
            'truncated': put('truncated.ffs', cmos[:-8]),
            'bad-checksum': put('bad-checksum.ffs', bytes(bad_checksum)),
            'unfinished': put('unfinished.ffs', bytes(unfinished)),
            'nested': put('nested.fd', synthetic.nested('8A4A1C6E-0000-4000-8000-000000000001', 0x4000,
                                                        '8A4A1C6E-0000-4000-8000-000000000002', 0x10000)),
            'no-images': put('plain.fd', synthetic.fv('8A4A1C6E-0000-4000-8000-000000000003', 0x4000)),
        }

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def test_refusals(self):
        ovmf, cmos, f = ENV['FWIMAGE_OVMF_CODE'], ENV['FWIMAGE_CMOS_FFS'], self.files
        cases = [
            ('no such FV', [ovmf, '--fv', '01234567-89AB-CDEF-0123-456789ABCDEF', '--file', cmos],
             'no firmware volume named 01234567-89AB-CDEF-0123-456789ABCDEF'),
            ('not a GUID', [ovmf, '--fv', 'PEI', '--file', cmos], '"PEI" is not a GUID'),
            ('does not fit in the FV', [ovmf, '--fv', PEI_FV, '--file', f['big']], 'the FV has 0xB8DC8 free'),
            ('does not fit once recompressed', [f['nested'], '--fv', '8A4A1C6E-0000-4000-8000-000000000002',
                                                '--file', f['fits-unpacked']], 'does not fit'),
            ('truncated FFS file', [ovmf, '--fv', PEI_FV, '--file', f['truncated']], 'header says 0x'),
            ('FFS header checksum wrong', [ovmf, '--fv', PEI_FV, '--file', f['bad-checksum']],
             'header checksum wrong'),
            ('FFS file not "data valid"', [ovmf, '--fv', PEI_FV, '--file', f['unfinished']],
             'unfinished.ffs: state byte 0xFC is not "data valid"'),
            ('a foreign machine judged by the volume around', [f['around'], '--fv', '8A4A1C6E-0000-4000-8000-000000000006',
                                                                '--file', f['arm']],
             'arm.ffs: its image is for ARM (0x1C2), the images in FV 8A4A1C6E-0000-4000-8000-000000000006 are for '
             'IA32 (0x14C) (it holds none; FV 8A4A1C6E-0000-4000-8000-000000000007 around it has)'),
            ('not a firmware image', [cmos, '--fv', PEI_FV, '--file', cmos], 'no firmware volume found'),
            ('a second file of one name', [ovmf, '--fv', PEI_FV, '--file', cmos, '--apriori', cmos],
             'a file named 7BC80414-8452-4BE1-901A-9DF0BCD28DEF is given twice'),
            ('rebase with no address known', [f['no-images'], '--fv', '8A4A1C6E-0000-4000-8000-000000000003',
                                              '--file', cmos, '--rebase'], 'cannot tell where it executes'),
            ('missing input', [os.path.join(self.work.name, 'absent.fd'), '--fv', PEI_FV, '--file', cmos],
             'cannot read image'),
        ]
        output = os.path.join(self.work.name, 'out.fd')
        for label, arguments, message in cases:
            with self.subTest(label):
                with open(output, 'wb') as out:
                    out.write(b'kept')
                status, errors = run_cli('insert', arguments[0], '-o', output, *arguments[1:])
                self.assertEqual(status, 1)
                self.assertIn(message, errors)
                self.assertTrue(errors.startswith('fwimage: error: '))
                self.assertEqual(read(output), b'kept')
                self.assertEqual(sorted(os.listdir(self.work.name)), sorted(os.listdir(self.work.name)))
        leftovers = [n for n in os.listdir(self.work.name) if n.startswith('.fwimage-')]
        self.assertEqual(leftovers, [])


def session(page):
    """(command, expected output lines) of the console block after the session marker."""
    text = text_of(page)
    block = text.split('<!-- session: run by tools/fwimage/tests/test_fwimage.py -->', 1)[1]
    block = block.split('```console\n', 1)[1].split('```', 1)[0]
    steps, lines = [], block.splitlines()
    while lines:
        line = lines.pop(0)
        if not line.startswith('$ '):
            steps[-1][1].append(line)
            continue
        command = line[2:]
        while command.endswith('\\'):
            command = command[:-1] + lines.pop(0).strip()
        steps.append((command, []))
    return steps


class DocSessionTest(unittest.TestCase):
    def test_the_integration_page_session_gives_its_output(self):
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'fwimage.py')
        with tempfile.TemporaryDirectory() as work:
            shutil.copyfile(ENV['FWIMAGE_OVMF_CODE'], os.path.join(work, 'ovmf.fd'))
            shutil.copyfile(ENV['FWIMAGE_CMOS_FFS'], os.path.join(work, 'CmosPei.ffs'))
            shutil.copyfile(ENV['FWIMAGE_CONSUMER_FFS'], os.path.join(work, 'CmosConsumerPei.ffs'))
            steps = session(ENV['FWIMAGE_DOC'])
            self.assertGreater(len(steps), 3)
            for command, expected in steps:
                with self.subTest(command):
                    script = f'fwimage() {{ "{sys.executable}" "{tool}" "$@"; }}\n{command}'
                    result = subprocess.run(['bash', '-c', script], cwd=work, capture_output=True, text=True)
                    actual = (result.stdout + result.stderr).splitlines()
                    self.assertEqual(len(actual), len(expected), '\n'.join(actual))
                    for got, wanted in zip(actual, expected):
                        pattern = '.*'.join(re.escape(part) for part in wanted.split('...'))
                        self.assertRegex(got, '^' + pattern + '$')


if __name__ == '__main__':
    unittest.main()
