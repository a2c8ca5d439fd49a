#!/usr/bin/env bash
# The kernel modules the Debian guest's initramfs loads to reach its root disk
# (virtio-pci, virtio-blk, ext4 and what they depend on) and efivarfs, taken
# from the same kernel package as build/linux-guest/vmlinuz and kept in
# build/linux-guest/modules/ with the order to load them in (modules.order).
# Done again only when build/linux-guest/package names another kernel.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
guest=$root/build/linux-guest
modules=(virtio_pci virtio_blk ext4 efivarfs)

kernel=$(cat "$guest/package" 2>/dev/null) ||
  { echo "install-guest-modules.sh: no guest kernel in $guest (install-deps.sh unpacks it first)" >&2; exit 1; }
[[ $(cat "$guest/modules/package" 2>/dev/null) == "$kernel" && -s $guest/modules/modules.order ]] && exit 0

echo "taking the Debian guest's modules from $kernel"
work=$(mktemp -d "$root/build/guest-modules.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download -qq "$kernel" 2>/dev/null) || { apt-get update -qq; (cd "$work" && apt-get download -qq "$kernel"); }
dpkg-deb -x "$work"/"$kernel"_*.deb "$work/root"
version=$(ls "$work/root/lib/modules")
depmod -b "$work/root" "$version"
mkdir -p "$work/out"
# modprobe lists each module after what it needs (soft dependencies such as
# ext4's crc32c included); a module needed twice is kept at its first place.
for m in "${modules[@]}"; do
  modprobe -d "$work/root" -S "$version" --show-depends "$m"
done | sed -n 's/^insmod \([^ ]*\).*/\1/p' | while read -r path; do
  name=$(basename "$path")
  case "$name" in
    *.ko) cp -n "$path" "$work/out/$name" ;;
    *.ko.xz) name=${name%.xz}; [[ -e $work/out/$name ]] || xz -dc "$path" >"$work/out/$name" ;;
    *.ko.zst) name=${name%.zst}; [[ -e $work/out/$name ]] || zstd -qdc "$path" >"$work/out/$name" ;;
    *) echo "install-guest-modules.sh: unknown module compression: $path" >&2; exit 1 ;;
  esac
  grep -qx "$name" "$work/out/modules.order" 2>/dev/null || echo "$name" >>"$work/out/modules.order"
done
echo "$kernel" >"$work/out/package"
rm -rf "$guest/modules"
mv "$work/out" "$guest/modules"
echo "guest modules in $guest/modules: $(tr '\n' ' ' <"$guest/modules/modules.order")"
