// IA32 backend of the port, MSR and MMIO primitives: one instruction each, so
// the traffic on the bus is exactly what the module's code asks for.
#include "CmosPlatform.h"

extern "C" UINT8 PortRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

extern "C" VOID PortWrite8(UINT16 Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

extern "C" UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 Low;
  UINT32 High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  return (static_cast<UINT64>(High) << 32) | Low;
}

// The APIC's registers must be read with one 32-bit load each; volatile keeps
// the compiler from merging, splitting or dropping the repeated counter reads.
extern "C" UINT32 MmioRead32(UINTN Address) {
  return *reinterpret_cast<const volatile UINT32 *>(Address);
}
