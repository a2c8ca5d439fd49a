#!/usr/bin/env bash
# Installs the Debian packages the builds and tests need, when any is missing.
set -euo pipefail
packages=(cmake g++ gcc make googletest libgtest-dev libgmock-dev g++-multilib gcc-multilib
          g++-mingw-w64-i686 qemu-system-x86 libcli11-dev nlohmann-json3-dev
          clang libclang-rt-14-dev libbenchmark-dev binutils bsdutils libunicorn-dev libcapstone-dev
          pkg-config python3 ovmf-ia32 uefitool-cli)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=(); [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
