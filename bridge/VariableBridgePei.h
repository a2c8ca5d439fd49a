// The variable-write bridge PEIM: installs VARIABLE_WRITE_PPI, whose
// WriteVariable records each accepted call in a variable record HOB of its
// own (VariableBridgeHob.h) for the bridge's DXE driver to set later.
#ifndef VARIABLE_BRIDGE_PEI_H_
#define VARIABLE_BRIDGE_PEI_H_

#include "VariableWritePpi.h"

// The PPI's WriteVariable. PeiServices is the caller's current services
// pointer, through which the record HOB is created; the PEIM keeps none.
// EFI_SUCCESS: recorded; EFI_INVALID_PARAMETER: the arguments (or a NULL
// PeiServices) cannot be recorded, and nothing was; EFI_OUT_OF_RESOURCES:
// CreateHob failed or returned no HOB.
EFI_STATUS EFIAPI VariableBridgeWriteVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *VariableName,
                                              const EFI_GUID *VendorGuid, UINT32 Attributes, UINT32 DataSize,
                                              const VOID *Data);

extern const EFI_GUID mVariableBridgeWritePpiGuid;
extern const VARIABLE_WRITE_PPI mVariableBridgeWritePpi;

extern "C" EFI_STATUS EFIAPI VariableBridgePeiEntry(EFI_PEI_FILE_HANDLE FileHandle,
                                                    const EFI_PEI_SERVICES **PeiServices);

#endif
