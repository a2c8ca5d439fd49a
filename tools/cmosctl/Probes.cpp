#include "Probes.h"

#include <cstring>

#include "CmosLayout.h"
#include "CmosMirrorHob.h"
#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "service/CmosRange.h"
#include "service/CmosReset.h"

namespace cmosctl {

ChecksumAnalysis AnalyseChecksums(const CmosImage &Image) {
  ChecksumAnalysis A;
  ScratchPlatform S(Image);
  CmosReadRange(&A.View[CMOS_FIRST_USER_OFFSET], CMOS_USER_BYTES, CMOS_FIRST_USER_OFFSET);
  A.StoredLow = CmosGetChecksumField(A.View.data(), CMOS_LOW_CHECKSUM_OFFSET);
  A.ComputedLow = CmosChecksumCompute(A.View.data(), CMOS_FIRST_USER_OFFSET, CMOS_LOW_CHECKSUM_LAST);
  A.StoredFull = CmosGetChecksumField(A.View.data(), CMOS_FULL_CHECKSUM_OFFSET);

  CmosImage Verified = A.View;
  const size_t Mark = S.P.Trace.Mark();
  const EFI_STATUS Status = CmosVerifyChecksums(Verified.data());
  A.LowRepair = S.P.Trace.Count(sim::EventKind::PortWrite, Mark) > 0;
  // The full checksum covers its own field as two zero bytes.
  CmosSetChecksumField(Verified.data(), CMOS_FULL_CHECKSUM_OFFSET, 0);
  A.ComputedFull = CmosChecksumCompute(Verified.data(), CMOS_FIRST_USER_OFFSET, CMOS_FULL_CHECKSUM_LAST);
  A.Outcome = Status == EFI_CRC_ERROR ? Verdict::FullReset
              : A.LowRepair           ? Verdict::LowRepaired
                                      : Verdict::Healthy;
  return A;
}

CmosImage RecomputeChecksums(const CmosImage &Image) {
  ScratchPlatform S(Image);
  const uint8_t Ignored = Image[CMOS_PAIRED_COMPLEMENT_OFFSET];
  CmosWriteRange(&Ignored, 1, CMOS_PAIRED_COMPLEMENT_OFFSET);
  return S.Cmos();
}

CmosImage WriteAsThePpi(const CmosImage &Image, const uint8_t *Buffer, uint32_t Count, uint32_t Offset,
                        EFI_STATUS &Status) {
  const CmosImage View = AnalyseChecksums(Image).View;
  ScratchPlatform S(Image);
  // The mirror as the entry creates it: Valid, then the image its boot read delivered.
  auto *Hob = static_cast<uint8_t *>(
      S.P.Pei.AddGuidHob(gCmosMirrorHobGuid, CMOS_MIRROR_HOB_LENGTH - sizeof(EFI_HOB_GUID_TYPE)));
  auto *Mirror = reinterpret_cast<CMOS_MIRROR *>(Hob + sizeof(EFI_HOB_GUID_TYPE));
  Mirror->Valid = 1;
  std::memcpy(Mirror->Image, View.data(), CMOS_SIZE);
  Status = CmosWriteRange(Buffer, Count, Offset);
  return S.Cmos();
}

PairState ProbePair(const CmosImage &Image) {
  PairState Pair;
  Pair.Stored = Image[CMOS_PAIRED_OFFSET];
  Pair.Complement = Image[CMOS_PAIRED_COMPLEMENT_OFFSET];
  ScratchPlatform S(Image);
  CmosReadRange(&Pair.ReadsAs, 1, CMOS_PAIRED_OFFSET);
  CmosWriteRange(&Pair.Stored, 1, CMOS_PAIRED_OFFSET);
  Pair.Expected = S.Cmos()[CMOS_PAIRED_COMPLEMENT_OFFSET];
  Pair.Holds = Pair.Expected == Pair.Complement;
  return Pair;
}

std::vector<uint8_t> OffsetsKeptByReset() {
  // Two different fills, no zero byte in either: an offset is kept when the
  // reset leaves both fills' bytes there. The checksum fields are recomputed,
  // whatever they happen to hold afterwards.
  CmosImage Fill[2];
  for (size_t I = 0; I < CMOS_SIZE; ++I) {
    Fill[0][I] = static_cast<uint8_t>(I % 255 + 1);
    Fill[1][I] = static_cast<uint8_t>(255 - I % 255);
  }
  CmosImage After[2];
  for (int Run = 0; Run < 2; ++Run) {
    ScratchPlatform S(Fill[Run]);
    CmosResetToDefaults(NULL);
    After[Run] = S.Cmos();
  }
  std::vector<uint8_t> Kept;
  for (size_t Offset = CMOS_FIRST_USER_OFFSET; Offset < CMOS_SIZE; ++Offset) {
    const bool Field = Offset == CMOS_LOW_CHECKSUM_OFFSET || Offset == CMOS_LOW_CHECKSUM_OFFSET + 1 ||
                       Offset == CMOS_FULL_CHECKSUM_OFFSET || Offset == CMOS_FULL_CHECKSUM_OFFSET + 1;
    if (!Field && After[0][Offset] == Fill[0][Offset] && After[1][Offset] == Fill[1][Offset]) {
      Kept.push_back(static_cast<uint8_t>(Offset));
    }
  }
  return Kept;
}

CmosImage DefaultImage() {
  CmosImage Settings{};
  struct Setting {
    uint8_t Offset;
    uint8_t Value;
  };
  // RTC at 12:34:56 on Wednesday 2026-12-23 in BCD, 24-hour mode, valid RAM;
  // then board settings in both banks, and the byte at 0x30 with no complement
  // yet: the write below derives it.
  static const Setting kSettings[] = {
      {0x00, 0x56}, {0x02, 0x34}, {0x04, 0x12}, {0x06, 0x04}, {0x07, 0x23}, {0x08, 0x12},
      {0x09, 0x26}, {0x0A, 0x26}, {0x0B, 0x02}, {0x0D, 0x80}, {0x10, 0x40}, {0x14, 0x0F},
      {0x15, 0x80}, {0x16, 0x02}, {0x17, 0x00}, {0x18, 0xFC}, {0x2D, 0x21}, {0x30, 0x3C},
      {0x32, 0x20}, {0x40, 0x07}, {0x41, 0x01}, {0x57, 0x80}, {0x60, 0x1E}, {0x78, 'B'},
      {0x79, 'R'},  {0x7A, 'D'},  {0x7B, '0'},  {0x7C, '1'},  {0x80, 0x11}, {0x81, 0x5A},
      {0xA0, 0x03}, {0xFE, 0x01},
  };
  for (const Setting &S : kSettings) {
    Settings[S.Offset] = S.Value;
  }
  ScratchPlatform S(Settings);
  CmosWriteRange(&Settings[CMOS_FIRST_USER_OFFSET], CMOS_USER_BYTES, CMOS_FIRST_USER_OFFSET);
  return S.Cmos();
}

}  // namespace cmosctl
