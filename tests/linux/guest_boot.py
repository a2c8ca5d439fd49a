"""What the Linux guests on 32-bit OVMF share (the busybox guest of
linux_boot.py and the Debian guest of debian_boot.py): the firmware image
with the CMOS PEIM and the variable-write bridge inserted, a gzip'd cpio
initramfs, a FAT disk with GRUB for 32-bit EFI and Debian's kernel, one QEMU
process for both boots, the guest's report on the serial line as it is
parsed, and the verdict's bookkeeping."""
import gzip
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'ovmf'))
import ovmf_qemu  # noqa: E402

TIMEOUT = 300
# The tools the initramfs and the boot disk are made with, as options.
TOOL_OPTIONS = ('fwimage', 'qemu', 'code', 'vars', 'out', 'kernel', 'busybox',
                'grub-mkstandalone', 'mkfs-fat', 'mcopy', 'mmd', 'cpio')


def run(command, **kw):
    result = subprocess.run(command, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        raise SystemExit(f'{" ".join(command)} failed with status {result.returncode}:\n'
                         f'{result.stdout}{result.stderr}')
    return result


def firmware(args, ffs):
    """OVMF's image with the files of ffs inserted: into the PEI volume, all
    before memory and in this order, the early consumer CmosRecordPei (when
    given), the bridge's PEIM and the CMOS PEIM; into the DXE volume the
    bridge's DXE driver. OVMF's volumes are packed twice; at LZMA effort 1
    each packing takes a third of the default's time, and the result still fits."""
    pei = [(ffs[name], True) for name in ('CmosRecordPei', 'CmosBridgePei', 'CmosPei') if name in ffs]
    dxe = [(ffs[name], False) for name in ('CmosBridgeDxe',) if name in ffs]
    return ovmf_qemu.insert_files(args.fwimage, args.code, args.out,
                                  [(ovmf_qemu.PEI_FV, pei, True), (ovmf_qemu.DXE_FV, dxe, False)],
                                  lzma_preset=1)


def pack_initramfs(args, root, initrd):
    """The folder root as a gzip'd newc cpio archive in initrd, owned by root."""
    names = sorted(os.path.relpath(os.path.join(d, n), root)
                   for d, dirs, files in os.walk(root) for n in dirs + files)
    cpio = subprocess.run([args.cpio, '--quiet', '-o', '-H', 'newc', '-R', '0:0'], cwd=root,
                          input=('\n'.join(['.'] + names) + '\n').encode(), capture_output=True)
    if cpio.returncode != 0:
        raise SystemExit(f'cpio failed: {cpio.stderr.decode()}')
    with gzip.open(initrd, 'wb', compresslevel=6) as packed:
        packed.write(cpio.stdout)
    return initrd


def boot_disk(args, initrd, cmdline):
    """A FAT disk with GRUB for 32-bit EFI as the removable-media boot file,
    its configuration built in, the kernel and the initramfs."""
    cfg = os.path.join(args.out, 'grub.cfg')
    with open(cfg, 'w') as text:
        text.write(f'set timeout=0\nset root=(hd0)\nlinux /vmlinuz {cmdline}\ninitrd /initrd.gz\nboot\n')
    grub = os.path.join(args.out, 'BOOTIA32.EFI')
    run([args.grub_mkstandalone, '-O', 'i386-efi', '-o', grub, '--locales=', '--fonts=', '--themes=',
         '--install-modules=linux normal fat',
         f'boot/grub/grub.cfg={cfg}'])
    disk = ovmf_qemu.fresh_file(os.path.join(args.out, 'disk.img'))
    run([args.mkfs_fat, '-C', disk, str(32 * 1024)])
    run([args.mmd, '-i', disk, '::/EFI', '::/EFI/BOOT'])
    run([args.mcopy, '-i', disk, grub, '::/EFI/BOOT/BOOTIA32.EFI'])
    run([args.mcopy, '-i', disk, args.kernel, '::/vmlinuz'])
    run([args.mcopy, '-i', disk, initrd, '::/initrd.gz'])
    return disk


def boot(args, image, drives, timeout=TIMEOUT, processors=1):
    """One QEMU process for both boots (a guest reboot restarts the machine,
    which keeps CMOS and the variable store), with each of drives (QEMU -drive
    options without id) on virtio-blk, with processors CPUs, for at most
    timeout seconds. Prints both logs; returns the outcome, the seconds it
    ran, the debug console's lines and the serial text."""
    command, debug_log, serial_log = ovmf_qemu.qemu_command(args.qemu, image, args.vars, args.out,
                                                            reboot=True, memory=512)
    command += ['-smp', str(processors)]
    for number, drive in enumerate(drives):
        command += ['-drive', f'if=none,id=disk{number},{drive}', '-device', f'virtio-blk-pci,drive=disk{number}']
    outcome, seconds = ovmf_qemu.run_qemu(command, timeout)
    debug = ovmf_qemu.read_lines(debug_log)
    serial = ovmf_qemu.read_bytes(serial_log).decode('utf-8', 'replace')
    print('--- debug console (port 0x402)\n' + '\n'.join(debug))
    print('--- guest (serial console)\n' + '\n'.join(line.rstrip('\r') for line in serial.splitlines()
                                                    if not line.startswith('\x1b')))
    return outcome, seconds, debug, serial


class Boot:
    """What the guest reported in one boot: files, command outputs and statuses."""
    def __init__(self):
        self.files, self.absent, self.outputs, self.statuses, self.lines = {}, set(), {}, {}, []


def guest_reports(serial_text):
    """The boots the guest reported on the serial line: its lines start with
    "E2E "; "E2E boot N" opens a boot, a file is printed as od shows it between
    "E2E begin NAME SIZE" and "E2E end NAME" (None when it is not SIZE bytes),
    "E2E absent NAME" says it is not there, and a command's output follows
    "E2E run NAME: ..." up to "E2E status NAME STATUS"."""
    boots, boot, reading, running = [], None, None, None
    for raw in serial_text.splitlines():
        line = raw.rstrip('\r')
        m = re.search(r'E2E (.*)$', line)
        said = m[1] if m else None
        if said is not None and re.fullmatch(r'boot \d', said):
            boot = Boot()
            boots.append(boot)
            running = reading = None
            continue
        if boot is None:
            continue
        boot.lines.append(line)
        if reading is not None:
            if said == f'end {reading[0]}':
                try:
                    data = bytes(int(b, 16) for b in ' '.join(reading[2]).split())
                except ValueError:
                    data = None
                boot.files[reading[0]] = data if data is not None and len(data) == reading[1] else None
                reading = None
            else:
                reading[2].append(line)
            continue
        if said is None:
            if running is not None:
                boot.outputs[running].append(line)
            continue
        if m2 := re.fullmatch(r'begin (\S+) (\d+)', said):
            reading = (m2[1], int(m2[2]), [])
        elif m2 := re.fullmatch(r'absent (\S+)', said):
            boot.absent.add(m2[1])
        elif m2 := re.fullmatch(r'run (\S+): .*', said):
            running = m2[1]
            boot.outputs[running] = []
        elif m2 := re.fullmatch(r'status (\S+) (\d+)', said):
            boot.statuses[m2[1]] = int(m2[2])
            running = None
        else:
            boot.lines.append(said)
    return boots


def board_image(data):
    """The nvmem file (offset k = CMOS 0x0E + k) as a 256-byte image; 0x00..0x0D as 0."""
    return bytearray(14) + bytearray(data) if data is not None and len(data) == 242 else None


def offsets(list_):
    return ', '.join(f'0x{o:02X}' for o in list_) or 'none'


def detail(a, b, found):
    return '; '.join(f'0x{o:02X}: {a[o]:02X} against {b[o]:02X}' for o in found[:8])


class Verdict:
    def __init__(self):
        self.passed, self.failed = [], []

    def check(self, ok, name, why=''):
        (self.passed if ok else self.failed).append(name + ('' if ok or not why else f' ({why})'))
        print(f'{"PASS" if ok else "FAIL"} {name}' + ('' if ok or not why else f': {why}'))
        return ok

    def summary(self, title, outcome, seconds, out):
        print(f'{title}: {outcome} after {seconds:.1f} s; logs in {out}')
        print(f'{len(self.passed)} passed, {len(self.failed)} failed')
        return 1 if self.failed else 0


def command_said(boot, name, status, pattern):
    """The command ran, returned status, and its output matches pattern."""
    if name not in boot.statuses:
        return False, 'did not run'
    text = '\n'.join(boot.outputs.get(name, []))
    if boot.statuses[name] != status:
        return False, f'exit status {boot.statuses[name]}, not {status}: {text[-400:]}'
    if not re.search(pattern, text, re.IGNORECASE):
        return False, f'output does not say /{pattern}/: {text[-400:]}'
    return True, ''
