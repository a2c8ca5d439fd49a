// The image reset, reached as other modules reach it (the PPI's fourth slot)
// and, for the image it hands back, called directly as the entry calls it.
#include "CmosBootFixture.h"
#include "service/CmosReset.h"

using sim::Event;
using testimg::Image;

namespace {

// Bytes that differ from the healthy defaults in every region the reset treats
// differently, RTC registers included.
Image Board() {
  Image Hw = testimg::Healthy(0x5D);
  Hw[0x57] = 0xC4;
  testimg::Seal(Hw);
  return Hw;
}

}  // namespace

// The reset through the PPI, on every build.
using CmosResetTest = CmosBuildTest;

// With no mirror (CreateHob failed) and with one that agrees with CMOS.
using CmosResetResultTest = CmosBuildTestWith<bool>;

TEST_P(CmosResetResultTest, KeepsPreservedOffsetsClearsTheRestAndStoresChecksums) {
  const bool WithMirror = Param();
  P.Pei.Fail.CreateHob = !WithMirror;
  ASSERT_EQ(BootWith(Board()), EFI_SUCCESS);
  ASSERT_NE(Ppi(), nullptr);
  ASSERT_EQ(Mirror() != nullptr, WithMirror);
  const Image Before = Cmos();

  const size_t Mark = P.Trace.Mark();
  ASSERT_EQ(Ppi()->ResetToDefaults(nullptr, nullptr), EFI_SUCCESS);
  const Image After = Cmos();

  for (unsigned N = 0x0E; N <= 0x3D; ++N) {
    if (N != 0x31) {
      EXPECT_EQ(After[N], Before[N]) << "offset " << sim::Hex(N);
    }
  }
  EXPECT_EQ(After[0x31], static_cast<uint8_t>(~Before[0x30]));
  EXPECT_EQ(After[0x57], Before[0x57]);
  EXPECT_EQ(testimg::Slice(After, 0x78, 0x7F), testimg::Slice(Before, 0x78, 0x7F));
  EXPECT_EQ(testimg::Slice(After, 0x40, 0x56), Image(0x17, 0));
  EXPECT_EQ(testimg::Slice(After, 0x5A, 0x77), Image(0x1E, 0));
  EXPECT_EQ(testimg::Slice(After, 0x80, 0xFF), Image(0x80, 0));
  EXPECT_TRUE(testimg::LowValid(After));
  EXPECT_TRUE(testimg::FullValid(After));
  EXPECT_EQ(testimg::Slice(After, 0, 0x0D), testimg::Slice(Before, 0, 0x0D));

  // Without a mirror every offset 0x0E..0xFF is stored; with one, only the changed
  // ones, ascending. Never an RTC register.
  std::vector<std::pair<uint8_t, uint8_t>> Expected;
  for (unsigned N = 0x0E; N < 256; ++N) {
    if (!WithMirror || After[N] != Before[N]) {
      Expected.emplace_back(static_cast<uint8_t>(N), After[N]);
    }
  }
  EXPECT_EQ(WritesSince(Mark), Expected);
  if (WithMirror) {
    EXPECT_EQ(testimg::Slice(Mirror()->Image, 0x0E, 0xFF), testimg::Slice(After, 0x0E, 0xFF));
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosResetResultTest, ::testing::Combine(EveryBuild(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<builds::Kind, bool>> &I) {
                           return std::get<0>(I.param).Name + (std::get<1>(I.param) ? "_MirrorPresent" : "_MirrorAbsent");
                         });

TEST_P(CmosResetTest, SecondResetWithAMirrorWritesNothing) {
  ASSERT_EQ(BootWith(Board()), EFI_SUCCESS);
  ASSERT_NE(Ppi(), nullptr);
  ASSERT_NE(Mirror(), nullptr);
  ASSERT_EQ(Ppi()->ResetToDefaults(nullptr, nullptr), EFI_SUCCESS);
  const Image First = Cmos();
  const uint64_t DataWrites = P.Cmos.DataWrites();

  ASSERT_EQ(Ppi()->ResetToDefaults(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(P.Cmos.DataWrites(), DataWrites);
  EXPECT_EQ(Cmos(), First);
}

TEST_P(CmosResetTest, ResetReadsKeptBytesFromTheHardwareNotTheMirror) {
  const Image Hw = Board();
  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);
  ASSERT_NE(Ppi(), nullptr);
  ASSERT_NE(Mirror(), nullptr);
  // The mirror disagrees with CMOS on kept bytes but not on the checksum fields,
  // so no reload puts it right.
  Image Stale = testimg::Slice(Mirror()->Image, 0, 0xFF);
  for (uint8_t Offset : {0x20, 0x3D, 0x57, 0x7A}) {
    Stale[Offset] ^= 0xFF;
    Mirror()->Image[Offset] = Stale[Offset];
  }

  const size_t Mark = P.Trace.Mark();
  ASSERT_EQ(Ppi()->ResetToDefaults(nullptr, nullptr), EFI_SUCCESS);
  const Image Reset = testimg::Reset(Hw, true);

  // Hardware reads of 0x0E..0x3F and the preserved offsets in table order, the
  // range write's two mirror checks, then the bytes that differ from the mirror.
  std::vector<Event> Expected;
  for (unsigned N = 0x0E; N <= 0x3F; ++N) {
    testimg::AppendRead(Expected, static_cast<uint8_t>(N), Hw[N]);
  }
  for (uint8_t Offset : {0x57, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F}) {
    testimg::AppendRead(Expected, Offset, Hw[Offset]);
  }
  for (int Check = 0; Check < 2; ++Check) {
    for (uint8_t Offset : {0x3E, 0x3F, 0x58, 0x59}) {
      testimg::AppendRead(Expected, Offset, Hw[Offset]);
    }
  }
  for (unsigned N = 0x0E; N < 256; ++N) {
    if (Reset[N] != Stale[N]) {
      testimg::AppendWrite(Expected, static_cast<uint8_t>(N), Reset[N]);
    }
  }
  EXPECT_EQ(P.Trace.Ports(Mark), Expected);
  EXPECT_EQ(testimg::Slice(Cmos(), 0x0E, 0xFF), testimg::Slice(Reset, 0x0E, 0xFF));
  EXPECT_EQ(testimg::Slice(Mirror()->Image, 0x0E, 0xFF), testimg::Slice(Reset, 0x0E, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosResetTest, EveryBuild(), BuildName);

// The image the reset hands back to the entry: an internal function, host build only.
using CmosResetImageTest = CmosBootTest;

TEST_F(CmosResetImageTest, ImageHandedBackHasAZeroRtcRegionAndThePairAsRead) {
  Image Hw = Board();
  Hw[0x31] = static_cast<uint8_t>(Hw[0x30] ^ 0x0F);  // broken pair, checksums over it
  testimg::Seal(Hw);
  ASSERT_EQ(BootWith(Hw), EFI_SUCCESS);  // repairs only the low field
  const Image Booted = Cmos();

  Image Handed(256, 0xEE);
  ASSERT_EQ(CmosResetToDefaults(Handed.data()), EFI_SUCCESS);
  EXPECT_EQ(testimg::Slice(Handed, 0, 0x0D), Image(0x0E, 0));
  EXPECT_EQ(Handed, testimg::Reset(Booted, false));
  EXPECT_EQ(testimg::Slice(Cmos(), 0x0E, 0xFF), testimg::Slice(testimg::Reset(Booted, true), 0x0E, 0xFF));
  EXPECT_EQ(testimg::Slice(Cmos(), 0, 0x0D), testimg::Slice(Booted, 0, 0x0D));
}
