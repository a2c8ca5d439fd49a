"""The end-to-end boot's live-board cases beyond the operator's session,
judged by the guest's own reads of the nvmem file against the harness's
account of the CMOS rules (cmos_rules.py), and by cmosctl's exit statuses and
words: the refusals that need a kernel, two writers started together, and a
byte of the low checksum's range written by the kernel itself."""
import re

import cmos_rules as rules

# cmosctl's exit statuses.
HEALTHY, RESETS, ERROR, NOTHING, REPAIRS = 0, 1, 2, 3, 4
TRIALS = 10
# The offsets the two writers write, side by side; neither kept by a reset
# nor owned by anything but cmosctl.
FIRST_OFFSET, SECOND_OFFSET = 0x60, 0x61

# Each refusal: the command's name in init.sh and what its message must say.
REFUSALS = [
    ('port-bound', r"refused: the kernel's rtc-cmos driver \(rtc_cmos bound to [^)]+\) uses ports 0x70\.\.0x73"),
    ('port-nvmem-verify', r'--port-io reaches CMOS only through the port device /dev/port \(character device 1:4\)'),
    ('port-nvmem-dump', r'--port-io reaches CMOS only through the port device'),
    ('rtc0', r'/dev/rtc0 is an RTC clock device \(character device \d+:\d+\)'),
    ('century', r"refuses 0x32: the RTC's century byte \(the FADT's CENTURY field names 0x32"),
    ('century-alias', r"refuses 0x37: the RTC's century byte"),
    ('derived', r'refuses 0x58: derived bytes'),
    ('saved-unmounted', r'is not an efivarfs mount.*mount -t efivarfs none /sys/firmware/efi/efivars'),
]


def checksums_right(image):
    return rules.low_valid(image) and rules.full_valid(image)


def checksum_text(image):
    return (f'low 0x{rules.low_field(image):04X} for 0x{rules.low_checksum(image):04X}, '
            f'full 0x{rules.full_field(image):04X} for 0x{rules.full_checksum(image):04X}')


def judge_refusals(v, boot, before, board_image, command_said):
    """Each refusal exits 2 with its reason, and the board is as it was."""
    for name, pattern in REFUSALS:
        ok, why = command_said(boot, name, ERROR, pattern)
        v.check(ok, f'boot 1: cmosctl refuses ({name})', why)
    after = board_image(boot.files.get('board-refused'))
    if v.check(after is not None, 'boot 1: the guest reads CMOS after the refusals') and before is not None:
        found = rules.differences(before, after)
        v.check(not found, 'boot 1: the refusals left the board as it was, byte for byte',
                f'changed at {", ".join(f"0x{o:02X}" for o in found)}')
    return after


def trial_lines(boot):
    trials = {}
    for line in boot.lines:
        m = re.search(r'E2E trial (\d+) (\d+) (\d+) ?(.*)$', line) or re.fullmatch(r'trial (\d+) (\d+) (\d+) ?(.*)', line)
        if m:
            trials[int(m[1])] = (int(m[2]), int(m[3]), m[4])
    return trials


def judge_writers(v, boot, before, board_image):
    """After every trial both checksums are right over the board, and each
    write is wholly applied (its byte there) or refused for the other's lock
    (its byte as it was); with the default wait both are applied."""
    trials = trial_lines(boot)
    v.check(len(trials) == TRIALS, f'boot 1: {TRIALS} trials of two writers ran', f'{len(trials)} reported')
    previous, refused, bad = before, 0, []
    for trial in range(1, TRIALS + 1):
        board = board_image(boot.files.get(f'trial-{trial}'))
        if trial not in trials or board is None or previous is None:
            bad.append(f'trial {trial}: no statuses or no board read')
            previous = board
            continue
        statuses = trials[trial][:2]
        if not checksums_right(board):
            bad.append(f'trial {trial}: checksums wrong ({checksum_text(board)})')
        for offset, status in zip((FIRST_OFFSET, SECOND_OFFSET), statuses):
            if status == HEALTHY and board[offset] != trial:
                bad.append(f'trial {trial}: 0x{offset:02X} reads 0x{board[offset]:02X} after a write of {trial} that succeeded')
            elif status == ERROR and board[offset] != previous[offset]:
                bad.append(f'trial {trial}: 0x{offset:02X} changed although its write was refused')
            elif status not in (HEALTHY, ERROR) or (status == ERROR and trial <= TRIALS // 2):
                bad.append(f'trial {trial}: exit status {status}')
        if ERROR in statuses:
            refused += 1
            if 'another run holds the lock' not in trials[trial][2]:
                bad.append(f'trial {trial}: a refusal that does not name the lock: {trials[trial][2]!r}')
        others = set(rules.differences(previous, board)) - {FIRST_OFFSET, SECOND_OFFSET, *rules.CHECKSUM_FIELDS}
        if others:
            bad.append(f'trial {trial}: changed {sorted(others)}')
        previous = board
    v.check(not bad, 'boot 1: two writers at once: after every trial both checksums are right over the board, '
            'and each write is wholly applied or refused', '; '.join(bad[:6]))
    print(f'two writers: {refused} of {TRIALS} trials had a write refused for the other\'s lock')
    return previous


def judge_kernel_write(v, boot, before, board_image, command_said):
    """cmosctl writes 0x0F, then the kernel writes it again (a CPU coming
    online): only the low checksum is stale, and verify --live says the next
    boot repairs it silently (exit 4)."""
    ok, why = command_said(boot, 'write-0f', HEALTHY, r'')
    v.check(ok, 'boot 1: cmosctl write --live 0x0F 0x0A succeeds', why)
    written = board_image(boot.files.get('board-0f'))
    kernel = board_image(boot.files.get('board-kernel'))
    if not v.check(written is not None and kernel is not None, 'boot 1: the guest reads CMOS around the kernel\'s write'):
        return kernel
    v.check(written[0x0F] == 0x0A and checksums_right(written), 'boot 1: 0x0F reads 0x0A with both checksums right',
            f'0x{written[0x0F]:02X}; {checksum_text(written)}')
    if before is not None:
        changed = set(rules.differences(before, written))
        v.check(changed <= {0x0F, *rules.CHECKSUM_FIELDS}, 'boot 1: that write changed 0x0F and the checksum fields only',
                f'changed {sorted(changed)}')
    changed = rules.differences(written, kernel)
    v.check(changed == [0x0F] and kernel[0x0F] == 0, 'boot 1: taking a CPU offline and online made the kernel '
            'write 0 at 0x0F and nothing else', f'changed {changed}, 0x0F reads 0x{kernel[0x0F]:02X}')
    v.check(not rules.low_valid(kernel) and rules.full_valid(rules.boot_image(kernel)),
            'boot 1: after the kernel\'s write only the low checksum is stale (the full one holds once it is repaired)',
            checksum_text(kernel))
    ok, why = command_said(boot, 'verify-kernel', REPAIRS, r'low checksum wrong: the boot would repair it')
    v.check(ok, 'boot 1: cmosctl verify --live exits 4: the next boot repairs the low checksum silently', why)
    return kernel


def low_repaired(image):
    """The image with its low checksum field as the boot's repair stores it."""
    repaired = bytearray(image)
    rules.set_low_field(repaired, rules.low_checksum(repaired))
    return repaired
