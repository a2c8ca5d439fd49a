#!/usr/bin/env bash
# The Debian guest's root file system: Debian 12 (bookworm) made by
# mmdebstrap, the packages of ./packages and the given .deb files installed
# (with what they depend on), the reporter and its unit enabled, the login
# prompts masked; then an ext4 disk image of it in OUT, labelled cmos-e2e-root.
# Needs root (mmdebstrap's root mode, and mke2fs keeping the files' owners).
#
# Usage: build-rootfs.sh OUT.img [PACKAGE.deb...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1
shift
includes=(--include="$(tr '\n' ',' <"$here/packages")")
for deb in "$@"; do
  includes+=(--include="$(realpath "$deb")")
done

work=$(mktemp -d "$out.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The hook makes the .deb files visible at the same path inside the chroot.
mmdebstrap --quiet --mode=root --variant=essential "${includes[@]}" \
  --hook-dir=/usr/share/mmdebstrap/hooks/file-mirror-automount \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-exclude=/usr/share/man/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --customize-hook="install -m 755 '$here/report.sh' \"\$1/usr/local/sbin/cmos-e2e-report\"" \
  --customize-hook="install -m 644 '$here/cmos-e2e-report.service' \"\$1/etc/systemd/system/\"" \
  --customize-hook='systemctl --root "$1" enable cmos-e2e-report.service' \
  --customize-hook='systemctl --root "$1" mask getty@.service serial-getty@.service systemd-firstboot.service' \
  --customize-hook='echo cmos-e2e >"$1/etc/hostname"' \
  bookworm "$work/root"
# Room for the journal and the captures of two boots.
mke2fs -q -F -t ext4 -L cmos-e2e-root -d "$work/root" "$work/root.img" 512M
mv "$work/root.img" "$out"
