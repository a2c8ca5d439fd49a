// The two CMOS checksums: computation, the byte forms of their fields, the
// boot verification (which repairs a wrong low field) and recomputation.
#ifndef CMOS_CHECKSUM_H_
#define CMOS_CHECKSUM_H_

#include "CmosPiTypes.h"

// The low field stores V as (V & 0xFF, (V >> 7) & 0xFE); its decoding joins the
// bytes with OR, so several raw pairs decode alike.
constexpr UINT16 CmosDecodeLowField(UINT8 Byte0, UINT8 Byte1) {
  return static_cast<UINT16>(Byte0 | (Byte1 << 7));
}

// The full field is big-endian.
constexpr UINT16 CmosDecodeFullField(UINT8 Byte0, UINT8 Byte1) {
  return static_cast<UINT16>((Byte0 << 8) | Byte1);
}

UINT16 CmosChecksumCompute(const UINT8 *Image, UINT8 First, UINT8 Last);
UINT16 CmosGetChecksumField(const UINT8 *Image, UINT8 FieldOffset);
VOID CmosSetChecksumField(UINT8 *Image, UINT8 FieldOffset, UINT16 Value);
EFI_STATUS CmosVerifyChecksums(UINT8 *Image);
VOID CmosUpdateChecksums(UINT8 *Image);

#endif
