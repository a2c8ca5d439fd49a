"""The EDK II build of OVMF IA32 with CmosPkg, as a platform integrator makes
it: the edk2 tree's own BaseTools, OvmfPkgIa32.dsc and .fdf with the project's
edit (integration/edk2/OvmfPkgIa32-CmosPkg.patch) applied to copies beside
them, PACKAGES_PATH at the IA32 build folder (which holds CmosPkg and the test
package) and the project's root (which holds the consumer example), Debian's
ovmf-ia32 build flags read from the tree's debian/rules, DEBUG.

The variants of the .fdf differ only in the volume of flash they describe, so
the platform is compiled once and each variant after the first only re-runs
GenFds (build's `fds` target)."""
import os
import re
import shutil
import subprocess
import time

PLATFORM_DSC = 'OvmfPkg/OvmfPkgIa32.dsc'
PLATFORM_FDF = 'OvmfPkg/OvmfPkgIa32.fdf'
# The edited copies the build reads, beside the originals so that their
# !include lines resolve as the originals' do.
CMOS_DSC = 'OvmfPkg/OvmfPkgIa32CmosPkg.dsc'
TARGET = 'DEBUG'
TOOLCHAIN = 'GCC5'
OUTPUT = f'Build/OvmfIa32/{TARGET}_{TOOLCHAIN}'


def read_crlf(path):
    with open(path, newline='') as text:
        return text.read().replace('\r\n', '\n')


def write_if_changed(path, content):
    """Writes content with the tree's CRLF line ends, leaving an equal file
    (and its time stamp, which build's own reuse looks at) alone."""
    data = content.replace('\n', '\r\n')
    if os.path.exists(path):
        with open(path, newline='') as old:
            if old.read() == data:
                return
    with open(path, 'w', newline='') as new:
        new.write(data)


def replace_once(text, old, new, what):
    if text.count(old) != 1:
        raise SystemExit(f'{what}: expected exactly one "{old.strip()}" in the platform file, found {text.count(old)}')
    return text.replace(old, new)


def patched(tree, patch, name):
    """The tree's platform file name with the project's patch applied, as text."""
    work = os.path.join(tree, 'Build', 'cmos-patch')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, 'OvmfPkg'))
    for platform_file in (PLATFORM_DSC, PLATFORM_FDF):
        shutil.copyfile(os.path.join(tree, platform_file), os.path.join(work, platform_file))
    result = subprocess.run(['patch', '-p1', '--quiet', '--no-backup-if-mismatch', '-d', work, '-i', patch],
                            capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f'the platform patch does not apply to {tree}:\n{result.stdout}{result.stderr}')
    return read_crlf(os.path.join(work, name))


def debian_flags(tree):
    """The -D flags of Debian's ovmf-ia32 (OVMF32_4M_SMM_FLAGS in debian/rules)."""
    result = subprocess.run(['make', '-s', '-f', 'debian/rules', '--eval',
                             'cmos-print-flags: ; @echo $(OVMF32_4M_SMM_FLAGS)', 'cmos-print-flags'],
                            cwd=tree, capture_output=True, text=True)
    flags = result.stdout.split()
    if result.returncode != 0 or not flags or not all(flag.startswith('-D') for flag in flags):
        raise SystemExit(f'cannot read OVMF32_4M_SMM_FLAGS from {tree}/debian/rules:\n{result.stdout}{result.stderr}')
    return flags


class Workspace:
    def __init__(self, tree, packages_path, jobs):
        self.tree = tree
        self.packages_path = packages_path
        self.jobs = jobs
        self.flags = debian_flags(tree)

    def build(self, fdf, target=None, dsc=CMOS_DSC, log=None, extra=()):
        """Runs BaseTools' build for dsc with fdf; returns (status, output, seconds)."""
        command = ['build', '-a', 'IA32', '-t', TOOLCHAIN, '-b', TARGET, '-p', dsc, '-n', str(self.jobs)]
        if fdf is not None:
            command += ['-f', fdf]
        command += self.flags + list(extra)
        if target is not None:
            command.append(target)
        # edksetup.sh sets up Conf/ and the tools' PATH in the tree it runs in;
        # it reads the positional parameters, so it is given none. The build
        # runs at a lower priority: the QEMU boots beside it in the same test
        # run have timeouts, and on two cores a platform compile starves them.
        script = ('packages_path=$1; shift; command=("$@"); set --; unset WORKSPACE; '
                  '. ./edksetup.sh >/dev/null && export PACKAGES_PATH=$packages_path && '
                  'exec nice -n 10 "${command[@]}"')
        environment = dict(os.environ, PYTHON_COMMAND='python3')
        started = time.monotonic()
        result = subprocess.run(['bash', '-c', script, 'build', self.packages_path] + command, cwd=self.tree,
                                env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        seconds = time.monotonic() - started
        if log is not None:
            with open(log, 'w') as text:
                text.write(' '.join(command) + '\n' + result.stdout)
        return result.returncode, result.stdout, seconds

    def code_image(self):
        return os.path.join(self.tree, OUTPUT, 'FV', 'OVMF_CODE.fd')

    def module_makefile(self, inf_path):
        """The generated GNUmakefile of a source module, e.g. examples/X/X.inf."""
        folder, name = os.path.split(inf_path)
        return os.path.join(self.tree, OUTPUT, 'IA32', folder, name[:-len('.inf')], 'GNUmakefile')


def without_section(text, header):
    """text with the .fdf section [header] (up to the next section or comment block) taken out."""
    m = re.search(r'^' + re.escape(header) + r'\n(?:(?!\[|#).*\n|\n)*', text, re.M)
    if not m:
        raise SystemExit(f'no section {header} in the platform file')
    return text[:m.start()] + text[m.end():]
