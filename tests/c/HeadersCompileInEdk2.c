/* Compiled as C99 after the stand-in of EDK II's generated header, as a C
   PEIM of an EDK II tree includes the public headers: they must take the PI
   types from there, declare the GUIDs as the build does, and define nothing
   twice. The consumer example is compiled the same way beside it. */
#include "CmosPei.h"
#include "VariableBridgeHob.h"
#include "VariableWritePpi.h"

/* The GUID comes from the build, as for a module whose .inf lists the PPI. */
#define C_MEMORY_DISCOVERED_GUID gEfiPeiMemoryDiscoveredPpiGuid
#include "MemoryDiscoveredNotify.h"

CMOS_STATIC_ASSERT (CMOS_PI_TYPES_EDK2 == 1, "the PI types are EDK II's");
CMOS_STATIC_ASSERT (sizeof (CMOS_MIRROR) == 257, "CMOS_MIRROR is packed");
CMOS_STATIC_ASSERT (EFI_VARIABLE_BOOTSERVICE_ACCESS == 2, "variable attributes from the PI headers");

const EFI_GUID *CmosEdk2Guids (UINTN Index);

const EFI_GUID *CmosEdk2Guids (UINTN Index)
{
  const EFI_GUID *Guids[] = { &gCmosAccessPpiGuid, &gCmosMirrorHobGuid, &gVariableWritePpiGuid, &gRtcDataVariableGuid,
                              &gVariableBridgeHobGuid };
  return Guids[Index % 5];
}
