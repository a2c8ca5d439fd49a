#!/usr/bin/env python3
"""The Debian guest: the firmware of the end-to-end boot (Debian's 32-bit
OVMF with the CMOS PEIM and the variable-write bridge) boots, through GRUB
for 32-bit EFI, Debian's amd64 kernel and a Debian 12 root file system made
by mmdebstrap with our cmosctl package installed, systemd as PID 1. A small
initramfs of our own loads the modules that reach the root disk (Debian's
kernel has virtio and ext4 as modules) and hands over to systemd. One QEMU
process, two boots.

Boot 1 finds QEMU's damaged CMOS saved by the module: cmosctl-capture.service
must have run and succeeded, its capture must equal the efivarfs file byte
for byte, and its journal must hold the warning; the operator repairs the
board with cmosctl fix --live and reboots. Boot 2: the board healthy, boot 1's
capture still there, the journal saying nothing was saved, no new capture.
Judged from what the guest read (files, journal, the nvmem device) and
reported on the serial line (debian/report.sh), against this harness's own
account of the CMOS rules (cmos_rules.py).

The root file system is cached as an ext4 image in --cache and built again
(debian/build-rootfs.sh) only when its inputs change: the recipe, its package
list, the reporter and the .deb files. QEMU writes to it through a snapshot
that lives as long as the QEMU process, so the cached image stays as built.

Usage: debian_boot.py --fwimage PY --qemu QEMU --code FD --vars FD --out DIR
                      --ffs NAME=FILE... --kernel VMLINUZ --modules DIR
                      --busybox STATIC --grub-mkstandalone PATH --mkfs-fat PATH
                      --mcopy PATH --mmd PATH --cpio PATH --cache DIR
                      --source DIR [--deb FILE...]
Without --deb it builds the cmosctl package with DIR/scripts/build-deb.sh
(through scripts/cached-debs.sh, which keeps it in --cache until the tree changes). Exits 77 (skipped) when not run as
root or when the tree has no package build script."""
import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time

import cmos_rules as rules
import guest_boot
from guest_boot import Verdict, board_image, command_said, guest_reports

HERE = os.path.dirname(os.path.abspath(__file__))
RECIPE = os.path.join(HERE, 'debian')
SKIPPED = 77
CMDLINE = 'console=ttyS0,115200 quiet systemd.show_status=0'
# Two systemd boots take 60 to 70 s on two idle cores and three times that on
# a loaded machine.
TIMEOUT = 600
# journald's priorities.
WARNING, INFO = 4, 6


def skip(why):
    print(f'SKIPPED: {why}')
    sys.exit(SKIPPED)


def packages(args):
    """The cmosctl package to install: given, or built by the package build
    script (scripts/cached-debs.sh keeps it in --cache until the tree changes)."""
    if args.deb:
        return args.deb
    if not os.path.exists(os.path.join(args.source, 'scripts', 'build-deb.sh')):
        skip(f'the cmosctl package cannot be built here: no scripts/build-deb.sh in {args.source}')
    print('cmosctl package: scripts/cached-debs.sh', flush=True)
    built = guest_boot.run(['bash', os.path.join(args.source, 'scripts', 'cached-debs.sh'),
                            os.path.join(args.cache, 'deb')]).stdout.split()
    debs = [deb for deb in built if re.fullmatch(r'cmosctl_[^/]*\.deb', os.path.basename(deb))]
    if len(debs) != 1:
        raise SystemExit(f'the package build gave {len(debs)} cmosctl packages, not one: {built}')
    return debs


def rootfs(args, debs):
    """The cached root file system image, built again when its key (a hash of
    the recipe's files and the packages) is not the one it was built from."""
    key = hashlib.sha256()
    for name in sorted(os.listdir(RECIPE)):
        if name != 'init':
            with open(os.path.join(RECIPE, name), 'rb') as source:
                key.update(name.encode() + b'\0' + hashlib.sha256(source.read()).digest())
    for deb in debs:
        with open(deb, 'rb') as package:
            key.update(os.path.basename(deb).encode() + b'\0' + hashlib.sha256(package.read()).digest())
    key = key.hexdigest()
    image, key_file = os.path.join(args.cache, 'root.img'), os.path.join(args.cache, 'root.key')
    if os.path.exists(image) and os.path.exists(key_file) and open(key_file).read().strip() == key:
        print(f'root file system: cached {image}')
        return image
    print(f'root file system: building {image} (mmdebstrap)', flush=True)
    os.makedirs(args.cache, exist_ok=True)
    if os.path.exists(key_file):
        os.unlink(key_file)
    guest_boot.run(['bash', os.path.join(RECIPE, 'build-rootfs.sh'), image] + debs)
    with open(key_file, 'w') as text:
        text.write(key + '\n')
    return image


