/* A stand-in for the header an EDK II build generates for a PEIM and
   includes before its sources: the PI types, then the GUIDs of the packages
   the module's .inf lists (the memory-discovered PPI's among them), declared as the build declares them (not const). */
#include <PiPei.h>

extern EFI_GUID gCmosAccessPpiGuid;
extern EFI_GUID gCmosMirrorHobGuid;
extern EFI_GUID gVariableWritePpiGuid;
extern EFI_GUID gRtcDataVariableGuid;
extern EFI_GUID gVariableBridgeHobGuid;
extern EFI_GUID gEfiPeiMemoryDiscoveredPpiGuid;
