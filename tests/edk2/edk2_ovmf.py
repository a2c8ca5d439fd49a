#!/usr/bin/env python3
"""OVMF IA32 built by EDK II with CmosPkg, and what its images do.

  build            compiles the platform once with the CMOS PEIMs before memory
                   (APRIORI PEI) and re-runs GenFds for the other .fdf variants:
                   OUT/<variant>/OVMF_CODE.fd for apriori, volume and no-align
  boot VARIANT     boots OUT/VARIANT/OVMF_CODE.fd and judges it by the firmware's
                   debug log (the PEI core's loading, PPI and notification lines,
                   the modules' own lines) and the shell's dmpstore
  no-binary-rule   the .fdf without a rule for binary PEIMs: BaseTools stops with
                   F003 before it compiles anything
  check-usage      CmosPkg's .inf files and the consumer example's under
                   build --check-usage, on a .dsc of those modules alone

Variants: apriori (VariableBridgePei and CmosPei in APRIORI PEI, before
memory), volume (no apriori entries: dispatched in volume order, after
memory), no-align (apriori, with the binary PEIM rule's Align=Auto taken out:
the PEI core must refuse the PEIMs before memory, with nothing in the build
saying so)."""
import argparse
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys

import edk2_build

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'ovmf'))
import ovmf_boot  # noqa: E402

CMOS_PEI = '7BC80414-8452-4BE1-901A-9DF0BCD28DEF'
BRIDGE_PEI = '040493F6-B4AB-4A0C-A7C6-317CCA3DF293'
BRIDGE_DXE = '085F51DA-8196-4015-8D15-1543B38B8C0C'
CONSUMER_PEI = '2A97FBAA-BE87-4324-A48B-5784F77A58E3'
CMOS_ACCESS_PPI = '13CFE225-E07B-40F3-9703-EBE99318766E'
VARIABLE_WRITE_PPI = 'CCEE425A-63DE-45AB-BA0F-E9D7AFC5DAC8'
MEMORY_DISCOVERED_PPI = 'F894643D-C449-42D1-8EA8-85BDD8C65BDE'
CONSUMER_INF = 'examples/CmosConsumerPei/CmosConsumerPei.inf'
TEST_PEIMS = ('CmosRecordPei', 'BridgeRecordCheckPei')
# In the package path through the project's root.
USAGE_DSC = 'tests/edk2/CmosModules.dsc'
VARIANTS = ('apriori', 'volume', 'no-align')
CONSUMER_LINE = ('CmosConsumerPei: boot count 0x01 stored in CMOS byte 0x40 of 0x100; mirror HOB valid 0x01, '
                 'mirror byte 0x40 0x01')
LOADING_PEIM = re.compile(r'^Loading PEIM [0-9A-F]{8}-')
MISALIGNED = re.compile(r"PEIM Image Address 0x([0-9A-Fa-f]+) doesn't meet with section alignment 0x20")


def fdf_name(variant):
    return f'OvmfPkg/OvmfPkgIa32CmosPkg-{variant}.fdf'