def build_initramfs(args):
    root = os.path.join(args.out, 'initramfs')
    shutil.rmtree(root, ignore_errors=True)
    for folder in ('bin', 'dev', 'proc', 'sys', 'root'):
        os.makedirs(os.path.join(root, folder))
    shutil.copy(args.busybox, os.path.join(root, 'bin', 'busybox'))
    shutil.copytree(args.modules, os.path.join(root, 'modules'))
    shutil.copy(os.path.join(RECIPE, 'init'), os.path.join(root, 'init'))
    os.chmod(os.path.join(root, 'init'), 0o755)
    return guest_boot.pack_initramfs(args, root, os.path.join(args.out, 'initrd.gz'))


def said(boot, pattern):
    """The first match of pattern among the reporter's own lines."""
    for line in boot.lines:
        if m := re.fullmatch(pattern, line):
            return m
    return None


def journal(boot):
    """The capture unit's journal entries of this boot: (priority, message)."""
    entries = []
    for line in boot.outputs.get('journal', []):
        try:
            entry = json.loads(line[line.index('{'):])
        except ValueError:
            continue
        message = entry.get('MESSAGE')
        if isinstance(message, list):  # journald gives bytes that are not text as numbers
            message = bytes(message).decode('utf-8', 'replace')
        entries.append((int(entry.get('PRIORITY', -1)), message or ''))
    return entries


def captures(boot):
    """The capture folder's files as the guest read them, by name."""
    return {name.split(':', 1)[1]: data for name, data in boot.files.items() if name.startswith('capture:')}


def check_unit(v, n, boot):
    """The capture unit ran (its condition held, its process started) and succeeded."""
    # The unit remains active after a good run (RemainAfterExit=yes), and is
    # "failed" when its run failed.
    state = '\n'.join(boot.outputs.get('unit-active', ['(not run)']))
    v.check(state == 'active', f'boot {n}: systemctl is-active says cmosctl-capture.service is active', state)
    shown = dict(line.split('=', 1) for line in boot.outputs.get('unit-show', []) if '=' in line)
    v.check(shown.get('ConditionResult') == 'yes' and shown.get('ExecMainStartTimestampMonotonic', '0') != '0',
            f'boot {n}: the unit\'s condition held and its process ran', str(shown))
    v.check(shown.get('Result') == 'success' and shown.get('ExecMainStatus') == '0',
            f'boot {n}: the unit\'s result is success, exit status 0', str(shown))


def judge_boot1(v, boot):
    boot_id = said(boot, r'boot-id ([0-9a-f-]{36})')
    v.check(said(boot, r'kernel .*, init systemd, .*') is not None, 'boot 1: systemd is PID 1')
    check_unit(v, 1, boot)
    saved = boot.files.get('saved')
    if not v.check(saved is not None and len(saved) == 260, 'boot 1: Linux shows RtcData0000 in efivarfs, 260 bytes',
                   'absent' if 'saved' in boot.absent else 'not 4 + 256 bytes'):
        return None
    v.check(saved[:4] == b'\x06\0\0\0' and not rules.full_valid(saved[4:]),
            'boot 1: RtcData0000 has attributes 6 and holds a CMOS whose full checksum is wrong (the damage saved)')
    found = captures(boot)
    images = {name: data for name, data in found.items() if not name.endswith('.json')}
    if not v.check(len(images) == 1, 'boot 1: one capture in /var/lib/cmosctl/saved besides its JSON',
                   f'found {sorted(found)}'):
        return None
    name, data = next(iter(images.items()))
    v.check(data == saved, f'boot 1: the capture {name} equals the efivarfs file byte for byte',
            f'{len(data) if data else 0} bytes' + ('' if not data else
            f', first difference at {next((i for i in range(min(len(data), 260)) if data[i] != saved[i]), "the end")}'))
    v.check(boot_id is not None and boot_id[1] in name, 'boot 1: the capture is named by this boot\'s id',
            f'boot id {boot_id[1] if boot_id else "not reported"}')
    reports = [data for other, data in found.items() if other.endswith('.json') and other.startswith(name.split('.')[0])]
    try:
        report = json.loads(reports[0]) if reports and reports[0] else None
    except ValueError:
        report = None
    v.check(report is not None and re.search(r'full', json.dumps(report), re.IGNORECASE) is not None,
            'boot 1: a JSON beside the capture says what verify says: the full checksum is wrong',
            f'{[n for n in found if n.endswith(".json")]}: {json.dumps(report)[:300]}')
    entries = journal(boot)
    warned = [m for p, m in entries if p == WARNING and name in m and re.search(r'full', m, re.IGNORECASE)]
    v.check(len(warned) == 1, 'boot 1: journalctl -u cmosctl-capture holds one warning naming the capture '
            'file and the full checksum', f'entries {entries}')
    board = board_image(boot.files.get('board'))
    v.check(board is not None and not rules.full_valid(board),
            'boot 1: CMOS as Linux reads it through nvmem still has its full checksum wrong before the repair')
    ok, why = command_said(boot, 'fix-live', 0, r'')
    v.check(ok, 'boot 1: cmosctl fix --live succeeds', why)
    after = board_image(boot.files.get('board-after'))
    v.check(after is not None and rules.low_valid(after) and rules.full_valid(after),
            'boot 1: both checksums are right over CMOS as Linux reads it after the fix')
    return name, data, boot_id[1] if boot_id else None, set(found), after


