#!/bin/sh
# cmosctl-static is linked statically and runs where no shared library or
# loader exists: its ELF file asks for no interpreter and no shared library,
# and it answers a live read of a stand-in nvmem device inside an empty root
# directory. Exit 77 (skipped) only when chroot is not permitted here.
set -eu
BINARY=$1
fail() { echo "FAIL: $*" >&2; exit 1; }

HEADERS=$(readelf -lW "$BINARY")
echo "$HEADERS" | grep -q 'Elf file type is EXEC' || echo "$HEADERS" | grep -q 'Elf file type is DYN' ||
  fail "$BINARY is not an ELF executable"
if echo "$HEADERS" | grep -q 'INTERP'; then
  fail "$BINARY asks for a program interpreter: not statically linked"
fi
if readelf -dW "$BINARY" | grep -q '(NEEDED)'; then
  fail "$BINARY needs shared libraries: $(readelf -dW "$BINARY" | grep '(NEEDED)')"
fi

ROOT=$(mktemp -d /tmp/cmosctl-static-XXXXXX)
trap 'rm -rf "$ROOT"' EXIT
cp "$BINARY" "$ROOT/cmosctl"
# chroot itself failing (status 125) means no permission to change root here.
STATUS=0
chroot "$ROOT" /cmosctl boot --out /board.bin >/dev/null || STATUS=$?
if [ "$STATUS" = 125 ]; then
  echo "chroot is not permitted here: the run in an empty root was skipped"
  exit 77
fi
[ "$STATUS" = 0 ] || fail "boot in an empty root failed with status $STATUS"
# The stand-in nvmem device: CMOS 0x0E..0xFF of the image, 242 bytes.
dd if="$ROOT/board.bin" of="$ROOT/nvmem" bs=1 skip=14 status=none
OUT=$(chroot "$ROOT" /cmosctl verify --live --device /nvmem) || fail "verify --live in an empty root: $OUT"
echo "$OUT" | grep -q 'verdict: healthy' || fail "verify --live in an empty root printed: $OUT"
[ "$(ls "$ROOT")" = "board.bin
cmosctl
nvmem" ] || fail "the empty root holds more than expected: $(ls "$ROOT")"
echo "statically linked; boot and verify --live run in an empty root"
