#include "image/CmosChecksum.h"

#include <array>
#include <random>
#include <string>
#include <vector>

#include "CmosLayout.h"
#include "SimFixture.h"

namespace {

using sim::Event;
using sim::Out;

using Image = std::array<uint8_t, 256>;

Image Zeroed() {
  Image I{};
  return I;
}

Image With(std::initializer_list<std::pair<uint8_t, uint8_t>> Bytes) {
  Image I = Zeroed();
  for (const auto &B : Bytes) {
    I[B.first] = B.second;
  }
  return I;
}

// The table's bit rule, written out: bit 0 is the parity of the byte, bit 7 + k
// the parity of its lowest k + 1 bits.
uint16_t RuleEntry(unsigned Byte) {
  uint16_t Entry = static_cast<uint16_t>(__builtin_parity(Byte));
  for (unsigned K = 0; K <= 6; ++K) {
    Entry = static_cast<uint16_t>(Entry | (__builtin_parity(Byte & ((2u << K) - 1)) << (7 + K)));
  }
  return Entry;
}

// The low field is rewritten in CMOS as two byte writes through ports 0x70/0x71.
std::vector<Event> LowFieldRepair(uint8_t Low, uint8_t High) {
  return {Out(0x70, 0x3E), Out(0x71, Low), Out(0x70, 0x3F), Out(0x71, High)};
}

// Offsets 0x0E..0x13 = 1..6, the pair 0x5A/0xA5, and bytes on both sides of
// the full field and in the upper bank.
Image SampleImage() {
  return With({{0x0E, 0x01}, {0x0F, 0x02}, {0x10, 0x03}, {0x11, 0x04}, {0x12, 0x05}, {0x13, 0x06},
               {0x30, 0x5A}, {0x31, 0xA5}, {0x57, 0x80}, {0x80, 0x11}});
}

TEST(CmosChecksumTable, EveryEntryFollowsTheBitRule) {
  Image I = Zeroed();
  for (unsigned Byte = 0; Byte < 256; ++Byte) {
    I[0x20] = static_cast<uint8_t>(Byte);
    EXPECT_EQ(CmosChecksumCompute(I.data(), 0x20, 0x20), RuleEntry(Byte)) << sim::Hex(Byte);
  }
}

TEST(CmosChecksumCompute, KnownSequencesWithTheirRunningValues) {
  struct Case {
    const char *Name;
    std::vector<uint8_t> Bytes;
    std::vector<uint16_t> Running;  // the checksum of each prefix
  };
  const Case Cases[] = {
      {"abc", {0x61, 0x62, 0x63}, {0x2F81, 0x10DF, 0x0A21}},
      // A zero byte is a step like any other once R is nonzero.
      {"01 00", {0x01, 0x00}, {0x3F81, 0x3FFE}},
      {"00 01", {0x00, 0x01}, {0x0000, 0x3F81}},
      {"01 00 00", {0x01, 0x00, 0x00}, {0x3F81, 0x3FFE, 0x157F}},
  };
  for (const Case &C : Cases) {
    // At the start of the user area and flush against the last offset, 0xFF.
    for (unsigned First : {0x0Eu, 256u - static_cast<unsigned>(C.Bytes.size())}) {
      SCOPED_TRACE(std::string(C.Name) + " at " + sim::Hex(First));
      Image I = Zeroed();
      for (size_t N = 0; N < C.Bytes.size(); ++N) {
        I[First + N] = C.Bytes[N];
      }
      for (size_t N = 0; N < C.Bytes.size(); ++N) {
        EXPECT_EQ(CmosChecksumCompute(I.data(), static_cast<uint8_t>(First),
                                      static_cast<uint8_t>(First + N)),
                  C.Running[N]);
      }
    }
  }
}

TEST(CmosChecksumField, SetWritesOnlyItsTwoBytesInTheFormOfItsOffset) {
  struct {
    uint8_t Offset;
    uint16_t Value;
    uint8_t Byte0, Byte1;
  } const Cases[] = {
      {CMOS_LOW_CHECKSUM_OFFSET, 0x3F81, 0x81, 0x7E},  {CMOS_FULL_CHECKSUM_OFFSET, 0x3F81, 0x3F, 0x81},
      {CMOS_LOW_CHECKSUM_OFFSET, 0x1D51, 0x51, 0x3A},  {CMOS_FULL_CHECKSUM_OFFSET, 0x1D51, 0x1D, 0x51},
      {CMOS_LOW_CHECKSUM_OFFSET, 0x0080, 0x80, 0x00},  {CMOS_LOW_CHECKSUM_OFFSET, 0x082F, 0x2F, 0x10},
      // Only 0x58 selects the big-endian form, on either side of it.
      {0x00, 0x1D51, 0x51, 0x3A},                       {0x40, 0x3F81, 0x81, 0x7E},
      {0x57, 0x1D51, 0x51, 0x3A},                       {0x59, 0x3F81, 0x81, 0x7E},
      {0x80, 0x1D51, 0x51, 0x3A},                       {0xFE, 0x3F81, 0x81, 0x7E},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(sim::Hex(C.Offset) + " " + sim::Hex(C.Value, 4));
    Image I;
    I.fill(0xA5);
    Image Expected = I;
    Expected[C.Offset] = C.Byte0;
    Expected[C.Offset + 1] = C.Byte1;
    CmosSetChecksumField(I.data(), C.Offset, C.Value);
    EXPECT_EQ(I, Expected);
    EXPECT_EQ(CmosGetChecksumField(I.data(), C.Offset), C.Value);
  }
}

TEST(CmosChecksumField, GetDecodesPairsTheEncoderNeverWrites) {
  struct {
    uint8_t Offset;
    uint8_t Byte0, Byte1;
    uint16_t Value;
  } const Cases[] = {
      // Bit 0 of the second low byte lands on bit 7 of the value, like bit 7 of the first.
      {CMOS_LOW_CHECKSUM_OFFSET, 0x80, 0x00, 0x0080},
      {CMOS_LOW_CHECKSUM_OFFSET, 0x00, 0x01, 0x0080},
      {CMOS_LOW_CHECKSUM_OFFSET, 0x80, 0x01, 0x0080},
      {CMOS_LOW_CHECKSUM_OFFSET, 0x01, 0x7F, 0x3F81},
      {CMOS_LOW_CHECKSUM_OFFSET, 0x00, 0x80, 0x4000},
      // Joined by OR: an addition would give 0x807F.
      {CMOS_LOW_CHECKSUM_OFFSET, 0xFF, 0xFF, 0x7FFF},
      {CMOS_FULL_CHECKSUM_OFFSET, 0x81, 0x3F, 0x813F},
      {CMOS_FULL_CHECKSUM_OFFSET, 0xFF, 0xFF, 0xFFFF},
      // Any other offset decodes the low field's form.
      {0x00, 0x81, 0x3F, 0x1F81},
      {0x57, 0x81, 0x3F, 0x1F81},
      {0x59, 0xFF, 0xFF, 0x7FFF},
      {0xFE, 0x81, 0x3F, 0x1F81},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(sim::Hex(C.Offset) + ": " + sim::Hex(C.Byte0) + " " + sim::Hex(C.Byte1));
    Image I = Zeroed();
    I[C.Offset] = C.Byte0;
    I[C.Offset + 1] = C.Byte1;
    EXPECT_EQ(CmosGetChecksumField(I.data(), C.Offset), C.Value);
  }
}

class CmosChecksumTest : public SimTest {};

TEST_F(CmosChecksumTest, UpdateStoresBothChecksumsAndChangesNothingElse) {
  struct Case {
    const char *Name;
    Image Input;
    uint8_t Low0, Low1, Full0, Full1;
  };
  Image StaleFields = SampleImage();
  StaleFields[0x3E] = 0xFF;
  StaleFields[0x3F] = 0xFF;
  StaleFields[0x58] = 0xFF;
  StaleFields[0x59] = 0xFF;
  const Case Cases[] = {
      {"all zero", Zeroed(), 0x00, 0x00, 0x00, 0x00},
      {"0x3D", With({{0x3D, 0x01}}), 0x81, 0x7E, 0x00, 0x00},
      {"0x0E", With({{0x0E, 0x01}}), 0x2F, 0x10, 0x00, 0x00},
      {"0xFF", With({{0xFF, 0x01}}), 0x00, 0x00, 0x3F, 0x81},
      {"0x40", With({{0x40, 0x01}}), 0x00, 0x00, 0x11, 0xED},
      // RTC bytes are outside both ranges.
      {"RTC bytes", With({{0x00, 0x59}, {0x0A, 0x26}, {0x0D, 0x80}}), 0x00, 0x00, 0x00, 0x00},
      {"sample", SampleImage(), 0x51, 0x3A, 0x0E, 0x00},
      // Old field bytes do not enter: the low field is computed first, the full one over zeros.
      {"sample with stale fields", StaleFields, 0x51, 0x3A, 0x0E, 0x00},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Image I = C.Input;
    Image Expected = C.Input;
    Expected[0x3E] = C.Low0;
    Expected[0x3F] = C.Low1;
    Expected[0x58] = C.Full0;
    Expected[0x59] = C.Full1;
    CmosUpdateChecksums(I.data());
    EXPECT_EQ(I, Expected);
  }
  EXPECT_TRUE(P.Trace.All().empty()) << "recomputation never touches the hardware";
}

struct VerifyCase {
  const char *Name;
  Image Input;
  EFI_STATUS Status;
  std::vector<Event> Traffic;
  Image Output;
};

Image Modified(Image I, std::initializer_list<std::pair<uint8_t, uint8_t>> Bytes) {
  for (const auto &B : Bytes) {
    I[B.first] = B.second;
  }
  return I;
}

std::vector<VerifyCase> VerifyCases() {
  Image Sample = SampleImage();
  CmosUpdateChecksums(Sample.data());
  return {
      {"all zero", Zeroed(), EFI_SUCCESS, {}, Zeroed()},
      {"stale low field repaired", With({{0x0E, 0x01}}), EFI_SUCCESS, LowFieldRepair(0x2F, 0x10),
       With({{0x0E, 0x01}, {0x3E, 0x2F}, {0x3F, 0x10}})},
      {"full field correct", With({{0xFF, 0x01}, {0x58, 0x3F}, {0x59, 0x81}}), EFI_SUCCESS, {},
       With({{0xFF, 0x01}, {0x58, 0x3F}, {0x59, 0x81}})},
      {"full field byte-swapped", With({{0xFF, 0x01}, {0x58, 0x81}, {0x59, 0x3F}}), EFI_CRC_ERROR, {},
       With({{0xFF, 0x01}, {0x58, 0x81}, {0x59, 0x3F}})},
      {"sample current", Sample, EFI_SUCCESS, {}, Sample},
      {"sample, upper bank changed", Modified(Sample, {{0x80, 0x12}}), EFI_CRC_ERROR, {},
       Modified(Sample, {{0x80, 0x12}})},
      {"sample, low range changed", Modified(Sample, {{0x12, 0x00}}), EFI_SUCCESS,
       LowFieldRepair(0x88, 0x2E), Modified(Sample, {{0x12, 0x00}, {0x3E, 0x88}, {0x3F, 0x2E}})},
      // The repair comes first and the full field is given back as it was found.
      {"sample, both changed", Modified(Sample, {{0x12, 0x00}, {0x80, 0x12}}), EFI_CRC_ERROR,
       LowFieldRepair(0x88, 0x2E),
       Modified(Sample, {{0x12, 0x00}, {0x80, 0x12}, {0x3E, 0x88}, {0x3F, 0x2E}})},
      // 0x01 at 0x3F decodes to 0x0080, not the computed 0x0000.
      {"alias of 0x0080", With({{0x3F, 0x01}}), EFI_SUCCESS, LowFieldRepair(0x00, 0x00), Zeroed()},
      // Both pairs decode to the computed 0x3F81, so neither is repaired; the
      // raw bytes then decide the full checksum (0x2DA2 with 0x7F, 0 with 0x7E's alias).
      {"unrepaired alias, full wrong", With({{0x3D, 0x01}, {0x3E, 0x81}, {0x3F, 0x7F}}),
       EFI_CRC_ERROR, {}, With({{0x3D, 0x01}, {0x3E, 0x81}, {0x3F, 0x7F}})},
      {"unrepaired alias, full right", With({{0x3D, 0x01}, {0x3E, 0x01}, {0x3F, 0x7F}}),
       EFI_SUCCESS, {}, With({{0x3D, 0x01}, {0x3E, 0x01}, {0x3F, 0x7F}})},
  };
}

TEST_F(CmosChecksumTest, VerifyRepairsOnlyTheLowFieldAndReportsTheFullChecksum) {
  for (const VerifyCase &C : VerifyCases()) {
    SCOPED_TRACE(C.Name);
    P.Trace.Clear();
    P.Cmos.Load(std::vector<uint8_t>(C.Input.begin(), C.Input.end()));
    Image I = C.Input;
    EXPECT_EQ(CmosVerifyChecksums(I.data()), C.Status);
    EXPECT_EQ(P.Trace.All(), C.Traffic);
    EXPECT_EQ(I, C.Output);
    // CMOS receives the same repaired bytes as the image and nothing else.
    EXPECT_EQ(P.Cmos.Snapshot(), std::vector<uint8_t>(C.Output.begin(), C.Output.end()));
  }
}

TEST_F(CmosChecksumTest, RandomImagesVerifyCleanlyAfterUpdate) {
  std::mt19937 Random(0xC0FFEE);
  std::uniform_int_distribution<int> AnyByte(0, 255);
  std::uniform_int_distribution<int> LowRange(CMOS_FIRST_USER_OFFSET, 0x3D);
  std::uniform_int_distribution<int> Upper(0x40, 0xFF);
  for (int Round = 0; Round < 3000; ++Round) {
    SCOPED_TRACE(Round);
    Image I;
    for (uint8_t &B : I) {
      B = static_cast<uint8_t>(AnyByte(Random));
    }
    const Image Input = I;
    CmosUpdateChecksums(I.data());
    for (unsigned Offset = 0; Offset < 256; ++Offset) {
      if (Offset != 0x3E && Offset != 0x3F && Offset != 0x58 && Offset != 0x59) {
        ASSERT_EQ(I[Offset], Input[Offset]) << "offset " << sim::Hex(Offset);
      }
    }
    ASSERT_LE(I[0x3F], 0x7E);
    ASSERT_LE(I[0x58], 0x3F);
    // The stored low field brings the running checksum back to zero.
    ASSERT_EQ(CmosChecksumCompute(I.data(), CMOS_FIRST_USER_OFFSET, 0x3F), 0);

    P.Trace.Clear();
    const Image Updated = I;
    ASSERT_EQ(CmosVerifyChecksums(I.data()), EFI_SUCCESS);
    ASSERT_TRUE(P.Trace.All().empty());
    ASSERT_EQ(I, Updated);

    // One changed byte above the low field always fails the full checksum, and
    // nothing is written; the clock's bytes are in neither range.
    Image Changed = Updated;
    const int Far = Upper(Random);
    Changed[Far] = static_cast<uint8_t>(Changed[Far] ^ (1 + AnyByte(Random) % 255));
    const Image ChangedInput = Changed;
    ASSERT_EQ(CmosVerifyChecksums(Changed.data()), EFI_CRC_ERROR) << "offset " << sim::Hex(Far);
    ASSERT_EQ(Changed, ChangedInput);
    Changed = Updated;
    Changed[Round % CMOS_FIRST_USER_OFFSET] ^= 0xFF;
    ASSERT_EQ(CmosVerifyChecksums(Changed.data()), EFI_SUCCESS);
    ASSERT_TRUE(P.Trace.All().empty());

    // A change confined to the low range is repaired and never fails the full checksum.
    const int Offset = LowRange(Random);
    I[Offset] = static_cast<uint8_t>(I[Offset] ^ (1 + AnyByte(Random) % 255));
    ASSERT_EQ(CmosVerifyChecksums(I.data()), EFI_SUCCESS);
    ASSERT_EQ(P.Trace.All(), LowFieldRepair(I[0x3E], I[0x3F]));
    ASSERT_EQ(I[0x58], Updated[0x58]);
    ASSERT_EQ(I[0x59], Updated[0x59]);
    P.Trace.Clear();
    ASSERT_EQ(CmosVerifyChecksums(I.data()), EFI_SUCCESS);
    ASSERT_TRUE(P.Trace.All().empty()) << "the repair left a current low field";
  }
}

}  // namespace