def platform_files(args):
    """Writes the edited .dsc and the .fdf variants into the tree: the
    project's patch, the test PEIMs beside the CMOS ones (CmosRecordPei first,
    BridgeRecordCheckPei last), then each variant's own change."""
    dsc = edk2_build.patched(args.tree, args.patch, edk2_build.PLATFORM_DSC)
    fdf = edk2_build.patched(args.tree, args.patch, edk2_build.PLATFORM_FDF)
    tests = {name: f'{args.test_package}/{name}/{name}.inf' for name in TEST_PEIMS}
    dsc = edk2_build.replace_once(dsc, f'  {CONSUMER_INF}\n',
                                  f'  {CONSUMER_INF}\n' + ''.join(f'  {inf}\n' for inf in tests.values()), 'test PEIMs')
    bridge, cmos = 'INF  CmosPkg/VariableBridgePei/VariableBridgePei.inf\n', 'INF  CmosPkg/CmosPei/CmosPei.inf\n'
    record, check = f'INF  {tests["CmosRecordPei"]}\n', f'INF  {tests["BridgeRecordCheckPei"]}\n'
    apriori = edk2_build.replace_once(fdf, '  ' + bridge + '  ' + cmos,
                                      '  ' + record + '  ' + bridge + '  ' + cmos + '  ' + check, 'apriori test PEIMs')
    apriori = edk2_build.replace_once(apriori, '\n' + bridge + cmos + f'INF  {CONSUMER_INF}\n',
                                      '\n' + record + bridge + cmos + f'INF  {CONSUMER_INF}\n' + check, 'test PEIMs')
    volume = re.sub(r'  # CMOS before memory:.*\n(?:  #.*\n)*(?:  INF  (?:CmosPkg|tests)/.*\n)+', '', apriori)
    if volume.count('CmosPkg/CmosPei/CmosPei.inf') != 1:
        raise SystemExit('the volume variant still lists CmosPei in the apriori file')
    rule = re.search(r'^\[Rule\.Common\.PEIM\.BINARY\]\n(?:  .*\n)+', apriori, re.M)
    if not rule or rule[0].count('PE32      PE32   Align=Auto         |.efi') != 1:
        raise SystemExit('no binary PEIM rule with Align=Auto in the patched .fdf')
    no_align = (apriori[:rule.start()] + rule[0].replace('PE32      PE32   Align=Auto  ', 'PE32      PE32              ')
                + apriori[rule.end():])
    # The integrator's own edit, without the test PEIMs, less the binary PEIM rule.
    no_rule = edk2_build.without_section(fdf, '[Rule.Common.PEIM.BINARY]')
    edk2_build.write_if_changed(os.path.join(args.tree, edk2_build.CMOS_DSC), dsc)
    for variant, text in (('apriori', apriori), ('volume', volume), ('no-align', no_align), ('no-rule', no_rule)):
        edk2_build.write_if_changed(os.path.join(args.tree, fdf_name(variant)), text)


def workspace(args):
    return edk2_build.Workspace(args.tree, args.packages_path, args.jobs)


def inputs_key(args, space):
    """A digest of everything the images are made from besides the tree's own
    sources: the tree's version, the flags, the platform files as written, and
    the files of our modules and the test package."""
    digest = hashlib.sha256()
    with open(os.path.join(os.path.dirname(args.tree), 'current'), 'rb') as stamp:
        digest.update(stamp.read())
    digest.update(' '.join(space.flags).encode())
    folders = [os.path.join(args.tree, edk2_build.CMOS_DSC)] + [os.path.join(args.tree, fdf_name(v)) for v in VARIANTS]
    for entry in args.packages_path.split(':'):
        folders += [os.path.join(entry, 'CmosPkg'), os.path.join(entry, args.test_package),
                    os.path.join(entry, os.path.dirname(CONSUMER_INF))]
    for folder in folders:
        paths = [folder] if os.path.isfile(folder) else sorted(
            os.path.join(top, name) for top, _, names in os.walk(folder) for name in names)
        for path in paths:
            digest.update(path.encode() + b'\0')
            with open(path, 'rb') as data:
                digest.update(hashlib.sha256(data.read()).digest())
    return digest.hexdigest()


