"""Command line of the firmware image tool."""
import argparse
import os
import stat
import sys
import tempfile

from . import FwImageError, depex, edit, ffs, guid, maptext, pe, tree

FILE_TYPE_NAMES = {'peim': ffs.FILE_PEIM, 'driver': ffs.FILE_DRIVER, 'freeform': ffs.FILE_FREEFORM}


MAX_INPUT = 256 << 20   # larger than any flash image, FFS file or PE32 image of a 32-bit board


def _read(path, what):
    try:
        with open(path, 'rb') as handle:
            data = handle.read(MAX_INPUT + 1)
    except OSError as error:
        raise FwImageError(f'cannot read {what} {path}: {error.strerror}') from None
    if len(data) > MAX_INPUT:
        raise FwImageError(f'{what} {path} is larger than {MAX_INPUT >> 20} MiB; not read')
    return data


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def _write(path, data, inputs=(), in_place=False):
    """Writes through a temporary file in the target's folder, renamed over
    it, so a failure never leaves a half-written output behind. A symbolic
    link is written through to its target; an existing output keeps its
    mode, and one the user could not write is never replaced. An output that
    is one of the inputs needs in_place."""
    for given in inputs:
        if _same_file(path, given) and not in_place:
            hint = '; give --in-place to replace it' if in_place is not None else ''
            raise FwImageError(f'output {path} is the input {given}{hint}')
    target = os.path.realpath(path)
    folder = os.path.dirname(target)
    mode = None
    try:
        status = os.stat(target)
    except FileNotFoundError:
        pass
    except OSError as error:
        raise FwImageError(f'cannot write {path}: {error.strerror}') from None
    else:
        if not stat.S_ISREG(status.st_mode):
            raise FwImageError(f'cannot write {path}: not a regular file')
        if not os.access(target, os.W_OK) or not status.st_mode & 0o222:
            raise FwImageError(f'cannot write {path}: it is read-only; not replaced')
        mode = stat.S_IMODE(status.st_mode)
    try:
        handle, temporary = tempfile.mkstemp(dir=folder, prefix='.fwimage-')
    except OSError as error:
        raise FwImageError(f'cannot create a temporary file in the folder {folder} for {path}: '
                           f'{error.strerror}') from None
    try:
        with os.fdopen(handle, 'wb') as out:
            out.write(data)
            out.flush()
            os.fsync(out.fileno())
        if mode is None:
            umask = os.umask(0)
            os.umask(umask)
            mode = 0o666 & ~umask
        os.chmod(temporary, mode)
        os.replace(temporary, target)
    except OSError as error:
        os.unlink(temporary)
        raise FwImageError(f'cannot write {path}: {error.strerror}') from None
    except BaseException:
        os.unlink(temporary)
        raise


def _warn(text):
    print(f'fwimage: warning: {text}', file=sys.stderr)


def _address(text):
    try:
        value = int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError(f'"{text}" is not an address') from None
    if not 0 <= value <= 0xFFFFFFFF:
        raise argparse.ArgumentTypeError(f'{text} is not a 32-bit address')
    return value


class _OrderedFiles(argparse.Action):
    """--file and --apriori both append to one list, in command-line order."""

    def __call__(self, parser, namespace, value, option=None):
        files = getattr(namespace, 'files', None) or []
        files.append((value, option == '--apriori'))
        namespace.files = files


def build_ffs(name, file_type, pe32, ui, depex_code):
    """A PEIM or DXE driver file: dependency expression (PEI or DXE by the
    file type), a RAW pad section that puts the image on its section
    alignment for a file placed at an offset of that alignment, the PE32
    section, and the user-interface name."""
    image = pe.Pe32(pe32, 'PE32 image')
    problem = image.header_problem()
    if problem:
        raise FwImageError(problem)
    if image.machine == pe.MACHINE_EBC and file_type == ffs.FILE_PEIM:
        raise FwImageError('PE32 image: an EBC image cannot be a PEIM (PEI has no byte-code interpreter)')
    sections = b''
    if depex_code is not None:
        sections = ffs.depex_section(depex_code, file_type == ffs.FILE_DRIVER)
    sections += bytes(ffs.align(len(sections), 4) - len(sections))
    data_at = ffs.FILE_HEADER_SIZE + len(sections) + 4
    gap = -data_at % image.section_alignment
    if data_at + gap + len(pe32) + 8 > 0xFFFFFF:
        raise FwImageError(f'PE32 image: on its SectionAlignment 0x{image.section_alignment:X} it would need a '
                           'file past the 16 MiB a file header can give')
    if gap:
        while gap < 4:
            gap += image.section_alignment
        sections += ffs.section(ffs.SECTION_RAW, bytes(gap - 4))
    sections += ffs.section(ffs.SECTION_PE32, pe32)
    if ui:
        sections += bytes(ffs.align(len(sections), 4) - len(sections)) + ffs.ui_section(ui)
    return ffs.build_file(name, file_type, 0, sections)


