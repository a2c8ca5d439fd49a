/* Stand-in: the HobLib functions the consumer example calls. */
#ifndef EDK2_STANDIN_HOB_LIB_H_
#define EDK2_STANDIN_HOB_LIB_H_

VOID *EFIAPI GetFirstGuidHob (CONST EFI_GUID *Guid);
VOID *EFIAPI GetNextGuidHob (CONST EFI_GUID *Guid, CONST VOID *HobStart);

#endif
