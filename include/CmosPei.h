/** @file
  The one header a PEIM includes to use the CMOS PEIM: CMOS_ACCESS_PPI, the
  CMOS mirror HOB and the map of CMOS. C99 and C++. Inside an EDK II tree the
  PI types are EDK II's own and the GUIDs come from the package's .dec
  (list gCmosAccessPpiGuid under [Ppis] and gCmosMirrorHobGuid under [Guids]
  of the module's .inf); elsewhere the PI types are CmosPiTypes.h's and the
  module defines the GUIDs it uses from the *_GUID macros.
**/
#ifndef CMOS_PEI_H_
#define CMOS_PEI_H_

#include "CmosPiBase.h"
#include "CmosLayout.h"
#include "CmosAccessPpi.h"
#include "CmosMirrorHob.h"

#endif
