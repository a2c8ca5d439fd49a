#include "platform/PeiServicesAccess.h"

#include "CmosPlatform.h"

// Each wrapper fetches the services pointer anew: the PPI's operations run long
// after the entry returned and get no pointer from their callers.
EFI_STATUS PeiInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *PpiList) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->InstallPpi(PeiServices, PpiList);
}

EFI_STATUS PeiLocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                        VOID **Ppi) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->LocatePpi(PeiServices, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS PeiNotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->NotifyPpi(PeiServices, NotifyList);
}

EFI_STATUS PeiGetHobList(VOID **HobList) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS PeiCreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}

const EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;

namespace {

// Once memory is installed the Foundation moves its services table and the
// HOB list to permanent memory and calls this with the new services pointer
// (at once, if it runs there already). It does not update MM7 itself, and on a
// board with cache-as-RAM the old table is gone after the move: storing the
// new pointer keeps every later PPI call on the table and list that exist.
EFI_STATUS EFIAPI CmosMemoryDiscoveredNotify(const EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *,
                                             VOID *) {
  StorePeiServicesPointer(PeiServices);
  return EFI_SUCCESS;
}

}  // namespace

// Constant data like the PPI's descriptor: the Foundation only reads it.
const EFI_PEI_NOTIFY_DESCRIPTOR mCmosMemoryDiscoveredNotifyList = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&gEfiPeiMemoryDiscoveredPpiGuid),
    CmosMemoryDiscoveredNotify,
};

namespace {

// HOB lengths need not keep the next header aligned (the mirror's 0x11C is
// stepped over as it stands), so header fields are read through a type of
// byte alignment; on IA32 that is the same load.
typedef UINT16 CMOS_UNALIGNED_UINT16 __attribute__((aligned(1), may_alias));

UINT16 HobField(const UINT8 *Hob, UINTN Offset) {
  return *reinterpret_cast<const CMOS_UNALIGNED_UINT16 *>(Hob + Offset);
}

}  // namespace

EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Guid, UINT16 DataLength) {
  VOID *List = NULL;
  // The status is not examined: a list that was not handed out stays NULL, which means no HOB.
  PeiGetHobList(&List);
  UINT8 *Hob = static_cast<UINT8 *>(List);
  if (Hob == NULL) {
    return NULL;
  }
  for (;;) {
    const UINT16 Type = HobField(Hob, offsetof(EFI_HOB_GENERIC_HEADER, HobType));
    const UINT16 Length = HobField(Hob, offsetof(EFI_HOB_GENERIC_HEADER, HobLength));
    // A HOB shorter than its own header cannot be stepped over: the list is
    // damaged from there on, and the walk ends as at the end HOB instead of
    // looping on a zero length or wandering off the headers.
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      return NULL;
    }
    // A GUID HOB too short for its Name has none: its bytes 8..23 belong to
    // the next HOB. One too short for the caller's data is not the caller's:
    // whoever writes it would run into the HOBs after it.
    if (Type == EFI_HOB_TYPE_GUID_EXTENSION && Length >= sizeof(EFI_HOB_GUID_TYPE) + DataLength &&
        GuidEqual(Guid, reinterpret_cast<const EFI_GUID *>(Hob + offsetof(EFI_HOB_GUID_TYPE, Name)))) {
      return reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob);
    }
    Hob += Length;
  }
}
