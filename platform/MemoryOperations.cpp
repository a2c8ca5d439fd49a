#include "platform/PeiServicesAccess.h"

// These byte loops must stay loops: the target links no memcpy or memset, and
// the target build turns off the compiler's loop-to-library-call rewriting.
UINT8 *MemoryCopy(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  if (Destination == Source || Length == 0) {
    return Destination;
  }
  // Compared as addresses, so that overlapping ranges of one buffer copy right
  // in either direction without relying on pointer ordering across objects:
  // forward from index 0 when the source lies above, else backward from the
  // last index. One loop walks either way, shorter than a loop for each.
  const UINTN To = reinterpret_cast<UINTN>(Destination);
  const UINTN From = reinterpret_cast<UINTN>(Source);
  // A step of all ones wraps to one less, as unsigned arithmetic does.
  const UINTN Step = From > To ? 1 : ~static_cast<UINTN>(0);
  UINTN Index = From > To ? 0 : Length - 1;
  for (UINTN Left = Length; Left != 0; --Left) {
    Destination[Index] = Source[Index];
    Index += Step;
  }
  return Destination;
}

VOID MemoryZero(UINT8 *Buffer, UINTN Length) {
  for (UINTN Index = 0; Index < Length; ++Index) {
    Buffer[Index] = 0;
  }
}

namespace {

// A GUID need not be aligned: each half is accessed as one 64-bit value through
// a type that tells the compiler it has byte alignment and may alias anything.
// On IA32 that is two 32-bit loads or stores per half, against a constant GUID
// compares or stores of immediates; a copy through a local UINT64 went by way
// of the stack.
typedef UINT64 CMOS_UNALIGNED_UINT64 __attribute__((aligned(1), may_alias));

UINT64 GuidHalf(const EFI_GUID *Guid, UINTN Half) {
  return reinterpret_cast<const CMOS_UNALIGNED_UINT64 *>(Guid)[Half];
}

}  // namespace

EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source) {
  CMOS_UNALIGNED_UINT64 *Halves = reinterpret_cast<CMOS_UNALIGNED_UINT64 *>(Destination);
  Halves[0] = GuidHalf(Source, 0);
  Halves[1] = GuidHalf(Source, 1);
  return Destination;
}

BOOLEAN GuidEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2) {
  if (GuidHalf(Guid1, 0) != GuidHalf(Guid2, 0)) {
    return FALSE;
  }
  return GuidHalf(Guid1, 1) == GuidHalf(Guid2, 1) ? TRUE : FALSE;
}
