#include "service/CmosMirror.h"

#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"
#include "platform/PeiServicesAccess.h"

const EFI_GUID gCmosMirrorHobGuid = CMOS_MIRROR_HOB_GUID;

CMOS_MIRROR *CmosLocateMirror(VOID) {
  // A HOB under the mirror's name that cannot hold Valid and the whole image
  // is someone else's mistake, and the reload or a write-through would run
  // past its end into the next HOBs: it is stepped over.
#ifndef CMOS_PLANTED_FAULT_MIRROR_LENGTH  // any length taken: the fuzz build's planted fault
  EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&gCmosMirrorHobGuid, sizeof(CMOS_MIRROR));
#else
  EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&gCmosMirrorHobGuid, 0);
#endif
  if (Hob == NULL) {
    return NULL;
  }
  // The record is the HOB's data, right after the 24-byte GUID HOB header.
  return reinterpret_cast<CMOS_MIRROR *>(reinterpret_cast<UINT8 *>(Hob) + sizeof(EFI_HOB_GUID_TYPE));
}

UINT8 *CmosGetMirror(VOID) {
  CMOS_MIRROR *Mirror = CmosLocateMirror();
  if (Mirror == NULL) {
    return NULL;
  }
  UINT8 *Image = Mirror->Image;
  if (Mirror->Valid != 0) {
    // Every write through this module stores fresh checksum fields in CMOS and
    // in the mirror alike, so fields that still agree mean nobody else changed them.
    // The hardware's checksum bytes in this order. A loop over four offsets
    // held in one word on the stack is smaller than four inlined reads.
    constexpr UINT8 FieldOffsets[] = {CMOS_LOW_CHECKSUM_OFFSET, CMOS_LOW_CHECKSUM_OFFSET + 1,
                                      CMOS_FULL_CHECKSUM_OFFSET, CMOS_FULL_CHECKSUM_OFFSET + 1};
    static_assert(sizeof(FieldOffsets) == 4 && FieldOffsets[1] == 0x3F && FieldOffsets[3] == 0x59,
                  "0x3E, 0x3F, 0x58, 0x59");
    UINT8 Field[sizeof(FieldOffsets)];
    for (UINT32 Index = 0; Index < sizeof(FieldOffsets); ++Index) {
      CmosReadByte(FieldOffsets[Index], &Field[Index]);
    }
    // Both sides decode with the same constexpr forms, which fold into the
    // comparison; the out-of-line field accessor would cost two calls.
    const UINT8 *Low = &Image[CMOS_LOW_CHECKSUM_OFFSET];
    const UINT8 *Full = &Image[CMOS_FULL_CHECKSUM_OFFSET];
    if (CmosDecodeLowField(Field[0], Field[1]) == CmosDecodeLowField(Low[0], Low[1]) &&
        CmosDecodeFullField(Field[2], Field[3]) == CmosDecodeFullField(Full[0], Full[1])) {
      return Image;
    }
  }
  for (UINT32 Offset = CMOS_FIRST_USER_OFFSET; Offset < CMOS_SIZE; ++Offset) {
    UINT8 Value;
    CmosReadByte(static_cast<UINT8>(Offset), &Value);
    if (Image[Offset] != Value) {
      Image[Offset] = Value;
    }
  }
  Mirror->Valid = 1;
  return Image;
}
