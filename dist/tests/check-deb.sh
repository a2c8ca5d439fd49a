#!/bin/sh
# The Debian packages as an operator gets them: built from this tree by
# scripts/build-deb.sh, lintian finds no error or warning, each package holds
# exactly its files, cmosctl uses libsystemd for the journal and enables its
# unit, and what they install runs: a capture by the packaged cmosctl, the
# packaged fwimage, the pages rendered, the packaged unit verified.
# check-deb.sh SOURCE_DIR
set -eu
SOURCE=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
OUT=$(mktemp -d /tmp/cmos-deb-XXXXXX)
trap 'rm -rf "$OUT"' EXIT

"$SOURCE/scripts/build-deb.sh" "$OUT/debs" >"$OUT/built" || fail "build-deb.sh failed"
CMOSCTL=$(grep '/cmosctl_[^/]*\.deb$' "$OUT/built") || fail "no cmosctl package among: $(cat "$OUT/built")"
FWIMAGE=$(grep '/fwimage_[^/]*_all\.deb$' "$OUT/built") || fail "no fwimage package (architecture all) among: $(cat "$OUT/built")"

lintian --fail-on error,warning "$OUT"/debs/*.changes >"$OUT/lintian" 2>&1 ||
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

dpkg-deb -f "$CMOSCTL" Depends | grep -q 'libsystemd0' ||
  fail "cmosctl does not depend on libsystemd0: built without sd_journal ($(dpkg-deb -f "$CMOSCTL" Depends))"
dpkg-deb -e "$CMOSCTL" "$OUT/control"
grep -q 'cmosctl-capture.service' "$OUT/control/postinst" || fail "postinst does not enable cmosctl-capture.service"

ROOT=$OUT/root
dpkg-deb -x "$CMOSCTL" "$ROOT"
dpkg-deb -x "$FWIMAGE" "$ROOT"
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
