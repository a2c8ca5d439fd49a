#include "service/CmosMirror.h"

#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"
#include "platform/PeiServicesAccess.h"

const EFI_GUID gCmosMirrorHobGuid = CMOS_MIRROR_HOB_GUID;

CMOS_MIRROR *CmosLocateMirror(VOID) {
  EFI_HOB_GUID_TYPE *Hob = FindGuidHob(&gCmosMirrorHobGuid);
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
    UINT8 Low0;
    UINT8 Low1;
    UINT8 Full0;
    UINT8 Full1;
    CmosReadByte(CMOS_LOW_CHECKSUM_OFFSET, &Low0);
    CmosReadByte(CMOS_LOW_CHECKSUM_OFFSET + 1, &Low1);
    CmosReadByte(CMOS_FULL_CHECKSUM_OFFSET, &Full0);
    CmosReadByte(CMOS_FULL_CHECKSUM_OFFSET + 1, &Full1);
    if (CmosDecodeLowField(Low0, Low1) ==
            CmosGetChecksumField(Image, CMOS_LOW_CHECKSUM_OFFSET) &&
        CmosDecodeFullField(Full0, Full1) ==
            CmosGetChecksumField(Image, CMOS_FULL_CHECKSUM_OFFSET)) {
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
