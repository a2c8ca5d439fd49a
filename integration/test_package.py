"""The EDK II package against the public headers and the modules: every GUID
the .dec declares has the value of the header's *_GUID macro, and each .inf
(the CMOS PEIM's and the variable-write bridge's two) names every GUID its
module uses and no other, each from the .dec or from the PI package, in the
sections they belong to.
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
    'gVariableBridgeHobGuid': ('VariableBridgeHob.h', 'VARIABLE_BRIDGE_HOB_GUID'),
}
# The PI GUIDs the module uses, which MdePkg's .dec declares.
PI_PPIS = {'gEfiPeiMemoryDiscoveredPpiGuid'}
MODULE_FOLDERS = ('boot', 'platform', 'service')
# The bridge's images, their sources' list in bridge/CMakeLists.txt, module type and depex kind.
BRIDGE_MODULES = {
    'VariableBridgePei': ('CMOS_BRIDGE_PEI_SOURCES', 'PEIM', 'PEI_DEPEX'),
    'VariableBridgeDxe': ('CMOS_BRIDGE_DXE_SOURCES', 'DXE_DRIVER', 'DXE_DEPEX'),
}
# The PI names of the GUID macros the bridge's sources use, and of the DXE
# depex's protocols (bridge/UefiDxeTypes.h), with the FwImage.cmake variable
# that carries the depex's value.
BRIDGE_PI_GUIDS = {
    'EFI_HOB_LIST_GUID': ('gEfiHobListGuid', None),
    'EFI_VARIABLE_ARCH_PROTOCOL_GUID': ('gEfiVariableArchProtocolGuid', 'CMOS_VARIABLE_ARCH_PROTOCOL_GUID_TEXT'),
    'EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID': ('gEfiVariableWriteArchProtocolGuid',
                                              'CMOS_VARIABLE_WRITE_ARCH_PROTOCOL_GUID_TEXT'),
}


def module_guids():
    names = set()
    for folder in MODULE_FOLDERS:
        for root, _, files in os.walk(os.path.join(SOURCE, folder)):
            for name in files:
                if name.endswith('.cpp'):
                    with open(os.path.join(root, name)) as handle:
                        names |= set(re.findall(r'EFI_GUID\s+(g\w+)\s*=', handle.read()))
    return names


def read(*parts):
    with open(os.path.join(SOURCE, *parts)) as handle:
        return handle.read()


def bridge_sources(variable):
    listed = re.search(r'set\(' + variable + r'\s+([^)]*)\)', read('bridge', 'CMakeLists.txt'))
    return listed.group(1).split()


def macro_value(header_parts, macro):
    definition = re.search(r'#define\s+' + macro + r'\s*\\?\s*\n?\s*(\{[^;]*?\}\s*\})', read(*header_parts))
    return numbers(definition.group(1)) if definition else None


def registry_numbers(text):
    """A GUID in registry form as the numbers of its C initializer."""
    digits = text.replace('-', '')
    return [int(digits[0:8], 16), int(digits[8:12], 16), int(digits[12:16], 16)] + \
           [int(digits[n:n + 2], 16) for n in range(16, 32, 2)]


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

    def test_bridge_infs_name_what_their_images_use(self):
        dec = sections(os.path.join(SOURCE, 'integration', 'CmosPkg.dec'))
        declared = {line.split('=')[0].strip() for kind in ('Guids', 'Ppis') for line in dec[kind]}
        by_macro = {macro: name for name, (_, macro) in MACROS.items()}
        by_macro.update({macro: name for macro, (name, _) in BRIDGE_PI_GUIDS.items()})
        pi_names = {name for name, _ in BRIDGE_PI_GUIDS.values()}
        file_guids = {re.search(r'FILE_GUID\s*=\s*(\S+)', read('integration', 'CmosPei.inf')).group(1)}
        for module, (variable, module_type, depex) in BRIDGE_MODULES.items():
            with self.subTest(module=module):
                inf = sections(os.path.join(SOURCE, 'integration', module + '.inf'))
                defines = dict((part.strip() for part in line.split('=', 1)) for line in inf['Defines'])
                self.assertEqual(defines['BASE_NAME'], module)
                self.assertEqual(defines['MODULE_TYPE'], module_type)
                self.assertNotIn(defines['FILE_GUID'], file_guids, 'file GUIDs differ')
                file_guids.add(defines['FILE_GUID'])
                self.assertEqual(sorted(inf['Binaries']), sorted([f'PE32|{module}.efi|*', f'{depex}|{module}.depex|*']))
                used = set()
                for source in bridge_sources(variable):
                    used |= {by_macro[m] for m in re.findall(r'=\s*(\w+_GUID)\s*;', read('bridge', source))}
                named = {line.split()[0] for kind in ('Guids', 'Ppis', 'Protocols') for line in inf.get(kind, [])}
                for name in named:
                    self.assertIn(name, declared | pi_names, f'{name} is from the .dec or MdePkg')
                # A DXE driver also names the protocols of its depex, as the build writes it.
                protocols = {line.split()[0] for line in inf.get('Protocols', [])}
                self.assertEqual(named - protocols, used, 'the .inf names the GUIDs the sources use')
                if depex == 'DXE_DEPEX':
                    fwimage = read('tools', 'fwimage', 'FwImage.cmake')
                    cmake = read('bridge', 'CMakeLists.txt')
                    for macro, (name, text_variable) in BRIDGE_PI_GUIDS.items():
                        if text_variable is None:
                            continue
                        self.assertIn(name, protocols)
                        self.assertIn('${' + text_variable + '}', cmake, f'{name} is in the depex')
                        value = re.search(r'set\(' + text_variable + r'\s+(\S+)\)', fwimage).group(1)
                        self.assertEqual(registry_numbers(value), macro_value(('bridge', 'UefiDxeTypes.h'), macro))
                else:
                    self.assertEqual(protocols, set())


if __name__ == '__main__':
    unittest.main()
