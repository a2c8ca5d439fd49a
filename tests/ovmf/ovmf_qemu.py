"""What the boots of Debian's 32-bit OVMF share: files put into its firmware
volumes by fwimage, the QEMU command line (q35 with SMM, TCG, secure pflash,
a fresh copy of the variable store, the debug console on port 0x402 and
isa-debug-exit), a QEMU run watched until it ends, and the logs it leaves.
Used by ovmf_boot.py and by the Linux boot of tests/linux/."""
import os
import shutil
import subprocess
import sys
import time

PEI_FV = '6938079B-B503-4E3D-9D24-B28337A25806'
DXE_FV = '7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1'


def insert_files(fwimage, code, out, volumes, lzma_preset=None):
    """volumes: (FV GUID, [(FFS file, in the apriori file)], rebase) in order;
    one fwimage insert per volume with files, each reading the output of the
    one before, which it never writes over: out/image-1.fd, ..., the last one
    out/image.fd. lzma_preset, when given, is fwimage's packing effort.
    Returns the last image's path; fwimage's report is kept in out/fwimage.txt."""
    edits = [volume for volume in volumes if volume[1]]
    source = code
    report = []
    for number, (fv, files, rebase) in enumerate(edits, 1):
        image = os.path.join(out, 'image.fd' if number == len(edits) else f'image-{number}.fd')
        command = [sys.executable, fwimage, 'insert', source, '-o', image, '--fv', fv]
        for ffs, apriori in files:
            command += ['--apriori' if apriori else '--file', ffs]
        if rebase:
            command.append('--rebase')
        if lzma_preset is not None:
            command += ['--lzma-preset', str(lzma_preset)]
        result = subprocess.run(command, capture_output=True, text=True)
        report.append(' '.join(command) + '\n' + result.stdout + result.stderr)
        print(result.stdout + result.stderr, end='')
        if result.returncode != 0:
            raise SystemExit(f'fwimage insert failed with status {result.returncode}')
        source = image
    with open(os.path.join(out, 'fwimage.txt'), 'w') as text:
        text.write(''.join(report))
    return source


def fresh_file(path):
    if os.path.exists(path):
        os.unlink(path)
    return path


def qemu_command(qemu, image, vars_template, out, reboot=False, memory=256, typed=False):
    """The command line, with a fresh copy of the variable store in out/vars.fd
    and the debug and serial logs (emptied) in out/debug.log and out/serial.log.
    Without reboot (-no-reboot) a guest reset ends QEMU; with it the machine
    restarts, keeping CMOS and the variable store. With typed the serial line
    is QEMU's standard input and output (run_qemu puts the output in the log)."""
    vars_copy = os.path.join(out, 'vars.fd')
    shutil.copyfile(vars_template, vars_copy)
    debug_log = fresh_file(os.path.join(out, 'debug.log'))
    serial_log = fresh_file(os.path.join(out, 'serial.log'))
    command = [qemu, '-machine', 'q35,smm=on,accel=tcg', '-m', str(memory), '-display', 'none', '-nodefaults']
    if not reboot:
        command.append('-no-reboot')
    command += ['-global', 'driver=cfi.pflash01,property=secure,value=on',
                '-drive', f'if=pflash,format=raw,unit=0,readonly=on,file={image}',
                '-drive', f'if=pflash,format=raw,unit=1,file={vars_copy}',
                '-debugcon', f'file:{debug_log}', '-global', 'isa-debugcon.iobase=0x402',
                '-device', 'isa-debug-exit,iobase=0xf4,iosize=0x04',
                '-serial', 'stdio' if typed else f'file:{serial_log}']
    return command, debug_log, serial_log


def run_qemu(command, timeout, stop=None, typed_serial_log=None):
    """Runs QEMU until it exits, stop(qemu) returns a reason, or timeout
    seconds pass. With typed_serial_log (a command line made with typed) the
    serial output goes into that file and stop may write to qemu.stdin.
    Returns the outcome ('exit status N', stop's reason or 'timeout') and the
    seconds it ran."""
    started = time.monotonic()
    serial_out = open(typed_serial_log, 'wb') if typed_serial_log else None
    qemu = subprocess.Popen(command, stdin=subprocess.PIPE if serial_out else subprocess.DEVNULL, stdout=serial_out)
    outcome = None
    try:
        while outcome is None:
            if qemu.poll() is not None:
                outcome = f'exit status {qemu.returncode}'
            elif time.monotonic() - started > timeout:
                outcome = 'timeout'
            elif stop is not None:
                outcome = stop(qemu)
            if outcome is None:
                time.sleep(0.05)
    finally:
        if qemu.poll() is None:
            qemu.terminate()
            qemu.wait(10)
        if serial_out is not None:
            serial_out.close()
    return outcome, time.monotonic() - started


def read_bytes(path):
    if not os.path.exists(path):
        return b''
    with open(path, 'rb') as log:
        return log.read()


def read_lines(path):
    return read_bytes(path).decode('ascii', 'replace').splitlines()
