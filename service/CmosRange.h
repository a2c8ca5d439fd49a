// Range read and write of CMOS: the read serves 0x0E..0xFF from the mirror when
// one exists; the write is a read-modify-write of 0x0E..0xFF with both checksums
// and the 0x30/0x31 pair kept, sending only changed bytes to the hardware.
#ifndef CMOS_RANGE_H_
#define CMOS_RANGE_H_

#include "CmosPiTypes.h"
#include "platform/CmosPort.h"

CMOS_BYTE_SOURCE_CALL EFI_STATUS CmosReadMirrored(const UINT8 *Context, UINT8 Offset, UINT8 *Value);
EFI_STATUS CmosReadRange(UINT8 *Buffer, UINT32 Count, UINT32 Offset);
EFI_STATUS CmosWriteRange(const UINT8 *Buffer, UINT32 Count, UINT32 Offset);

#endif
