// The CMOS mirror HOB: found anew in the HOB list on every access and brought
// into step with CMOS when the hardware's checksum fields no longer match it.
#ifndef CMOS_MIRROR_H_
#define CMOS_MIRROR_H_

#include "CmosMirrorHob.h"

CMOS_MIRROR *CmosLocateMirror(VOID);
UINT8 *CmosGetMirror(VOID);

#endif
