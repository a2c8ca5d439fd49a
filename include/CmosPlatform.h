/** @file
  The six primitives through which the CMOS PEIM reaches hardware and the PEI
  services pointer. A platform backend defines them: on IA32 they are IN, OUT,
  RDMSR, a 32-bit memory load and MM7; on a host, a simulation.
**/
#ifndef CMOS_PLATFORM_H_
#define CMOS_PLATFORM_H_

#include "CmosPiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

/// One 8-bit port input.
UINT8 PortRead8 (UINT16 Port);
/// One 8-bit port output.
VOID PortWrite8 (UINT16 Port, UINT8 Value);
/// Reads a model-specific register.
UINT64 AsmReadMsr64 (UINT32 Index);
/// One 32-bit load from a memory-mapped register.
UINT32 MmioRead32 (UINTN Address);
/// Keeps the PEI services pointer for every later service call (MM7 on IA32).
VOID StorePeiServicesPointer (const EFI_PEI_SERVICES **PeiServices);
/// Returns the pointer that StorePeiServicesPointer kept.
const EFI_PEI_SERVICES **FetchPeiServicesPointer (VOID);

/// The module's entry point, called once by the PEI Foundation.
EFI_STATUS EFIAPI CmosPeiEntryPoint (EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices);

#ifdef __cplusplus
}
#endif

#endif
