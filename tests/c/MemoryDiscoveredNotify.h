/* A C module's notification of the move to permanent memory, registered as a
   PEIM registers it. Included by both header checks, so that one source of a
   callback compiles against this project's PI types and against an EDK II
   tree's alike. The includer names the memory-discovered PPI's GUID. */
static EFI_STATUS EFIAPI CMemoryDiscovered (EFI_PEI_SERVICES **PeiServices,
                                            EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi)
{
  (void)NotifyDescriptor;
  (void)Ppi;
  return PeiServices == NULL ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

static const EFI_PEI_NOTIFY_DESCRIPTOR mCNotifyList = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  (EFI_GUID *)&C_MEMORY_DISCOVERED_GUID,
  CMemoryDiscovered,
};

EFI_STATUS CmosNotifyRegistrable (const EFI_PEI_SERVICES **PeiServices);

EFI_STATUS CmosNotifyRegistrable (const EFI_PEI_SERVICES **PeiServices)
{
  return (*PeiServices)->NotifyPpi (PeiServices, &mCNotifyList);
}
