/** @file
  CMOS_ACCESS_PPI: reads and writes of CMOS RAM for other PEI modules. Writes
  keep both CMOS checksums and the paired byte at 0x30/0x31 on the caller's behalf.
**/
#ifndef CMOS_ACCESS_PPI_H_
#define CMOS_ACCESS_PPI_H_

#include "CmosLayout.h"
#include "CmosPiBase.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CMOS_ACCESS_PPI_GUID \
  { 0x13CFE225, 0xE07B, 0x40F3, { 0x97, 0x03, 0xEB, 0xE9, 0x93, 0x18, 0x76, 0x6E } }

typedef struct _CMOS_ACCESS_PPI CMOS_ACCESS_PPI;

/**
  Returns the number of CMOS bytes. No argument is read.

  @retval 256  Always.
**/
typedef UINT32 (EFIAPI *CMOS_ACCESS_GET_SIZE)(
  const EFI_PEI_SERVICES **PeiServices,
  const CMOS_ACCESS_PPI  *This
  );

/**
  Reads Count bytes starting at CMOS offset Offset into Buffer. Offsets 0x00..0x0D
  come from the RTC, the rest from the mirror when one exists; 0x30 reads as 0
  unless 0x31 holds its complement. PeiServices and This are not read.

  @retval EFI_SUCCESS            Buffer holds the bytes.
  @retval EFI_INVALID_PARAMETER  Buffer is NULL, Count is 0 or Offset + Count exceeds 256; nothing was read.
  @retval EFI_TIMEOUT            The RTC stayed in its update cycle; Buffer holds the bytes before the failing offset.
**/
typedef EFI_STATUS (EFIAPI *CMOS_ACCESS_READ)(
  const EFI_PEI_SERVICES **PeiServices,
  const CMOS_ACCESS_PPI  *This,
  UINT8                  *Buffer,
  UINT32                 Count,
  UINT32                 Offset
  );

/**
  Writes Count bytes from Buffer to CMOS starting at Offset, then stores both
  checksums; 0x31 follows 0x30, and bytes given for 0x31 and the checksum
  fields are ignored. PeiServices and This are not read.

  @retval EFI_SUCCESS            The bytes and the checksums are stored.
  @retval EFI_INVALID_PARAMETER  Buffer is NULL, Count is 0, Offset is below 0x0E or Offset + Count exceeds 256; nothing was written.
**/
typedef EFI_STATUS (EFIAPI *CMOS_ACCESS_WRITE)(
  const EFI_PEI_SERVICES **PeiServices,
  const CMOS_ACCESS_PPI  *This,
  const UINT8            *Buffer,
  UINT32                 Count,
  UINT32                 Offset
  );

/**
  Resets CMOS: keeps 0x0E..0x3F and 0x57, 0x78..0x7F, clears every other byte of
  0x0E..0xFF and stores fresh checksums. No argument is read.

  @retval EFI_SUCCESS  CMOS holds the reset image.
  @retval EFI_TIMEOUT  A preserved byte could not be read; nothing was written.
**/
typedef EFI_STATUS (EFIAPI *CMOS_ACCESS_RESET_TO_DEFAULTS)(
  const EFI_PEI_SERVICES **PeiServices,
  const CMOS_ACCESS_PPI  *This
  );

struct _CMOS_ACCESS_PPI {
  CMOS_ACCESS_GET_SIZE          GetSize;
  CMOS_ACCESS_READ              Read;
  CMOS_ACCESS_WRITE             Write;
  CMOS_ACCESS_RESET_TO_DEFAULTS ResetToDefaults;
};

CMOS_EXTERN_GUID gCmosAccessPpiGuid;

#ifdef __cplusplus
}
#endif

#endif
