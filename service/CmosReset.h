// The CMOS image reset and the access PPI that other PEI modules call.
#ifndef CMOS_RESET_H_
#define CMOS_RESET_H_

#include "CmosAccessPpi.h"

EFI_STATUS CmosResetToDefaults(UINT8 *Image);

extern "C" const CMOS_ACCESS_PPI mCmosAccessPpi;
extern "C" const EFI_PEI_PPI_DESCRIPTOR mCmosAccessPpiList;

#endif
