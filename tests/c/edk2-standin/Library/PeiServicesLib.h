/* Stand-in: the PeiServicesLib function the consumer example calls. */
#ifndef EDK2_STANDIN_PEI_SERVICES_LIB_H_
#define EDK2_STANDIN_PEI_SERVICES_LIB_H_

EFI_STATUS EFIAPI PeiServicesLocatePpi (CONST EFI_GUID *Guid, UINTN Instance,
                                        EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor, VOID **Ppi);

#endif
