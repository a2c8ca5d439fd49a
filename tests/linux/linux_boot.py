#!/usr/bin/env python3
"""The end-to-end boot: Debian's 32-bit OVMF under qemu-system-x86_64 with the
CMOS PEIM, the variable-write bridge (PEIM and DXE driver) and the early
consumer CmosRecordPei inserted by fwimage; GRUB for 32-bit EFI boots Debian's
amd64 kernel in EFI mixed mode with a busybox initramfs holding the static
cmosctl, whose /init (init.sh) reads and repairs CMOS from Linux. One QEMU
process, two boots: the guest reboots, QEMU keeps CMOS and the variable store.

Judged by what the early consumer read through the ports before the module ran
(port 0x402) and what the guest read through the kernel (serial console),
against this harness's own account of the CMOS rules (cmos_rules.py).

Usage: linux_boot.py --fwimage PY --qemu QEMU --code FD --vars FD --out DIR
                     --ffs NAME=FILE... --kernel VMLINUZ --efivarfs KO
                     --cmosctl STATIC --busybox STATIC --grub-mkstandalone PATH
                     --mkfs-fat PATH --mcopy PATH --mmd PATH --cpio PATH
The disk, initramfs, image and logs stay in DIR."""
import argparse
import os
import re
import shutil
import sys

import cmos_rules as rules
import guest_boot
import live_cases as live
from guest_boot import Verdict, board_image, command_said, detail, guest_reports, offsets

HERE = os.path.dirname(os.path.abspath(__file__))
# The byte written from Linux: neither kept by the reset (so a recovery on the
# second boot would clear it) nor a checksum field, the pair or the century
# bytes 0x32/0x37 that QEMU's RTC owns; below 0x80, where QEMU keeps writes.
WRITE_OFFSET, WRITE_VALUE = 0x50, 0xA5
RECORD_DUMP = re.compile(r'^data CmosRecordPei \([^)]*\): CMOS before the CMOS PEIM 0x([0-9A-F]{2}):((?: [0-9A-F]{2}){16})$')


def build_initramfs(args, out):
    root = os.path.join(out, 'initramfs')
    shutil.rmtree(root, ignore_errors=True)
    for folder in ('bin', 'dev', 'proc', 'sys', 'tmp'):
        os.makedirs(os.path.join(root, folder))
    shutil.copy(args.busybox, os.path.join(root, 'bin', 'busybox'))
    shutil.copy(args.cmosctl, os.path.join(root, 'bin', 'cmosctl'))
    shutil.copy(args.efivarfs, os.path.join(root, 'efivarfs.ko'))
    with open(os.path.join(HERE, 'init.sh')) as source:
        init = source.read().replace('@WRITE_OFFSET@', f'0x{WRITE_OFFSET:02X}') \
                            .replace('@WRITE_VALUE@', f'0x{WRITE_VALUE:02X}') \
                            .replace('@TRIALS@', str(live.TRIALS))
    with open(os.path.join(root, 'init'), 'w') as target:
        target.write(init)
    os.chmod(os.path.join(root, 'init'), 0o755)
    return guest_boot.pack_initramfs(args, root, os.path.join(out, 'initrd.gz'))


def consumer_reads(debug_lines):
    """The CMOS images CmosRecordPei dumped, one per boot."""
    images, rows = [], {}
    for line in debug_lines:
        m = RECORD_DUMP.match(line)
        if not m:
            continue
        row = int(m[1], 16)
        if row == 0:
            rows = {}
        rows[row] = bytes(int(b, 16) for b in m[2].split())
        if row == 0xF0 and len(rows) == 16:
            images.append(bytearray(b''.join(rows[r] for r in range(0, 256, 16))))
    return images


