/** @file
  The map of the 256-byte CMOS image that the CMOS PEIM keeps: the offsets
  other modules address through CMOS_ACCESS_PPI, and the size of CMOS.
**/
#ifndef CMOS_LAYOUT_H_
#define CMOS_LAYOUT_H_

/// Bytes of CMOS RAM, offsets 0x00..0xFF; also what CMOS_ACCESS_PPI.GetSize returns.
#define CMOS_SIZE                      256
/// First byte after the RTC registers; both checksums start here and writes may not go below it.
#define CMOS_FIRST_USER_OFFSET         0x0E
/// A byte guarded by its complement at CMOS_PAIRED_COMPLEMENT_OFFSET.
#define CMOS_PAIRED_OFFSET             0x30
/// Holds the bitwise complement of CMOS_PAIRED_OFFSET; derived on every write of it.
#define CMOS_PAIRED_COMPLEMENT_OFFSET  0x31
/// Low checksum field (0x3E..0x3F) over 0x0E..0x3D, low byte first, high part shifted left by one.
#define CMOS_LOW_CHECKSUM_OFFSET       0x3E
/// Full checksum field (0x58..0x59) over 0x0E..0xFF, big-endian.
#define CMOS_FULL_CHECKSUM_OFFSET      0x58

#endif