def build(args):
    platform_files(args)
    space = workspace(args)
    os.makedirs(args.out, exist_ok=True)
    key = inputs_key(args, space)
    key_file = os.path.join(args.out, 'inputs.sha256')
    images = [os.path.join(args.out, variant, 'OVMF_CODE.fd') for variant in VARIANTS]
    previous = open(key_file).read().strip() if os.path.exists(key_file) else None
    if previous == key and all(os.path.exists(image) for image in images):
        print(f'the images in {args.out} are current (same inputs): reused')
        return check_consumer_flags(space)
    if os.path.exists(key_file):
        os.unlink(key_file)
    costs = []
    for number, variant in enumerate(VARIANTS):
        # The first variant compiles the platform; the others only pack volumes again.
        target = None if number == 0 else 'fds'
        log = os.path.join(args.out, f'build-{variant}.log')
        status, output, seconds = space.build(fdf_name(variant), target, log=log)
        costs.append(f'{variant}: {seconds:.1f} s ({"all" if target is None else target})')
        print(f'build of {variant}: status {status} after {seconds:.1f} s, log {log}')
        if status != 0:
            print(output[-6000:])
            return 1
        # The linker's "LOAD segment with RWX permissions" comes with every
        # module of the platform (its images are linked as one segment).
        ours = [line for line in output.splitlines()
                if re.search(r'warning', line, re.I) and re.search(r'CmosPkg|CmosConsumerPei|CmosTestPkg', line)
                and 'has a LOAD segment with RWX permissions' not in line]
        if ours:
            print(f'FAILED: the build of {variant} warned about our modules:\n  ' + '\n  '.join(ours))
            return 1
        folder = os.path.join(args.out, variant)
        os.makedirs(folder, exist_ok=True)
        shutil.copyfile(space.code_image(), os.path.join(folder, 'OVMF_CODE.fd'))
    with open(os.path.join(args.out, 'cost.txt'), 'w') as text:
        text.write('\n'.join(costs) + '\n')
    print('\n'.join(costs))
    status = check_consumer_flags(space)
    if status == 0:
        with open(key_file, 'w') as text:
            text.write(key + '\n')
    return status


def check_consumer_flags(space):
    """The consumer example compiles with the platform's own flags, warnings as errors."""
    makefile = space.module_makefile(CONSUMER_INF)
    flags = open(makefile).read() if os.path.exists(makefile) else ''
    cc_flags = re.search(r'^CC_FLAGS = (.*)$', flags, re.M)
    problems = [] if cc_flags else [f'no CC_FLAGS in {makefile}']
    for wanted in ('-Wall', '-Werror'):
        if cc_flags and wanted not in cc_flags[1].split():
            problems.append(f'the consumer example was compiled without {wanted}: {cc_flags[1]}')
    for problem in problems:
        print('FAILED: ' + problem)
    return 1 if problems else 0


def image_size(efi):
    """SizeOfImage of a PE32 image."""
    with open(efi, 'rb') as image:
        data = image.read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0' or struct.unpack_from('<H', data, pe + 24)[0] != 0x10B:
        raise SystemExit(f'{efi} is not a PE32 image')
    return struct.unpack_from('<I', data, pe + 24 + 56)[0]


def peim_loads(lines, guid):
    """(line index, image base, entry point) of each time the PEI core loaded the PEIM guid."""
    loads = []
    for index, line in enumerate(lines):
        if line.strip() == f'Loading PEIM {guid}':
            for later in range(index + 1, min(index + 6, len(lines))):
                m = re.match(r'^Loading PEIM at 0x([0-9A-Fa-f]+) EntryPoint=0x([0-9A-Fa-f]+)', lines[later])
                if m:
                    loads.append((index, int(m[1], 16), int(m[2], 16)))
                    break
            else:
                loads.append((index, None, None))
    return loads


