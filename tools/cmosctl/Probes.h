// Answers about an image that come from running the module's own functions on
// a scratch platform: the boot's view and verdict, the checksums a write
// stores, the paired byte's state, the offsets a reset keeps, and the default
// image. The tool holds no rule of its own about CMOS contents.
#ifndef CMOSCTL_PROBES_H_
#define CMOSCTL_PROBES_H_

#include <cstdint>
#include <vector>

#include "ImageFile.h"
#include "SimSession.h"

namespace cmosctl {

struct ChecksumAnalysis {
  CmosImage View{};  // 0x0E..0xFF as the boot read delivers them; 0x00..0x0D zero
  uint16_t StoredLow = 0;
  uint16_t ComputedLow = 0;
  uint16_t StoredFull = 0;
  uint16_t ComputedFull = 0;  // over the view with the low field as the verification leaves it
  bool LowRepair = false;     // the verification wrote the low field to CMOS
  Verdict Outcome = Verdict::Healthy;
};

ChecksumAnalysis AnalyseChecksums(const CmosImage &Image);

// The image after a range write that merges nothing (one byte at 0x31, which a
// write ignores): both checksums recomputed over what a read delivers.
CmosImage RecomputeChecksums(const CmosImage &Image);

// The CMOS that the PPI's Write of Count bytes at Offset leaves on a board
// holding Image, run with the mirror a boot would have published of it: only
// bytes that differ from what a read delivers are stored, so a broken pair's
// 0x30, which reads as 0, stays as stored unless the write covers it.
CmosImage WriteAsThePpi(const CmosImage &Image, const uint8_t *Buffer, uint32_t Count, uint32_t Offset,
                        EFI_STATUS &Status);

struct PairState {
  uint8_t Stored = 0;      // byte at 0x30
  uint8_t Complement = 0;  // byte at 0x31
  uint8_t ReadsAs = 0;     // what a range read of 0x30 delivers
  uint8_t Expected = 0;    // what a write of the stored byte puts at 0x31
  bool Holds = false;
};

PairState ProbePair(const CmosImage &Image);

// Offsets 0x0E..0xFF whose bytes a reset leaves as they were.
std::vector<uint8_t> OffsetsKeptByReset();

// A plausible healthy board image: settings stored through the module's range
// write, which derives 0x31 and both checksums.
CmosImage DefaultImage();

}  // namespace cmosctl

#endif