def judge_boot1(v, read, boot):
    saved_expected = rules.boot_image(read)
    v.check(not rules.full_valid(saved_expected), 'boot 1: the consumer read a CMOS whose full checksum is wrong '
            '(QEMU\'s cold CMOS), so the module must recover', 'it is right: no recovery to test')
    saved = boot.files.get('saved')
    if v.check(saved is not None and len(saved) == 260, 'boot 1: Linux shows RtcData0000 in efivarfs, 260 bytes',
               'absent' if 'saved' in boot.absent else 'not 4 + 256 bytes'):
        v.check(saved[:4] == b'\x06\0\0\0', 'boot 1: RtcData0000 has attributes 6', saved[:4].hex())
        found = rules.differences(saved[4:], saved_expected, 0, 0xFF)
        v.check(not found, 'boot 1: RtcData0000 holds the CMOS the consumer read, with the boot rules '
                '(0x00..0x0D zero, 0x30 read as 0 without its complement, the low checksum repaired)',
                f'differs at {detail(saved[4:], saved_expected, found)}')
    ok, why = command_said(boot, 'verify-saved', 1, r'full checksum wrong')
    v.check(ok, 'boot 1: cmosctl verify on the efivarfs file reports the full checksum wrong', why)
    board = board_image(boot.files.get('board'))
    if v.check(board is not None, 'boot 1: the guest reads 242 bytes of CMOS through the nvmem device'):
        reset = rules.after_reset(read)
        found = rules.differences(board, reset, 0x0E, 0x7F)
        v.check(not found, 'boot 1: CMOS 0x0E..0x7F in Linux is what the reset stores over the consumer\'s read',
                f'differs at {detail(board, reset, found)}')
        v.check(all(b == 0xFF for b in board[0x80:]), 'boot 1: 0x80..0xFF read 0xFF in Linux (QEMU: no upper bank)')
        v.check(rules.low_valid(board) and not rules.full_valid(board),
                'boot 1: in Linux the low checksum is right and the full one wrong (the reset stored it over '
                'zeros that the upper bank reads as 0xFF)')
    ok, why = command_said(boot, 'verify-live', 1, r'full checksum.*wrong')
    v.check(ok, 'boot 1: cmosctl verify --live says the full checksum is wrong', why)
    ok, why = command_said(boot, 'write-live', 0, r'')
    v.check(ok, f'boot 1: cmosctl write --live 0x{WRITE_OFFSET:02X} 0x{WRITE_VALUE:02X} succeeds', why)
    written = board_image(boot.files.get('board-written'))
    if v.check(written is not None, 'boot 1: the guest reads CMOS again after the write') and board:
        v.check(written[WRITE_OFFSET] == WRITE_VALUE, f'boot 1: CMOS 0x{WRITE_OFFSET:02X} reads '
                f'0x{WRITE_VALUE:02X} after the write', f'0x{written[WRITE_OFFSET]:02X}')
        changed = rules.differences(board, written)
        v.check(set(changed) <= {WRITE_OFFSET, *rules.CHECKSUM_FIELDS},
                'boot 1: the write changed only that byte and the checksum fields', f'changed {offsets(changed)}')
        # The write recomputes both checksums over the board as it reads, as
        # the PPI's Write does over its view: 0xFF bytes of the upper bank included.
        v.check(rules.low_valid(written) and rules.full_valid(written),
                'boot 1: both checksums are right over CMOS as Linux reads it after the write',
                f'low 0x{rules.low_field(written):04X} for 0x{rules.low_checksum(written):04X}, '
                f'full 0x{rules.full_field(written):04X} for 0x{rules.full_checksum(written):04X}')
    ok, why = command_said(boot, 'fix-live', 0, r'')
    v.check(ok, 'boot 1: cmosctl fix --live succeeds', why)
    after = board_image(boot.files.get('board-after'))
    if v.check(after is not None, 'boot 1: the guest reads CMOS again after the fix') and written:
        changed = rules.differences(written, after)
        v.check(set(changed) <= set(rules.CHECKSUM_FIELDS),
                'boot 1: the fix changed nothing but the checksum fields', f'changed {offsets(changed)}')
        v.check(rules.low_valid(after) and rules.full_valid(after),
                'boot 1: both checksums are right over CMOS as Linux reads it after the fix',
                f'low 0x{rules.low_field(after):04X} for 0x{rules.low_checksum(after):04X}, '
                f'full 0x{rules.full_field(after):04X} for 0x{rules.full_checksum(after):04X}')
    return after


