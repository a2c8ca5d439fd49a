#!/usr/bin/env bash
# Flash and stack report of a linked CMOS PEIM image (PE32, or a freestanding
# IA32 ELF): code, read-only data, writable data, relocations and the whole
# file, then the peak stack depth of the entry, of each PPI operation and of
# the memory-discovered notification.
#
# The stack depth of a root is its own frame (from -fstack-usage, return
# address included) plus the deepest chain of callees found in the
# disassembly; a function left by a tail jump counts as deep as the callee it
# jumps to, when that is deeper than its own frame with its calls. Two kinds
# of call are invisible there and are added by hand: the range read's call
# through its CMOS_BYTE_SOURCE (either byte source may be behind any call
# through a function pointer held in a register or on the stack), and the
# PPI's slots and the notification, which are the roots themselves. Calls
# through the PEI services table and into WriteVariable leave the module: their
# callee's stack belongs to the PEI Foundation and is not counted.
#
# Usage: size-report.sh IMAGE SU_DIR OBJDUMP [--budget] [--out FILE]
#   --budget  exit 1 when there is writable data, when code plus read-only data
#             exceeds 2176 bytes or when a peak exceeds 1024 bytes
set -euo pipefail
image=$1; su_dir=$2; objdump=$3; shift 3
budget=0; out=
while (($#)); do
  case $1 in
    --budget) budget=1 ;;
    --out) out=$2; shift ;;
    *) echo "size-report.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
[[ -f $image ]] || { echo "size-report.sh: no image at $image" >&2; exit 2; }
[[ -d $su_dir ]] || { echo "size-report.sh: no stack-usage folder $su_dir" >&2; exit 2; }

CODE_AND_RODATA_BUDGET=2176
STACK_BUDGET=1024
ROOTS="CmosPeiEntryPoint CmosPpiGetSize CmosPpiRead CmosPpiWrite CmosPpiResetToDefaults CmosMemoryDiscoveredNotify"
# Both byte sources may be behind the range read's indirect call.
BYTE_SOURCES="CmosReadMirrored CmosReadGuarded"

tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT

# Section sizes by kind. PE32 names its read-only data .rdata, ELF .rodata.
code=0; rodata=0; writable=0; relocs=0
while read -r index name size _; do
  [[ $index =~ ^[0-9]+$ ]] || continue
  bytes=$((16#$size))
  case $name in
    .text*) code=$((code + bytes)) ;;
    .rodata*|.rdata*) rodata=$((rodata + bytes)) ;;
    .data*|.bss*|.tdata*|.tbss*) writable=$((writable + bytes)) ;;
    .reloc*) relocs=$((relocs + bytes)) ;;
  esac
done < <("$objdump" -h "$image")
whole=$(stat -c %s "$image")
# What a firmware volume would hold: the image without its symbol table.
strip_tool=${objdump%objdump}strip
stripped=n/a
if command -v "$strip_tool" >/dev/null && "$strip_tool" -o "$tmp/stripped" "$image" 2>/dev/null; then
  stripped=$(stat -c %s "$tmp/stripped")
fi

# Base names: demangled, without parameters, namespaces or clone suffixes, so
# that a function and its compiler clones share one name.
base_name() {
  sed -E -e 's/\(anonymous namespace\):://g' -e 's/\{anonymous\}:://g' -e 's/ \[clone [^]]*\]//g' \
         -e 's/\(.*$//' -e 's/^.* //' -e 's/^.*:://' \
         -e 's/\.(part|constprop|isra|cold|lto_priv)(\.[0-9]+)*//g' \
         -e 's/^_+(Cmos|Pei|Rtc|Apic|Port|Mmio|Asm|Memory|Guid|Find|Store|Fetch)/\1/'
}

# Frames: the largest frame of any clone of a name.
find "$su_dir" -name '*.su' -print0 | xargs -0 -r cat >"$tmp/su.raw"
[[ -s $tmp/su.raw ]] || { echo "size-report.sh: no .su files under $su_dir" >&2; exit 2; }
awk -F'\t' '{ n = split($1, p, ":"); print p[n] "\t" $2 "\t" $3 }' "$tmp/su.raw" >"$tmp/su.named"
cut -f1 "$tmp/su.named" | c++filt | base_name >"$tmp/su.base"
paste "$tmp/su.base" <(cut -f2,3 "$tmp/su.named") |
  awk -F'\t' '{ if (!($1 in f) || $2 > f[$1]) f[$1] = $2; if ($3 !~ /^(static|dynamic,bounded)$/) u[$1] = 1 }
              END { for (n in f) print n, f[n], (n in u) ? "unbounded" : "bounded" }' >"$tmp/frames"

