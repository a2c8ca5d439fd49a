"""fwimage on the firmware images integrators have: Debian's OVMF for X64
(whole X64, and PEI IA32 with DXE X64), AArch64 and ARM firmware, the
variable stores and unified images, beside the 32-bit OVMF. Every image
that holds volumes maps without a problem; modules that could never run
where they are asked to go are refused, and taken with --force and a
warning; volumes without a name are chosen by number or offset; a variable
store is kept byte for byte.

Inputs from the environment, as for test_fwimage.py, and
FWIMAGE_FIRMWARE_IMAGES (the folder scripts/fetch-firmware-images.sh fills)
and FWIMAGE_BRIDGE_DXE_FFS (the bridge's DXE driver file)."""
import glob
import os
import re
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from fwimage import depex, ffs, guid, pe, tree  # noqa: E402
from harness import put, read, run_cli  # noqa: E402

ENV = os.environ
PEI_FV = '6938079B-B503-4E3D-9D24-B28337A25806'
DXE_FV = '7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1'
COMPACT_FV = '48DB5E17-707C-472D-91CD-1613E7EF51B0'
RAW_PEIM = '5C1F3A2B-0000-4000-8000-0000000000A1'


def images(name):
    return os.path.join(ENV['FWIMAGE_FIRMWARE_IMAGES'], name)


class MapTest(unittest.TestCase):
    def test_every_image_with_volumes_maps_without_a_problem(self):
        found = sorted(glob.glob(images('*/*.fd')))
        found += sorted(glob.glob(os.path.join(os.path.dirname(ENV['FWIMAGE_OVMF_CODE']), 'OVMF32_*.fd')))
        self.assertGreaterEqual(len(found), 19, found)
        # What the images really are: blank variable files hold no volume,
        # and the two AArch64 variable files with enrolled keys have a
        # block map of 64 MiB for a volume of 768 KiB.
        refused = {
            'AAVMF_VARS.fd': 'no firmware volume found',
            'AAVMF32_VARS.fd': 'no firmware volume found',
            'AAVMF_VARS.ms.fd': r'FV #0 at 0x0: block map covers 0x4000000 bytes, the FV is 0xC0000\n$',
            'AAVMF_VARS.snakeoil.fd': r'FV #0 at 0x0: block map covers 0x4000000 bytes, the FV is 0xC0000\n$',
        }
        for path in found:
            with self.subTest(os.path.basename(path)):
                status, out, errors = run_cli('map', path)
                expected = refused.get(os.path.basename(path))
                if expected:
                    self.assertEqual(status, 1, errors)
                    self.assertRegex(errors, expected)
                else:
                    self.assertEqual((status, errors), (0, ''))
                    self.assertRegex(out, r'(?m)^FV #0 ')

    def test_what_the_map_says_of_each_kind(self):
        cases = [
            ('X64 images with their base; the PEI volume runs at its place', images('ovmf/OVMF_CODE.fd'),
             [r'section PE32 at FV\+0x[0-9A-F]+ size 0x[0-9A-F]+ X64 PE32\+ ImageBase 0x[0-9A-F]+ alignment 0x',
              rf'        FV #1 {PEI_FV} at \+0x4 length 0xE0000 FFS2 erase 0xFF, 0x[0-9A-F]+ free, runs at 0x820000\n']),
            ('IA32 PEI and X64 DXE', images('ovmf/OVMF_CODE_4M.fd'),
             [r'section PE32 at FV\+0x60FC size 0x1AC4 IA32 PE32 ImageBase 0x826100 alignment 0x40\n',
              r'section PE32 at FV\+0xF0 size 0x1EDC4 X64 PE32\+ ImageBase 0x0 alignment 0x40\n']),
            ('AArch64 TE images and an unnamed volume', images('qemu-efi-aarch64/AAVMF_CODE.fd'),
             [r'(?m)^FV #0 \(no name\) at 0x1000 length 0x1FF000 FFS2 erase 0xFF, 0x[0-9A-F]+ free, runs at 0x1000$',
              r'section TE at 0x1F34 size 0x[0-9A-F]+ AARCH64 TE ImageBase 0x1000\n']),
            ('ARM', images('qemu-efi-arm/AAVMF32_CODE.fd'), [r' ARM TE ImageBase ']),
            ('a variable store', images('ovmf/OVMF_VARS_4M.fd'),
             [r'^FV #0 \(no name\) at 0x0 length 0x84000 NV store erase 0xFF\n'
              r'  variable store at 0x48 size 0x3FFB8 authenticated variables, formatted, healthy\n'
              r'  data at 0x40000 size 0x44000 after the variable store, not parsed\n$']),
            ('a unified image', images('ovmf/OVMF.fd'),
             [r'^FV #0 \(no name\) at 0x0 length 0x20000 NV store', r'(?m)^FV #1 48DB5E17-']),
        ]
        for label, path, patterns in cases:
            with self.subTest(label):
                status, out, errors = run_cli('map', path)
                self.assertEqual((status, errors), (0, ''))
                for pattern in patterns:
                    self.assertTrue(re.search(pattern, out), f'map lacks {pattern}')


