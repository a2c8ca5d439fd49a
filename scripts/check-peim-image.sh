#!/usr/bin/env bash
# Fails when the PE32 PEIM is not loadable as a relocatable, execute-in-place
# PEIM: wrong machine, subsystem or image base, an import directory, no base
# relocations, a writable section that occupies memory, an entry point other
# than ENTRY (CmosPeiEntryPoint by default), or any MMX/x87/SSE instruction
# other than a move between a general register and MM7, which keeps the CMOS
# PEIM's services pointer (stored at the entry and by the memory-discovered
# notification, fetched at each service call). With no-mm7, another image of
# the project (the variable bridge's PEIM and DXE driver) must hold no such
# instruction at all.
# Usage: check-peim-image.sh IMAGE OBJDUMP NM [ENTRY [mm7|no-mm7]]
set -euo pipefail
image=$1; objdump=$2; nm=$3; entry_name=${4:-CmosPeiEntryPoint}; mm7=${5:-mm7}
[[ -f $image ]] || { echo "no image at $image"; exit 1; }

u16() { od -An -t u2 -j "$1" -N 2 "$image" | tr -d ' '; }
u32() { od -An -t u4 -j "$1" -N 4 "$image" | tr -d ' '; }
fail=0
bad() { echo "PEIM image: $*"; fail=1; }

[[ $(u16 0) -eq $((0x5A4D)) ]] || { echo "PEIM image: no MZ header"; exit 1; }
pe=$(u32 0x3C)
[[ $(u32 "$pe") -eq $((0x00004550)) ]] || { echo "PEIM image: no PE signature"; exit 1; }
coff=$((pe + 4)); opt=$((coff + 20))
[[ $(u16 "$coff") -eq $((0x14C)) ]] || bad "machine is not i386"
sections=$(u16 $((coff + 2))); opt_size=$(u16 $((coff + 16)))
[[ $(u16 "$opt") -eq $((0x10B)) ]] || bad "optional header is not PE32"
entry=$(u32 $((opt + 16)))
[[ $(u32 $((opt + 28))) -eq 0 ]] || bad "image base is not 0"
[[ $(u16 $((opt + 68))) -eq 11 ]] || bad "subsystem is not 11 (EFI boot service driver)"
directories=$(u32 $((opt + 92)))
dir() { u32 $((opt + 96 + 8 * $1 + $2)); }
if ((directories > 1)) && { (( $(dir 1 0) != 0 )) || (( $(dir 1 4) != 0 )); }; then
  bad "has an import directory (RVA $(printf 0x%x "$(dir 1 0)"), size $(dir 1 4))"
fi
if ((directories <= 5)) || (( $(dir 5 4) == 0 )); then bad "has no base relocation table"; fi

table=$((opt + opt_size))
for ((i = 0; i < sections; i++)); do
  s=$((table + 40 * i))
  name=$(dd if="$image" bs=1 skip="$s" count=8 status=none | tr -d '\0')
  vsize=$(u32 $((s + 8))); flags=$(u32 $((s + 36)))
  if (( (flags & 0x80000000) != 0 && vsize != 0 )); then
    bad "writable section $name occupies $vsize bytes"
  fi
done

symbol=$("$nm" "$image" | awk -v name="_$entry_name" '$3 == name { print $1 }')
[[ -n $symbol ]] || bad "$entry_name is not in the image"
[[ -z $symbol ]] || (( 16#$symbol == entry )) || bad "entry point $(printf 0x%x "$entry") is not $entry_name (0x$symbol)"

# x87 mnemonics all begin with f; MMX and SSE name their registers. Each one
# must be a MOVD from a 32-bit general register into MM7 or back, and both
# directions must be there.
vector=$("$objdump" -d "$image" | awk -F'\t' 'NF >= 3 { print $3 }' |
         grep -E '^(f|emms)|%(mm|xmm|st)' || true)
gpr='%e(ax|bx|cx|dx|si|di|bp|sp)'
store="^movd +$gpr,%mm7 *\$"
fetch="^movd +%mm7,$gpr *\$"
if [[ $mm7 == no-mm7 ]]; then
  if [[ -n $vector ]]; then bad "floating-point or vector instructions:"; echo "$vector"; fi
elif [[ -z $vector ]] || grep -Eqv "$store|$fetch" <<<"$vector" ||
   ! grep -Eq "$store" <<<"$vector" || ! grep -Eq "$fetch" <<<"$vector"; then
  bad "floating-point or vector instructions other than moves between a general register and MM7:"
  echo "$vector"
fi
if ((fail)); then exit 1; fi
echo "PEIM image: PE32, subsystem 11, image base 0, relocatable, no imports, no writable data"
