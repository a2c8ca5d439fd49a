// The test kernel's own access to the emulated PC: ports, CPU registers, the
// local APIC, the debug console, the exit device, and one line per check.
#ifndef KERNEL_SUPPORT_H_
#define KERNEL_SUPPORT_H_

#include <stddef.h>
#include <stdint.h>

#include "CmosPiTypes.h"

namespace kernel {

inline uint8_t In8(uint16_t Port) {
  uint8_t Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

inline void Out8(uint16_t Port, uint8_t Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}

inline uint64_t ReadTsc() {
  uint32_t Low, High;
  __asm__ __volatile__("rdtsc" : "=a"(Low), "=d"(High));
  return (static_cast<uint64_t>(High) << 32) | Low;
}

// Reads MM7 with a store to memory: no MMX register of the kernel's own is touched.
inline uint64_t ReadMm7() {
  uint64_t Value;
  __asm__ __volatile__("movq %%mm7, %0" : "=m"(Value));
  return Value;
}

inline uint32_t Mmio32(uint32_t Address) { return *reinterpret_cast<volatile uint32_t *>(Address); }
inline void SetMmio32(uint32_t Address, uint32_t Value) {
  *reinterpret_cast<volatile uint32_t *>(Address) = Value;
}

constexpr uint32_t APIC_BASE = 0xFEE00000u;
constexpr uint32_t APIC_CURRENT_COUNT = APIC_BASE + 0x390;
inline uint32_t ApicCount() { return Mmio32(APIC_CURRENT_COUNT); }

// Lets MM7 hold a value: MMX enabled (EM = 0), no lazy-switch trap (TS = 0), MP = 1.
void EnableMmx();
// Local APIC enabled, its timer periodic, masked, divide by 16, counting down from 2^32 - 1.
void StartApicTimer();
// Busy-waits Counts of the APIC timer (62.5 MHz on QEMU at divide by 16).
void WaitApicCounts(uint32_t Counts);

// Direct CMOS access, the kernel's own: offsets 0x80..0xFF through 0x72/0x73.
uint8_t CmosRead(uint8_t Offset);
void CmosWrite(uint8_t Offset, uint8_t Value);
// Polls register A until UIP is clear (bounded); false if it never clears.
bool WaitUipClear();

void Print(const char *Text);
void PrintChar(char Character);
void PrintDec(uint64_t Value);
void PrintHex(uint32_t Value, int Digits);
// Value * 100 / Divisor printed as a decimal with two places, integer arithmetic only.
void PrintRatio(uint64_t Value, uint64_t Divisor);
uint64_t DivU64(uint64_t Dividend, uint64_t Divisor);

// Reports one check: "PASS name" or "FAIL name"; a failing check may print its
// details on the following indented lines.
bool Check(bool Passed, const char *Name);
// Printed before every check name until changed, e.g. "warm boot: ".
void SetCheckPrefix(const char *Prefix);
// An informational line: not a check, never counted.
void Info(const char *Text);
void Detail(const char *Label, uint32_t Actual, uint32_t Expected);
// Prints "N passed, M failed" and ends the run: through isa-debug-exit (QEMU),
// or once EndThroughShutdownPort is called, through port 0x8900 (Bochs), which
// also has Bochs write CMOS back into its image file.
[[noreturn]] void Finish();
void EndThroughShutdownPort();

bool BytesEqual(const void *A, const void *B, size_t Length);
void BytesCopy(void *Destination, const void *Source, size_t Length);
void BytesZero(void *Destination, size_t Length);

// The first GUID HOB named Name in the HOB list at List, and in *Count (when
// not NULL) how many carry that name. The walk ends at the end HOB, at a HOB
// shorter than its header, or, when End is not NULL, at End.
EFI_HOB_GUID_TYPE *FindGuidHob(const void *List, const void *End, const EFI_GUID &Name, uint32_t *Count);

}  // namespace kernel

#endif