class InsertTest(unittest.TestCase):
    """Refusals of modules that could not run where they would go, each
    overridden by --force with a warning that names it; and what is taken."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        w = cls.work.name
        efi = read(ENV['FWIMAGE_CMOS_EFI'])
        arm = bytearray(efi)
        struct.pack_into('<H', arm, pe.Pe32(efi).pe + 4, 0x01C2)
        cls.arm_efi = put(w, 'arm.efi', bytes(arm))
        cls.arm_ffs = os.path.join(w, 'arm.ffs')
        status, _, errors = run_cli('ffs', '--name', '5C1F3A2B-0000-4000-8000-0000000000A2', '--pe32', cls.arm_efi,
                                    '-o', cls.arm_ffs)
        assert status == 0, errors
        # A PEIM under the name of one of OVMF's DXE drivers (ReportStatusCodeRouterRuntimeDxe).
        cls.taken_name = 'D93CE3D8-A7EB-4730-8C8E-CC466A9ECC3C'
        cls.same_name_ffs = os.path.join(w, 'same-name.ffs')
        status, _, errors = run_cli('ffs', '--name', cls.taken_name, '--pe32', ENV['FWIMAGE_CMOS_EFI'],
                                    '-o', cls.same_name_ffs)
        assert status == 0, errors
        # A PEIM without an image: no machine to compare, so it goes anywhere PEIMs go.
        body = ffs.depex_section(depex.and_of([])) + bytes(2) + ffs.section(ffs.SECTION_RAW, bytes(0x100))
        cls.raw_peim = put(w, 'raw.ffs', ffs.build_file(guid.parse(RAW_PEIM), ffs.FILE_PEIM, 0, body))
        cls.output = os.path.join(w, 'out.fd')

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def keep_output(self):
        with open(self.output, 'wb') as out:
            out.write(b'kept')

    def test_modules_that_could_not_run_there_are_refused_and_forced_with_a_warning(self):
        ovmf32, cmos, bridge_dxe = ENV['FWIMAGE_OVMF_CODE'], ENV['FWIMAGE_CMOS_FFS'], ENV['FWIMAGE_BRIDGE_DXE_FFS']
        x64, ia32_x64 = images('ovmf/OVMF_CODE.fd'), images('ovmf/OVMF_CODE_4M.fd')
        cases = [
            ('IA32 PEIM into an X64 PEI volume', x64, PEI_FV, ['--file', cmos],
             rf'CmosPei.ffs: its image is for IA32 \(0x14C\), the images in FV {PEI_FV} are for X64 \(0x8664\); '
             'it would never run there'),
            ('IA32 driver into the X64 DXE volume of an image with IA32 PEI', ia32_x64, DXE_FV,
             ['--file', bridge_dxe], r'VariableBridgeDxe.ffs: its image is for IA32 \(0x14C\), the images in FV '
             rf'{DXE_FV} are for X64 \(0x8664\)'),
            ('ARM PEIM rebased into the IA32 PEI volume', ovmf32, PEI_FV, ['--file', self.arm_ffs, '--rebase'],
             r'arm.ffs: its image is for ARM \(0x1C2\), the images in FV 6938079B-.* are for IA32 \(0x14C\)'),
            ('IA32 PEIM into the unnamed AArch64 PEI volume, chosen by number', images('qemu-efi-aarch64/AAVMF_CODE.fd'),
             '0', ['--file', cmos], r'the images in FV #0 are for AARCH64 \(0xAA64\)'),
            ('a name another volume holds', ovmf32, PEI_FV, ['--file', self.same_name_ffs],
             rf'same-name.ffs: a file named {self.taken_name} is already in the image: file {self.taken_name} at '
             rf'FV\+0x1A778 in FV {DXE_FV}$'),
            ('DXE driver into the PEI volume', ovmf32, PEI_FV, ['--file', bridge_dxe],
             r'VariableBridgeDxe.ffs: a DRIVER file, but FV 6938079B-.* holds no DXE drivers or a DXE core '
             r'\(.*PEIM.*\); it would never be dispatched there'),
            ('DXE driver into the PEI volume\'s apriori list', ovmf32, PEI_FV, ['--apriori', bridge_dxe],
             r'holds no DXE drivers or a DXE core'),
            ('PEIM into the volume that holds only volumes', ovmf32, COMPACT_FV, ['--file', cmos],
             rf'CmosPei.ffs: a PEIM file, but FV {COMPACT_FV} holds no PEIMs or a PEI core '
             r'\(1 FIRMWARE_VOLUME_IMAGE\)'),
            ('PEIM into the SEC volume, chosen by offset', ovmf32, '@0x348000', ['--file', cmos],
             r'holds no PEIMs or a PEI core \(1 RAW, 1 SEC_CORE\)'),
            ('apriori DXE driver whose depex is not TRUE', ovmf32, DXE_FV, ['--apriori', bridge_dxe],
             r'VariableBridgeDxe.ffs: its dependency expression is 1E5668E2-.* AND 6441F818-.*, which the DXE '
             'dispatcher ignores for an apriori driver'),
        ]
        for label, image, fv, files, message in cases:
            with self.subTest(label):
                self.keep_output()
                status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, *files,
                                            '--lzma-preset', '0')
                self.assertEqual(status, 1, errors)
                self.assertRegex(errors, r'^fwimage: error: .*' + message + r'.* \(--force to insert anyway\)\n$'
                                 if not message.endswith('$') else r'^fwimage: error: ' + message[:-1]
                                 + r' \(--force to insert anyway\)\n$')
                self.assertEqual(read(self.output), b'kept')
        # --force takes two of them and says what it took.
        for label, image, fv, files, message in (cases[0], cases[4]):
            with self.subTest(label, force=True):
                status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, *files, '--force',
                                            '--lzma-preset', '0', '-q')
                self.assertEqual(status, 0, errors)
                self.assertRegex(errors, r'^fwimage: warning: --force: ' + message.rstrip('$') + '\n$')

    def test_refusals_of_the_request(self):
        cases = [
            ('a PE image given as an FFS file', ENV['FWIMAGE_OVMF_CODE'], PEI_FV, ENV['FWIMAGE_CMOS_EFI'],
             r'CmosPei.efi: is a PE or TE image, not an FFS file; make one of it with `fwimage ffs`'),
            ('the variable store', images('ovmf/OVMF.fd'), '#0', self.raw_peim,
             r'FV #0: is not a volume of files \(NV store FFF12B8D-7696-4C8B-A985-2747075B4F50\); nothing is '
             'inserted into it'),
            ('a number past the last volume', images('ovmf/OVMF.fd'), '5', self.raw_peim,
             r'no firmware volume #5 in the image \(it has 5, #0 to #4\)'),
            ('an offset where no volume starts', images('ovmf/OVMF.fd'), '@0x1000', self.raw_peim,
             r'no firmware volume starts at 0x1000 in the image \(volumes in the flash image start at @0x0, '
             r'@0x20000, @0x1CC000;'),
            ('an offset inside a packed section', images('ovmf/OVMF.fd'), '@0x4', self.raw_peim,
             r'no firmware volume starts at 0x4 in the image'),
        ]
        for label, image, fv, given, message in cases:
            with self.subTest(label):
                self.keep_output()
                status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, '--file', given)
                self.assertEqual(status, 1, errors)
                self.assertRegex(errors, '^fwimage: error: ' + message)
                self.assertEqual(read(self.output), b'kept')

    def test_a_unified_image_keeps_its_variable_store_byte_for_byte(self):
        unified = images('ovmf/OVMF.fd')
        before = read(unified)
        status, _, errors = run_cli('insert', unified, '-o', self.output, '--fv', PEI_FV, '--file', self.raw_peim,
                                    '--lzma-preset', '0', '-q')
        self.assertEqual((status, errors), (0, ''))
        after = read(self.output)
        store = tree.parse_image(before).children[0]
        self.assertEqual(store.filesystem, guid.parse('FFF12B8D-7696-4C8B-A985-2747075B4F50'))
        self.assertEqual(after[:store.size], before[:store.size])
        self.assertNotEqual(after, before)
        self.assertIn(guid.parse(RAW_PEIM), {n.name for n in tree.find_fv(tree.parse_image(after), PEI_FV).walk()
                                             if n.kind == 'file'})

    def test_pe32_plus_and_te_images_are_placed_but_never_rebased(self):
        """X64's SEC image made a PEIM for X64's PEI volume, and a copy of an
        AArch64 PEIM (a TE image) under a new name for AArch64's: each is
        taken as it is, and refused with --rebase, saying why."""
        w = self.work.name
        x64 = images('ovmf/OVMF_CODE.fd')
        sec = next(n for n in tree.parse_image(read(x64)).walk() if n.kind == 'section' and n.type == ffs.SECTION_PE32)
        x64_efi = put(w, 'x64.efi', sec.raw[sec.header_size:])
        x64_ffs = os.path.join(w, 'x64.ffs')
        status, _, errors = run_cli('ffs', '--name', '5C1F3A2B-0000-4000-8000-0000000000A3', '--pe32', x64_efi,
                                    '-o', x64_ffs)
        self.assertEqual((status, errors), (0, ''))
        aavmf = images('qemu-efi-aarch64/AAVMF_CODE.fd')
        platform = next(n for n in tree.parse_image(read(aavmf)).walk()
                        if n.kind == 'file' and tree.file_ui(n) == 'PlatformPei')
        te_copy = bytearray(platform.raw)
        te_copy[0:16] = guid.parse('5C1F3A2B-0000-4000-8000-0000000000A4')
        te_ffs = put(w, 'te.ffs', ffs.refresh_file(te_copy, 1))
        cases = [
            ('PE32+', x64, PEI_FV, x64_ffs, r'x64.ffs: a PE32\+ image \(X64 \(0x8664\)\) is not rebased; only PE32 '
             'images with HIGHLOW relocations are'),
            ('TE', aavmf, '0', te_ffs, r'te.ffs: TE images are not rebased'),
        ]
        for label, image, fv, given, message in cases:
            with self.subTest(label):
                status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, '--file', given,
                                            '--lzma-preset', '0', '-q')
                self.assertEqual((status, errors), (0, ''))
                self.keep_output()
                status, _, errors = run_cli('insert', image, '-o', self.output, '--fv', fv, '--file', given,
                                            '--rebase', '--lzma-preset', '0')
                self.assertEqual(status, 1, errors)
                self.assertRegex(errors, '^fwimage: error: ' + message)
                self.assertEqual(read(self.output), b'kept')

    def test_an_unnamed_volume_by_number_or_offset(self):
        aavmf = images('qemu-efi-aarch64/AAVMF_CODE.fd')
        outputs = []
        for selector in ('0', '#0', '@0x1000'):
            with self.subTest(selector):
                output = os.path.join(self.work.name, f'aavmf-{len(outputs)}.fd')
                status, out, errors = run_cli('insert', aavmf, '-o', output, '--fv', selector, '--file',
                                              self.raw_peim, '--lzma-preset', '0')
                self.assertEqual((status, errors), (0, ''))
                self.assertRegex(out, rf'inserted {RAW_PEIM} \(raw.ffs\) at FV offset 0x[0-9A-F]+\nFV #0: 0x')
                outputs.append(read(output))
        self.assertEqual(outputs[0], outputs[1])
        self.assertEqual(outputs[0], outputs[2])
        placed = tree.parse_image(outputs[0]).children[0]
        self.assertIn(guid.parse(RAW_PEIM), {n.name for n in placed.children if n.kind == 'file'})


if __name__ == '__main__':
    unittest.main()
