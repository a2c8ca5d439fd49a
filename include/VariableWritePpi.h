/** @file
  The variable-write PPI of another firmware module (the platform's own, or
  the variable-write bridge's VariableBridgePei), through which the CMOS PEIM
  saves a damaged CMOS image. Only its first member is used.
**/
#ifndef VARIABLE_WRITE_PPI_H_
#define VARIABLE_WRITE_PPI_H_

#include "CmosPiBase.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARIABLE_WRITE_PPI_GUID \
  { 0xCCEE425A, 0x63DE, 0x45AB, { 0xBA, 0x0F, 0xE9, 0xD7, 0xAF, 0xC5, 0xDA, 0xC8 } }

/// Vendor GUID of the "RtcData0000" variable that holds a CMOS image saved before a reset.
#define RTC_DATA_VARIABLE_GUID \
  { 0x5B0A9C37, 0x71E2, 0x4F08, { 0xB6, 0xD4, 0x2E, 0x93, 0xA7, 0xC1, 0xF5, 0x60 } }

// The UEFI variable attributes; the PI headers of an EDK II tree bring their own.
#ifndef EFI_VARIABLE_NON_VOLATILE
#define EFI_VARIABLE_NON_VOLATILE        0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS  0x00000002
#define EFI_VARIABLE_RUNTIME_ACCESS      0x00000004
#endif

/**
  Stores a variable.

  @retval EFI_SUCCESS  The variable was stored.
  @retval other        The store's own error; the CMOS PEIM does not look at it.
**/
typedef EFI_STATUS (EFIAPI *VARIABLE_WRITE)(
  const EFI_PEI_SERVICES **PeiServices,
  const CHAR16           *VariableName,
  const EFI_GUID         *VendorGuid,
  UINT32                 Attributes,
  UINT32                 DataSize,
  const VOID             *Data
  );

typedef struct {
  VARIABLE_WRITE WriteVariable;
} VARIABLE_WRITE_PPI;

CMOS_EXTERN_GUID gVariableWritePpiGuid;
CMOS_EXTERN_GUID gRtcDataVariableGuid;

#ifdef __cplusplus
}
#endif

#endif