def command_map(args):
    """The tree, then every problem on standard error; status 1 when there is one."""
    root = tree.parse_image(_read(args.image, 'image'))
    print('\n'.join(maptext.render(root, args.depth)))
    found = tree.problems(root)
    for where, problem in found:
        print(f'fwimage: error: {where}: {problem}', file=sys.stderr)
    return 1 if found else 0


def command_ffs(args):
    pe32 = _read(args.pe32, 'PE32 image')
    if args.strip:
        pe32 = pe.strip_symbols(pe32, args.pe32)
    file_type = FILE_TYPE_NAMES[args.type]
    code = _depex_code(args.depex, args.depex_ppi, args.depex_protocol, file_type == ffs.FILE_DRIVER,
                       ('--depex', '--depex-ppi', '--depex-protocol'))
    if args.no_depex:
        if args.depex or args.depex_ppi or args.depex_protocol:
            raise FwImageError('--no-depex and a dependency expression were both given')
        code = None
    raw = build_ffs(guid.parse(args.name), file_type, pe32, args.ui, code)
    _write(args.output, raw, [args.pe32], in_place=None)


def _depex_code(expression, ppis, protocols, dxe, options):
    """The code of --depex EXPR, or of the AND of the PPIs (PEI) or the
    protocols (DXE); TRUE when none is given."""
    given = [o for o, v in zip(options, (expression, ppis, protocols)) if v]
    if len(given) > 1:
        raise FwImageError(f'{" and ".join(given)} both give the dependency expression; give one')
    if ppis and dxe:
        raise FwImageError(f'{options[1]}: a DXE expression names protocols; give {options[2]}')
    if protocols and not dxe:
        raise FwImageError(f'{options[2]}: a PEI expression names PPIs; give {options[1]}')
    if expression:
        return depex.compile_expression(expression, dxe)
    return depex.and_of([guid.parse(g) for g in ppis or protocols])


def command_depex(args):
    code = _depex_code(args.expression, args.ppi, args.protocol, args.dxe or bool(args.protocol),
                       ('--expression', '--ppi', '--protocol'))
    _write(args.output, code)


def command_strip(args):
    _write(args.output, pe.strip_symbols(_read(args.pe32, 'PE32 image'), args.pe32), [args.pe32], args.in_place)


def command_insert(args):
    if not getattr(args, 'files', None):
        raise FwImageError('nothing to insert: give --file or --apriori')
    image = _read(args.image, 'image')
    inputs = [edit.InputFile(_read(path, 'FFS file'), os.path.basename(path), apriori)
              for path, apriori in args.files]
    for path, _ in args.files:
        if _same_file(path, args.output):
            raise FwImageError(f'output {args.output} is the FFS file {path}')
    warnings = []
    result, report = edit.insert(image, args.fv, inputs, args.rebase, args.fv_base, args.lzma_preset,
                                 args.force, warnings.append)
    _write(args.output, result, [args.image], args.in_place)
    for text in warnings:
        _warn(text)
    if not args.quiet:
        print('\n'.join(report))


