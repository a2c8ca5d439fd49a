#!/usr/bin/env python3
"""One boot of Debian's 32-bit OVMF with the CMOS PEIM and test PEIMs put
into its PEI firmware volume by fwimage. The PEIMs report PASS/FAIL lines on
the debug console (port 0x402); the last one ends QEMU through isa-debug-exit,
or the boot goes on to the UEFI shell. The verdict comes from the log: no
FAIL line, the tally line agreeing with the lines, and every line this
configuration must show.

Usage: ovmf_boot.py CONFIG --fwimage PY --qemu QEMU --code FD --vars FD
                    --out DIR --ffs NAME=FILE...
The image, the logs and the fwimage report stay in DIR."""
import argparse
import os
import re
import sys

import ovmf_qemu

BOOT_TIMEOUT = 90


class Config:
    def __init__(self, files, expect, rebase=False, shell=False):
        self.files = files      # (PEIM, in the apriori file), in insertion order
        self.expect = expect    # lines (their start) the debug log must hold
        self.rebase = rebase
        self.shell = shell      # the boot goes on to the UEFI shell instead of ending in a PEIM


def passed(peim, stage, check):
    return f'PASS {peim} ({stage}): {check}'


FOLLOWS = 'the mirror in the current HOB list follows the write'
CONFIGS = {
    # Dispatched in FV order after PlatformPei has installed permanent memory.
    'post-memory': Config(
        [('CmosPei', False), ('CmosConsumerPei', False), ('CmosCheckFinalPei', False)],
        ['CmosConsumerPei: boot count 0x01 stored in CMOS byte 0x40 of 0x100; mirror HOB valid 0x01, '
         'mirror byte 0x40 0x01',
         passed('CmosCheckFinalPei', 'after memory', 'CMOS_ACCESS_PPI is installed'),
         passed('CmosCheckFinalPei', 'after memory', FOLLOWS)]),
    # The module and an early check from the apriori file, before memory; a
    # late check after the PEI Foundation has moved to permanent memory.
    'move': Config(
        [('CmosPei', True), ('CmosCheckPei', True), ('CmosCheckFinalPei', False)],
        [passed('CmosCheckPei', 'before memory', FOLLOWS),
         passed('CmosCheckFinalPei', 'after memory', 'Write of 4 bytes at 0x44 returns EFI_SUCCESS'),
         passed('CmosCheckFinalPei', 'after memory', FOLLOWS)],
        rebase=True),
    # QEMU's CMOS fails the full checksum on every cold boot: the module saves
    # it through the recording variable-write PPI and resets it.
    'recovery': Config(
        [('CmosRecordPei', True), ('VariableWriteRecorderPei', True), ('CmosPei', True),
         ('CmosCheckFinalPei', True)],
        [passed('CmosRecordPei', 'before memory', 'runs before CMOS_ACCESS_PPI is installed'),
         'info VariableWriteRecorderPei: WriteVariable name "RtcData0000" vendor '
         '5B0A9C37-71E2-4F08-B6D4-2E93A7C1F560 attributes 0x00000006 size 256',
         passed('VariableWriteRecorderPei', 'before memory', 'data 0x0E..0xFF is the CMOS read before the module'),
         passed('CmosCheckFinalPei', 'before memory', 'the variable-write PPI was called once on a recovery'),
         passed('CmosCheckFinalPei', 'before memory', 'CMOS 0x0E..0x7F is what the boot makes of the CMOS'),
         passed('CmosCheckFinalPei', 'before memory', 'mirror 0x0E..0xFF is what the boot makes of the CMOS')],
        rebase=True),
    # The platform still boots to the UEFI shell with the module in.
    'shell': Config(
        [('CmosPei', False), ('CmosConsumerPei', False), ('CmosCheckPei', False)],
        ['CmosConsumerPei: boot count 0x01',
         passed('CmosCheckPei', 'after memory', FOLLOWS)],
        shell=True),
}
# The shell's banner, then its offer to skip startup.nsh: the shell has
# started and mapped the devices. Its prompt would follow only after the
# offer's five-second countdown, which shows nothing more.
SHELL_BANNER = b'UEFI Interactive Shell'
SHELL_STARTED = b' in 5 seconds to skip '  # between colour escapes


def build_image(config, args, ffs, out):
    files = [(ffs[name], apriori) for name, apriori in config.files]
    return ovmf_qemu.insert_files(args.fwimage, args.code, out, [(ovmf_qemu.PEI_FV, files, config.rebase)])


def boot(config, args, image, out):
    command, debug_log, serial_log = ovmf_qemu.qemu_command(args.qemu, image, args.vars, out)

    def shell_started():
        text = ovmf_qemu.read_bytes(serial_log)
        return 'shell' if SHELL_BANNER in text and SHELL_STARTED in text else None

    outcome, seconds = ovmf_qemu.run_qemu(command, BOOT_TIMEOUT, shell_started if config.shell else None)
    return outcome, ovmf_qemu.read_lines(debug_log), seconds


def judge(config, outcome, lines):
    problems = []
    if config.shell and outcome != 'shell':
        problems.append(f'the boot did not reach the UEFI shell ({outcome})')
    if not config.shell:
        # isa-debug-exit gives (v << 1) | 1: 1 when every check passed, 3 otherwise.
        if outcome not in ('exit status 1', 'exit status 3'):
            problems.append(f'QEMU did not end through isa-debug-exit ({outcome})')
        tally = [m for m in (re.match(r'^(\d+) passed, (\d+) failed$', line) for line in lines) if m]
        passes = sum(line.startswith('PASS ') for line in lines)
        fails = sum(line.startswith('FAIL ') for line in lines)
        if not tally:
            problems.append('no tally line "N passed, M failed" from the last test PEIM')
        elif (int(tally[-1][1]), int(tally[-1][2])) != (passes, fails):
            problems.append(f'tally line "{tally[-1][0]}" disagrees with {passes} PASS and {fails} FAIL lines')
    for line in lines:
        if line.startswith('FAIL '):
            problems.append(line)
    for wanted in config.expect:
        if not any(line.startswith(wanted) for line in lines):
            problems.append(f'missing: {wanted}')
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('config', choices=sorted(CONFIGS))
    parser.add_argument('--fwimage', required=True)
    parser.add_argument('--qemu', required=True)
    parser.add_argument('--code', required=True)
    parser.add_argument('--vars', required=True)
    parser.add_argument('--out', required=True)
    parser.add_argument('--ffs', action='append', default=[], metavar='NAME=FILE')
    args = parser.parse_args()
    ffs = dict(item.split('=', 1) for item in args.ffs)
    config = CONFIGS[args.config]
    os.makedirs(args.out, exist_ok=True)

    image = build_image(config, args, ffs, args.out)
    outcome, lines, seconds = boot(config, args, image, args.out)
    print('\n'.join(lines))
    problems = judge(config, outcome, lines)
    print(f'OVMF boot "{args.config}": {outcome} after {seconds:.1f} s; logs in {args.out}')
    passes = sum(line.startswith('PASS ') for line in lines)
    if problems:
        print('FAILED:\n  ' + '\n  '.join(problems))
    print(f'{passes} passed, {len(problems)} failed')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
