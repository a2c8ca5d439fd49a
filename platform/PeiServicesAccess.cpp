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

EFI_STATUS PeiGetHobList(VOID **HobList) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->GetHobList(PeiServices, HobList);
}

EFI_STATUS PeiCreateHob(UINT16 Type, UINT16 Length, VOID **Hob) {
  const EFI_PEI_SERVICES **PeiServices = FetchPeiServicesPointer();
  return (*PeiServices)->CreateHob(PeiServices, Type, Length, Hob);
}

EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID *Guid) {
  VOID *List = NULL;
  // The status is not examined: a list that was not handed out stays NULL, which means no HOB.
  PeiGetHobList(&List);
  UINT8 *Hob = static_cast<UINT8 *>(List);
  if (Hob == NULL) {
    return NULL;
  }
  for (;;) {
    const EFI_HOB_GENERIC_HEADER *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      return NULL;
    }
    EFI_HOB_GUID_TYPE *GuidHob = reinterpret_cast<EFI_HOB_GUID_TYPE *>(Hob);
    if (Header->HobType == EFI_HOB_TYPE_GUID_EXTENSION && GuidEqual(Guid, &GuidHob->Name)) {
      return GuidHob;
    }
    Hob += Header->HobLength;
  }
}
