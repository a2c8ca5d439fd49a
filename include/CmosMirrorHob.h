/** @file
  The CMOS mirror: a GUID HOB holding a copy of CMOS that the CMOS PEIM keeps
  in step with the hardware. Later readers find it in the HOB list by its GUID.
**/
#ifndef CMOS_MIRROR_HOB_H_
#define CMOS_MIRROR_HOB_H_

#include "CmosLayout.h"
#include "CmosPiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMOS_MIRROR_HOB_GUID \
  { 0x06555B96, 0xCDC9, 0x4226, { 0x90, 0x5F, 0x2F, 0x3A, 0x51, 0x74, 0xC5, 0xEB } }

/// Length that the PEIM asks CreateHob for: the GUID HOB header, CMOS_MIRROR and three spare bytes.
#define CMOS_MIRROR_HOB_LENGTH  0x11C

/// The data of the mirror HOB, right after its EFI_HOB_GUID_TYPE header.
typedef struct {
  /// 0: reload from CMOS before use; any other value: usable while the checksum fields agree.
  UINT8 Valid;
  /// Image[n] stands for CMOS offset n; 0x00..0x0D carry no meaning.
  UINT8 Image[CMOS_SIZE];
} CMOS_MIRROR;

CMOS_STATIC_ASSERT (sizeof (CMOS_MIRROR) == 257, "CMOS_MIRROR has no padding");

/// The shortest HobLength of a HOB under this name that counts as the mirror:
/// the GUID HOB header, Valid and Image. A shorter HOB under the name is not
/// the mirror; the module steps over it and never writes it.
#define CMOS_MIRROR_HOB_MIN_LENGTH  (sizeof (EFI_HOB_GUID_TYPE) + sizeof (CMOS_MIRROR))

CMOS_STATIC_ASSERT (CMOS_MIRROR_HOB_MIN_LENGTH == 281, "24 + 1 + 256 bytes");
CMOS_STATIC_ASSERT (CMOS_MIRROR_HOB_LENGTH >= CMOS_MIRROR_HOB_MIN_LENGTH, "the HOB the module creates qualifies");

extern const EFI_GUID gCmosMirrorHobGuid;

#ifdef __cplusplus
}
#endif

#endif
