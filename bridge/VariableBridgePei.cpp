#include "VariableBridgePei.h"

#include "VariableBridgeRecord.h"

const EFI_GUID mVariableBridgeWritePpiGuid = VARIABLE_WRITE_PPI_GUID;
const VARIABLE_WRITE_PPI mVariableBridgeWritePpi = {VariableBridgeWriteVariable};

namespace {

// The descriptor names its GUID and PPI through non-const pointers; the PEI
// Foundation only reads through them.
const EFI_PEI_PPI_DESCRIPTOR mVariableBridgePpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&mVariableBridgeWritePpiGuid),
    const_cast<VARIABLE_WRITE_PPI *>(&mVariableBridgeWritePpi)};

}  // namespace

EFI_STATUS EFIAPI VariableBridgeWriteVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                                              const EFI_GUID *VendorGuid, UINT32 Attributes, UINT32 DataSize,
                                              const VOID *Data) {
  VARIABLE_BRIDGE_SIZES Sizes;
  if (PeiServices == NULL || *PeiServices == NULL ||
      EFI_ERROR(VariableBridgeCheckArguments(VariableName, VendorGuid, DataSize, Data, &Sizes))) {
    return EFI_INVALID_PARAMETER;
  }
  VOID *Hob = NULL;
  const EFI_STATUS Status = (*PeiServices)->CreateHob(PeiServices, EFI_HOB_TYPE_GUID_EXTENSION,
                                                      static_cast<UINT16>(Sizes.HobLength), &Hob);
  if (EFI_ERROR(Status) || Hob == NULL) return EFI_OUT_OF_RESOURCES;
  VariableBridgeFillHob(static_cast<EFI_HOB_GUID_TYPE *>(Hob), &Sizes, VariableName, VendorGuid, Attributes, DataSize,
                        Data);
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS EFIAPI VariableBridgePeiEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  return (*PeiServices)->InstallPpi(PeiServices, &mVariableBridgePpiList);
}
