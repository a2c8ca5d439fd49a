// A minimal PEI Foundation for the emulated boot: a PI services table, a HOB
// list in memory, a PPI database, and a variable-write PPI that records calls.
#ifndef KERNEL_PEI_H_
#define KERNEL_PEI_H_

#include "CmosPiTypes.h"
#include "VariableWritePpi.h"

namespace kernel {

constexpr uint32_t MAX_PPIS = 16;
constexpr uint32_t HOB_LIST_BYTES = 4096;

struct VariableWriteCall {
  const EFI_PEI_SERVICES **PeiServices;
  CHAR16 Name[32];
  EFI_GUID VendorGuid;
  UINT32 Attributes;
  UINT32 DataSize;
  UINT8 Data[256];
};

struct PeiFoundation {
  EFI_PEI_SERVICES Services;
  const EFI_PEI_SERVICES *ServicesPointer;  // the entry receives &ServicesPointer
  alignas(8) UINT8 HobList[HOB_LIST_BYTES];
  UINT32 HobEnd;                            // offset of the end HOB
  const EFI_PEI_PPI_DESCRIPTOR *Ppis[MAX_PPIS];
  UINT32 PpiCount;
  // What the services saw, so that checks can tell who called with which pointer.
  UINT32 InstallCalls, LocateCalls, GetHobListCalls, CreateHobCalls;
  const EFI_PEI_SERVICES **LastServicesArgument;
  bool ForeignServicesArgument;             // a service got a pointer other than this table's
  UINT16 LastCreateType, LastCreateLength;
  EFI_GUID LastLocateGuid;
};

// Sets up an empty database and a HOB list of a handoff HOB, an unrelated GUID
// HOB and the end HOB; installs the variable-write PPI.
void PeiFoundationInit(PeiFoundation &Pei);
const EFI_PEI_SERVICES **PeiServicesOf(PeiFoundation &Pei);

// The first GUID HOB with Name in the list, or NULL; count set to how many carry it.
const EFI_HOB_GUID_TYPE *FindHob(const PeiFoundation &Pei, const EFI_GUID &Name, UINT32 *Count);
const VOID *FindPpi(const PeiFoundation &Pei, const EFI_GUID &Guid);

// Every WriteVariable call of the current boot (the PPI is not told which boot).
extern VariableWriteCall gVariableWrites[4];
extern UINT32 gVariableWriteCount;

extern const EFI_GUID kVariableWritePpiGuid;
extern const EFI_GUID kRtcDataVariableGuid;

}  // namespace kernel

#endif
