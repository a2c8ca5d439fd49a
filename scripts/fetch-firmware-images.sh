#!/usr/bin/env bash
# Debian's firmware images for other machines than the 32-bit board, which
# fwimage's tests map and refuse to insert foreign modules into: X64 OVMF,
# AArch64 and ARM (32-bit) firmware. The packages are downloaded and unpacked
# into build/firmware-images/<package>/ (never installed: nothing here runs
# them); a folder is kept while its package's version is still the one apt
# offers.
#
#   fetch-firmware-images.sh [--dry-run]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dest=$root/build/firmware-images
packages=(ovmf qemu-efi-aarch64 qemu-efi-arm)
dry_run=0
[[ ${1:-} == --dry-run ]] && dry_run=1

sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
updated=0
update_once() {
  ((updated)) || { "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 update -qq; updated=1; }
}
candidate() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }

for p in "${packages[@]}"; do
  version=$(candidate "$p")
  if [[ -z $version || $version == "(none)" ]]; then
    update_once
    version=$(candidate "$p")
  fi
  [[ -n $version && $version != "(none)" ]] || { echo "fetch-firmware-images.sh: apt offers no $p" >&2; exit 1; }
  if [[ $(cat "$dest/$p/version" 2>/dev/null) == "$version" ]]; then
    continue
  fi
  if ((dry_run)); then
    echo "fetch-firmware-images.sh would download $p $version"
    continue
  fi
  echo "downloading $p $version for fwimage's tests"
  mkdir -p "$dest"
  work=$(mktemp -d "$dest/.$p.XXXXXX")
  (cd "$work" && apt-get download -qq "$p=$version" 2>/dev/null) ||
    { update_once; (cd "$work" && apt-get download -qq "$p=$version"); }
  dpkg-deb -x "$work"/*.deb "$work/root"
  mkdir -p "$work/out"
  # The images only, under their file names; the packages' links to them are dropped.
  find "$work/root/usr/share" -type f \( -name '*.fd' -o -name '*.bin' \) -exec cp {} "$work/out/" \;
  echo "$version" >"$work/out/version"
  rm -rf "$dest/$p"
  mv "$work/out" "$dest/$p"
  rm -rf "$work"
done
