#!/usr/bin/env python3
"""One boot of Debian's 32-bit OVMF with the CMOS PEIM and test PEIMs put
into its PEI firmware volume by fwimage (and DXE drivers into its DXE
volume). The PEIMs report PASS/FAIL lines on the debug console (port 0x402);
the last one ends QEMU through isa-debug-exit, or the boot goes on to the
UEFI shell, which may be given commands on the serial line. The verdict
comes from the log: no FAIL line, the tally line agreeing with the lines,
every line this configuration must show, and the configuration's own check
of the shell's output.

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
    def __init__(self, files, expect, rebase=False, shell=False, drivers=(), commands=(), check=None):
        self.files = files      # (PEIM, in the apriori file), in insertion order
        self.expect = expect    # lines (their start) the debug log must hold
        self.rebase = rebase
        self.shell = shell      # the boot goes on to the UEFI shell instead of ending in a PEIM
        self.drivers = drivers  # DXE drivers for the DXE volume, in insertion order
        self.commands = commands  # typed at the shell's prompt, one after the other
        self.check = check      # check(debug lines, serial text) -> problems


def passed(peim, stage, check):
    return f'PASS {peim} ({stage}): {check}'


FOLLOWS = 'the mirror in the current HOB list follows the write'
RTC_DATA_VENDOR = '5B0A9C37-71E2-4F08-B6D4-2E93A7C1F560'
ESCAPES = re.compile(rb'\x1b\[[0-9;?]*[A-Za-z]|\x1b[=>][0-9]*[a-z]?')


def dumped(lines, peim, label):
    """The 256 bytes a test PEIM dumped under label, or None."""
    rows = {}
    for line in lines:
        m = re.match(r'^data ' + peim + r' \([^)]*\): ' + label + r' 0x([0-9A-F]{2}):((?: [0-9A-F]{2}){16})$', line)
        if m:
            rows[int(m[1], 16)] = bytes(int(b, 16) for b in m[2].split())
    return b''.join(rows[r] for r in range(0, 256, 16)) if sorted(rows) == list(range(0, 256, 16)) else None


def shown_by_dmpstore(serial, name, vendor):
    """Attributes, size and data of the variable as the shell's dmpstore showed it, or None."""
    text = ESCAPES.sub(b'', serial).decode('ascii', 'replace')
    m = re.search(r"Variable (\S+) '" + vendor + ':' + name + r"' DataSize = 0x([0-9A-F]+)\r?\n", text)
    if not m:
        return None
    size, data = int(m[2], 16), b''
    for row in text[m.end():].splitlines():
        r = re.match(r'^ +([0-9A-F]{8}): ((?:[0-9A-F]{2}[ -]){15}[0-9A-F]{2}) ', row)
        if not r or int(r[1], 16) != len(data) or len(data) >= size:
            break
        data += bytes(int(b, 16) for b in re.split('[ -]', r[2]))
    return m[1], size, data[:size]