def firmware_log_problems(lines, variant, cmos_pei_size):
    """What the PEI and DXE cores' own lines must show for a variant whose PEIMs run."""
    problems = []
    for name, guid in (('VariableBridgePei', BRIDGE_PEI), ('CmosPei', CMOS_PEI), ('CmosConsumerPei', CONSUMER_PEI)):
        loads = peim_loads(lines, guid)
        if len(loads) != 1 or loads[0][1] is None:
            problems.append(f'{name} ({guid}): {len(loads)} "Loading PEIM" lines with an address, not 1')
    cmos = peim_loads(lines, CMOS_PEI)
    if len(cmos) != 1 or cmos[0][1] is None:
        return problems
    start, base, _ = cmos[0]
    end = next((n for n in range(start + 1, len(lines)) if LOADING_PEIM.match(lines[n])), len(lines))
    if f'Install PPI: {CMOS_ACCESS_PPI}' not in (line.strip() for line in lines[start:end]):
        problems.append(f'no "Install PPI: {CMOS_ACCESS_PPI}" (CMOS_ACCESS_PPI) while CmosPei ran')
    # The bridge's PPI must be there when CmosPei saves the damaged CMOS.
    if f'Install PPI: {VARIABLE_WRITE_PPI}' not in (line.strip() for line in lines[:start]):
        problems.append(f'no "Install PPI: {VARIABLE_WRITE_PPI}" (VARIABLE_WRITE_PPI) before CmosPei was loaded')
    memory = memory_installed_at(lines)
    if memory is None:
        problems.append('no install of the memory-discovered PPI in the log')
    elif (start < memory) != (variant == 'apriori'):
        problems.append(f'CmosPei ran {"after" if start > memory else "before"} memory')
    notified = []
    for line in lines:
        m = re.match(r'^Notify: PPI Guid: ' + MEMORY_DISCOVERED_PPI + r', Peim notify entry point: ([0-9A-Fa-fx]+)', line)
        if m:
            notified.append(int(m[1], 16))
    inside = [address for address in notified if base <= address < base + cmos_pei_size]
    if len(inside) != 1:
        where = ', '.join(f'0x{a:X}' for a in notified) or 'none'
        problems.append(f'{len(inside)} memory-discovered notifications inside CmosPei '
                        f'(0x{base:X}..0x{base + cmos_pei_size:X}), not 1; entry points notified: {where}')
    if not any(line.strip() == f'Loading driver {BRIDGE_DXE}' for line in lines):
        problems.append(f'no "Loading driver {BRIDGE_DXE}" (VariableBridgeDxe)')
    return problems


def fwimage_view(fwimage, image):
    """What fwimage map makes of an image: its exit status, each PEIM's PE32
    image base and alignment by file GUID, and the PEI apriori list."""
    result = subprocess.run([sys.executable, fwimage, 'map', image], capture_output=True, text=True)
    images, apriori, current = {}, [], None
    for line in result.stdout.splitlines():
        m = re.match(r'^ *file ([0-9A-F-]{36}) (\S+) at ', line)
        if m:
            current = m[1] if m[2] == 'PEIM' else None
            listed = re.search(r'PEI apriori: (.*)$', line)
            if listed:
                apriori = [guid.strip() for guid in listed[1].split(',')]
            continue
        m = re.match(r'^ *section PE32 at .* ImageBase 0x([0-9A-F]+) alignment 0x([0-9A-F]+)', line)
        if m and current is not None:
            images[current] = (int(m[1], 16), int(m[2], 16))
    return result.returncode, images, apriori, result.stderr


def fwimage_problems(args, image, lines, variant):
    """fwimage's view of the image against the PEI core's: the apriori list,
    and where our PEIMs lie in the PEI volume (before memory they run there,
    at the address the PEI core loads or refuses them at)."""
    status, images, apriori, errors = fwimage_view(args.fwimage, image)
    problems = []
    ours = (('VariableBridgePei', BRIDGE_PEI), ('CmosPei', CMOS_PEI))
    # Without Align=Auto fwimage may well report the images off their
    # alignment; an image BaseTools made with the rules must map clean.
    if variant != 'no-align' and status != 0:
        problems.append(f'fwimage map exits {status} on the image: {errors.strip()}')
    in_apriori = [guid for _, guid in ours if guid in apriori]
    if variant == 'volume' and in_apriori:
        problems.append(f'fwimage map shows {in_apriori} in the PEI apriori file of the volume-order image')
    if variant != 'volume' and in_apriori != [BRIDGE_PEI, CMOS_PEI]:
        problems.append(f'fwimage map shows the PEI apriori file {apriori}, not the bridge and then CmosPei')
    memory = memory_installed_at(lines) or len(lines)
    for name, guid in ours:
        if guid not in images:
            problems.append(f'fwimage map shows no PE32 image in a PEIM file {guid} ({name})')
            continue
        base, alignment = images[guid]
        first = next((n for n, _, _ in peim_loads(lines, guid) if n < memory), None)
        if variant == 'volume' or first is None:
            continue
        if variant == 'apriori':
            loaded = peim_loads(lines[first:], guid)[0][1]
            if base != loaded or base % alignment:
                problems.append(f'{name}: fwimage map shows ImageBase 0x{base:X} alignment 0x{alignment:X}, the '
                                f'PEI core loaded it at 0x{loaded or 0:X}')
        else:
            refused = next((MISALIGNED.search(line) for line in lines[first + 1:first + 3] if MISALIGNED.search(line)),
                           None)
            if refused is None or int(refused[1], 16) != base or base % alignment == 0:
                problems.append(f'{name}: fwimage map shows ImageBase 0x{base:X} alignment 0x{alignment:X}, the '
                                f'PEI core refused the image at {"0x" + refused[1] if refused else "no address"}')
    return problems


