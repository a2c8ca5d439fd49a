// The reference model is the oracle of the fuzzer and the power-loss tests,
// so its own arithmetic is pinned to known values here.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "CmosModel.h"

namespace {

model::Image With(std::initializer_list<std::pair<unsigned, uint8_t>> Bytes) {
  model::Image Image{};
  for (const auto &B : Bytes) {
    Image[B.first] = B.second;
  }
  return Image;
}

TEST(CmosModel, ChecksumOfKnownSequences) {
  struct Row {
    std::initializer_list<uint8_t> Bytes;
    uint16_t Expected;
  };
  for (const Row &R : {Row{{0x61}, 0x2F81}, Row{{0x61, 0x62}, 0x10DF}, Row{{0x61, 0x62, 0x63}, 0x0A21},
                       Row{{0x01, 0x00}, 0x3FFE}, Row{{0x00, 0x01}, 0x3F81}, Row{{0x01, 0x00, 0x00}, 0x157F}}) {
    model::Image Image{};
    unsigned N = 0;
    for (uint8_t B : R.Bytes) {
      Image[N++] = B;
    }
    EXPECT_EQ(model::ChecksumOver(Image, 0, N - 1), R.Expected);
  }
}

TEST(CmosModel, FieldsOfKnownImages) {
  struct Row {
    model::Image Image;
    uint8_t Low0, Low1, Full0, Full1;
  };
  const Row Rows[] = {
      {With({{0x3D, 0x01}}), 0x81, 0x7E, 0x00, 0x00},
      {With({{0x0E, 0x01}}), 0x2F, 0x10, 0x00, 0x00},
      {With({{0xFF, 0x01}}), 0x00, 0x00, 0x3F, 0x81},
      {With({{0x40, 0x01}}), 0x00, 0x00, 0x11, 0xED},
      {With({{0x0E, 1}, {0x0F, 2}, {0x10, 3}, {0x11, 4}, {0x12, 5}, {0x13, 6}, {0x30, 0x5A}, {0x31, 0xA5},
             {0x57, 0x80}, {0x80, 0x11}}),
       0x51, 0x3A, 0x0E, 0x00},
  };
  for (const Row &R : Rows) {
    model::Image Image = R.Image;
    model::Recompute(Image);
    EXPECT_EQ(Image[0x3E], R.Low0);
    EXPECT_EQ(Image[0x3F], R.Low1);
    EXPECT_EQ(Image[0x58], R.Full0);
    EXPECT_EQ(Image[0x59], R.Full1);
    EXPECT_TRUE(model::ChecksumsHold(Image));
  }
  // The low field's aliases decode alike; the full field is big-endian.
  EXPECT_EQ(model::DecodeLow(0x80, 0x01), 0x0080);
  EXPECT_EQ(model::DecodeLow(0x00, 0x80), 0x4000);
  EXPECT_EQ(model::DecodeFull(0x81, 0x3F), 0x813F);
}

TEST(CmosModel, RecoveryOverABrokenPairKeepsTheReadOldComplementInTheMirror) {
  model::Machine M;
  M.Cmos[0x30] = 0x5A;
  M.Cmos[0x31] = 0x00;
  M.Cmos[0x40] = 0x01;  // full checksum field left at zero: wrong
  ASSERT_EQ(M.Boot({}), model::Status::Success);
  EXPECT_EQ(M.LastBoot, model::BootOutcome::Recovered);
  ASSERT_EQ(M.Variables.size(), 1u);
  EXPECT_EQ(M.Variables[0][0x30], 0x00);  // delivered as 0: the pair is broken
  // CMOS got 0x31 as the complement and fields to match; the mirror kept the
  // 0x31 that the reset read and the fields computed over it.
  EXPECT_EQ(M.Cmos[0x30], 0x5A);
  EXPECT_EQ(M.Cmos[0x31], 0xA5);
  EXPECT_TRUE(model::ChecksumsHold(M.Cmos));
  ASSERT_NE(M.MirrorHob(), nullptr);
  EXPECT_EQ(M.MirrorHob()->Bytes[0x31], 0x00);
  EXPECT_EQ(M.Cmos[0x40], 0x00);
}

}  // namespace
