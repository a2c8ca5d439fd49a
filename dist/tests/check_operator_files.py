#!/usr/bin/env python3
"""The manual pages and bash completion against the tools' own --help: every
subcommand and option a tool takes is in its manual page (in the
subcommand's part or among the common options) and is what completion
offers, the pages render without a warning, and cmosctl's page lists every
exit status the tool defines.

check_operator_files.py --cmosctl BIN --fwimage SCRIPT --exit-header FILE
                        --man-dir DIR --completion-dir DIR
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

failures = []


def fail(message):
    failures.append(message)
    print(f'FAIL: {message}', file=sys.stderr)


def run(argv, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, **kwargs)


def option_words(text):
    """The options of a help text: words starting with - at the start of an
    option line (CLI11's "-o,--out TEXT", argparse's "-o OUTPUT, --output OUTPUT")."""
    found = set()
    for line in text.splitlines():
        stripped = line.strip()
        if not stripped.startswith('-'):
            continue
        for word in re.split(r'[ ,]+', stripped.split('  ')[0]):
            if re.fullmatch(r'--?[A-Za-z][A-Za-z0-9-]*', word):
                found.add(word)
    return found - {'-h', '--help'}


def cmosctl_commands(tool):
    top = run([tool, '--help']).stdout
    names = re.findall(r'^  ([a-z]+)  ', top.split('Subcommands:')[1], re.M)
    commands = {name: option_words(run([tool, name, '--help']).stdout.split('Options:')[1]) for name in names}
    return commands, option_words(top.split('Options:')[1].split('Subcommands:')[0])


def fwimage_commands(tool):
    top = run([sys.executable, tool, '--help']).stdout
    names = []
    for line in top.split('positional arguments:')[1].split('\noptions:')[0].splitlines():
        match = re.match(r'^    ([a-z]+)(?: \(([a-z]+)\))?', line)
        if match:
            names += [n for n in match.groups() if n]
    commands = {name: option_words(run([sys.executable, tool, name, '--help']).stdout.split('options:')[1])
                for name in names}
    return commands, option_words(top.split('\noptions:')[1])


def rendered(page):
    env = dict(os.environ, LC_ALL='C.UTF-8', MANWIDTH='80', MAN_KEEP_FORMATTING='')
    result = run(['man', '--warnings', '-l', page], env=env)
    if result.returncode != 0 or result.stderr:
        fail(f'{page} renders with warnings: {result.stderr.strip()} (exit {result.returncode})')
    return result.stdout


def sections(text):
    """Section and subsection bodies of a rendered page: NAME -> text.
    Sections start at column 0, subsections at column 3."""
    parts, names = {}, []
    for line in text.splitlines():
        if re.match(r'^(\S|   \S)', line):
            heading = line.strip()
            names = [heading.split(' ')[0] if line.startswith('   ') else heading]
            names += re.findall(r'\(alias (\w+)\)', heading)
            for name in names:
                parts.setdefault(name, '')
        for name in names:
            parts[name] += line + '\n'
    return parts


def check_page(tool, page, commands, top_options, commands_section):
    parts = sections(rendered(page))
    common = parts.get('OPTIONS', '')
    for option in sorted(top_options):
        if not re.search(r'(?<![\w-])' + re.escape(option) + r'(?![\w-])', common):
            fail(f'{page}: {tool} {option} is not among OPTIONS')
    for name, options in commands.items():
        if name not in parts:
            fail(f'{page}: no part for the subcommand {name}')
            continue
        # The subsection's heading ("map IMAGE (alias list)") names an alias too.
        body = parts[name]
        for option in sorted(options):
            pattern = r'(?<![\w-])' + re.escape(option) + r'(?![\w-])'
            if not re.search(pattern, body) and not re.search(pattern, common):
                fail(f'{page}: {tool} {name} {option} is in neither its part nor OPTIONS')
    if commands_section not in parts:
        fail(f'{page}: no {commands_section} section')
    return parts


def completion(script, function, words, cwd):
    line = ' '.join(words)
    program = (f'source {script}; COMP_WORDS=({line}); COMP_CWORD={len(words) - 1}; {function}; '
               'printf "%s\\n" "${COMPREPLY[@]}"')
    result = run(['bash', '--norc', '-c', program], cwd=cwd)
    if result.returncode != 0 or result.stderr:
        fail(f'completion {line!r} failed: {result.stderr.strip()}')
    return {w for w in result.stdout.splitlines() if w}


def check_completion(script, function, tool, commands, top_options, file_command):
    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, 'saved'))
        open(os.path.join(scratch, 'board.bin'), 'w').close()
        offered = completion(script, function, [tool, "''"], scratch)
        expected = set(commands) | top_options | {'--help'}
        if offered != expected:
            fail(f'{tool} completes {sorted(offered)} first, its --help lists {sorted(expected)}')
        for name, options in commands.items():
            offered = completion(script, function, [tool, name, '-'], scratch) - {'--help'}
            if offered != options:
                fail(f'{tool} {name} completes {sorted(offered)}, its --help lists {sorted(options)}')
        # Past the options, an argument completes as a file name.
        offered = completion(script, function, [tool, file_command, 'boa'], scratch)
        if offered != {'board.bin'}:
            fail(f'{tool} {file_command} boa completes {sorted(offered)}, not the file board.bin')


def main():
    arguments = argparse.ArgumentParser()
    for name in ('--cmosctl', '--fwimage', '--exit-header', '--man-dir', '--completion-dir'):
        arguments.add_argument(name, required=True)
    args = arguments.parse_args()
    args.completion_dir = os.path.abspath(args.completion_dir)

    cmosctl, cmosctl_top = cmosctl_commands(args.cmosctl)
    fwimage, fwimage_top = fwimage_commands(args.fwimage)
    if len(cmosctl) < 9 or len(fwimage) < 6:
        fail(f'the subcommands were not found in --help: {sorted(cmosctl)}, {sorted(fwimage)}')

    parts = check_page('cmosctl', os.path.join(args.man_dir, 'cmosctl.8'), cmosctl, cmosctl_top, 'SUBCOMMANDS')
    with open(args.exit_header) as header:
        statuses = sorted(set(re.findall(r'constexpr int kExit\w+ = (\d+);', header.read())), key=int)
    listed = re.findall(r'^       (\d+)\s', parts.get('EXIT STATUS', ''), re.M)
    if listed != statuses:
        fail(f'cmosctl.8 lists the exit statuses {listed}, the tool defines {statuses}')
    check_page('fwimage', os.path.join(args.man_dir, 'fwimage.1'), fwimage, fwimage_top, 'COMMANDS')

    check_completion(os.path.join(args.completion_dir, 'cmosctl'), '_cmosctl', 'cmosctl', cmosctl, cmosctl_top,
                     'verify')
    check_completion(os.path.join(args.completion_dir, 'fwimage'), '_fwimage', 'fwimage', fwimage, fwimage_top, 'map')
    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, 'saved'))
        open(os.path.join(scratch, 'sample'), 'w').close()
        offered = completion(os.path.join(args.completion_dir, 'cmosctl'), '_cmosctl',
                             ['cmosctl', 'capture', '--dir', 's'], scratch)
        if offered != {'saved'}:
            fail(f'cmosctl capture --dir s completes {sorted(offered)}, not only the folder saved')
        offered = completion(os.path.join(args.completion_dir, 'cmosctl'), '_cmosctl', ['cmosctl', 'help', 'ca'], scratch)
        if offered != {'capture'}:
            fail(f'cmosctl help ca completes {sorted(offered)}, not the subcommand capture')

    print(f'{len(failures)} failed' if failures else
          f'manual pages and completion match --help: cmosctl {len(cmosctl)} subcommands, fwimage {len(fwimage)}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
