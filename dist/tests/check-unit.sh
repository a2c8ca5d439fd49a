#!/bin/sh
# cmosctl-capture.service passes systemd-analyze verify, with its ExecStart
# pointed at the built tool (verify wants the program to exist), and its
# sandbox leaves what systemd-analyze security calls a safe exposure.
# check-unit.sh UNIT CMOSCTL
set -eu
UNIT=$1
TOOL=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
DIR=$(mktemp -d /tmp/cmosctl-unit-XXXXXX)
trap 'rm -rf "$DIR"' EXIT
grep -q '^ExecStart=/.*/cmosctl capture$' "$UNIT" || fail "$UNIT does not run cmosctl capture"
sed "s|^ExecStart=.*/cmosctl |ExecStart=$TOOL |" "$UNIT" >"$DIR/cmosctl-capture.service"
systemd-analyze verify --man=no "$DIR/cmosctl-capture.service" >"$DIR/verify.log" 2>&1 ||
  fail "systemd-analyze verify: $(cat "$DIR/verify.log")"
[ ! -s "$DIR/verify.log" ] || fail "systemd-analyze verify warns: $(cat "$DIR/verify.log")"
# Exposure 0.0 (best) to 10.0; below 2 systemd rates "SAFE".
systemd-analyze security --offline=true --threshold=19 "$DIR/cmosctl-capture.service" >"$DIR/security.log" 2>&1 ||
  fail "systemd-analyze security: $(tail -n 3 "$DIR/security.log")"
echo "verified; $(grep -o 'Overall exposure level.*' "$DIR/security.log")"
