"""Fuzzing fwimage: damaged copies of Debian's 32-bit OVMF image, of its X64
OVMF image (PE32+ images, X64 PEI), of a small image holding the 32-bit PEI
volume in an LZMA section, of our FFS files and of our PE32 image, run
through `map`, `insert`, `ffs` and `strip`.

Each run takes one input and one mutation: byte flips, a cut, bytes taken
out, or a header-aware change of a field the parser reads (volume, file and
section lengths, checksums, attributes, states, alignments, GUID-defined
data offsets, the LZMA header's properties, dictionary and size, PE32
header fields). A field inside LZMA-packed data is changed in the unpacked
volume and packed again, so the change reaches the parser behind the LZMA
check. The invariants, for every run:

- no exception but fwimage's own refusals (no traceback), and the run ends
  within --timeout seconds (no hang);
- status 0, 1 or 2; on 1 or 2 the output file is as it was and no temporary
  file is left;
- `map` exits 1 exactly when the image has a problem;
- an accepted `insert` gives an image that parses with no problem the input
  did not have and holds the inserted file in the named volume; an accepted
  `ffs` gives a file that parses without problem; an accepted `strip` gives
  a PE32 image that parses.

Runs are numbered; run i of seed s is the same input and mutation on every
machine, so a failure is replayed with --seed s --only i. The inputs come
from the environment as for the other tests (FWIMAGE_OVMF_CODE,
FWIMAGE_CMOS_EFI, FWIMAGE_CMOS_FFS, FWIMAGE_CONSUMER_FFS,
FWIMAGE_DRIVER_FFS, FWIMAGE_FIRMWARE_IMAGES).

Usage: fuzz_fwimage.py [--seed S] [--runs N] [--jobs J] [--timeout T] [--only I] [--keep DIR]"""
import argparse
import contextlib
import io
import multiprocessing
import os
import random
import signal
import struct
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import synthetic  # noqa: E402
from fwimage import FwImageError, cli, depex, edit, ffs, guid, pe, tree  # noqa: E402

PEI_FV = '6938079B-B503-4E3D-9D24-B28337A25806'
SMALL_OUTER = '8A4A1C6E-0000-4000-8000-0000000000F0'
CONSUMER = guid.parse('2A97FBAA-BE87-4324-A48B-5784F77A58E3')
# What goes into the X64 image's PEI volume: a PEIM without an image, so
# that the machine check lets it in and the insertion itself is fuzzed.
RAW_PEIM = guid.parse('5C1F3A2B-0000-4000-8000-0000000000F2')
SENTINEL = b'output before the run'

# (target, command, weight): OVMF runs cost up to a second each (its 13 MB
# volume unpacked, and packed again after an accepted insert), the others
# milliseconds.
PLAN = [
    ('ovmf', 'map', 4), ('ovmf', 'insert', 2), ('x64', 'map', 2), ('x64', 'insert', 1),
    ('small', 'map', 20), ('small', 'insert', 30),
    ('ffs', 'insert', 28), ('pe32', 'ffs', 8), ('pe32', 'strip', 8),
]
INTERESTING = [0, 1, 2, 3, 4, 7, 8, 0x10, 0x18, 0x1F, 0x20, 0x40, 0x7F, 0x80, 0xFF, 0x100, 0x1000, 0xFFFF,
               0x10000, 0xFFFFFF, 0x1000000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000, 0xFFFFFFFFFFFFFFFF]


class Hang(Exception):
    pass


def _alarm(signum, frame):
    raise Hang()


def read(path):
    with open(path, 'rb') as handle:
        return handle.read()


class Inputs:
    """The unmutated inputs and the fields a header-aware mutation changes."""

    def __init__(self):
        env = os.environ
        self.ovmf = read(env['FWIMAGE_OVMF_CODE'])
        self.efi = read(env['FWIMAGE_CMOS_EFI'])
        self.ffs = [read(env[name]) for name in ('FWIMAGE_CMOS_FFS', 'FWIMAGE_CONSUMER_FFS', 'FWIMAGE_DRIVER_FFS')]
        pei = tree.find_fv(tree.parse_image(self.ovmf), PEI_FV)
        inner = ffs.section(ffs.SECTION_FV_IMAGE, pei.raw)
        holder = ffs.build_file(guid.parse('3C4E1A94-6C2D-4C9B-9A1E-2E6A1B0C5D7F'), 0x0B, 0,
                                synthetic.lzma_section(inner))
        self.small = synthetic.fv(SMALL_OUTER, ffs.align(len(holder) + 0x20000, 0x1000), holder)
        self.x64 = read(os.path.join(env['FWIMAGE_FIRMWARE_IMAGES'], 'ovmf', 'OVMF_CODE.fd'))
        body = ffs.depex_section(depex.and_of([])) + bytes(2) + ffs.section(ffs.SECTION_RAW, bytes(range(256)))
        self.raw_peim = ffs.build_file(RAW_PEIM, ffs.FILE_PEIM, 0, body)
        self.fields = {'ovmf': image_fields(self.ovmf, unpacked=False), 'small': image_fields(self.small, True),
                       'x64': image_fields(self.x64, False), 'pe32': pe_fields(self.efi, 0)}
        self.ffs_fields = [file_fields(raw) for raw in self.ffs]


