#include "KernelSupport.h"

// The compiler may emit these for struct copies and zeroing even freestanding.
extern "C" void *memcpy(void *Destination, const void *Source, size_t Length) {
  kernel::BytesCopy(Destination, Source, Length);
  return Destination;
}
extern "C" void *memset(void *Destination, int Value, size_t Length) {
  auto *Bytes = static_cast<volatile uint8_t *>(Destination);
  for (size_t Index = 0; Index < Length; ++Index) Bytes[Index] = static_cast<uint8_t>(Value);
  return Destination;
}

namespace kernel {

namespace {

constexpr uint16_t DEBUG_CONSOLE_PORT = 0xE9;
constexpr uint16_t DEBUG_EXIT_PORT = 0xF4;
uint32_t Passed = 0;
uint32_t Failed = 0;
const char *CheckPrefix = "";

}  // namespace

void EnableMmx() {
  uint32_t Cr0;
  __asm__ __volatile__("mov %%cr0, %0" : "=r"(Cr0));
  Cr0 &= ~((1u << 2) | (1u << 3));
  Cr0 |= 1u << 1;
  __asm__ __volatile__("mov %0, %%cr0" : : "r"(Cr0));
}

void StartApicTimer() {
  SetMmio32(APIC_BASE + 0xF0, Mmio32(APIC_BASE + 0xF0) | 0x100 | 0xFF);
  SetMmio32(APIC_BASE + 0x320, (1u << 17) | (1u << 16) | 0x40);
  SetMmio32(APIC_BASE + 0x3E0, 0x3);
  SetMmio32(APIC_BASE + 0x380, 0xFFFFFFFFu);
}

void WaitApicCounts(uint32_t Counts) {
  const uint32_t Start = ApicCount();
  while (Start - ApicCount() < Counts) {
  }
}

uint8_t CmosRead(uint8_t Offset) {
  const uint16_t Index = (Offset & 0x80) ? 0x72 : 0x70;
  Out8(Index, Offset);
  return In8(static_cast<uint16_t>(Index + 1));
}

void CmosWrite(uint8_t Offset, uint8_t Value) {
  const uint16_t Index = (Offset & 0x80) ? 0x72 : 0x70;
  Out8(Index, Offset);
  Out8(static_cast<uint16_t>(Index + 1), Value);
}

bool WaitUipClear() {
  // Two RTC seconds at 62.5 MHz.
  const uint32_t Start = ApicCount();
  while (Start - ApicCount() < 125000000u) {
    if ((CmosRead(0x0A) & 0x80) == 0) return true;
  }
  return false;
}

void PrintChar(char Character) { Out8(DEBUG_CONSOLE_PORT, static_cast<uint8_t>(Character)); }

void Print(const char *Text) {
  while (*Text) PrintChar(*Text++);
}

uint64_t DivU64(uint64_t Dividend, uint64_t Divisor) {
  // Shift and subtract: the kernel links no libgcc.
  if (Divisor == 0) return 0;
  uint64_t Quotient = 0, Remainder = 0;
  for (int Bit = 63; Bit >= 0; --Bit) {
    Remainder = (Remainder << 1) | ((Dividend >> Bit) & 1);
    if (Remainder >= Divisor) {
      Remainder -= Divisor;
      Quotient |= 1ull << Bit;
    }
  }
  return Quotient;
}

void PrintDec(uint64_t Value) {
  char Digits[21];
  int Count = 0;
  do {
    const uint64_t Next = DivU64(Value, 10);
    Digits[Count++] = static_cast<char>('0' + (Value - Next * 10));
    Value = Next;
  } while (Value != 0);
  while (Count > 0) PrintChar(Digits[--Count]);
}

void PrintHex(uint32_t Value, int Digits) {
  Print("0x");
  for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) {
    PrintChar("0123456789ABCDEF"[(Value >> Shift) & 0xF]);
  }
}

void PrintRatio(uint64_t Value, uint64_t Divisor) {
  if (Divisor == 0) {
    Print("n/a");
    return;
  }
  const uint64_t Hundredths = DivU64(Value * 100, Divisor);
  const uint64_t Whole = DivU64(Hundredths, 100);
  const uint64_t Fraction = Hundredths - Whole * 100;
  PrintDec(Whole);
  PrintChar('.');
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

void SetCheckPrefix(const char *Prefix) { CheckPrefix = Prefix; }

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
  // The device exits with (v << 1) | 1: 1 for success, 3 for failure.
  Out8(DEBUG_EXIT_PORT, Failed == 0 ? 0 : 1);
  for (;;) __asm__ __volatile__("cli; hlt");
}

bool BytesEqual(const void *A, const void *B, size_t Length) {
  const auto *X = static_cast<const uint8_t *>(A);
  const auto *Y = static_cast<const uint8_t *>(B);
  for (size_t Index = 0; Index < Length; ++Index) {
    if (X[Index] != Y[Index]) return false;
  }
  return true;
}

void BytesCopy(void *Destination, const void *Source, size_t Length) {
  auto *To = static_cast<volatile uint8_t *>(Destination);
  const auto *From = static_cast<const uint8_t *>(Source);
  for (size_t Index = 0; Index < Length; ++Index) To[Index] = From[Index];
}

void BytesZero(void *Destination, size_t Length) {
  auto *To = static_cast<volatile uint8_t *>(Destination);
  for (size_t Index = 0; Index < Length; ++Index) To[Index] = 0;
}

}  // namespace kernel
