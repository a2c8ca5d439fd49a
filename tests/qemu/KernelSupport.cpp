/*
 * Keeps the state of a run, namely the pass and fail counts, the check prefix and the way to exit,
 * along with the CPU and timer setup. Checks add to the counts until Finish prints them and ends
 * the run. The APIC timer must be started before either wait is used, since both measure time by
 * its count.
 */
#include "KernelSupport.h"

namespace kernel {

namespace {

constexpr uint16_t DEBUG_EXIT_PORT = 0xF4;
constexpr uint16_t SHUTDOWN_PORT = 0x8900;
bool ShutdownPort = false;
uint32_t Passed = 0;
uint32_t Failed = 0;
const char *CheckPrefix = "";

}  // namespace

void EnableMmx() {
  uint32_t Cr0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  // With EM set an MMX instruction raises an invalid-opcode fault, and with TS set a
  // device-not-available fault.
  Cr0 &= ~((1u << 2) | (1u << 3));
  Cr0 |= 1u << 1;
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0));
}

void StartApicTimer() {
  SetMmio32(APIC_BASE + 0xF0, Mmio32(APIC_BASE + 0xF0) | 0x100 | 0xFF);
  SetMmio32(APIC_BASE + 0x320, (1u << 17) | (1u << 16) | 0x40);
  SetMmio32(APIC_BASE + 0x3E0, 0x3);
  // Writing the initial count starts the countdown, so mode and divisor are set before it.
  SetMmio32(APIC_BASE + 0x380, 0xFFFFFFFFu);
}

void WaitApicCounts(uint32_t Counts) {
  const uint32_t Start = ApicCount();
  // The timer counts down, and unsigned subtraction survives its reload: from 5 to 0xFFFFFFFE
  // gives 7 counts elapsed.
  while (Start - ApicCount() < Counts) {
  }
}

bool WaitUipClear() {
  // Two RTC seconds at 62.5 MHz.
  const uint32_t Start = ApicCount();
  // At the 3125 counts per millisecond of the Bochs entry, the same limit lasts 40 seconds.
  while (Start - ApicCount() < 125000000u) {
    if ((CmosRead(0x0A) & 0x80) == 0) return true;
  }
  return false;
}

void PrintRatio(uint64_t Value, uint64_t Divisor) {
  if (Divisor == 0) {
    Print("n/a");
    return;
  }
  // The result is truncated, not rounded: 7 / 3 gives 233 hundredths, printed as 2.33. Value * 100
  // must fit in 64 bits.
  const uint64_t Hundredths = DivU64(Value * 100, Divisor);
  const uint64_t Whole = DivU64(Hundredths, 100);
  const uint64_t Fraction = Hundredths - Whole * 100;
  PrintDec(Whole);
  PrintChar('.');
  // Keeps two decimal places: 5 hundredths print as .05, not .5.
  if (Fraction < 10) PrintChar('0');
  PrintDec(Fraction);
}

bool Check(bool Ok, const char *Name) {
  Print(Ok ? "PASS " : "FAIL ");
  Print(CheckPrefix);
  Print(Name);
  PrintChar('\n');
  (Ok ? Passed : Failed)++;
  return Ok;
}

// Only the pointer is kept, so the text must outlive its use.
void SetCheckPrefix(const char *Prefix) { CheckPrefix = Prefix; }

void EndThroughShutdownPort() { ShutdownPort = true; }

void Info(const char *Text) {
  Print("info ");
  Print(Text);
}

void Detail(const char *Label, uint32_t Actual, uint32_t Expected) {
  Print("     ");
  Print(Label);
  Print(": got ");
  PrintHex(Actual, 8);
  Print(", expected ");
  PrintHex(Expected, 8);
  PrintChar('\n');
}

void Finish() {
  PrintDec(Passed);
  Print(" passed, ");
  PrintDec(Failed);
  Print(" failed\n");
  if (ShutdownPort) {
    // The same exit whatever the outcome: the harness judges by the line above.
    for (const char *Byte = "Shutdown"; *Byte != 0; ++Byte) Out8(SHUTDOWN_PORT, static_cast<uint8_t>(*Byte));
  }
  // The device exits with (v << 1) | 1: 1 for success, 3 for failure.
  Out8(DEBUG_EXIT_PORT, Failed == 0 ? 0 : 1);
  // An NMI can wake a halted CPU, hence the loop; the function must not return.
  for (;;) __asm__ __volatile__("cli; hlt");
}

}  // namespace kernel
