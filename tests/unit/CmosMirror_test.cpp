// The mirror HOB's lookup and its resynchronisation with CMOS, judged by the
// port traffic and by the HOB's bytes in the stand-in's buffer.
#include <functional>

#include "CmosMirrorFixture.h"
#include "service/CmosMirror.h"

using testimg::Image;

namespace {

// RTC bytes that differ from every hardware image used here: a reload that
// strayed below 0x0E would show.
Image WithForeignRtcBytes(Image B) {
  for (unsigned N = 0; N < 0x0E; ++N) {
    B[N] = static_cast<uint8_t>(0xC0 + N);
  }
  return B;
}

TEST_F(CmosMirrorTest, WithoutTheMirrorHobThereIsNoMirrorAndNoPortAccess) {
  EFI_GUID NearMiss = testimg::kCmosMirrorHobGuid;
  NearMiss.Data4[7] ^= 0x01;
  PlantMirror(testimg::Healthy(), 1, NearMiss);
  P.Cmos.Load(testimg::Healthy());
  const size_t Mark = P.Trace.Mark();
  EXPECT_EQ(CmosLocateMirror(), nullptr);
  EXPECT_EQ(CmosGetMirror(), nullptr);
  EXPECT_TRUE(PortsSince(Mark).empty());
}

TEST_F(CmosMirrorTest, DecodedChecksumFieldsDecideWhetherToReload) {
  struct Case {
    const char *Name;
    std::function<void(Image &Mirror, Image &Hw)> Setup;
    bool Reload;
  };
  const Case Cases[] = {
      {"fields equal", [](Image &, Image &) {}, false},
      {"low field 0x80,0x00 in CMOS against 0x00,0x01 in the mirror",
       [](Image &M, Image &Hw) {
         M[0x3E] = 0x00, M[0x3F] = 0x01;
         Hw[0x3E] = 0x80, Hw[0x3F] = 0x00;
       },
       false},
      {"low field 0x00,0x01 in CMOS against 0x80,0x01 in the mirror",
       [](Image &M, Image &Hw) {
         M[0x3E] = 0x80, M[0x3F] = 0x01;
         Hw[0x3E] = 0x00, Hw[0x3F] = 0x01;
       },
       false},
      {"low field changed", [](Image &, Image &Hw) { Hw[0x3E] ^= 0x01; }, true},
      {"0x58 alone changed", [](Image &, Image &Hw) { Hw[0x58] ^= 0x01; }, true},
      {"0x59 alone changed", [](Image &, Image &Hw) { Hw[0x59] ^= 0x80; }, true},
      {"full field bytes swapped",
       [](Image &M, Image &Hw) {
         M[0x58] = 0x12, M[0x59] = 0x34;
         Hw[0x58] = 0x34, Hw[0x59] = 0x12;
       },
       true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    P.Pei.Restart();
    Image Hw = testimg::Healthy(0x2D);
    Image M = WithForeignRtcBytes(Hw);
    // Changes behind the mirror with the fields left alone, in both banks:
    // only a reload brings them in.
    Hw[0x40] ^= 0xFF;
    Hw[0xC0] ^= 0xFF;
    C.Setup(M, Hw);
    P.Cmos.Load(Hw);
    // Any nonzero Valid counts as valid; a reload stores 1.
    uint8_t *Hob = PlantMirror(M, 0x5A);

    const size_t Mark = P.Trace.Mark();
    EXPECT_EQ(CmosGetMirror(), MirrorImage(Hob));

    std::vector<sim::Event> Expected;
    AppendFieldChecks(Expected, Hw);
    Image After = M;
    if (C.Reload) {
      AppendReload(Expected, Hw);
      std::copy(Hw.begin() + 0x0E, Hw.end(), After.begin() + 0x0E);
    }
    EXPECT_EQ(PortsSince(Mark), Expected);
    EXPECT_EQ(MirrorBytes(Hob), After);
    EXPECT_EQ(Valid(Hob), C.Reload ? 1 : 0x5A);
    EXPECT_EQ(P.Cmos.Snapshot(), Hw);
  }
}

TEST_F(CmosMirrorTest, ValidZeroReloadsWithoutLookingAtTheFields) {
  const Image Hw = testimg::Healthy(0x47);
  Image M = WithForeignRtcBytes(Hw);
  M[0x20] ^= 0x10;
  M[0x9F] ^= 0x01;
  P.Cmos.Load(Hw);
  uint8_t *Hob = PlantMirror(M, 0);

  size_t Mark = P.Trace.Mark();
  EXPECT_EQ(CmosGetMirror(), MirrorImage(Hob));
  std::vector<sim::Event> Expected;
  AppendReload(Expected, Hw);
  EXPECT_EQ(PortsSince(Mark), Expected);
  EXPECT_EQ(Valid(Hob), 1);
  Image After = Hw;
  std::copy(M.begin(), M.begin() + 0x0E, After.begin());
  EXPECT_EQ(MirrorBytes(Hob), After);

  // Valid again, with agreeing fields: the next look is the four reads alone.
  Mark = P.Trace.Mark();
  EXPECT_EQ(CmosGetMirror(), MirrorImage(Hob));
  Expected.clear();
  AppendFieldChecks(Expected, Hw);
  EXPECT_EQ(PortsSince(Mark), Expected);
}

TEST_F(CmosMirrorTest, OnlyTheFirstHobWithTheMirrorsNameIsUsed) {
  Image Hw = testimg::Healthy(0x05);
  Image First = Hw;
  First[0x59] ^= 0x01;  // stale full field: the first mirror must reload
  Image Second = testimg::Healthy(0x77);
  P.Cmos.Load(Hw);
  uint8_t *FirstHob = PlantMirror(First, 1);
  uint8_t *SecondHob = PlantMirror(Second, 0);
  const std::vector<uint8_t> SecondBefore(SecondHob, SecondHob + CMOS_MIRROR_HOB_LENGTH);

  EXPECT_EQ(reinterpret_cast<uint8_t *>(CmosLocateMirror()), FirstHob + 24);
  EXPECT_EQ(CmosGetMirror(), MirrorImage(FirstHob));
  EXPECT_EQ(MirrorBytes(FirstHob), Hw);
  EXPECT_EQ(std::vector<uint8_t>(SecondHob, SecondHob + CMOS_MIRROR_HOB_LENGTH), SecondBefore);
}

// A HOB under the mirror's name is the mirror only when its HobLength holds
// the GUID HOB header, Valid and the image: 281 bytes, so 0x11C as asked for
// and 0x120 as rounded both qualify. A shorter one is stepped over and no byte
// of it, or of what follows it, is written; the mirror after it is used.
TEST_F(CmosMirrorTest, OnlyAHobThatHoldsTheWholeRecordCountsAsTheMirror) {
  const Image Hw = testimg::Healthy(0x3B);
  for (uint16_t Length : {24, 40, 280, 281, 0x11C, 0x120}) {
    SCOPED_TRACE(testing::Message() << "HobLength " << Length);
    const bool Qualifies = Length >= 281;
    P.Pei.Restart();
    P.Cmos.Load(Hw);
    // Valid 0: a candidate taken for the mirror is reloaded, all 242 bytes.
    auto *Candidate = static_cast<uint8_t *>(
        P.Pei.AddGuidHobOfLength(testimg::kCmosMirrorHobGuid, Length, 0));
    uint8_t *Own = PlantMirror(Hw, 1);
    const std::vector<uint8_t> ListBefore(P.Pei.HobList(), P.Pei.HobList() + sim::PeiFoundation::kHobBytes);

    const size_t Mark = P.Trace.Mark();
    EXPECT_EQ(CmosGetMirror(), Qualifies ? MirrorImage(Candidate) : MirrorImage(Own));
    std::vector<sim::Event> Expected;
    if (Qualifies) {
      AppendReload(Expected, Hw);
      EXPECT_EQ(Valid(Candidate), 1);
      EXPECT_EQ(testimg::Slice(MirrorImage(Candidate), 0x0E, 0xFF), testimg::Slice(Hw, 0x0E, 0xFF));
    } else {
      AppendFieldChecks(Expected, Hw);
      EXPECT_EQ(std::vector<uint8_t>(P.Pei.HobList(), P.Pei.HobList() + sim::PeiFoundation::kHobBytes),
                ListBefore);
    }
    EXPECT_EQ(PortsSince(Mark), Expected);
  }
}

}  // namespace
