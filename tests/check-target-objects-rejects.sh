#!/usr/bin/env bash
# The freestanding-object check must refuse what the target cannot run. Each
# small source below has to make it fail, for its own reason; a clean source
# has to pass, so that a check which refuses everything shows up here as well.
# Usage: check-target-objects-rejects.sh CHECK-SCRIPT WORK-DIR
set -uo pipefail
check=$1; work=$2
rm -rf "$work"; mkdir -p "$work/src"

cat > "$work/src/Clean.cpp" <<'EOF'
extern "C" unsigned char PortRead8(unsigned short Port);
constexpr unsigned char kTable[4] = {1, 2, 4, 8};
unsigned Weight(unsigned Index) { return kTable[Index & 3] + PortRead8(0x71); }
EOF
cat > "$work/src/ZeroedGlobal.cpp" <<'EOF'
unsigned gCalls;
unsigned CountCall() { return ++gCalls; }
EOF
cat > "$work/src/InitializedGlobal.cpp" <<'EOF'
unsigned gSeed = 7;
unsigned NextSeed() { return gSeed = gSeed * 5 + 1; }
EOF
cat > "$work/src/FunctionStatic.cpp" <<'EOF'
unsigned NextTicket() {
  static unsigned Ticket;
  return ++Ticket;
}
EOF
cat > "$work/src/StaticConstructor.cpp" <<'EOF'
extern "C" unsigned char PortRead8(unsigned short Port);
struct Probe {
  Probe() : Value(PortRead8(0x71)) {}
  unsigned char Value;
};
const Probe gProbe;
unsigned char Probed() { return gProbe.Value; }
EOF
cat > "$work/src/Memcpy.cpp" <<'EOF'
extern "C" void *memcpy(void *Destination, const void *Source, __SIZE_TYPE__ Count);
void CopyBytes(unsigned char *Destination, const unsigned char *Source, unsigned Count) {
  memcpy(Destination, Source, Count);
}
EOF
cat > "$work/src/UndefinedFunction.cpp" <<'EOF'
extern "C" unsigned HelperNobodyDefines(unsigned Value);
unsigned Twice(unsigned Value) { return HelperNobodyDefines(Value) * 2; }
EOF
cat > "$work/src/LibcHeader.cpp" <<'EOF'
#include <string.h>
void Clear(unsigned char *Bytes, unsigned Count) { memset(Bytes, 0, Count); }
EOF
cat > "$work/src/LibgccDivision.cpp" <<'EOF'
unsigned long long Divide(unsigned long long Dividend, unsigned Divisor) { return Dividend / Divisor; }
EOF

failures=0
# expect SOURCE STATUS REASON: the check's exit status (0 or 1) and a line it must print.
expect() {
  local src=$1 want=$2 reason=$3 output status
  output=$(bash "$check" "$work/out-${src%.cpp}" "$work" "src/$src" 2>&1)
  status=$?
  if [[ $status -ne $want ]]; then
    echo "FAIL $src: check exited $status, expected $want"; echo "$output"; failures=$((failures + 1))
  elif ! grep -qF -- "$reason" <<<"$output"; then
    echo "FAIL $src: no line '$reason' in:"; echo "$output"; failures=$((failures + 1))
  else
    echo "ok   $src: $reason"
  fi
}

expect Clean.cpp             0 "no writable data, only the six primitives undefined"
expect ZeroedGlobal.cpp      1 "writable section .bss"
expect InitializedGlobal.cpp 1 "writable section .data"
expect FunctionStatic.cpp    1 "writable section .bss"
expect StaticConstructor.cpp 1 "start-up section .init_array"
expect Memcpy.cpp            1 "undefined symbol the target cannot resolve: memcpy"
expect UndefinedFunction.cpp 1 "undefined symbol the target cannot resolve: HelperNobodyDefines"
expect LibcHeader.cpp        1 "string.h: No such file or directory"
expect LibgccDivision.cpp    1 "undefined symbol the target cannot resolve: __udivdi3"

if [[ $failures -ne 0 ]]; then
  echo "$failures case(s) slipped past the freestanding-object check"; exit 1
fi