def judge_boot2(v, read, boot, last):
    """Boot 1 ended with the low checksum stale (the kernel's write of 0x0F):
    the module repairs it, saves nothing and resets nothing."""
    if last is not None:
        found = rules.differences(read, last)
        v.check(not found, 'boot 2: the consumer reads CMOS 0x0E..0xFF as Linux left it (nothing wrote CMOS '
                'between the last write and the next boot)', f'differs at {detail(read, last, found)}')
    v.check(read[WRITE_OFFSET] == WRITE_VALUE, f'boot 2: the consumer reads 0x{WRITE_VALUE:02X} at '
            f'0x{WRITE_OFFSET:02X}', f'0x{read[WRITE_OFFSET]:02X}')
    image = rules.boot_image(read)
    v.check(not rules.low_valid(read) and rules.full_valid(image),
            'boot 2: over the consumer\'s read only the low checksum is stale',
            f'low 0x{rules.low_field(read):04X} for 0x{rules.low_checksum(read):04X}, '
            f'full 0x{rules.full_field(image):04X} for 0x{rules.full_checksum(image):04X}')
    v.check('saved' in boot.absent, 'boot 2: RtcData0000 does not exist in Linux',
            'it is there' if 'saved' in boot.files else 'not looked for')
    board = board_image(boot.files.get('board'))
    if v.check(board is not None, 'boot 2: the guest reads 242 bytes of CMOS through the nvmem device'):
        repaired = live.low_repaired(read)
        found = rules.differences(board, repaired)
        v.check(not found, 'boot 2: CMOS in Linux is what the consumer read with the low checksum repaired '
                '(no recovery, no write since)', f'differs at {detail(board, repaired, found)}')
        v.check(board[WRITE_OFFSET] == WRITE_VALUE, f'boot 2: Linux still reads 0x{WRITE_VALUE:02X} at '
                f'0x{WRITE_OFFSET:02X}', f'0x{board[WRITE_OFFSET]:02X}')
    ok, why = command_said(boot, 'verify-live', 0, r'healthy')
    v.check(ok, 'boot 2: cmosctl verify --live reports the board healthy', why)
    ok, why = command_said(boot, 'saved-none', live.NOTHING, r'no saved image: .* does not exist')
    v.check(ok, 'boot 2: cmosctl verify --saved in a mounted efivarfs without the variable exits 3', why)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in guest_boot.TOOL_OPTIONS + ('efivarfs', 'cmosctl'):
        parser.add_argument('--' + option, required=True)
    parser.add_argument('--ffs', action='append', default=[], metavar='NAME=FILE')
    args = parser.parse_args()
    ffs = dict(item.split('=', 1) for item in args.ffs)
    os.makedirs(args.out, exist_ok=True)

    image = guest_boot.firmware(args, ffs)
    disk = guest_boot.boot_disk(args, build_initramfs(args, args.out), 'console=ttyS0,115200 quiet')
    # Two processors: two writers run truly at once, and one can go offline and online again.
    outcome, seconds, debug, serial = guest_boot.boot(args, image, [f'format=raw,file={disk}'], processors=2)

    v = Verdict()
    reads = consumer_reads(debug)
    boots = guest_reports(serial)
    v.check(outcome == 'exit status 1', 'QEMU ends through isa-debug-exit after the second boot', outcome)
    v.check(len(reads) == 2, 'the consumer read CMOS in two boots', f'{len(reads)} reads')
    v.check(len(boots) == 2, 'Linux ran /init in two boots', f'{len(boots)} boots')
    v.check(not [line for line in debug if line.startswith('FAIL ')], 'no FAIL line on the debug console')
    last = None
    if reads and boots:
        fixed = judge_boot1(v, reads[0], boots[0])
        refused = live.judge_refusals(v, boots[0], fixed, board_image, command_said)
        written = live.judge_writers(v, boots[0], refused, board_image)
        last = live.judge_kernel_write(v, boots[0], written, board_image, command_said)
    if len(reads) > 1 and len(boots) > 1:
        judge_boot2(v, reads[1], boots[1], last)
    return v.summary('Linux end-to-end boot', outcome, seconds, args.out)


if __name__ == '__main__':
    sys.exit(main())
