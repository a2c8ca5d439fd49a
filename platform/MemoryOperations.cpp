#include "platform/PeiServicesAccess.h"

// These byte loops must stay loops: the target links no memcpy or memset, and
// the target build turns off the compiler's loop-to-library-call rewriting.
UINT8 *MemoryCopy(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  if (Destination == Source || Length == 0) {
    return Destination;
  }
  // Compared as addresses, so that overlapping ranges of one buffer copy right
  // in either direction without relying on pointer ordering across objects.
  const UINTN To = reinterpret_cast<UINTN>(Destination);
  const UINTN From = reinterpret_cast<UINTN>(Source);
  if (From > To) {
    for (UINTN Index = 0; Index < Length; ++Index) {
      Destination[Index] = Source[Index];
    }
  } else {
    for (UINTN Index = Length; Index > 0; --Index) {
      Destination[Index - 1] = Source[Index - 1];
    }
  }
  return Destination;
}

VOID MemoryZero(UINT8 *Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Buffer[Index] = 0;
  }
}

namespace {

// A GUID need not be aligned: each half is moved as eight bytes, which the
// compiler turns into one unaligned 64-bit access without an aliasing violation.
UINT64 GuidHalf(const EFI_GUID *Guid, UINTN Half) {
  UINT64 Value;
  __builtin_memcpy(&Value, reinterpret_cast<const UINT8 *>(Guid) + 8 * Half, sizeof(Value));
  return Value;
}

}  // namespace

EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source) {
  const UINT64 Low = GuidHalf(Source, 0);
  __builtin_memcpy(reinterpret_cast<UINT8 *>(Destination), &Low, sizeof(Low));
  const UINT64 High = GuidHalf(Source, 1);
  __builtin_memcpy(reinterpret_cast<UINT8 *>(Destination) + 8, &High, sizeof(High));
  return Destination;
}

BOOLEAN GuidEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  if (GuidHalf(Guid1, 0) != GuidHalf(Guid2, 0)) {
    return FALSE;
  }
  return GuidHalf(Guid1, 1) == GuidHalf(Guid2, 1) ? TRUE : FALSE;
}
