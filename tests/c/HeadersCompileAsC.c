/* Compiled as C99: every public header, as a C PEIM would include them. */
#include "CmosAccessPpi.h"
#include "CmosLayout.h"
#include "CmosMirrorHob.h"
#include "CmosPiTypes.h"
#include "CmosPlatform.h"
#include "UefiDxeTypes.h"
#include "VariableBridgeHob.h"
#include "VariableWritePpi.h"

CMOS_STATIC_ASSERT (CMOS_SIZE == 256, "CMOS_SIZE");
CMOS_STATIC_ASSERT (sizeof (CMOS_MIRROR) == 257, "CMOS_MIRROR is packed");
CMOS_STATIC_ASSERT (offsetof (CMOS_MIRROR, Image) == 1, "Image follows Valid");
CMOS_STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 24, "GUID HOB header");
CMOS_STATIC_ASSERT (offsetof (EFI_HOB_GUID_TYPE, Name) == 8, "Name follows the generic header");
CMOS_STATIC_ASSERT (sizeof (VARIABLE_BRIDGE_RECORD) == 40, "the bridge's record header");
CMOS_STATIC_ASSERT (offsetof (VARIABLE_BRIDGE_RECORD, VendorGuid) == 8, "VendorGuid follows Length");
CMOS_STATIC_ASSERT (offsetof (VARIABLE_BRIDGE_RECORD, DataSize) == 32, "DataSize follows NameSize");
CMOS_STATIC_ASSERT (VARIABLE_BRIDGE_HOB_MIN_LENGTH == 68, "GUID HOB header, record header, one character and NUL");
CMOS_STATIC_ASSERT (offsetof (EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable follows the GUID");
CMOS_STATIC_ASSERT (CMOS_MIRROR_HOB_LENGTH == sizeof (EFI_HOB_GUID_TYPE) + sizeof (CMOS_MIRROR) + 3, "mirror HOB length");

/* A C module's own CMOS_ACCESS_PPI, built from functions of the four typedefs. */
static UINT32 EFIAPI CGetSize (const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This)
{
  (void)PeiServices;
  (void)This;
  return CMOS_SIZE;
}

static EFI_STATUS EFIAPI CRead (const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This,
                                UINT8 *Buffer, UINT32 Count, UINT32 Offset)
{
  (void)PeiServices;
  (void)This;
  /* Success stores nothing in Buffer. */
  return (Buffer == NULL || Count == 0 || Offset >= CMOS_SIZE) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CWrite (const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This,
                                 const UINT8 *Buffer, UINT32 Count, UINT32 Offset)
{
  (void)PeiServices;
  (void)This;
  /* Offsets below CMOS_FIRST_USER_OFFSET are refused here, though CRead accepts them. */
  return (Buffer == NULL || Count == 0 || Offset < CMOS_FIRST_USER_OFFSET) ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

static EFI_STATUS EFIAPI CResetToDefaults (const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This)
{
  (void)PeiServices;
  (void)This;
  return EFI_SUCCESS;
}

/* Each function is tied to its slot by name, so member order does not matter, while a signature
   that differs from the slot's typedef is diagnosed here. */
static const CMOS_ACCESS_PPI mCPpi = {
  .GetSize         = CGetSize,
  .Read            = CRead,
  .Write           = CWrite,
  .ResetToDefaults = CResetToDefaults,
};

/* How a C caller goes through each slot of a located PPI. */
EFI_STATUS CmosPpiCallable (const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *Ppi);

/* Stops at the first slot that fails and returns its status; a wrong size gives EFI_UNSUPPORTED
   before any read or write. A PPI passed in is really written and reset. */
EFI_STATUS CmosPpiCallable (const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *Ppi)
{
  UINT8      Byte;
  EFI_STATUS Status;

  if (Ppi == NULL) {
    Ppi = &mCPpi;
  }
  if (Ppi->GetSize (PeiServices, Ppi) != CMOS_SIZE) {
    return EFI_UNSUPPORTED;
  }
  /* Read comes first because Write hands the same Byte back to the same offset. */
  Status = Ppi->Read (PeiServices, Ppi, &Byte, 1, CMOS_PAIRED_OFFSET);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = Ppi->Write (PeiServices, Ppi, &Byte, 1, CMOS_PAIRED_OFFSET);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  return Ppi->ResetToDefaults (PeiServices, Ppi);
}

static const EFI_GUID mCMemoryDiscoveredGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;
#define C_MEMORY_DISCOVERED_GUID mCMemoryDiscoveredGuid
#include "MemoryDiscoveredNotify.h"

int CmosHeadersUsable (void);

int CmosHeadersUsable (void)
{
  /* Using the addresses requires all four names to be declared and to resolve at link time. */
  const EFI_GUID *Guids[] = { &gCmosAccessPpiGuid, &gCmosMirrorHobGuid, &gVariableWritePpiGuid, &gRtcDataVariableGuid };
  /* Four GUIDs, so the result is 4 + CMOS_PAIRED_OFFSET. */
  return (int)(sizeof (Guids) / sizeof (Guids[0])) + CMOS_PAIRED_OFFSET;
}
