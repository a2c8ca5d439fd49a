"""Dependency expressions: the postfix code stored in PEI and DXE depex
sections, compiled from an infix expression and shown as one.

    expression := BEFORE guid | AFTER guid | [SOR] or
    or         := and { OR and }
    and        := not { AND not }
    not        := NOT not | ( or ) | TRUE | FALSE | guid

A guid stands for a PPI in a PEI expression and a protocol in a DXE one.
BEFORE, AFTER and SOR order DXE drivers and are refused in a PEI expression."""
import re

from . import FwImageError, guid

BEFORE, AFTER, PUSH, AND, OR, NOT, TRUE, FALSE, END, SOR = range(10)
NAMES = {BEFORE: 'BEFORE', AFTER: 'AFTER', PUSH: 'PUSH', AND: 'AND', OR: 'OR', NOT: 'NOT',
         TRUE: 'TRUE', FALSE: 'FALSE', END: 'END', SOR: 'SOR'}
WITH_GUID = (BEFORE, AFTER, PUSH)

_TOKEN = re.compile(r'\s*(\(|\)|[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|[A-Za-z]+)')


def _tokens(text):
    tokens, at = [], 0
    while text[at:].strip():
        match = _TOKEN.match(text, at)
        if not match:
            raise FwImageError(f'depex "{text}": cannot read it from "{text[at:].strip()}"')
        word = match.group(1)
        tokens.append(word if '-' in word or word in '()' else word.upper())
        at = match.end()
    return tokens


def compile_expression(text, dxe):
    """The postfix code of an infix expression, END included."""
    tokens = _tokens(text)
    if not tokens:
        raise FwImageError('depex: the expression is empty (write TRUE for none)')
    where = f'depex "{text}"'

    def take():
        if not tokens:
            raise FwImageError(f'{where}: ends early')
        return tokens.pop(0)

    def a_guid(word):
        if word in NAMES.values() or word in '()':
            raise FwImageError(f'{where}: expected a GUID, found {word}')
        return guid.parse(word)

    def unary():
        word = take()
        if word == 'NOT':
            return unary() + bytes([NOT])
        if word == '(':
            code = disjunction()
            if not tokens or take() != ')':
                raise FwImageError(f'{where}: a "(" is not closed')
            return code
        if word in ('TRUE', 'FALSE'):
            return bytes([TRUE if word == 'TRUE' else FALSE])
        return bytes([PUSH]) + a_guid(word)

    def conjunction():
        code = unary()
        while tokens and tokens[0] == 'AND':
            tokens.pop(0)
            code += unary() + bytes([AND])
        return code

    def disjunction():
        code = conjunction()
        while tokens and tokens[0] == 'OR':
            tokens.pop(0)
            code += conjunction() + bytes([OR])
        return code

    first = tokens[0]
    if first in ('BEFORE', 'AFTER', 'SOR') and not dxe:
        raise FwImageError(f'{where}: {first} orders DXE drivers; a PEI expression cannot hold it')
    if first in ('BEFORE', 'AFTER'):
        tokens.pop(0)
        code = bytes([BEFORE if first == 'BEFORE' else AFTER]) + a_guid(take())
    else:
        code = b''
        if first == 'SOR':
            tokens.pop(0)
            code = bytes([SOR])
        code += disjunction()
    if tokens:
        raise FwImageError(f'{where}: unexpected {tokens[0]}')
    return code + bytes([END])


def and_of(guids):
    """TRUE for no GUIDs, else their AND."""
    if not guids:
        return bytes([TRUE, END])
    code = b''.join(bytes([PUSH]) + g for g in guids)
    return code + bytes([AND]) * (len(guids) - 1) + bytes([END])


def opcodes(code):
    """(offset, opcode, GUID or None) of each instruction; refuses unknown
    opcodes and a GUID cut short."""
    at, found = 0, []
    while at < len(code):
        op = code[at]
        if op not in NAMES:
            raise FwImageError(f'depex opcode 0x{op:02X} at +0x{at:X} is not known')
        if op in WITH_GUID:
            if at + 17 > len(code):
                raise FwImageError(f'depex {NAMES[op]} at +0x{at:X} has its GUID cut short')
            found.append((at, op, bytes(code[at + 1:at + 17])))
            at += 17
        else:
            found.append((at, op, None))
            at += 1
    return found


def postfix_text(code):
    """The opcodes as words, as far as they can be read."""
    words, at = [], 0
    while at < len(code):
        op = code[at]
        if op in WITH_GUID and at + 17 <= len(code):
            words.append(f'{NAMES[op]} {guid.text(code[at + 1:at + 17])}')
            at += 17
        else:
            words.append(NAMES.get(op, f'0x{op:02X}'))
            at += 1
    return ' '.join(words)


def expression_text(code, dxe):
    """The infix expression of the code; refuses code that does not evaluate
    to one value ending in END."""
    stack = []   # (precedence, text): 3 operand, 2 NOT, 1 AND, 0 OR
    program = opcodes(code)
    prefix = ''
    for index, (at, op, value) in enumerate(program):
        if op in (BEFORE, AFTER, SOR) and not dxe:
            raise FwImageError(f'depex {NAMES[op]} at +0x{at:X} in a PEI expression')
        if op in (BEFORE, AFTER):
            if index != 0 or len(program) != 2 or program[1][1] != END:
                raise FwImageError(f'depex {NAMES[op]} at +0x{at:X} is not the whole expression')
            return f'{NAMES[op]} {guid.text(value)}'
        if op == SOR:
            if index != 0:
                raise FwImageError(f'depex SOR at +0x{at:X} is not the first opcode')
            prefix = 'SOR '
        elif op == PUSH:
            stack.append((3, guid.text(value)))
        elif op in (TRUE, FALSE):
            stack.append((3, NAMES[op]))
        elif op == NOT:
            if not stack:
                raise FwImageError(f'depex NOT at +0x{at:X} has no operand')
            precedence, text = stack.pop()
            stack.append((2, 'NOT ' + (text if precedence >= 2 else f'({text})')))
        elif op in (AND, OR):
            if len(stack) < 2:
                raise FwImageError(f'depex {NAMES[op]} at +0x{at:X} has fewer than two operands')
            (p2, t2), (p1, t1) = stack.pop(), stack.pop()
            mine = 1 if op == AND else 0
            left = t1 if p1 >= mine else f'({t1})'
            right = t2 if p2 > mine else f'({t2})'
            stack.append((mine, f'{left} {NAMES[op]} {right}'))
        elif op == END:
            if index != len(program) - 1:
                raise FwImageError(f'depex END at +0x{at:X} is followed by more code')
            if len(stack) != 1:
                raise FwImageError(f'depex END at +0x{at:X} leaves {len(stack)} values, not one')
            return prefix + stack[0][1]
    raise FwImageError('depex has no END')
