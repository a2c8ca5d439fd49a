"""Whether the files given for insertion can run where they would go: the
machine of their images against the volume's, their names against every
name in the image, their file type against what the volume holds, and the
dependency expression of a DXE driver put into the apriori list. Each
finding refuses the insertion unless --force is given; a fact that cannot
be checked is a warning."""
from collections import Counter

from . import ffs, guid, pe, tree

COMBINED = 0x08                                  # a combined PEIM/driver
PEI_HOLDERS = {0x04, ffs.FILE_PEIM, COMBINED}    # with the PEI core
DXE_HOLDERS = {0x05, ffs.FILE_DRIVER, COMBINED, 0x0C}   # with the DXE core and combined MM/DXE drivers


def _machines_text(machines):
    return ', '.join(pe.machine_text(m) for m in sorted(machines))


def _live_files(fv):
    return [n for n in fv.children if n.kind == 'file' and n.type != ffs.FILE_PAD
            and not n.state & ffs.EFI_FILE_DELETED]


def machine_findings(fv, label, inputs, warnings):
    """A module whose images are for another machine than the volume's never
    runs there. A volume without images takes the machine of the volumes
    around it; with none anywhere, nothing is compared and that is said."""
    told, where = tree.machines(fv), label
    holder = fv.enclosing('fv')
    while not told and holder is not None:
        told, where = tree.machines(holder), tree.fv_label(holder)
        holder = holder.enclosing('fv')
    findings = []
    for item in inputs:
        mine = {section.image.machine for _, _, section in item.images}
        if not mine:
            continue
        if not told:
            warnings.append(f'{item.label}: no image in {label} or the volumes around it tells their machine; '
                            f'{_machines_text(mine)} is not checked')
            continue
        foreign = mine - told
        if foreign:
            around = '' if where == label else f' (it holds none; {where} around it has)'
            findings.append(f'{item.label}: its image is for {_machines_text(foreign)}, the images in {label} '
                            f'are for {_machines_text(told)}{around}; it would never run there')
    return findings


def name_findings(root, inputs):
    """A name already used anywhere in the image: a PEI Foundation that
    dispatches from several volumes would run the module twice, and a
    lookup by name finds whichever comes first."""
    findings = []
    for item in inputs:
        holders = [n for n in root.walk() if n.kind == 'file' and n.name == item.name
                   and n.type != ffs.FILE_PAD and not n.state & ffs.EFI_FILE_DELETED]
        if holders:
            findings.append(f'{item.label}: a file named {guid.text(item.name)} is already in the image: '
                            + '; '.join(tree.describe(n) for n in holders))
    return findings


def _holdings(files):
    counts = Counter(ffs.FILE_TYPES.get(n.type, f'type 0x{n.type:02X}') for n in files)
    return ', '.join(f'{count} {kind}' for kind, count in sorted(counts.items()))


def type_findings(fv, label, inputs, warnings):
    """A PEIM goes where PEIMs are dispatched from, a DXE driver where DXE
    drivers are (a combined PEIM/driver where either are); a volume of
    volume images or of SEC takes neither. An empty volume has nothing to
    judge by: it is taken, with a warning."""
    files = _live_files(fv)
    types = {n.type for n in files}
    findings = []
    for item in inputs:
        kind = item.node.type
        if kind == COMBINED:
            holders, what = PEI_HOLDERS | DXE_HOLDERS, 'PEIMs, DXE drivers or their cores'
        elif kind == ffs.FILE_PEIM:
            holders, what = PEI_HOLDERS, 'PEIMs or a PEI core'
        elif kind == ffs.FILE_DRIVER:
            holders, what = DXE_HOLDERS, 'DXE drivers or a DXE core'
        else:
            continue
        if types & holders:
            continue
        name = ffs.FILE_TYPES[kind]
        if not files:
            warnings.append(f'{item.label}: {label} holds no files; the {name} goes into it as asked')
        else:
            findings.append(f'{item.label}: a {name} file, but {label} holds no {what} '
                            f'({_holdings(files)}); it would never be dispatched there')
    return findings


def apriori_findings(inputs):
    """The DXE dispatcher runs the drivers of its apriori list without
    evaluating their dependency expressions: a driver that waits for
    protocols would run before they exist."""
    findings = []
    for item in inputs:
        if not item.apriori or item.node.type != ffs.FILE_DRIVER:
            continue
        depexes = [s for s in item.node.children if s.kind == 'section' and s.type == ffs.SECTION_DXE_DEPEX]
        said = depexes[0].depex if depexes else None
        if said == 'TRUE':
            continue
        what = f'its dependency expression is {said}' if said else 'it has no dependency expression'
        findings.append(f'{item.label}: {what}, which the DXE dispatcher ignores for an apriori driver: it '
                        'would run before what it waits for; insert it with --file so that the expression holds')
    return findings