def judge_boot2(v, boot, first):
    name, data, first_id, first_files, fixed = first
    boot_id = said(boot, r'boot-id ([0-9a-f-]{36})')
    v.check(boot_id is not None and boot_id[1] != first_id, 'boot 2: a new boot id')
    check_unit(v, 2, boot)
    v.check('saved' in boot.absent, 'boot 2: RtcData0000 does not exist in Linux (nothing saved this boot)',
            'it is there' if 'saved' in boot.files else 'not looked for')
    found = captures(boot)
    v.check(set(found) == first_files, 'boot 2: the capture folder holds what it held in boot 1, no new capture',
            f'boot 1 {sorted(first_files)}, boot 2 {sorted(found)}')
    v.check(found.get(name) == data, f'boot 2: the capture of boot 1 ({name}) is still there, unchanged')
    entries = journal(boot)
    v.check(any(p == INFO and re.search(r'nothing', m, re.IGNORECASE) for p, m in entries)
            and not any(p <= WARNING for p, m in entries),
            'boot 2: the journal says nothing was saved this boot, at priority info, and warns of nothing',
            f'entries {entries}')
    board = board_image(boot.files.get('board'))
    v.check(board is not None and rules.low_valid(board) and rules.full_valid(board)
            and (fixed is None or not rules.differences(board, fixed, 0x0E, 0x7F)),
            'boot 2: CMOS as Linux reads it is healthy: both checksums right, 0x0E..0x7F as the fix left them')
    ok, why = command_said(boot, 'verify-live', 0, r'healthy')
    v.check(ok, 'boot 2: cmosctl verify --live reports the board healthy', why)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for option in guest_boot.TOOL_OPTIONS + ('modules', 'cache', 'source'):
        parser.add_argument('--' + option, required=True)
    parser.add_argument('--ffs', action='append', default=[], metavar='NAME=FILE')
    parser.add_argument('--deb', action='append', default=[], metavar='FILE')
    args = parser.parse_args()
    if os.geteuid() != 0:
        skip('the root file system is built as root (mmdebstrap\'s root mode, mke2fs keeping owners)')
    os.makedirs(args.out, exist_ok=True)
    started = time.monotonic()
    debs = packages(args)
    print(f'cmosctl package: {time.monotonic() - started:.1f} s')
    image = guest_boot.firmware(args, dict(item.split('=', 1) for item in args.ffs))
    started = time.monotonic()
    root = rootfs(args, debs)
    print(f'root file system: {time.monotonic() - started:.1f} s')
    disk = guest_boot.boot_disk(args, build_initramfs(args), CMDLINE)
    outcome, seconds, debug, serial = guest_boot.boot(
        args, image, [f'format=raw,file={disk}', f'format=raw,file={root},snapshot=on'], TIMEOUT)

    v = Verdict()
    boots = guest_reports(serial)
    v.check(outcome == 'exit status 1', 'QEMU ends through isa-debug-exit after the second boot', outcome)
    v.check(len(boots) == 2, 'the Debian guest reported two boots', f'{len(boots)} boots')
    v.check(not [line for line in debug if line.startswith('FAIL ')], 'no FAIL line on the debug console')
    first = judge_boot1(v, boots[0]) if boots else None
    if first and len(boots) > 1:
        judge_boot2(v, boots[1], first)
    return v.summary('Debian guest boot', outcome, seconds, args.out)


if __name__ == '__main__':
    sys.exit(main())
