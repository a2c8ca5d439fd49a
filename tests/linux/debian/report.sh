#!/bin/sh
# The Debian guest's reporter (cmos-e2e-report.service, once the system is up):
# prints on the serial line what the guest reads of the capture unit, its
# files, its journal and the board, and what cmosctl says and returns;
# debian_boot.py judges. Every line of its own starts with "E2E "; a file is
# printed between "E2E begin NAME SIZE" and "E2E end NAME" as od shows it.
#
# Boot 1 (no marker on the root disk yet): the operator's repair, cmosctl fix
# --live, then a reboot. Boot 2: the same reads, then QEMU ends through
# isa-debug-exit.
UNIT=cmosctl-capture.service
EFIVARS=/sys/firmware/efi/efivars
SAVED=$EFIVARS/RtcData0000-5b0a9c37-71e2-4f08-b6d4-2e93a7c1f560
CAPTURES=/var/lib/cmosctl/saved
NVMEM=/sys/bus/nvmem/devices/cmos_nvram0/nvmem
MARKER=/var/lib/cmos-e2e/boot-1-done

say() { echo "E2E $*"; }
show_file() {  # NAME FILE
  if [ -e "$2" ]; then
    cat "$2" >/run/cmos-e2e-file
    say "begin $1 $(wc -c </run/cmos-e2e-file)"
    od -An -tx1 -v /run/cmos-e2e-file
    say "end $1"
  else
    say "absent $1"
  fi
}
run() {  # NAME COMMAND...
  name=$1
  shift
  say "run $name: $*"
  "$@" 2>&1
  say "status $name $?"
}
report() {
  say "kernel $(uname -r), init $(cat /proc/1/comm), firmware platform size $(cat $EFIVARS/../fw_platform_size 2>/dev/null)"
  say "boot-id $(cat /proc/sys/kernel/random/boot_id)"
  say "up $(cut -d" " -f1 /proc/uptime) s"
  run unit-active systemctl is-active $UNIT
  run unit-show systemctl show -p Result -p ExecMainStatus -p ConditionResult -p ExecMainStartTimestampMonotonic $UNIT
  run journal journalctl -b 0 -u $UNIT -o json --output-fields=PRIORITY,MESSAGE --no-pager
  show_file saved $SAVED
  run captures ls -1 $CAPTURES
  for file in "$CAPTURES"/*; do
    [ -f "$file" ] && show_file "capture:${file##*/}" "$file"
  done
  show_file board $NVMEM
  run verify-live cmosctl verify --live
}

if [ ! -e $MARKER ]; then
  say "boot 1"
  report
  run fix-live cmosctl fix --live
  show_file board-after $NVMEM
  mkdir -p ${MARKER%/*} && touch $MARKER && sync
  say "rebooting"
  systemctl reboot --no-block
  exit 0
fi

say "boot 2"
report
say "done"
sync
# isa-debug-exit at 0xF4: QEMU exits with status 1 for the value 0.
printf '\000' | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
systemctl poweroff --force --force