def pe_fields(image, at):
    """(offset, size) of the PE32 header fields a placement or rebase reads."""
    try:
        header = pe.Pe32(image[at:])
    except FwImageError:
        return []
    optional = at + header.optional
    base = (optional + 24, 8) if header.plus else (optional + 28, 4)
    directories = optional + (112 if header.plus else 96)
    fields = [(at + 0x3C, 4), (at + header.pe + 4, 2), (at + header.pe + 6, 2), (at + header.pe + 20, 2),
              (optional, 2), base, (optional + 32, 4), (optional + 36, 4), (optional + 56, 4), (optional + 60, 4),
              (directories - 4, 4), (directories + 40, 4), (directories + 44, 4)]
    table = optional + struct.unpack_from('<H', image, at + header.pe + 20)[0]
    for index in range(header.section_count):
        fields += [(table + 40 * index + field, 4) for field in (8, 12, 16, 20)]
    return fields


def node_fields(node, at):
    """(offset, size) of the header fields of one node whose bytes start at `at`."""
    if node.kind == 'fv':
        return [(at + 32, 8), (at + 44, 4), (at + 48, 2), (at + 50, 2), (at + 52, 2), (at + 55, 1),
                (at + 56, 4), (at + 60, 4)]
    if node.kind == 'file':
        return [(at + 16, 1), (at + 17, 1), (at + 18, 1), (at + 19, 1), (at + 20, 3), (at + 23, 1)]
    if node.kind != 'section':
        return []
    fields = [(at, 3), (at + 3, 1)]
    if node.type == ffs.SECTION_GUID_DEFINED and hasattr(node, 'data_offset'):
        fields += [(at + node.header_size + 16, 2), (at + node.header_size + 18, 2)]
        if node.decoded:
            data = at + node.data_offset
            fields += [(data, 1), (data + 1, 4), (data + 5, 8)]
    if node.type == ffs.SECTION_PE32:
        fields += [(at + offset, size) for offset, size in pe_fields(node.raw, node.header_size)]
    return fields


def image_fields(raw, unpacked):
    """(node or None, offset, size): fields at image offsets, and with
    `unpacked` those of nodes inside LZMA data, as offsets in the node."""
    fields = []
    for node in tree.parse_image(raw).walk():
        offset = node.image_offset()
        if offset is not None:
            fields += [(None, at, size) for at, size in node_fields(node, offset)]
        elif unpacked and node.kind in ('fv', 'file', 'section'):
            fields += [(node, at, size) for at, size in node_fields(node, 0)]
    return fields


def file_fields(raw):
    holder = tree.Node('fv', 0, b'')
    holder.polarity = 1
    node = tree.parse_file(raw, 0, holder)
    fields = []
    for child in node.walk():
        fields += node_fields(child, 0 if child is node else tree.section_offset_in_file(child, node))
    return fields


def new_value(rng, old, size):
    bits = 8 * size
    choice = rng.randrange(6)
    if choice == 0:
        value = rng.choice(INTERESTING)
    elif choice == 1:
        value = old + rng.choice([-8, -4, -1, 1, 4, 8, 0x1000])
    elif choice == 2:
        value = old ^ (1 << rng.randrange(bits))
    elif choice == 3:
        value = 1 << rng.randrange(bits)
    elif choice == 4:
        value = old * 2 if rng.random() < 0.5 else old // 2
    else:
        value = rng.getrandbits(bits)
    return value & ((1 << bits) - 1)


def set_field(raw, at, size, value):
    raw = bytearray(raw)
    raw[at:at + size] = value.to_bytes(size, 'little')
    return bytes(raw)


