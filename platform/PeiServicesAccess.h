// The module's link to the PEI Foundation: the five services it calls, the
// notification that keeps the services pointer current when the Foundation
// moves to permanent memory, the GUID HOB lookup, and the memory and GUID
// operations of the entry, mirror and reset.
#ifndef PEI_SERVICES_ACCESS_H_
#define PEI_SERVICES_ACCESS_H_

#include "CmosPiTypes.h"

EFI_STATUS PeiInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS PeiLocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                        VOID **Ppi);
EFI_STATUS PeiNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS PeiGetHobList(VOID **HobList);
EFI_STATUS PeiCreateHob(UINT16 Type, UINT16 Length, VOID **Hob);

// Registered by the entry: a notification of the memory-discovered PPI that
// stores the services pointer it is called with.
extern const EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid;
extern const EFI_PEI_NOTIFY_DESCRIPTOR mCmosMemoryDiscoveredNotifyList;

// The first GUID HOB named Guid whose HobLength holds its header and at least
// DataLength bytes of data, or NULL. Shorter HOBs under that name are stepped over.
EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Guid, UINT16 DataLength);

UINT8 *MemoryCopy(UINT8 *Destination, const UINT8 *Source, UINTN Length);
VOID MemoryZero(UINT8 *Buffer, UINTN Length);
EFI_GUID *GuidCopy(EFI_GUID *Destination, const EFI_GUID *Source);
BOOLEAN GuidEqual(const EFI_GUID *Guid1, const EFI_GUID *Guid2);

#endif