def memory_installed_at(lines):
    """Index of the line installing the memory-discovered PPI, or None."""
    return next((n for n, line in enumerate(lines) if line.startswith('Install PPI: ' + MEMORY_DISCOVERED_PPI)), None)


def misaligned_problems(lines):
    """Without Align=Auto the PEI core refuses each of our apriori PEIMs where
    it lies in the volume, and nothing of ours runs before memory. This PEI
    core tries undispatched PEIMs again once memory is there, from a copy it
    loads into RAM, so they may still run then: the pre-memory placement is
    what is lost, silently."""
    problems = []
    memory = memory_installed_at(lines)
    if memory is None:
        return ['no install of the memory-discovered PPI in the log']
    for name, guid in (('VariableBridgePei', BRIDGE_PEI), ('CmosPei', CMOS_PEI)):
        loads = [n for n, _, _ in peim_loads(lines, guid) if n < memory]
        if not loads:
            problems.append(f'{name}: no "Loading PEIM {guid}" before memory')
        elif not all(any(MISALIGNED.search(line) for line in lines[n + 1:n + 3]) for n in loads):
            problems.append(f'{name}: loaded before memory without the refusal "PEIM Image Address ... '
                            "doesn't meet with section alignment 0x20\"")
    if any(line.strip() == f'Install PPI: {CMOS_ACCESS_PPI}' for line in lines[:memory]):
        problems.append('CMOS_ACCESS_PPI was installed before memory although CmosPei is misaligned')
    later = peim_loads(lines[memory:], CMOS_PEI)
    print(f'after memory the PEI core loaded CmosPei {len(later)} time(s) from RAM'
          + (f', at 0x{later[0][1]:X}' if later and later[0][1] is not None else ''))
    return problems


def boot(args):
    variant = args.variant
    out = os.path.join(args.out, variant)
    image = os.path.join(out, 'OVMF_CODE.fd')
    if not os.path.exists(image):
        print(f'FAILED: no {image} (edk2_ovmf_build makes it)')
        return 1
    stage = 'before memory' if variant == 'apriori' else 'after memory'
    boot_args = argparse.Namespace(qemu=args.qemu, vars=args.vars)
    if variant == 'no-align':
        # Nothing of ours can run; the platform still reaches the shell.
        config = ovmf_boot.Config([], [], shell=True)
    else:
        expect = [ovmf_boot.passed('CmosRecordPei', stage, 'runs before CMOS_ACCESS_PPI is installed'),
                  ovmf_boot.passed('BridgeRecordCheckPei', stage, 'the bridge recorded one WriteVariable call'),
                  ovmf_boot.passed('BridgeRecordCheckPei', stage, 'record name is "RtcData0000"'),
                  ovmf_boot.passed('BridgeRecordCheckPei', stage,
                                   'record data 0x0E..0xFF is the CMOS read before the module'),
                  CONSUMER_LINE,
                  f'VariableBridgeDxe: record 1 "RtcData0000" {ovmf_boot.RTC_DATA_VENDOR} attributes 0x00000006 '
                  'size 256: SetVariable EFI_SUCCESS',
                  'VariableBridgeDxe: 1 record: 1 set, 0 failed, 0 skipped']
        config = ovmf_boot.Config([], expect, shell=True,
                                  commands=[f'dmpstore RtcData0000 -guid {ovmf_boot.RTC_DATA_VENDOR}'],
                                  check=ovmf_boot.rtc_data_set_from_record)
    outcome, lines, serial, seconds = ovmf_boot.boot(config, boot_args, image, out)
    problems = ovmf_boot.judge(config, outcome, lines, serial)
    if variant == 'no-align':
        problems += misaligned_problems(lines)
    else:
        problems += firmware_log_problems(lines, variant, image_size(args.cmos_pei))
    problems += fwimage_problems(args, image, lines, variant)
    print(f'EDK II OVMF boot "{variant}": {outcome} after {seconds:.1f} s; logs in {out}')
    if problems:
        print('FAILED:\n  ' + '\n  '.join(problems))
    return 1 if problems else 0


