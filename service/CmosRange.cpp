#include "service/CmosRange.h"

#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"
#include "service/CmosMirror.h"

namespace {

// Offset + Count taken as a true sum: no wrap-around can admit a range.
constexpr bool CmosRangeFits(UINT32 Count, UINT32 Offset) {
  return Offset <= CMOS_SIZE && Count <= CMOS_SIZE - Offset;
}

// The argument check of the read, which the write makes too after its own
// test of the lowest offset: one call for each, shorter than the check
// inlined into both PPI entries.
__attribute__((noinline)) EFI_STATUS CmosCheckRange(const UINT8 *Buffer, UINT32 Count, UINT32 Offset) {
  if (Buffer == NULL || Count == 0 || !CmosRangeFits(Count, Offset)) {
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

CMOS_BYTE_SOURCE_CALL EFI_STATUS CmosReadMirrored(const UINT8 *Context, UINT8 Offset, UINT8 *Value) {
  if (Offset >= CMOS_FIRST_USER_OFFSET) {
    *Value = Context[Offset];
    return EFI_SUCCESS;
  }
  // The RTC's registers are live: always from the hardware, even with a mirror.
  return CmosReadGuarded(NULL, Offset, Value);
}

EFI_STATUS CmosReadRange(UINT8 *Buffer, UINT32 Count, UINT32 Offset) {
  const EFI_STATUS Checked = CmosCheckRange(Buffer, Count, Offset);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  const UINT8 *Image = CmosGetMirror();
  const CMOS_BYTE_SOURCE Source = Image != NULL ? CmosReadMirrored : CmosReadGuarded;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const UINT8 CmosOffset = static_cast<UINT8>(Offset + Index);
    EFI_STATUS Status = Source(Image, CmosOffset, &Buffer[Index]);
    if (EFI_ERROR(Status)) {
      return Status;
    }
#ifndef CMOS_PLANTED_FAULT_PAIR  // skipping the 0x31 check: the fuzz build's planted fault
    if (CmosOffset == CMOS_PAIRED_OFFSET) {
      // 0x30 counts only while 0x31 holds its complement; 0x31 itself is delivered as stored.
      UINT8 Complement;
      Status = Source(Image, CMOS_PAIRED_COMPLEMENT_OFFSET, &Complement);
      if (EFI_ERROR(Status)) {
        return Status;
      }
      if ((Buffer[Index] ^ Complement) != 0xFF) {
        Buffer[Index] = 0;
      }
    }
#endif
  }
  return EFI_SUCCESS;
}

EFI_STATUS CmosWriteRange(const UINT8 *Buffer, UINT32 Count, UINT32 Offset) {
  if (Offset < CMOS_FIRST_USER_OFFSET) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_STATUS Checked = CmosCheckRange(Buffer, Count, Offset);
  if (EFI_ERROR(Checked)) {
    return Checked;
  }
  // The working image is what a read of the whole region delivers; 0x00..0x0D stay unused.
  UINT8 Working[CMOS_SIZE];
  CmosReadRange(&Working[CMOS_FIRST_USER_OFFSET], CMOS_USER_BYTES, CMOS_FIRST_USER_OFFSET);

  for (UINT32 Index = 0; Index < Count; ++Index) {
    const UINT32 CmosOffset = Offset + Index;
    if (CmosOffset == CMOS_PAIRED_COMPLEMENT_OFFSET) {
      continue;
    }
    Working[CmosOffset] = Buffer[Index];
    if (CmosOffset == CMOS_PAIRED_OFFSET) {
      Working[CMOS_PAIRED_COMPLEMENT_OFFSET] = static_cast<UINT8>(~Buffer[Index]);
    }
  }
  CmosUpdateChecksums(Working);

  UINT8 *Image = CmosGetMirror();
  for (UINT32 CmosOffset = CMOS_FIRST_USER_OFFSET; CmosOffset < CMOS_SIZE; ++CmosOffset) {
    const UINT8 Value = Working[CmosOffset];
    // Without a mirror every byte goes to CMOS; with one, only a changed byte.
    // The mirror takes it just before CMOS does: nothing reads either in
    // between, and this order leaves one inlined byte write instead of two.
    if (Image != NULL) {
      if (Value == Image[CmosOffset]) {
        continue;
      }
      Image[CmosOffset] = Value;
    }
    CmosWriteByte(static_cast<UINT8>(CmosOffset), Value);
  }
  return EFI_SUCCESS;
}