# Direct calls and tail jumps between functions, from the disassembly.
"$objdump" -d --no-show-raw-insn -C "$image" | awk '
  /^[0-9a-f]+ <.*>:$/ { f = $0; sub(/^[0-9a-f]+ </, "", f); sub(/>:$/, "", f); print "F\t" f; next }
  # A function pointer in a register or a stack slot is a byte source; a
  # pointer loaded through another register is a slot of the services table
  # or of the variable-write PPI, which lead out of the module.
  f != "" && $0 ~ /\t(call|jmp)[lw]? +\*(%[a-z]+|[-0-9a-fx]*\(%(esp|ebp)[^)]*\))$/ { print "I\t" f; next }
  f != "" && $0 ~ /\t(call|jmp)[lw]? +\*/ { next }
  f != "" && $0 ~ /\t(call|jmp)[lw]? +[0-9a-fx]+ <[^+>]*>$/ {
    t = $0; sub(/^.*</, "", t); sub(/>$/, "", t); print ((index($0, "\tcall") ? "C" : "J")) "\t" f "\t" t }
' >"$tmp/calls.raw"
cut -f2 "$tmp/calls.raw" | c++filt | base_name >"$tmp/calls.from"
cut -f3 "$tmp/calls.raw" | c++filt | base_name >"$tmp/calls.to"
paste <(cut -f1 "$tmp/calls.raw") "$tmp/calls.from" "$tmp/calls.to" >"$tmp/calls"

awk -v roots="$ROOTS" -v sources="$BYTE_SOURCES" -v budget="$STACK_BUDGET" '
  FNR == NR { frame[$1] = $2; bound[$1] = $3; next }
  $1 == "F" { defined[$2] = 1; next }
  # A jump inside the same function is a branch, not a call. A jump to another
  # function is a tail call: it leaves with the frame popped, so the callee
  # starts where the caller did, on the caller'"'"'s return address.
  $1 == "C" && $2 != $3 { edge[$2] = edge[$2] " " $3; next }
  $1 == "J" && $2 != $3 { tail[$2] = tail[$2] " " $3; next }
  $1 == "I" { indirect[$2] = 1 }
  function peak(f,   deepest, n, i, c, d, list) {
    if (f in done) return done[f]
    if (f in active) { print "recursion through " f > "/dev/stderr"; failed = 1; return 0 }
    if (!(f in frame)) { print "no stack figure for " f > "/dev/stderr"; failed = 1; return 0 }
    if (bound[f] != "bounded") { print "unbounded stack in " f > "/dev/stderr"; failed = 1 }
    active[f] = 1; deepest = 0; path[f] = ""
    list = edge[f]
    if (f in indirect) list = list " " sources
    n = split(list, c, " ")
    for (i = 1; i <= n; i++) {
      d = peak(c[i])
      if (d > deepest) { deepest = d; path[f] = c[i] }
    }
    done[f] = frame[f] + deepest
    n = split(tail[f], c, " ")
    for (i = 1; i <= n; i++) {
      d = peak(c[i])
      if (d > done[f]) { done[f] = d; path[f] = c[i] }
    }
    delete active[f]
    return done[f]
  }
  function chain(f,   s) { s = f; while (path[f] != "") { f = path[f]; s = s " > " f } return s }
  END {
    n = split(roots, r, " ")
    for (i = 1; i <= n; i++) {
      if (!(r[i] in defined)) { print "root " r[i] " is not in the image" > "/dev/stderr"; failed = 1; continue }
      d = peak(r[i])
      printf "stack %s %d %s\n", r[i], d, chain(r[i])
    }
    exit failed
  }' "$tmp/frames" "$tmp/calls" >"$tmp/stack" || { cat "$tmp/stack"; exit 1; }

{
  echo "flash and stack: $(basename "$image")"
  printf '  %-30s %6d bytes\n' "code" "$code" "read-only data" "$rodata"
  printf '  %-30s %6d bytes  (budget %d)\n' "code + read-only data" $((code + rodata)) \
    "$CODE_AND_RODATA_BUDGET"
  printf '  %-30s %6d bytes  (budget 0)\n' "writable data" "$writable"
  printf '  %-30s %6d bytes\n' "base relocations" "$relocs" "whole image" "$whole"
  printf '  %-30s %6s bytes\n' "whole image, symbols stripped" "$stripped"
  echo "  peak stack depth, module frames (budget $STACK_BUDGET, aim 768):"
  awk '{ path = ""; for (i = 4; i <= NF; i++) path = path " " $i
         printf "    %-28s %6d bytes  %s\n", $2, $3, path }' "$tmp/stack"
} >"$tmp/report"
cat "$tmp/report"
if [[ -n $out ]]; then cp "$tmp/report" "$out.tmp" && mv "$out.tmp" "$out"; fi

if ((budget)); then
  fail=0
  if ((writable != 0)); then echo "over budget: $writable bytes of writable data"; fail=1; fi
  if ((code + rodata > CODE_AND_RODATA_BUDGET)); then
    echo "over budget: code + read-only data $((code + rodata)) > $CODE_AND_RODATA_BUDGET bytes"; fail=1
  fi
  while read -r _ root depth _; do
    if ((depth > STACK_BUDGET)); then echo "over budget: $root needs $depth > $STACK_BUDGET bytes of stack"; fail=1; fi
  done <"$tmp/stack"
  exit $fail
fi
