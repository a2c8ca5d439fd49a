/* Compiled as C99: every public header, as a C PEIM would include them. */
#include "CmosAccessPpi.h"
#include "CmosLayout.h"
#include "CmosMirrorHob.h"
#include "CmosPiTypes.h"
#include "CmosPlatform.h"
#include "VariableWritePpi.h"

CMOS_STATIC_ASSERT (CMOS_SIZE == 256, "CMOS_SIZE");
CMOS_STATIC_ASSERT (sizeof (CMOS_MIRROR) == 257, "CMOS_MIRROR is packed");
CMOS_STATIC_ASSERT (offsetof (CMOS_MIRROR, Image) == 1, "Image follows Valid");
CMOS_STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 24, "GUID HOB header");

int CmosHeadersUsable (void);

int CmosHeadersUsable (void)
{
  const EFI_GUID *Guids[] = { &gCmosAccessPpiGuid, &gCmosMirrorHobGuid, &gVariableWritePpiGuid, &gRtcDataVariableGuid };
  return (int)(sizeof (Guids) / sizeof (Guids[0])) + CMOS_PAIRED_OFFSET;
}
