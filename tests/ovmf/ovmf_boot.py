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
import shutil
import subprocess
import sys
import time

PEI_FV = '6938079B-B503-4E3D-9D24-B28337A25806'
DXE_FV = '7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1'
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
    image = os.path.join(out, 'image.fd')
    # With DXE drivers the PEI volume's edit goes to a file of its own, which the second edit reads.
    pei_image = os.path.join(out, 'image-pei.fd') if config.drivers else image
    command = [sys.executable, args.fwimage, 'insert', args.code, '-o', pei_image, '--fv', PEI_FV]
    for name, apriori in config.files:
        command += ['--apriori' if apriori else '--file', ffs[name]]
    if config.rebase:
        command.append('--rebase')
    commands = [command]
    if config.drivers:
        # The DXE core loads drivers into memory and relocates them: no rebase.
        commands.append([sys.executable, args.fwimage, 'insert', pei_image, '-o', image, '--fv', DXE_FV] +
                        [item for name in config.drivers for item in ('--file', ffs[name])])
    with open(os.path.join(out, 'fwimage.txt'), 'w') as report:
        for command in commands:
            result = subprocess.run(command, capture_output=True, text=True)
            report.write(' '.join(command) + '\n' + result.stdout + result.stderr)
            print(result.stdout + result.stderr, end='')
            if result.returncode != 0:
                raise SystemExit(f'fwimage insert failed with status {result.returncode}')
    return image


def boot(config, args, image, out):
    vars_copy = os.path.join(out, 'vars.fd')
    shutil.copyfile(args.vars, vars_copy)
    debug_log = os.path.join(out, 'debug.log')
    serial_log = os.path.join(out, 'serial.log')
    for log in (debug_log, serial_log):
        if os.path.exists(log):
            os.unlink(log)
    command = [args.qemu, '-machine', 'q35,smm=on,accel=tcg', '-m', '256', '-display', 'none', '-nodefaults',
               '-no-reboot', '-global', 'driver=cfi.pflash01,property=secure,value=on',
               '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={image}',
               '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}',
               '-debugcon', f'file:{debug_log}', '-global', 'isa-debugcon.iobase=0x402',
               '-device', 'isa-debug-exit,iobase=0xf4,iosize=0x04']
    # Commands for the shell go in through the serial line: QEMU's standard
    # input, with its standard output (the serial output) into the log.
    typing = bool(config.commands)
    command += ['-serial', 'stdio'] if typing else ['-serial', f'file:{serial_log}']
    started = time.monotonic()
    serial_out = open(serial_log, 'wb') if typing else None
    qemu = subprocess.Popen(command, stdin=subprocess.PIPE if typing else subprocess.DEVNULL,
                            stdout=serial_out)
    outcome = None
    pending = list(config.commands)
    key_sent = False
    try:
        while outcome is None:
            if qemu.poll() is not None:
                outcome = f'exit status {qemu.returncode}'
            elif time.monotonic() - started > BOOT_TIMEOUT:
                outcome = 'timeout'
            elif config.shell and os.path.exists(serial_log):
                with open(serial_log, 'rb') as serial:
                    text = serial.read()
                if SHELL_BANNER in text and SHELL_STARTED in text:
                    prompts = text.count(SHELL_PROMPT)
                    if not typing:
                        outcome = 'shell'
                    elif not key_sent:
                        # Any key but ESC ends the countdown at once; no startup.nsh is there.
                        qemu.stdin.write(b'\r')
                        qemu.stdin.flush()
                        key_sent = True
                    elif prompts > len(config.commands) - len(pending):
                        # A prompt after each command typed so far: the next one, or done.
                        if pending:
                            qemu.stdin.write(pending.pop(0).encode('ascii') + b'\r')
                            qemu.stdin.flush()
                        else:
                            outcome = 'shell'
            if outcome is None:
                time.sleep(0.05)
    finally:
        if qemu.poll() is None:
            qemu.terminate()
            qemu.wait(10)
        if serial_out is not None:
            serial_out.close()
    seconds = time.monotonic() - started
    with open(debug_log, 'rb') if os.path.exists(debug_log) else open(os.devnull, 'rb') as log:
        lines = log.read().decode('ascii', 'replace').splitlines()
    with open(serial_log, 'rb') if os.path.exists(serial_log) else open(os.devnull, 'rb') as log:
        serial = log.read()
    return outcome, lines, serial, seconds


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