def no_binary_rule(args):
    platform_files(args)
    log = os.path.join(args.out, 'build-no-rule.log')
    os.makedirs(args.out, exist_ok=True)
    status, output, seconds = workspace(args).build(fdf_name('no-rule'), log=log)
    print(f'build without the binary PEIM rule: status {status} after {seconds:.1f} s, log {log}')
    problems = []
    if status == 0:
        problems.append('the build succeeded')
    if not re.search(r'error F003: Don\'t Find common rule RULE\.COMMON\.PEIM\.BINARY for INF CmosPkg/', output):
        problems.append('no "error F003: Don\'t Find common rule RULE.COMMON.PEIM.BINARY for INF CmosPkg/..."')
    # It stops while reading the platform, before any module is compiled.
    compiled = [line for line in output.splitlines() if re.match(r'^"?\S*gcc"? ', line) or line.startswith('Building ... ')]
    if compiled:
        problems.append(f'{len(compiled)} compile or module lines before the error, the first: {compiled[0]}')
    if problems:
        print(output[-3000:])
        print('FAILED:\n  ' + '\n  '.join(problems))
    return 1 if problems else 0


def check_usage(args):
    """Every usage comment of our .inf files in words BaseTools knows; the
    modules' AutoGen is enough (genmake), nothing is compiled."""
    os.makedirs(args.out, exist_ok=True)
    log = os.path.join(args.out, 'check-usage.log')
    status, output, seconds = workspace(args).build(None, 'genmake', dsc=USAGE_DSC, log=log, extra=['--check-usage'])
    print(f'build --check-usage on {USAGE_DSC}: status {status} after {seconds:.1f} s, log {log}')
    if status != 0:
        print(output[-3000:])
        print('FAILED: build --check-usage refused the modules')
    return status


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('action', choices=('build', 'boot', 'no-binary-rule', 'check-usage'))
    parser.add_argument('variant', nargs='?', choices=VARIANTS)
    parser.add_argument('--tree', required=True)
    parser.add_argument('--patch', required=True)
    parser.add_argument('--packages-path', required=True)
    parser.add_argument('--test-package', required=True, help='its path in the package path')
    parser.add_argument('--out', required=True)
    parser.add_argument('--jobs', type=int, default=2)
    parser.add_argument('--qemu', required=True)
    parser.add_argument('--vars', required=True)
    parser.add_argument('--cmos-pei', required=True, help="CmosPkg's CmosPei.efi")
    parser.add_argument('--fwimage', required=True)
    args = parser.parse_args()
    if (args.action == 'boot') != (args.variant is not None):
        parser.error('boot takes a variant, the other actions none')
    return {'build': build, 'boot': boot, 'no-binary-rule': no_binary_rule, 'check-usage': check_usage}[args.action](args)


if __name__ == '__main__':
    sys.exit(main())