def parser():
    top = argparse.ArgumentParser(prog='fwimage', description='Maps PI firmware images, builds FFS files '
                                  'and inserts them into a firmware volume.')
    commands = top.add_subparsers(dest='command', required=True, metavar='COMMAND')

    show = commands.add_parser('map', aliases=['list'], help='print the volumes, files and sections of an image')
    show.add_argument('image')
    show.add_argument('--depth', type=int, help='levels to show (1: volumes only)')
    show.set_defaults(run=command_map)

    build = commands.add_parser('ffs', help='build an FFS file from a PE32 image')
    build.add_argument('--name', required=True, metavar='GUID', help='the file name GUID')
    build.add_argument('--type', choices=sorted(FILE_TYPE_NAMES), default='peim',
                       help='peim (PEI depex), driver (a DXE driver, DXE depex) or freeform; default peim')
    build.add_argument('--pe32', required=True, metavar='FILE')
    build.add_argument('--ui', metavar='NAME', help='user-interface name')
    build.add_argument('--depex-ppi', action='append', default=[], metavar='GUID',
                       help='a PPI the PEIM depends on (repeat for AND); none: the depex is TRUE')
    build.add_argument('--depex-protocol', action='append', default=[], metavar='GUID',
                       help='a protocol the driver depends on (repeat for AND)')
    build.add_argument('--depex', metavar='EXPRESSION',
                       help='the dependency expression in words: GUIDs, AND, OR, NOT, TRUE, FALSE, '
                       'parentheses; for a driver also BEFORE GUID, AFTER GUID or a leading SOR')
    build.add_argument('--no-depex', action='store_true', help='no dependency section at all')
    build.add_argument('--strip', action='store_true', help='drop the COFF symbol table of the image first')
    build.add_argument('-o', '--output', required=True)
    build.set_defaults(run=command_ffs)

    depex = commands.add_parser('depex', help='write a dependency expression: TRUE, the AND of PPIs (PEI) or '
                                'protocols (DXE), or one given in words')
    depex.add_argument('--ppi', action='append', default=[], metavar='GUID')
    depex.add_argument('--protocol', action='append', default=[], metavar='GUID', help='(a DXE expression)')
    depex.add_argument('--expression', metavar='EXPRESSION', help='as ffs --depex')
    depex.add_argument('--dxe', action='store_true', help='a DXE expression (implied by --protocol)')
    depex.add_argument('-o', '--output', required=True)
    depex.set_defaults(run=command_depex)

    strip = commands.add_parser('strip', help='drop the COFF symbol table of a PE32 image (no loader reads it)')
    strip.add_argument('pe32', metavar='PE32')
    strip.add_argument('-o', '--output', required=True)
    strip.add_argument('--in-place', action='store_true', help='allow the output to be the input')
    strip.set_defaults(run=command_strip)

    put = commands.add_parser('insert', help='insert FFS files into a firmware volume of an image')
    put.add_argument('image')
    put.add_argument('-o', '--output', required=True, help='the new image (the input only with --in-place)')
    put.add_argument('--in-place', action='store_true', help='allow the output to be the input image')
    put.add_argument('--force', action='store_true',
                     help='carry problems of the image over unchanged, and insert a module the volume would not '
                     'run (another machine, a name already in the image, a file type the volume does not '
                     'dispatch, an apriori DXE driver with a dependency expression) or with an --fv-base that '
                     'differs from where the volume\'s images run (each said on every run)')
    put.add_argument('--fv', required=True, metavar='VOLUME',
                     help='the firmware volume to insert into: its name (a GUID), its number in the map '
                     '(#N or N) or its offset in the flash image (@OFFSET)')
    put.add_argument('--file', action=_OrderedFiles, metavar='FFS', help='a file to insert')
    put.add_argument('--apriori', action=_OrderedFiles, metavar='FFS',
                     help='a file to insert and append to the apriori list')
    put.add_argument('--rebase', action='store_true',
                     help='rebase PE32 images to the address where they execute in place')
    put.add_argument('--fv-base', type=_address, metavar='ADDRESS',
                     help='where the FV executes (default: from the images already in it)')
    put.add_argument('--lzma-preset', type=int, choices=range(10), default=edit.DEFAULT_LZMA_PRESET,
                     metavar='0-9', help=f'LZMA effort for recompressed sections (default {edit.DEFAULT_LZMA_PRESET})')
    put.add_argument('-q', '--quiet', action='store_true')
    put.set_defaults(run=command_insert)
    return top


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return args.run(args) or 0
    except FwImageError as error:
        print(f'fwimage: error: {error}', file=sys.stderr)
        return 1