def rtc_data_set_from_record(lines, serial):
    """The shell shows RtcData0000 as the bridge's DXE driver set it: boot
    service and runtime access only, the 256 bytes of the record HOB that
    BridgeRecordCheckPei found and judged."""
    record = dumped(lines, 'BridgeRecordCheckPei', 'RtcData0000 record')
    shown = shown_by_dmpstore(serial, 'RtcData0000', RTC_DATA_VENDOR)
    if record is None:
        return ['no dump of the record data from BridgeRecordCheckPei']
    if shown is None:
        return ['the shell\'s dmpstore did not show RtcData0000']
    attributes, size, data = shown
    problems = []
    if attributes != 'RT+BS':
        problems.append(f'dmpstore shows attributes {attributes}, not RT+BS (6, volatile)')
    if size != 256 or data != record:
        differ = [f'0x{n:02X}' for n in range(min(len(data), 256)) if data[n] != record[n]]
        problems.append(f'dmpstore shows {size} bytes, {len(data)} read, differing from the record at {differ[:8]}')
    return problems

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
    # A platform without a variable-write PPI of its own: the bridge's PEIM
    # records the save of QEMU's damaged CMOS in a HOB before memory, its DXE
    # driver sets "RtcData0000" once the variable services are up, and the
    # shell shows the variable with the bytes of the record.
    'bridge': Config(
        [('CmosRecordPei', True), ('VariableBridgePei', True), ('CmosPei', True), ('BridgeRecordCheckPei', True)],
        [passed('CmosRecordPei', 'before memory', 'runs before CMOS_ACCESS_PPI is installed'),
         passed('BridgeRecordCheckPei', 'before memory', 'the bridge recorded one WriteVariable call'),
         passed('BridgeRecordCheckPei', 'before memory', 'record name is "RtcData0000"'),
         passed('BridgeRecordCheckPei', 'before memory', 'record data 0x0E..0xFF is the CMOS read before the module'),
         f'VariableBridgeDxe: record 1 "RtcData0000" {RTC_DATA_VENDOR} attributes 0x00000006 size 256: '
         'SetVariable EFI_SUCCESS',
         'VariableBridgeDxe: 1 record: 1 set, 0 failed, 0 skipped'],
        rebase=True, shell=True, drivers=['VariableBridgeDxe'],
        commands=[f'dmpstore RtcData0000 -guid {RTC_DATA_VENDOR}'], check=rtc_data_set_from_record),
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
SHELL_PROMPT = b'Shell> '


def build_image(config, args, ffs, out):
    files = [(ffs[name], apriori) for name, apriori in config.files]
    # The DXE core loads drivers into memory and relocates them: no rebase.
    drivers = [(ffs[name], False) for name in config.drivers]
    return ovmf_qemu.insert_files(args.fwimage, args.code, out,
                                  [(ovmf_qemu.PEI_FV, files, config.rebase), (ovmf_qemu.DXE_FV, drivers, False)])


def boot(config, args, image, out):
    # Commands for the shell go in through the serial line: QEMU's standard
    # input, with its standard output (the serial output) into the log.
    typing = bool(config.commands)
    command, debug_log, serial_log = ovmf_qemu.qemu_command(args.qemu, image, args.vars, out, typed=typing)
    pending = list(config.commands)
    key_sent = False

    def at_shell(qemu):
        nonlocal key_sent
        text = ovmf_qemu.read_bytes(serial_log)
        if SHELL_BANNER not in text or SHELL_STARTED not in text:
            return None
        if not typing:
            return 'shell'
        if not key_sent:
            # Any key but ESC ends the countdown at once; no startup.nsh is there.
            qemu.stdin.write(b'\r')
            qemu.stdin.flush()
            key_sent = True
        elif text.count(SHELL_PROMPT) > len(config.commands) - len(pending):
            # A prompt after each command typed so far: the next one, or done.
            if not pending:
                return 'shell'
            qemu.stdin.write(pending.pop(0).encode('ascii') + b'\r')
            qemu.stdin.flush()
        return None

    outcome, seconds = ovmf_qemu.run_qemu(command, BOOT_TIMEOUT, at_shell if config.shell else None,
                                          serial_log if typing else None)
    return outcome, ovmf_qemu.read_lines(debug_log), ovmf_qemu.read_bytes(serial_log), seconds


def judge(config, outcome, lines, serial):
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
    if config.check is not None:
        problems += config.check(lines, serial)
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
    outcome, lines, serial, seconds = boot(config, args, image, args.out)
    print('\n'.join(lines))
    problems = judge(config, outcome, lines, serial)
    print(f'OVMF boot "{args.config}": {outcome} after {seconds:.1f} s; logs in {args.out}')
    passes = sum(line.startswith('PASS ') for line in lines)
    if problems:
        print('FAILED:\n  ' + '\n  '.join(problems))
    print(f'{passes} passed, {len(problems)} failed')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
