// Offsets and ranges of the CMOS image that only the module itself needs; the
// ones other modules address are in include/CmosLayout.h.
#ifndef CMOS_IMAGE_MAP_H_
#define CMOS_IMAGE_MAP_H_

#include "CmosLayout.h"
#include "CmosPiTypes.h"

// Last byte of the low checksum range (0x0E..0x3D) and of the full range (0x0E..0xFF).
constexpr UINT8 CMOS_LOW_CHECKSUM_LAST = 0x3D;
constexpr UINT8 CMOS_FULL_CHECKSUM_LAST = 0xFF;
// Last offset that a reset keeps wholesale: the low checksum range with its field.
constexpr UINT8 CMOS_RESET_KEEP_LAST = 0x3F;
// 0x0E..0xFF: the region the checksums cover, the boot read and every write touch.
constexpr UINT32 CMOS_USER_BYTES = CMOS_SIZE - CMOS_FIRST_USER_OFFSET;

static_assert(CMOS_USER_BYTES == 242, "0x0E..0xFF is 242 bytes");
static_assert(CMOS_LOW_CHECKSUM_LAST + 1 == CMOS_LOW_CHECKSUM_OFFSET,
              "the low range ends right below its field");

#endif