def mutate(rng, raw, fields, unpacked_ok=False):
    """A damaged copy of raw and what was done to it."""
    kind = rng.choices(['flip', 'cut', 'delete', 'field', 'fields'], [3, 1, 1, 6, 2])[0]
    if kind == 'flip' or not fields:
        out = bytearray(raw)
        spots = [rng.randrange(len(raw)) for _ in range(rng.randint(1, 8))]
        for spot in spots:
            out[spot] ^= 1 << rng.randrange(8)
        return bytes(out), f'flip bits at {", ".join(hex(s) for s in spots)}'
    if kind == 'cut':
        at = rng.randrange(len(raw))
        return raw[:at], f'cut at 0x{at:X}'
    if kind == 'delete':
        at, count = rng.randrange(len(raw)), rng.choice([1, 4, 8, 24, 0x100])
        return raw[:at] + raw[at + count:], f'delete 0x{count:X} bytes at 0x{at:X}'
    out, done = raw, []
    for _ in range(1 if kind == 'field' else rng.randint(2, 4)):
        field = rng.choice(fields)
        if len(field) == 3:
            node, at, size = field
            if node is not None:
                if not unpacked_ok:
                    continue
                changed, what = unpacked_change(rng, out, node, at, size)
                if changed is not None:
                    out = changed
                    done.append(what)
                continue
        else:
            at, size = field
        if at + size > len(out):
            continue
        old = int.from_bytes(out[at:at + size], 'little')
        value = new_value(rng, old, size)
        out = set_field(out, at, size, value)
        done.append(f'0x{at:X}/{size}: 0x{old:X} -> 0x{value:X}')
    return out, 'fields ' + '; '.join(done)


def unpacked_change(rng, image, node, at, size):
    """A field of a node inside LZMA data changed in the unpacked bytes, the
    image packed again; the tree is taken from the current image (earlier
    changes may have moved nodes) by the node's path of child indices."""
    path = []
    while node.parent is not None:
        path.append(node.parent.children.index(node))
        node = node.parent
    try:
        current = tree.parse_image(image)
        for index in reversed(path):
            current = current.children[index]
    except (FwImageError, IndexError):
        return None, ''
    if at + size > len(current.raw):
        return None, ''
    old = int.from_bytes(current.raw[at:at + size], 'little')
    value = new_value(rng, old, size)
    try:
        packed = edit.replace(current, set_field(current.raw, at, size, value), 0, [])
    except FwImageError:
        return None, ''
    return packed, f'unpacked {tree.describe(current)} +0x{at:X}/{size}: 0x{old:X} -> 0x{value:X}'


def problems_of(raw):
    try:
        return [problem for _, problem in tree.problems(tree.parse_image(raw))]
    except FwImageError as error:
        return [f'does not parse: {error}']


def run_one(seed, index, work, inputs, timeout):
    """(target, command, status or None, failure text or None, mutation)."""
    rng = random.Random(seed * 1000003 + index)
    target, command = rng.choices([(t, c) for t, c, _ in PLAN], [w for _, _, w in PLAN])[0]
    output = os.path.join(work, 'out.bin')
    with open(output, 'wb') as out:
        out.write(SENTINEL)
    given = os.path.join(work, 'in.bin')
    if target == 'x64':
        raw, what = mutate(rng, inputs.x64, inputs.fields['x64'])
        ffs_path = os.path.join(work, 'raw.ffs')
        with open(ffs_path, 'wb') as out:
            out.write(inputs.raw_peim)
        argv = {'map': ['map', given],
                'insert': ['insert', given, '-o', output, '--fv', PEI_FV, '--file', ffs_path, '--lzma-preset', '0']
                }[command]
    elif target in ('ovmf', 'small'):
        raw, what = mutate(rng, getattr(inputs, target), inputs.fields[target], unpacked_ok=target == 'small')
        ffs_path = os.path.join(work, 'consumer.ffs')
        with open(ffs_path, 'wb') as out:
            out.write(inputs.ffs[1])
        argv = {'map': ['map', given],
                'insert': ['insert', given, '-o', output, '--fv', PEI_FV, '--file', ffs_path, '--rebase',
                           '--lzma-preset', '0']}[command]
    elif target == 'ffs':
        which = rng.randrange(len(inputs.ffs))
        raw, what = mutate(rng, inputs.ffs[which], inputs.ffs_fields[which])
        what = f'FFS file {which}: {what}'
        image = os.path.join(work, 'small.fd')
        with open(image, 'wb') as out:
            out.write(inputs.small)
        argv = ['insert', image, '-o', output, '--fv', PEI_FV, rng.choice(['--file', '--apriori']), given, '--rebase',
                '--lzma-preset', '0']
    else:
        raw, what = mutate(rng, inputs.efi, inputs.fields['pe32'])
        argv = {'ffs': ['ffs', '--name', '5C1F3A2B-0000-4000-8000-0000000000F1', '--pe32', given, '--ui', 'Fuzz',
                        '-o', output],
                'strip': ['strip', given, '-o', output]}[command]
    with open(given, 'wb') as out:
        out.write(raw)
    errors = io.StringIO()
    failure = None
    status = None
    signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(timeout)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(errors):
            try:
                status = cli.main(argv)
            except SystemExit as usage:
                status = usage.code
    except Hang:
        failure = f'no result after {timeout} s'
    except Exception:  # noqa: BLE001 - any exception is the fault looked for
        failure = 'traceback:\n' + traceback.format_exc()
    finally:
        signal.alarm(0)
    if failure is None:
        failure = check(status, errors.getvalue(), target, command, raw, output, work)
    if failure is not None:
        failure += f'\n  argv: {" ".join(argv)}\n  mutation: {what}'
    return target, command, status, failure, what


