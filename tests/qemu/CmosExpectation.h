// The kernel's own account of what the PEIM must make of a given CMOS: the
// checksum rule computed bit by bit (not from the module's table), and the
// boot's outcome predicted from the bytes the kernel read off the RTC.
#ifndef CMOS_EXPECTATION_H_
#define CMOS_EXPECTATION_H_

#include <stdint.h>

namespace kernel {

uint16_t ChecksumOver(const uint8_t *Image, uint32_t First, uint32_t Last);
uint16_t LowField(const uint8_t *Image);
uint16_t FullField(const uint8_t *Image);
void SetLowField(uint8_t *Image, uint16_t Value);
void SetFullField(uint8_t *Image, uint16_t Value);
// Low checksum into 0x3E..0x3F, then the full one over 0x0E..0xFF into 0x58..0x59.
void RecomputeChecksums(uint8_t *Image);
// Both fields hold the checksums of the image's bytes.
bool LowChecksumValid(const uint8_t *Image);
bool FullChecksumValid(const uint8_t *Image);

struct BootOutcome {
  uint8_t BootImage[256];   // as the boot read and verification leave it; what a saved variable holds
  bool LowRepaired;
  bool Recovery;            // the full checksum was wrong
  uint8_t MirrorImage[256]; // what the entry places in the mirror HOB
  uint8_t Stored[256];      // what CMOS 0x0E..0xFF holds afterwards, if every byte kept its value
  uint32_t LowerPairs;      // index/data port pairs the entry uses on 0x70/0x71
  uint32_t UpperPairs;      // and on 0x72/0x73
};

// Hardware: CMOS as read before the entry, offsets 0x0E..0xFF used.
void PredictBoot(const uint8_t *Hardware, BootOutcome &Outcome);

// A range write through the PPI, applied to the image that the module's view
// holds (the mirror): 0x31 follows 0x30, checksums recomputed.
void ApplyWrite(uint8_t *View, const uint8_t *Buffer, uint32_t Count, uint32_t Offset);

}  // namespace kernel

#endif
