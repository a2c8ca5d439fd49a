// Runs first in the apriori file, before the CMOS PEIM: keeps CMOS as read
// through the ports in the test record HOB, from which the later test PEIMs
// predict what the CMOS PEIM must make of it.
#include "CmosAccessPpi.h"
#include "TestPeim.h"

namespace {
const EFI_GUID kCmosAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
}

extern "C" EFI_STATUS EFIAPI CmosRecordPeiEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  ovmftest::Report R(PeiServices, "CmosRecordPei");
  VOID *Ppi = NULL;
  R.Check(EFI_ERROR((*PeiServices)->LocatePpi(PeiServices, &kCmosAccessPpiGuid, 0, NULL, &Ppi)),
          "runs before CMOS_ACCESS_PPI is installed");
  if (R.Rec == NULL) return EFI_OUT_OF_RESOURCES;
  ovmftest::ReadCmos(R.Rec->Raw);
  R.Rec->RawValid = 1;
  R.Dump("CMOS before the CMOS PEIM", R.Rec->Raw);
  return EFI_SUCCESS;
}
