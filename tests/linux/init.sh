#!/bin/busybox sh
# /init of the end-to-end boot's initramfs (busybox, the static cmosctl,
# efivarfs.ko). It reports on the serial console what it reads and what
# cmosctl says and returns; linux_boot.py judges. Every line of its own starts
# with "E2E "; a file is printed between "E2E begin NAME SIZE" and
# "E2E end NAME" as od shows it.
#
# Boot 1 (no boot marker yet): the saved "RtcData0000", cmosctl verify on it,
# verify --live, write --live of one byte, the board, fix --live, the board;
# then the refusals that need a kernel (the ports beside the bound rtc-cmos,
# the nvmem file as ports, /dev/rtc0, the century byte, a derived byte,
# efivarfs unmounted) and the board; two writers started together, trial by
# trial, the board after each; a byte of the low checksum's range written by
# the kernel itself (0x0F, when a CPU comes online) and verify --live; then
# reboot -f (QEMU restarts the machine, keeping CMOS and the variable store).
# Boot 2: the variables, the board, verify --live, --saved with none saved,
# then QEMU ends through isa-debug-exit.
/bin/busybox mkdir -p /proc /sys /dev /tmp
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys

WRITE_OFFSET=@WRITE_OFFSET@
WRITE_VALUE=@WRITE_VALUE@
TRIALS=@TRIALS@
EFIVARS=/sys/firmware/efi/efivars
SAVED=$EFIVARS/RtcData0000-5b0a9c37-71e2-4f08-b6d4-2e93a7c1f560
# A non-volatile variable of the test's own, so that /init knows which boot it is in.
MARKER=$EFIVARS/CmosE2eBoot-48db7c6d-0635-40fa-be12-e88da47b8239
NVMEM=/sys/bus/nvmem/devices/cmos_nvram0/nvmem

say() { echo "E2E $*"; }
show_file() {  # NAME FILE
  if [ -e "$2" ]; then
    cat "$2" >/tmp/file
    say "begin $1 $(wc -c </tmp/file)"
    od -An -tx1 -v /tmp/file
    say "end $1"
  else
    say "absent $1"
  fi
}
run() {  # NAME COMMAND...
  name=$1
  shift
  say "run $name: $*"
  "$@"
  say "status $name $?"
}
finish() {
  say "done"
  sync
  # isa-debug-exit at 0xF4: QEMU exits with status 1 for the value 0.
  printf '\000' | dd of=/dev/port bs=1 seek=244 count=1 2>/dev/null
  poweroff -f
}

insmod /efivarfs.ko || say "insmod efivarfs.ko failed"
mount -t efivarfs efivarfs $EFIVARS || say "mounting efivarfs failed"
say "kernel $(uname -r), firmware platform size $(cat /sys/firmware/efi/fw_platform_size 2>/dev/null)"

if [ ! -e $MARKER ]; then
  say "boot 1"
  printf '\007\000\000\000\001' >$MARKER || say "boot marker not written"
  show_file saved $SAVED
  run verify-saved cmosctl verify $SAVED
  show_file board $NVMEM
  run verify-live cmosctl verify --live
  run write-live cmosctl write --live $WRITE_OFFSET $WRITE_VALUE
  show_file board-written $NVMEM
  run fix-live cmosctl fix --live
  show_file board-after $NVMEM

  # Refused before anything reaches the board.
  run port-bound cmosctl verify --live --port-io
  run port-nvmem-verify cmosctl verify --live --port-io --device $NVMEM
  run port-nvmem-dump cmosctl dump --live --port-io --device $NVMEM
  run rtc0 timeout 20 cmosctl verify --live --device /dev/rtc0
  run century cmosctl write --live 0x32 0x21
  run century-alias cmosctl write --live 0x37 0x21
  run derived cmosctl write --live 0x58 0x12
  umount $EFIVARS || say "unmounting efivarfs failed"
  run saved-unmounted cmosctl verify --saved
  mount -t efivarfs efivarfs $EFIVARS || say "remounting efivarfs failed"
  show_file board-refused $NVMEM

  # Two writers started together, offsets side by side; the later trials do
  # not wait for each other's lock, so one of them may be refused.
  for trial in $(seq 1 $TRIALS); do
    wait_for=""
    [ $trial -gt $((TRIALS / 2)) ] && wait_for="--wait 0"
    cmosctl write --live $wait_for 0x60 $trial >/tmp/a 2>&1 &
    first=$!
    cmosctl write --live $wait_for 0x61 $trial >/tmp/b 2>&1 &
    second=$!
    wait $first
    first_status=$?
    wait $second
    say "trial $trial $first_status $? $(grep -h 'another run holds the lock' /tmp/a /tmp/b | head -c 300)"
    show_file trial-$trial $NVMEM
  done

  # The kernel writes 0x0F, the shutdown status byte, with 0 when a CPU comes
  # online: inside the low checksum's range, outside cmosctl's checksums.
  run write-0f cmosctl write --live 0x0F 0x0A
  show_file board-0f $NVMEM
  { echo 0 >/sys/devices/system/cpu/cpu1/online && echo 1 >/sys/devices/system/cpu/cpu1/online; } ||
    say "taking cpu1 offline and online failed"
  show_file board-kernel $NVMEM
  run verify-kernel cmosctl verify --live
  say "rebooting"
  sync
  reboot -f
  say "reboot -f returned"
  finish
fi

say "boot 2"
say "variables: $(ls $EFIVARS | grep -v -e '-8be4df61-93ca-11d2-aa0d-00e098032b8c$' | tr '\n' ' ')"
show_file saved $SAVED
show_file board $NVMEM
run verify-live cmosctl verify --live
run saved-none cmosctl verify --saved
finish