def check(status, errors, target, command, raw, output, work):
    if status not in (0, 1, 2):
        return f'status {status!r}'
    if 'Traceback' in errors:
        return 'a traceback on standard error'
    leftovers = [n for n in os.listdir(work) if n.startswith('.fwimage-')]
    if leftovers:
        return f'temporary files left: {leftovers}'
    if command == 'map':
        expected = 1 if problems_of(raw) else 0
        if status != expected:
            return f'map exit {status}, the image {"has" if expected else "has no"} problems'
        return None
    written = read(output)
    if status != 0:
        if written != SENTINEL:
            return f'status {status} but the output was written'
        if not errors.startswith('fwimage: error: ') and status == 1:
            return f'refusal without "fwimage: error:": {errors[:200]}'
        return None
    if command == 'insert':
        before, after = problems_of(raw if target != 'ffs' else read(os.path.join(work, 'small.fd'))), \
            problems_of(written)
        for problem in after:
            if problem in before:
                before.remove(problem)
            else:
                return f'accepted output has a new problem: {problem}'
        root = tree.parse_image(written)
        fv = tree.find_fv(root, PEI_FV)
        names = {n.name for n in fv.children if n.kind == 'file'}
        wanted = {'ffs': ffs_name(raw), 'x64': RAW_PEIM}.get(target, CONSUMER)
        if wanted not in names:
            return 'accepted output lacks the inserted file'
    elif command == 'ffs':
        holder = tree.Node('fv', 0, b'')
        holder.polarity = 1
        node = tree.parse_file(written, 0, holder)
        found = [p for n in node.walk() for p in n.problems]
        if found or ffs.file_size(written, 0) != len(written):
            return f'accepted FFS file has problems: {found}'
    else:
        try:
            pe.Pe32(written)
        except FwImageError as error:
            return f'accepted stripped image does not parse: {error}'
    return None


def ffs_name(raw):
    return bytes(raw[:16])


_INPUTS = None


def _worker(job):
    global _INPUTS
    seed, indices, timeout = job
    if _INPUTS is None:
        _INPUTS = Inputs()
    results = []
    with tempfile.TemporaryDirectory() as work:
        for index in indices:
            started = time.monotonic()
            target, command, status, failure, what = run_one(seed, index, work, _INPUTS, timeout)
            results.append((index, target, command, status, failure, time.monotonic() - started))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--seed', type=int, default=1)
    parser.add_argument('--runs', type=int, default=400)
    parser.add_argument('--jobs', type=int, default=2)
    parser.add_argument('--timeout', type=int, default=60, help='seconds one run may take')
    parser.add_argument('--only', type=int, help='replay one run')
    args = parser.parse_args()
    indices = [args.only] if args.only is not None else list(range(args.runs))
    chunks = [indices[i::max(1, args.jobs) * 8] for i in range(max(1, args.jobs) * 8)]
    jobs = [(args.seed, chunk, args.timeout) for chunk in chunks if chunk]
    started = time.monotonic()
    if args.jobs > 1 and len(jobs) > 1:
        with multiprocessing.Pool(args.jobs) as pool:
            results = [r for batch in pool.map(_worker, jobs, chunksize=1) for r in batch]
    else:
        results = [r for job in jobs for r in _worker(job)]
    elapsed = time.monotonic() - started
    results.sort()
    table = {}
    failures = []
    slowest = max(results, key=lambda r: r[5])
    for index, target, command, status, failure, seconds in results:
        row = table.setdefault((target, command), {'runs': 0, 0: 0, 1: 0, 2: 0, 'failed': 0, 'seconds': 0.0})
        row['runs'] += 1
        row['seconds'] += seconds
        if failure is not None:
            row['failed'] += 1
            failures.append((index, failure))
        else:
            row[status] += 1
    print(f'fwimage fuzz: seed {args.seed}, {len(results)} runs in {elapsed:.1f} s on {args.jobs} processes, '
          f'slowest run {slowest[5]:.2f} s (run {slowest[0]})')
    print(f'{"input":6} {"command":7} {"runs":>5} {"accepted":>8} {"refused":>7} {"usage":>5} {"failed":>6} '
          f'{"s/run":>6}')
    for (target, command), row in sorted(table.items()):
        print(f'{target:6} {command:7} {row["runs"]:5} {row[0]:8} {row[1]:7} {row[2]:5} {row["failed"]:6} '
              f'{row["seconds"] / row["runs"]:6.3f}')
    for index, failure in failures[:20]:
        print(f'\nrun {index} (replay: --seed {args.seed} --only {index}): {failure}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
