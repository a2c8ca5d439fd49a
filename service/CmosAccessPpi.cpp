#include "CmosAccessPpi.h"

#include "service/CmosRange.h"
#include "service/CmosReset.h"

const EFI_GUID gCmosAccessPpiGuid = CMOS_ACCESS_PPI_GUID;

namespace {

// The leading PeiServices and This are never read: service calls take the
// pointer from where the entry stored it.
UINT32 EFIAPI CmosPpiGetSize(const EFI_PEI_SERVICES **, const CMOS_ACCESS_PPI *) {
  return CMOS_SIZE;
}

EFI_STATUS EFIAPI CmosPpiRead(const EFI_PEI_SERVICES **, const CMOS_ACCESS_PPI *, UINT8 *Buffer,
                              UINT32 Count, UINT32 Offset) {
  return CmosReadRange(Buffer, Count, Offset);
}

EFI_STATUS EFIAPI CmosPpiWrite(const EFI_PEI_SERVICES **, const CMOS_ACCESS_PPI *,
                               const UINT8 *Buffer, UINT32 Count, UINT32 Offset) {
  return CmosWriteRange(Buffer, Count, Offset);
}

EFI_STATUS EFIAPI CmosPpiResetToDefaults(const EFI_PEI_SERVICES **, const CMOS_ACCESS_PPI *) {
  return CmosResetToDefaults(NULL);
}

}  // namespace

const CMOS_ACCESS_PPI mCmosAccessPpi = {
    CmosPpiGetSize,
    CmosPpiRead,
    CmosPpiWrite,
    CmosPpiResetToDefaults,
};

// The descriptor type names its GUID and PPI through non-const pointers; the
// PEI Foundation only reads through them, so both stay in read-only data.
const EFI_PEI_PPI_DESCRIPTOR mCmosAccessPpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&gCmosAccessPpiGuid),
    const_cast<CMOS_ACCESS_PPI *>(&mCmosAccessPpi),
};
