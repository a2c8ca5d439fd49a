/** @file
  Where the public headers of the CMOS PEIM take their PI types from. Inside
  an EDK II tree they come from EDK II's own <PiPei.h>: chosen when the PI
  definitions are already in (EDK II's generated module header brings them
  in before any source line) or when CMOS_PI_TYPES_FROM_EDK2 is defined.
  Everywhere else they come from CmosPiTypes.h.
**/
#ifndef CMOS_PI_BASE_H_
#define CMOS_PI_BASE_H_

#if defined (CMOS_PI_TYPES_FROM_EDK2) || \
    (defined (EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) && !defined (CMOS_PI_TYPES_H_))
#include <PiPei.h>
#include "CmosStaticAssert.h"
/// 1 when the PI types are EDK II's.
#define CMOS_PI_TYPES_EDK2  1
/// EDK II's build declares and defines the GUIDs of a module's packages itself, not const.
#define CMOS_EXTERN_GUID    extern EFI_GUID
#else
#include "CmosPiTypes.h"
#define CMOS_PI_TYPES_EDK2  0
#define CMOS_EXTERN_GUID    extern const EFI_GUID
#endif

#endif
