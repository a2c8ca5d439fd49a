#!/usr/bin/env python3
"""The emulated-PC boot of the PE32 PEIM on one platform, the test kernel's
report judged by its last "N passed, M failed" line.

  emulated_boot.py qemu  --emulator QEMU  --kernel K --peim P --work DIR
  emulated_boot.py bochs --emulator BOCHS --kernel K --peim P --work DIR [--cd CD] [--power-cycles]
  emulated_boot.py make-cd --kernel K --peim P --args "platform=bochs ..." --out CD

QEMU boots the kernel itself (-kernel, the PEIM as -initrd) with every check.
Bochs boots a GRUB CD holding the kernel, its command line and the PEIM as a
multiboot module, on a 256-byte CMOS image file this script writes; Bochs
writes CMOS back into that file at every orderly exit, so a second run on it
is the next boot with the battery in. Without --power-cycles the Bochs run is
every check, on a damaged image with a pattern in its upper bank; with it, the
chains of single boots below, each run judged by the kernel's report and the
image file it leaves, held to the kernel's dumps and to this harness's own
account of the CMOS rules (tests/linux/cmos_rules.py).
"""
import argparse
import os
import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / 'linux'))
import cmos_rules as rules  # noqa: E402

REPORT = re.compile(r'^(\d+) passed, (\d+) failed$')
DUMP = re.compile(r'^info (cmos|saved) 0x([0-9A-F]{2}):((?: [0-9A-F]{2}){16})$')
# Seconds a run may take: Bochs, and QEMU (inside its test's 120 s).
RUN_TIMEOUT = 180
QEMU_TIMEOUT = 90

# The lower-bank bytes the Bochs BIOS needs, which the harness owns and puts
# back between power cycles: hard-disk type none, the memory sizes of a 32 MiB
# guest, CD first. Bochs itself sets the equipment byte 0x14 and the AT
# checksum 0x2E..0x2F at power-on. Extended memory at 0x30..0x31 is given as
# 31620 KiB (0x7B84), under the guest's 31744, since it is the one size near it
# whose high byte complements its low byte, as the module keeps 0x31: the
# module's own writes then leave the BIOS's bytes as the BIOS wants them.
BIOS_BYTES = {
    0x0A: 0x26, 0x0B: 0x02, 0x0D: 0x80,  # RTC registers A, B, D (Bochs loads them from the image)
    0x12: 0x00,
    0x15: 0x80, 0x16: 0x02,              # base memory 640 KiB
    0x17: 0x84, 0x18: 0x7B,              # extended memory, KiB
    0x30: 0x84, 0x31: 0x7B,
    0x34: 0x00, 0x35: 0x01,              # memory above 16 MiB in 64 KiB blocks
    0x3D: 0x03,                          # boot order: CD first
    0x5B: 0x00, 0x5C: 0x00, 0x5D: 0x00,  # memory above 4 GiB
}

# What Bochs sets in 0x0E..0xFF at power-on: the equipment byte, the AT
# checksum over 0x10..0x2D, and its clock's century at 0x32 and 0x37.
BOCHS_SETS = (0x14, 0x2E, 0x2F, 0x32, 0x37)

BOCHSRC = """\
memory: guest=32, host=32
romimage: file=/usr/share/bochs/BIOS-bochs-latest
vgaromimage: file=/usr/share/vgabios/vgabios.bin
cpu: model=p4_willamette, ips=50000000
clock: sync=none, time0=946684800
cmosimage: file={image}, rtc_init=time0
ata0-master: type=cdrom, path={cd}, status=inserted
boot: cdrom
display_library: sdl2
port_e9_hack: enabled=1
panic: action=fatal
log: {log}
"""


class Failure(Exception):
    pass


def base_image(upper_pattern):
    image = bytearray(256)
    for offset, value in BIOS_BYTES.items():
        image[offset] = value
    if upper_pattern:
        for offset in range(0x80, 0x100):
            image[offset] = (0x5A + 7 * offset) & 0xFF
    return image


def put_back_bios_bytes(image):
    """The next power-on: the BIOS's bytes as it needs them, nothing else."""
    image = bytearray(image)
    for offset, value in BIOS_BYTES.items():
        if offset >= 0x0E:
            image[offset] = value
    return image


