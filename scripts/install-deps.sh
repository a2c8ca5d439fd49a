#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when any is missing
# (--no-install-recommends throughout).
#
#   install-deps.sh boot   only what the simulated boot needs (scripts/boot.sh):
#                          the compiler, CMake, CLI11 and nlohmann-json
#   install-deps.sh [all]  everything the tests need (scripts/test-all.sh), and the
#                          Linux guest of the end-to-end boot: Debian's current amd64
#                          kernel, downloaded and unpacked into build/linux-guest/
#                          (not installed), its version resolved from the
#                          linux-image-amd64 metapackage; Debian's X64, AArch64
#                          and ARM firmware images, unpacked into
#                          build/firmware-images/ (scripts/fetch-firmware-images.sh);
#                          and Debian's edk2 source (the installed ovmf-ia32's)
#                          unpacked into build/edk2/ with its BaseTools built
#                          (scripts/edk2-source.sh)
#   install-deps.sh boot --dry-run   lists what would be installed, installs nothing
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
set_name=all
dry_run=0
for a in "$@"; do
  case "$a" in
    boot|all) set_name=$a ;;
    --dry-run) dry_run=1 ;;
    *) echo "usage: install-deps.sh [boot|all] [--dry-run]" >&2; exit 2 ;;
  esac
done

boot_packages=(cmake g++ make libcli11-dev nlohmann-json3-dev)
test_packages=(gcc googletest libgtest-dev libgmock-dev g++-multilib gcc-multilib
               g++-mingw-w64-i686 qemu-system-x86 clang libclang-rt-14-dev libbenchmark-dev
               binutils bsdutils libunicorn-dev libcapstone-dev pkg-config python3 ovmf-ia32
               uefitool-cli
               grub-efi-ia32-bin grub-common mtools dosfstools busybox-static cpio)
# The Debian guest: its root file system (mmdebstrap, mke2fs) and its initramfs's modules (kmod).
debian_guest_packages=(mmdebstrap e2fsprogs kmod)
# The Debian packages' build and checks (scripts/build-deb.sh, lintian), the
# unit's checker (systemd-analyze), the journal library, pages and completion.
package_packages=(debhelper lintian libsystemd-dev systemd bash-completion man-db)
# Bochs, its BIOS and SDL display (run headless), and a GRUB i386-pc CD for it.
bochs_packages=(bochs bochsbios vgabios bochs-sdl grub-pc-bin xorriso)
# The EDK II build of OVMF with CmosPkg (tests/edk2): the edk2 source's unpacking and its build's tools.
edk2_packages=(dpkg-dev patch nasm acpica-tools uuid-dev)
packages=("${boot_packages[@]}")
[[ $set_name == all ]] && packages+=("${test_packages[@]}" "${package_packages[@]}" "${debian_guest_packages[@]}" "${bochs_packages[@]}"
                                    "${edk2_packages[@]}")

sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
# apt and dpkg wait up to five minutes for a lock another process holds.
apt_get() { DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=300 "$@"; }
updated=0
update_once() { ((updated)) || { apt_get update -qq; updated=1; }; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((dry_run)); then
  echo "install-deps.sh $set_name would install: ${missing[*]:-nothing}"
  exit 0
fi
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  update_once
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi
[[ $set_name == all ]] || exit 0

bash "$root/scripts/fetch-firmware-images.sh"   # X64, AArch64 and ARM firmware images for fwimage's tests
# Debian's edk2 source, unpacked into build/edk2/ with its BaseTools built.
bash "$root/scripts/edk2-source.sh"

# The end-to-end boot's guest kernel: vmlinuz and efivarfs.ko of the version
# that linux-image-amd64 currently depends on, kept in build/linux-guest/.
guest=$root/build/linux-guest
resolve_kernel() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n1
}
kernel=$(resolve_kernel)
if [[ -z $kernel ]]; then
  update_once
  kernel=$(resolve_kernel)
fi
[[ -n $kernel ]] || { echo "install-deps.sh: cannot resolve the kernel of linux-image-amd64" >&2; exit 1; }
if [[ $(cat "$guest/package" 2>/dev/null) != "$kernel" || ! -s $guest/vmlinuz || ! -s $guest/efivarfs.ko ]]; then
  echo "downloading $kernel for the end-to-end boot's guest"
  mkdir -p "$root/build"
  work=$(mktemp -d "$root/build/linux-guest.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  (cd "$work" && apt-get download -qq "$kernel" 2>/dev/null) || { update_once; (cd "$work" && apt-get download -qq "$kernel"); }
  dpkg-deb -x "$work"/"$kernel"_*.deb "$work/root"
  mkdir -p "$work/out"
  cp "$work"/root/boot/vmlinuz-* "$work/out/vmlinuz"
  module=$(find "$work/root/lib/modules" -name 'efivarfs.ko*' | head -n1)
  [[ -n $module ]] || { echo "install-deps.sh: $kernel holds no efivarfs module" >&2; exit 1; }
  case "$module" in
    *.ko) cp "$module" "$work/out/efivarfs.ko" ;;
    *.ko.xz) xz -dc "$module" >"$work/out/efivarfs.ko" ;;
    *.ko.zst) zstd -qdc "$module" >"$work/out/efivarfs.ko" ;;
    *) echo "install-deps.sh: unknown module compression: $module" >&2; exit 1 ;;
  esac
  echo "$kernel" >"$work/out/package"
  rm -rf "$guest"
  mv "$work/out" "$guest"
  echo "guest kernel in $guest: $kernel"
fi
bash "$root/scripts/install-guest-modules.sh"
