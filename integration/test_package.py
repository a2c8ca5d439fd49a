"""The EDK II package against the public headers and the module: every GUID
the .dec declares has the value of the header's *_GUID macro, and the .inf
names every GUID the module defines and no other, each from the .dec or from
the PI package, in the sections they belong to.
Usage: test_package.py SOURCE_DIR"""
import os
import re
import sys
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..')
MACROS = {
    'gCmosAccessPpiGuid': ('CmosAccessPpi.h', 'CMOS_ACCESS_PPI_GUID'),
    'gCmosMirrorHobGuid': ('CmosMirrorHob.h', 'CMOS_MIRROR_HOB_GUID'),
    'gVariableWritePpiGuid': ('VariableWritePpi.h', 'VARIABLE_WRITE_PPI_GUID'),
    'gRtcDataVariableGuid': ('VariableWritePpi.h', 'RTC_DATA_VARIABLE_GUID'),
}
# The PI GUIDs the module uses, which MdePkg's .dec declares.
PI_PPIS = {'gEfiPeiMemoryDiscoveredPpiGuid'}
MODULE_FOLDERS = ('boot', 'platform', 'service')


def module_guids():
    names = set()
    for folder in MODULE_FOLDERS:
        for root, _, files in os.walk(os.path.join(SOURCE, folder)):
            for name in files:
                if name.endswith('.cpp'):
                    with open(os.path.join(root, name)) as handle:
                        names |= set(re.findall(r'EFI_GUID\s+(g\w+)\s*=', handle.read()))
    return names


def numbers(text):
    return [int(n, 16) for n in re.findall(r'0x([0-9A-Fa-f]+)', text)]


def sections(path):
    found, current = {}, None
    with open(path) as handle:
        for line in handle:
            line = line.split('#', 1)[0].strip()
            if line.startswith('['):
                current = line.strip('[]').split('.')[0]
                found.setdefault(current, [])
            elif line and current:
                found[current].append(line)
    return found


class PackageTest(unittest.TestCase):
    def test_dec_guids_are_the_headers(self):
        dec = sections(os.path.join(SOURCE, 'integration', 'CmosPkg.dec'))
        declared = {}
        for kind in ('Guids', 'Ppis'):
            for line in dec[kind]:
                name, value = (part.strip() for part in line.split('=', 1))
                declared[name] = (kind, numbers(value))
        self.assertEqual(sorted(declared), sorted(MACROS))
        for name, (header, macro) in MACROS.items():
            with open(os.path.join(SOURCE, 'include', header)) as handle:
                text = handle.read()
            definition = re.search(r'#define\s+' + macro + r'\s*\\?\s*\n?\s*(\{[^;]*?\}\s*\})', text)
            self.assertIsNotNone(definition, macro)
            self.assertEqual(declared[name][1], numbers(definition.group(1)), name)
        self.assertEqual(declared['gCmosAccessPpiGuid'][0], 'Ppis')
        self.assertEqual(declared['gVariableWritePpiGuid'][0], 'Ppis')

    def test_inf_names_what_the_dec_declares(self):
        dec = sections(os.path.join(SOURCE, 'integration', 'CmosPkg.dec'))
        inf = sections(os.path.join(SOURCE, 'integration', 'CmosPei.inf'))
        named = set()
        for kind in ('Guids', 'Ppis'):
            names = {line.split('=')[0].strip() for line in dec[kind]} | (PI_PPIS if kind == 'Ppis' else set())
            for line in inf[kind]:
                self.assertIn(line.split()[0], names, f'[{kind}] of the .inf')
                named.add(line.split()[0])
        self.assertEqual(named, module_guids(), 'the .inf names the GUIDs the module defines')
        self.assertIn('CmosPkg/CmosPkg.dec', inf['Packages'])
        self.assertIn('MdePkg/MdePkg.dec', inf['Packages'])


if __name__ == '__main__':
    unittest.main()
