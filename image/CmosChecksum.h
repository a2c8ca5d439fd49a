// The two CMOS checksums: computation, the byte forms of their fields, the
// boot verification (which repairs a wrong low field) and recomputation.
#ifndef CMOS_CHECKSUM_H_
#define CMOS_CHECKSUM_H_

#include "CmosLayout.h"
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

// Stores Value in the field's byte form. Always inlined: every caller names
// the field by a constant, so the form is chosen at compile time and the store
// is shorter than a call.
__attribute__((always_inline)) inline VOID CmosSetChecksumField(UINT8 *Image, UINT8 FieldOffset,
                                                                UINT16 Value) {
  if (FieldOffset == CMOS_FULL_CHECKSUM_OFFSET) {
    Image[FieldOffset] = static_cast<UINT8>(Value >> 8);
    Image[FieldOffset + 1] = static_cast<UINT8>(Value & 0xFF);
  } else {
    Image[FieldOffset] = static_cast<UINT8>(Value & 0xFF);
    Image[FieldOffset + 1] = static_cast<UINT8>((Value >> 7) & 0xFE);
  }
}

UINT16 CmosChecksumCompute(const UINT8 *Image, UINT8 First, UINT8 Last);
UINT16 CmosGetChecksumField(const UINT8 *Image, UINT8 FieldOffset);
EFI_STATUS CmosVerifyChecksums(UINT8 *Image);
VOID CmosUpdateChecksums(UINT8 *Image);

#endif
