#!/usr/bin/env bash
# Compiles the module's sources the way the IA32 target does (freestanding, no
# libc or C++ library), links them with ld -r, and fails when the result holds
# writable data, static constructors, or undefined symbols beyond the six
# platform primitives.
set -euo pipefail
out=$1; root=$2; shift 2
rm -rf "$out"; mkdir -p "$out"
flags=(-m32 -std=c++17 -ffreestanding -fno-exceptions -fno-rtti -nostdlib -nostdinc++
       -mgeneral-regs-only -Os -fno-pic -fno-stack-protector -fno-asynchronous-unwind-tables
       -fno-threadsafe-statics -fno-strict-aliasing -fno-tree-loop-distribute-patterns
       -Wall -Wextra -Werror -I"$root/include" -I"$root"
       # The compiler's own freestanding headers only (stdint.h, stddef.h): no libc header.
       -nostdinc -isystem "$(g++ -m32 -print-file-name=include)")
objs=()
for src in "$@"; do
  obj="$out/$(echo "$src" | tr / _).o"
  g++ "${flags[@]}" -c "$root/$src" -o "$obj"
  objs+=("$obj")
done
ld -m elf_i386 -r -o "$out/module.o" "${objs[@]}"

fail=0
# Sections that the loader would map writable, or that need start-up code.
while read -r name flags size; do
  if [[ $flags == *W* && $((16#$size)) -ne 0 ]]; then
    echo "writable section $name holds $((16#$size)) bytes"; fail=1
  fi
  case $name in .init_array*|.ctors*|.fini_array*|.dtors*) echo "start-up section $name"; fail=1;; esac
done < <(readelf -SW "$out/module.o" | sed -n 's/^ *\[ *[0-9]*\] //p' |
         awk '{ n=$1; t=$2; sz=$5; f=$7; if (f ~ /^[A-Z]+$/) print n, f, sz; else print n, "-", sz }')

allowed="PortRead8 PortWrite8 AsmReadMsr64 MmioRead32 StorePeiServicesPointer FetchPeiServicesPointer"
for sym in $(nm -u "$out/module.o" | awk '{print $2}'); do
  case " $allowed " in *" $sym "*) ;; *) echo "undefined symbol the target cannot resolve: $sym"; fail=1;; esac
done
if [[ $fail -ne 0 ]]; then exit 1; fi
echo "module objects: no writable data, only the six primitives undefined"
size -A "$out/module.o" | awk '$2 > 0 && $1 ~ /^\./'