def make_cd(kernel, peim, args, out):
    tree = Path(str(out) + '.tree')
    (tree / 'boot' / 'grub').mkdir(parents=True, exist_ok=True)
    (tree / 'boot' / 'kernel.elf').write_bytes(Path(kernel).read_bytes())
    (tree / 'boot' / 'CmosPei.efi').write_bytes(Path(peim).read_bytes())
    (tree / 'boot' / 'grub' / 'grub.cfg').write_text(
        'set timeout=0\n'
        f'multiboot /boot/kernel.elf {args}\n'
        'module /boot/CmosPei.efi\n'
        'boot\n')
    result = subprocess.run(
        ['grub-mkrescue', '-d', '/usr/lib/grub/i386-pc', '--install-modules=multiboot normal iso9660 biosdisk',
         '--fonts=', '--locales=', '--themes=', '--compress=xz', '-o', str(out), str(tree)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        raise Failure(f'grub-mkrescue failed:\n{result.stdout}')


def report_of(log_text):
    """The kernel's lines, the verdict of the last report line, and its dumps."""
    lines = log_text.splitlines()
    last = None
    for line in lines:
        if REPORT.match(line):
            last = line
    dumps = {}
    for line in lines:
        match = DUMP.match(line)
        if match:
            image = dumps.setdefault(match.group(1), bytearray(256))
            row = int(match.group(2), 16)
            image[row:row + 16] = bytes.fromhex(match.group(3))
    return last, dumps


def judge_report(name, log_text):
    last, dumps = report_of(log_text)
    match = REPORT.match(last or '')
    if not match:
        raise Failure(f'{name}: no "N passed, M failed" line')
    if match.group(2) != '0':
        raise Failure(f'{name}: {last}')
    return last, dumps


def run_bochs(bochs, cd, image, work, name):
    """One Bochs process on the image file; returns the kernel's report and
    the image file as Bochs left it. Bochs's exit status says nothing."""
    name = re.sub(r'[^a-z0-9]+', '-', name.lower()).strip('-')
    image_path = work / f'{name}.cmos'
    image_path.write_bytes(bytes(image))
    config = work / f'{name}.bochsrc'
    config.write_text(BOCHSRC.format(image=image_path, cd=cd, log=work / f'{name}.bochs.log'))
    commands = work / 'continue.rc'
    commands.write_text('c\n')
    log = work / f'{name}.log'
    env = dict(os.environ, SDL_VIDEODRIVER='dummy')
    with open(log, 'w') as out:
        try:
            subprocess.run([bochs, '-q', '-f', str(config), '-rc', str(commands)], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=subprocess.STDOUT, env=env, timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            pass
    text = log.read_text(errors='replace')
    after = image_path.read_bytes()
    if len(after) != 256:
        raise Failure(f'{name}: the image file holds {len(after)} bytes after the run')
    return text, bytearray(after)


def expect(condition, what):
    if not condition:
        raise Failure(what)
    print(f'  ok: {what}')


def hexes(offsets):
    return ' '.join(f'0x{offset:02X}' for offset in offsets[:12]) or 'none'


def judge_file(name, after, dumps, checksums=True):
    """The file holds what the kernel last read through the ports, and both
    checksums are right over it unless power failed mid-write."""
    cmos = dumps.get('cmos')
    expect(cmos is not None, f'{name}: the kernel dumped CMOS')
    diff = rules.differences(after, cmos)
    expect(not diff, f'{name}: the image file holds 0x0E..0xFF as the kernel read them (differ: {hexes(diff)})')
    if checksums:
        expect(rules.low_valid(after) and rules.full_valid(after), f'{name}: both checksums right over the image file')


class BochsRuns:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.cds = {}

    def cd(self, command_line):
        if command_line not in self.cds:
            path = self.work / f'cd{len(self.cds)}.iso'
            make_cd(self.args.kernel, self.args.peim, 'platform=bochs ' + command_line, path)
            self.cds[command_line] = path
        return self.cds[command_line]

    def run(self, name, command_line, image, cd=None, checksums=True):
        started = time.monotonic()
        text, after = run_bochs(self.args.emulator, cd or self.cd(command_line), image, self.work, name)
        last, dumps = judge_report(name, text)
        print(f'{name} ({command_line}): {last}, {time.monotonic() - started:.1f} s')
        judge_file(name, after, dumps, checksums)
        return text, after, dumps

    def checks(self, cd):
        """Every check of the emulated boot, on a damaged image with a pattern in its upper bank."""
        self.run('checks', 'run=checks', base_image(upper_pattern=True), cd)

    def recovery_cycle(self):
        """A damaged image with a pattern in its upper bank: the bank reset, the
        old bank saved; the next boot healthy, the reset bank kept."""
        damaged = base_image(upper_pattern=True)
        _, first, dumps = self.run('recovery', 'run=boot', damaged)
        expect(all(first[offset] == 0 for offset in range(0x80, 0x100)),
               'recovery: the upper bank reads 0 throughout in the image file')
        # What the boot found: the image as written, but for what Bochs sets at power-on.
        found = bytearray(damaged)
        for offset in BOCHS_SETS:
            found[offset] = first[offset]
        diff = rules.differences(first, rules.after_reset(found))
        expect(not diff, f'recovery: the image file is what a reset of the image stores: the kept bytes, zeros,'
                         f' 0x31 and the checksums (differ: {hexes(diff)})')
        saved = dumps.get('saved')
        expect(saved is not None and saved[0x80:] == damaged[0x80:],
               'recovery: the saved "RtcData0000" holds the old upper bank byte for byte')
        return self.healthy_next_boot('recovery, next boot', first)

    def healthy_next_boot(self, name, before):
        image = put_back_bios_bytes(before)
        text, after, dumps = self.run(name, 'run=boot', image)
        expect('info boot finds: healthy' in text and 'saved' not in dumps, f'{name}: healthy, nothing saved')
        diff = rules.differences(after, image)
        expect(not diff, f'{name}: the image file is as the boot found it, byte for byte (differ: {hexes(diff)})')
        return after

    def write_cycle(self, name, at, count, before):
        """A PPI write of the complement of at..at+count-1; the next boot healthy, the bytes kept."""
        image = put_back_bios_bytes(before)
        _, after, _ = self.run(name, f'run=write at=0x{at:02X} count={count}', image)
        written = list(range(at, at + count))
        wrong = [offset for offset in written if after[offset] != (~image[offset] & 0xFF)]
        expect(not wrong, f'{name}: the image file holds the complement at 0x{at:02X}..0x{at + count - 1:02X}'
                          f' (wrong: {hexes(wrong)})')
        others = [offset for offset in rules.differences(after, image) if offset not in written]
        expect(set(others) <= set(rules.FULL_FIELD),
               f'{name}: every other byte as before but the full checksum field (changed: {hexes(others)})')
        return self.healthy_next_boot(f'{name}, next boot', after)

    def power_cuts(self, before, cuts):
        """The write across the banks' boundary, power cut after its k-th
        data-port write; the next boot recovers from the file, then makes the
        same write cut at the next k, and so on; a last boot finds the last cut."""
        image = put_back_bios_bytes(before)
        previous = None
        for k in cuts + [None]:
            name = f'power cut at {k}' if k is not None else 'after the last power cut'
            command = 'run=boot' if k is None else f'run=write at=0x78 count=16 cut={k}'
            text, after, dumps = self.run(name, command, image, checksums=k is None)
            if previous is None:
                expect('info boot finds: healthy' in text, f'{name}: the boot before the write finds CMOS healthy')
            else:
                expect('info boot finds: full checksum wrong, recovery' in text,
                       f'{name}: the boot recovers from the file the last cut left')
                saved = dumps.get('saved')
                expect(saved is not None and saved[0x40:] == image[0x40:],
                       f'{name}: the saved "RtcData0000" holds 0x40..0xFF of that file byte for byte')
            if k is not None:
                expect(f'info power cut after data-port write {k} of the PPI write' in text,
                       f'{name}: the write was cut there')
                expect(not rules.full_valid(after), f'{name}: the image file fails the full checksum')
            previous = after
            image = put_back_bios_bytes(after)

    def power_cycles(self):
        healthy = self.recovery_cycle()
        healthy = self.write_cycle('range write 0x70..0xFF', 0x70, 0x90, healthy)
        healthy = self.write_cycle('upper byte 0xC5', 0xC5, 1, healthy)
        # The write stores the full field first, then 0x78..0x7F, then 0x80..0x87:
        # cut inside the field, after it, at the banks' boundary, in the upper bank.
        self.power_cuts(healthy, [1, 2, 10, 14])


def run_qemu(args, work):
    log = work / 'emulated-boot.log'
    command = [args.emulator, '-machine', 'pc', '-accel', 'tcg', '-m', '64', '-display', 'none', '-nodefaults',
               '-no-reboot', '-device', 'isa-debug-exit,iobase=0xf4,iosize=0x04', '-debugcon', f'file:{log}',
               '-kernel', args.kernel, '-initrd', args.peim, '-append', 'platform=qemu run=checks']
    try:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, timeout=QEMU_TIMEOUT).returncode
    except subprocess.TimeoutExpired:
        status = 124
    text = log.read_text(errors='replace') if log.exists() else ''
    print(text, end='')
    # isa-debug-exit gives (v << 1) | 1: only 1 is a pass; 0 is a triple fault.
    verdicts = {1: None, 3: 'checks failed', 0: 'no exit through isa-debug-exit (triple fault or reset)',
                124: 'timed out: the kernel or the PEIM hung'}
    verdict = verdicts.get(status, f'QEMU exited with status {status}')
    if verdict:
        raise Failure(verdict)
    judge_report('QEMU', text)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('platform', choices=['qemu', 'bochs', 'make-cd'])
    parser.add_argument('--emulator')
    parser.add_argument('--kernel', required=True)
    parser.add_argument('--peim', required=True)
    parser.add_argument('--work')
    parser.add_argument('--cd', help='Bochs: the CD of the checks run, as the build made it')
    parser.add_argument('--power-cycles', action='store_true')
    parser.add_argument('--args', help='make-cd: the kernel command line')
    parser.add_argument('--out', help='make-cd: the CD image')
    args = parser.parse_args()
    started = time.monotonic()
    try:
        if args.platform == 'make-cd':
            make_cd(args.kernel, args.peim, args.args, Path(args.out))
            return 0
        work = Path(args.work)
        work.mkdir(parents=True, exist_ok=True)
        if args.platform == 'qemu':
            run_qemu(args, work)
        else:
            runs = BochsRuns(args, work)
            if args.power_cycles:
                runs.power_cycles()
            else:
                runs.checks(args.cd)
    except Failure as failure:
        print(f'emulated boot FAILED on {args.platform}: {failure}')
        return 1
    print(f'emulated boot passed on {args.platform} in {time.monotonic() - started:.1f} s')
    return 0


if __name__ == '__main__':
    sys.exit(main())
