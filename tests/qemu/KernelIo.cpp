// The part of the test kernel's support that keeps no state: the debug
// console, CMOS through its ports and the byte helpers. The OVMF test PEIMs
// build it too, with their own debug console port, since a PEIM that executes
// in place has no writable data.
#include "KernelSupport.h"

#ifndef KERNEL_DEBUG_CONSOLE_PORT
#define KERNEL_DEBUG_CONSOLE_PORT 0xE9
#endif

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

void PrintChar(char Character) { Out8(KERNEL_DEBUG_CONSOLE_PORT, static_cast<uint8_t>(Character)); }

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

EFI_HOB_GUID_TYPE *FindGuidHob(const void *List, const void *End, const EFI_GUID &Name, uint32_t *Count) {
  EFI_HOB_GUID_TYPE *First = NULL;
  uint32_t Found = 0;
  for (auto *At = static_cast<const uint8_t *>(List); End == NULL || At <= End;) {
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(At);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    const auto *Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(At);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && BytesEqual(&Hob->Name, &Name, sizeof(EFI_GUID))) {
      if (Found++ == 0) First = const_cast<EFI_HOB_GUID_TYPE *>(Hob);
    }
    At += Header->HobLength;
  }
  if (Count != NULL) *Count = Found;
  return First;
}

}  // namespace kernel
