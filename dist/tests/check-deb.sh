#!/bin/sh
# The Debian packages as an operator and an integrator get them: built from
# this tree by scripts/build-deb.sh, lintian finds no error or warning, each
# package holds exactly its files, cmosctl uses libsystemd for the journal and
# enables its unit, and what they install runs: a capture by the packaged
# cmosctl, the packaged fwimage, the pages rendered, the packaged unit
# verified; the IA32 package's FFS file holds its PE32 image, and its
# CmosPkg's headers are the project's.
# check-deb.sh SOURCE_DIR
set -eu
SOURCE=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
OUT=$(mktemp -d /tmp/cmos-deb-XXXXXX)
trap 'rm -rf "$OUT"' EXIT

# Where the tree has scripts/cached-debs.sh, the packages of this very tree
# are built once and shared with the Debian guest's boot (its cache folder);
# otherwise they are built here.
if [ -f "$SOURCE/scripts/cached-debs.sh" ]; then
  CACHE=${CMOS_DEB_CACHE:-$SOURCE/build/debian-guest/deb}
  bash "$SOURCE/scripts/cached-debs.sh" "$CACHE" >"$OUT/built" || fail "cached-debs.sh failed"
  CHANGES=$(ls "$CACHE"/*.changes)
else
  "$SOURCE/scripts/build-deb.sh" "$OUT/debs" >"$OUT/built" || fail "build-deb.sh failed"
  CHANGES=$(ls "$OUT"/debs/*.changes)
fi
CMOSCTL=$(grep '/cmosctl_[^/]*\.deb$' "$OUT/built") || fail "no cmosctl package among: $(cat "$OUT/built")"
FWIMAGE=$(grep '/fwimage_[^/]*_all\.deb$' "$OUT/built") || fail "no fwimage package (architecture all) among: $(cat "$OUT/built")"
IA32=$(grep '/cmos-peim-ia32_[^/]*_all\.deb$' "$OUT/built") || fail "no cmos-peim-ia32 package among: $(cat "$OUT/built")"

lintian --fail-on error,warning $CHANGES >"$OUT/lintian" 2>&1 ||
  fail "lintian: $(cat "$OUT/lintian")"

files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort | tr '\n' ' '; }
EXPECTED_CMOSCTL="./lib/systemd/system/cmosctl-capture.service ./usr/sbin/cmosctl \
./usr/share/bash-completion/completions/cmosctl ./usr/share/doc/cmosctl/changelog.gz \
./usr/share/doc/cmosctl/copyright ./usr/share/man/man8/cmosctl.8.gz "
[ "$(files "$CMOSCTL")" = "$EXPECTED_CMOSCTL" ] || fail "cmosctl holds: $(files "$CMOSCTL")"
EXPECTED_FWIMAGE="./usr/bin/fwimage ./usr/share/bash-completion/completions/fwimage \
./usr/share/doc/fwimage/changelog.gz ./usr/share/doc/fwimage/copyright"
for module in "$SOURCE"/tools/fwimage/fwimage/*.py; do
  EXPECTED_FWIMAGE="$EXPECTED_FWIMAGE ./usr/share/fwimage/fwimage/$(basename "$module")"
done
EXPECTED_FWIMAGE="$(echo "$EXPECTED_FWIMAGE ./usr/share/man/man1/fwimage.1.gz" | tr ' ' '\n' | sort | tr '\n' ' ')"
[ "$(files "$FWIMAGE")" = "$EXPECTED_FWIMAGE" ] || fail "fwimage holds: $(files "$FWIMAGE")"

SHARE=./usr/share/cmos-peim/ia32
for f in $SHARE/CmosPei.efi $SHARE/CmosPei.ffs $SHARE/VariableBridgePei.ffs $SHARE/VariableBridgeDxe.ffs \
         $SHARE/CmosPkg/CmosPkg.dec $SHARE/CmosPkg/CmosPei/CmosPei.inf $SHARE/CmosPkg/CmosPei/CmosPei.efi \
         $SHARE/CmosPkg/VariableBridgePei/VariableBridgePei.inf $SHARE/CmosPkg/VariableBridgeDxe/VariableBridgeDxe.inf; do
  files "$IA32" | tr ' ' '\n' | grep -qx "$f" || fail "cmos-peim-ia32 lacks $f"
done
OTHER=$(files "$IA32" | tr ' ' '\n' | grep -v -e "^$SHARE/" -e '^./usr/share/doc/cmos-peim-ia32/' -e '^$' || true)
[ -z "$OTHER" ] || fail "cmos-peim-ia32 holds files outside $SHARE: $OTHER"

dpkg-deb -f "$CMOSCTL" Depends | grep -q 'libsystemd0' ||
  fail "cmosctl does not depend on libsystemd0: built without sd_journal ($(dpkg-deb -f "$CMOSCTL" Depends))"
dpkg-deb -e "$CMOSCTL" "$OUT/control"
grep -q 'cmosctl-capture.service' "$OUT/control/postinst" || fail "postinst does not enable cmosctl-capture.service"

ROOT=$OUT/root
dpkg-deb -x "$CMOSCTL" "$ROOT"
dpkg-deb -x "$FWIMAGE" "$ROOT"
dpkg-deb -x "$IA32" "$ROOT"
python3 - "$ROOT/usr/share/cmos-peim/ia32" <<'PYTHON' || fail "the IA32 images are not what they should be"
import struct, sys
share = sys.argv[1]
image = open(f'{share}/CmosPei.efi', 'rb').read()
pe = struct.unpack_from('<I', image, 0x3C)[0]
assert image[:2] == b'MZ' and image[pe:pe + 4] == b'PE\0\0', 'CmosPei.efi is not a PE image'
assert struct.unpack_from('<H', image, pe + 4)[0] == 0x14C, 'CmosPei.efi is not an IA32 image'
assert image == open(f'{share}/CmosPkg/CmosPei/CmosPei.efi', 'rb').read(), 'two different CmosPei.efi'
assert image in open(f'{share}/CmosPei.ffs', 'rb').read(), 'CmosPei.ffs does not hold CmosPei.efi'
PYTHON
for header in "$ROOT"/usr/share/cmos-peim/ia32/CmosPkg/Include/*.h; do
  cmp -s "$header" "$SOURCE/include/$(basename "$header")" || fail "CmosPkg's $(basename "$header") is not include/'s"
done
"$ROOT/usr/sbin/cmosctl" boot --out "$OUT/board.bin" >/dev/null
{ printf '\6\0\0\0'; cat "$OUT/board.bin"; } >"$OUT/RtcData0000"
"$ROOT/usr/sbin/cmosctl" capture --dir "$OUT/saved" --saved "$OUT/RtcData0000" >"$OUT/capture" ||
  fail "the packaged cmosctl capture: $(cat "$OUT/capture")"
[ "$(ls "$OUT/saved" | wc -l)" = 2 ] || fail "capture left: $(ls "$OUT/saved")"
grep -q "^sys.path.insert(0, '/usr/share/fwimage')$" "$ROOT/usr/bin/fwimage" ||
  fail "the fwimage launcher does not look in /usr/share/fwimage"
PYTHONPATH=$ROOT/usr/share/fwimage python3 "$ROOT/usr/bin/fwimage" --help | grep -q '^usage: fwimage' ||
  fail "the packaged fwimage does not run"
for page in "$ROOT/usr/share/man/man8/cmosctl.8.gz" "$ROOT/usr/share/man/man1/fwimage.1.gz"; do
  WARNINGS=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$WARNINGS" ] || fail "$page: $WARNINGS"
done
"$SOURCE/dist/tests/check-unit.sh" "$ROOT/lib/systemd/system/cmosctl-capture.service" "$ROOT/usr/sbin/cmosctl" >/dev/null
echo "packages built, lintian clean, contents as expected: $(cat "$OUT/built" | xargs -n1 basename | tr '\n' ' ')"
