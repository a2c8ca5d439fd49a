#!/usr/bin/env bash
# Boots the test kernel with the PEIM file as its multiboot module under QEMU
# (TCG) and maps the outcome: the exit device gives (v << 1) | 1, so only 1 is
# a pass; 3 means failed checks, 0 a triple fault, 124 a hang.
# Usage: run-emulated-boot.sh QEMU KERNEL PEIM LOG
set -uo pipefail
qemu=$1; kernel=$2; peim=$3; log=$4
for f in "$kernel" "$peim"; do [[ -f $f ]] || { echo "missing $f"; exit 1; }; done
rm -f "$log"
timeout 90 "$qemu" -machine pc -accel tcg -m 64 -display none -nodefaults -no-reboot \
  -device isa-debug-exit,iobase=0xf4,iosize=0x04 -debugcon "file:$log" \
  -kernel "$kernel" -initrd "$peim"
rc=$?
[[ -f $log ]] && cat "$log"
case $rc in
  1) verdict=pass ;;
  3) verdict="checks failed" ;;
  0) verdict="no exit through isa-debug-exit (triple fault or reset)" ;;
  124) verdict="timed out: the kernel or the PEIM hung" ;;
  *) verdict="QEMU exited with status $rc" ;;
esac
last=$(tail -n 1 "$log" 2>/dev/null)
if [[ $verdict == pass && ! $last =~ ^[0-9]+\ passed,\ 0\ failed$ ]]; then
  verdict="exit status 1 but the last line is not 'N passed, 0 failed'"
fi
if [[ $verdict != pass ]]; then
  echo "emulated boot FAILED: $verdict"
  exit 1
fi
echo "emulated boot passed"
