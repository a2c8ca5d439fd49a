// A minimal PEI Foundation for the emulated boot: a PI services table, a HOB
// list in memory, a PPI database, notifications, a variable-write PPI that
// records calls, and the move to permanent memory.
#ifndef KERNEL_PEI_H_
#define KERNEL_PEI_H_

#include "CmosPiTypes.h"
#include "VariableWritePpi.h"

namespace kernel {

constexpr uint32_t MAX_PPIS = 16;
constexpr uint32_t MAX_NOTIFICATIONS = 8;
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
  const EFI_PEI_NOTIFY_DESCRIPTOR *Notifications[MAX_NOTIFICATIONS];
  UINT32 NotificationCount;
  bool Permanent;                           // runs from permanent memory: the memory-discovered PPI is installed
  // What the services saw, so that checks can tell who called with which pointer.
  UINT32 InstallCalls, LocateCalls, NotifyCalls, GetHobListCalls, CreateHobCalls;
  // Memory-discovered notifications run, with the pointer each got and what it answered.
  UINT32 NotificationsRun;
  const EFI_PEI_SERVICES **LastNotificationServices;
  EFI_STATUS LastNotificationStatus;
  const EFI_PEI_SERVICES **LastServicesArgument;
  bool ForeignServicesArgument;             // a service got a pointer other than this table's
  UINT16 LastCreateType, LastCreateLength;
  EFI_GUID LastLocateGuid;
};

// Sets up an empty database and a HOB list of a handoff HOB, an unrelated GUID
// HOB and the end HOB; installs the variable-write PPI.
// Permanent: a Foundation that runs from permanent memory already, as one that
// dispatches the module after memory is installed.
void PeiFoundationInit(PeiFoundation &Pei, bool Permanent = false);
const EFI_PEI_SERVICES **PeiServicesOf(PeiFoundation &Pei);

// The move as a PEI Foundation makes it once memory is installed: everything,
// the HOB list and the services table among it, copied into To; the
// memory-discovered PPI installed there and its notifications run with To's
// services pointer; then From poisoned. Its HOB list is filled with
// STALE_POISON and each service of its table counts the call in gStaleCalls,
// fails the run with a line of its own and answers an error.
void MoveToPermanentMemory(PeiFoundation &From, PeiFoundation &To);
constexpr UINT8 STALE_POISON = 0xDB;
extern UINT32 gStaleCalls;
// Whether every byte of Pei's HOB list still holds the poison.
bool StillPoisoned(const PeiFoundation &Pei);

// The first GUID HOB with Name in the list, or NULL; count set to how many carry it.
const EFI_HOB_GUID_TYPE *FindHob(const PeiFoundation &Pei, const EFI_GUID &Name, UINT32 *Count);
const VOID *FindPpi(const PeiFoundation &Pei, const EFI_GUID &Guid);

// Every WriteVariable call of the current boot (the PPI is not told which boot).
extern VariableWriteCall gVariableWrites[4];
extern UINT32 gVariableWriteCount;

extern const EFI_GUID kVariableWritePpiGuid;
extern const EFI_GUID kMemoryDiscoveredPpiGuid;
extern const EFI_GUID kRtcDataVariableGuid;

}  // namespace kernel

#endif
