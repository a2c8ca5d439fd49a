// Range read and write of CMOS, judged by the whole port traffic, the device's
// bytes and the mirror HOB's bytes.
#include <algorithm>
#include <random>

#include "CmosMirrorFixture.h"
#include "service/CmosRange.h"

using sim::Event;
using testimg::Image;

namespace {

// Runs CmosReadRange and CmosWriteRange on the simulated platform P and checks what reached the
// ports, the CMOS bytes and the mirror HOB. A test loads an image into CMOS, plants a mirror if it
// wants one, and takes a trace mark before the call under test. The traffic tests then build the
// expected events by hand with AppendRead, AppendWrite and AppendFieldChecks, in order, and
// compare them with what was recorded since the mark. Loading and planting must come before the
// mark, or their own effects could count as the call's. Loops that plant a mirror per case restart
// the PEI side first.
class CmosRangeTest : public CmosMirrorTest {
 protected:
  static Image AfterWrite(const Image &Before, uint32_t Offset, const std::vector<uint8_t> &Bytes) {
    return testimg::AfterWrite(Before, Offset, Bytes);
  }

  // The two checksum fields, two bytes each. In the write cases below, changes inside 0x0E..0x3D
  // leave 0x58 and 0x59 alone, and changes from 0x40 upward leave 0x3E and 0x3F alone.
  static bool IsChecksumByte(unsigned O) { return O == 0x3E || O == 0x3F || O == 0x58 || O == 0x59; }

  static std::vector<unsigned> Differences(const Image &A, const Image &B) { return testimg::Differences(A, B); }

  // Twice the 256 bytes a range can cover, filled with 0xCC, so that a store past the requested
  // count lands inside the buffer and shows as a changed byte.
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(512, 0xCC);
};

TEST_F(CmosRangeTest, RefusedArgumentsCauseNoAccessAtAll) {
  struct Case {
    const char *Name;
    bool Write;
    bool NullBuffer;
    uint32_t Offset;
    uint32_t Count;
    EFI_STATUS Expected;
  };
  // Both calls need a buffer, a count above 0 and an end of at most 256; a write must also start
  // at 0x0E or later, which leaves it at most 256 - 14 = 242 bytes. The wrapping rows defeat a
  // check on the sum alone: 0xFFFFFFF2 + 0x1C is 0x0E in 32 bits, which looks like a range well
  // inside CMOS.
  const Case Cases[] = {
      {"read, no buffer", false, true, 0x0E, 1, EFI_INVALID_PARAMETER},
      {"read, count 0", false, false, 0x0E, 0, EFI_INVALID_PARAMETER},
      {"read, 1 + 256", false, false, 1, 256, EFI_INVALID_PARAMETER},
      {"read, 0 + 257", false, false, 0, 257, EFI_INVALID_PARAMETER},
      {"read, 256 + 1", false, false, 256, 1, EFI_INVALID_PARAMETER},
      {"read, 0xFFFFFFFF + 1 wraps to 0", false, false, 0xFFFFFFFFu, 1, EFI_INVALID_PARAMETER},
      {"read, 0xFFFFFFF0 + 0x20 wraps to 0x10", false, false, 0xFFFFFFF0u, 0x20, EFI_INVALID_PARAMETER},
      {"read, 0x10 + 0xFFFFFFF8 wraps to 0x08", false, false, 0x10, 0xFFFFFFF8u, EFI_INVALID_PARAMETER},
      {"read, 0 + 256", false, false, 0, 256, EFI_SUCCESS},
      {"read, 0xFF + 1", false, false, 0xFF, 1, EFI_SUCCESS},
      {"write, no buffer", true, true, 0x0E, 1, EFI_INVALID_PARAMETER},
      {"write, count 0", true, false, 0x0E, 0, EFI_INVALID_PARAMETER},
      {"write, at 0x0D", true, false, 0x0D, 1, EFI_INVALID_PARAMETER},
      {"write, at 0x00", true, false, 0x00, 1, EFI_INVALID_PARAMETER},
      {"write, 0x0E + 243", true, false, 0x0E, 243, EFI_INVALID_PARAMETER},
      {"write, 0xFF + 2", true, false, 0xFF, 2, EFI_INVALID_PARAMETER},
      {"write, 256 + 1", true, false, 256, 1, EFI_INVALID_PARAMETER},
      {"write, 0xFFFFFFF2 + 0x1C wraps to 0x0E", true, false, 0xFFFFFFF2u, 0x1C, EFI_INVALID_PARAMETER},
      {"write, 0x0E + 0xFFFFFFFF", true, false, 0x0E, 0xFFFFFFFFu, EFI_INVALID_PARAMETER},
      {"write, 0x0E + 242", true, false, 0x0E, 242, EFI_SUCCESS},
      {"write, 0xFF + 1", true, false, 0xFF, 1, EFI_SUCCESS},
  };
  // A mirror whose every use would show as port and service traffic.
  P.Cmos.Load(testimg::Healthy());
  uint8_t *Hob = PlantMirror(testimg::Healthy());
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::fill(Buffer.begin(), Buffer.end(), 0xCC);
    // Taken per case, because the successful writes store 0xCC bytes that stay in CMOS and the
    // mirror for the rows after them.
    const Image CmosBefore = P.Cmos.Snapshot();
    const Image MirrorBefore = MirrorBytes(Hob);
    const size_t Mark = P.Trace.Mark();
    uint8_t *Bytes = C.NullBuffer ? nullptr : Buffer.data();
    const EFI_STATUS Status = C.Write ? CmosWriteRange(Bytes, C.Count, C.Offset)
                                      : CmosReadRange(Bytes, C.Count, C.Offset);
    EXPECT_EQ(Status, C.Expected);
    // Accepted rows are there to fix the limits, so only their status is checked.
    if (C.Expected != EFI_SUCCESS) {
      EXPECT_EQ(P.Trace.Mark(), Mark) << "no mirror lookup, no port access";
      EXPECT_EQ(std::count(Buffer.begin(), Buffer.end(), 0xCC), 512);
      EXPECT_EQ(P.Cmos.Snapshot(), CmosBefore);
      EXPECT_EQ(MirrorBytes(Hob), MirrorBefore);
    }
  }
}

// No mirror is planted, so the bytes come from the ports. 0x30 counts only while 0x31 holds its
// complement: 0x5A ^ 0xA5 is 0xFF and 0x5A is returned, while 0x5A ^ 0xA4 is 0xFE and 0x00 is
// returned with EFI_SUCCESS all the same. 0x31 itself is returned as it stands.
TEST_F(CmosRangeTest, PairedByteFromTheHardware) {
  struct Case {
    const char *Name;
    uint8_t At30, At31;
    uint32_t Offset, Count;
    std::vector<uint8_t> Expected;
    std::vector<uint8_t> OffsetsRead;
  };
  const Image Hw = testimg::Healthy(0x19);
  // A zero at 0x31 does not by itself mean a broken pair: it is sound beside 0xFF and broken
  // beside 0x5A. In the last row 0x31 is read twice, once to judge 0x30 and once as a requested
  // byte.
  const Case Cases[] = {
      {"sound pair, 0x30 alone", 0x5A, 0xA5, 0x30, 1, {0x5A}, {0x30, 0x31}},
      {"sound pair 0xFF, 0x00", 0xFF, 0x00, 0x30, 1, {0xFF}, {0x30, 0x31}},
      {"broken pair, 0x30 alone", 0x5A, 0xA4, 0x30, 1, {0x00}, {0x30, 0x31}},
      {"broken pair, 0x31 cleared", 0x5A, 0x00, 0x30, 1, {0x00}, {0x30, 0x31}},
      {"broken pair, 0x31 alone", 0x5A, 0xA4, 0x31, 1, {0xA4}, {0x31}},
      {"broken pair, 0x2F..0x31", 0x5A, 0xA4, 0x2F, 3, {Hw[0x2F], 0x00, 0xA4}, {0x2F, 0x30, 0x31, 0x31}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Image Cmos = Hw;
    Cmos[0x30] = C.At30;
    Cmos[0x31] = C.At31;
    P.Cmos.Load(Cmos);
    std::fill(Buffer.begin(), Buffer.end(), 0xCC);
    const size_t Mark = P.Trace.Mark();
    ASSERT_EQ(CmosReadRange(Buffer.data(), C.Count, C.Offset), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(Buffer.begin(), Buffer.begin() + C.Count), C.Expected);
    // The byte just behind the range must keep its fill; the complement fetched for 0x30 must not
    // spill into the caller's buffer.
    EXPECT_EQ(Buffer[C.Count], 0xCC);
    std::vector<Event> Expected;
    for (uint8_t O : C.OffsetsRead) {
      testimg::AppendRead(Expected, O, Cmos[O]);
    }
    EXPECT_EQ(PortsSince(Mark), Expected);
  }
}

TEST_F(CmosRangeTest, PairedByteJudgedOnTheMirrorsBytesWhenThereIsAMirror) {
  // The hardware and the mirror disagree about the pair, with equal checksum
  // fields: the complement must come from where 0x30 came from.
  struct Case {
    const char *Name;
    uint8_t Hw31, Mirror31, Expected;
  };
  const Case Cases[] = {
      {"pair sound in CMOS, broken in the mirror", 0xA5, 0xA4, 0x00},
      {"pair broken in CMOS, sound in the mirror", 0xA4, 0xA5, 0x5A},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    // Gives the case a fresh start, so that the mirror planted below is its own and not the
    // previous one's.
    P.Pei.Restart();
    Image Hw = testimg::Healthy(0x23);
    Hw[0x30] = 0x5A;
    Hw[0x31] = C.Hw31;
    Image M = Hw;
    M[0x31] = C.Mirror31;
    P.Cmos.Load(Hw);
    PlantMirror(M);
    const size_t Mark = P.Trace.Mark();
    ASSERT_EQ(CmosReadRange(Buffer.data(), 1, 0x30), EFI_SUCCESS);
    EXPECT_EQ(Buffer[0], C.Expected);
    // Reading the checksum fields is the whole expected traffic. A port read of 0x30 or 0x31 would
    // mean that half of the pair came from the hardware.
    std::vector<Event> Expected;
    AppendFieldChecks(Expected, Hw);
    EXPECT_EQ(PortsSince(Mark), Expected);
  }
}

TEST_F(CmosRangeTest, WholeReadTakesRtcRegistersFromTheHardwareAndTheRestFromTheMirror) {
  const Image Hw = testimg::Healthy(0x61);
  Image M = testimg::Healthy(0x62);
  // Both images are healthy but come from different seeds. With equal checksum fields the mirror
  // passes its check and is used as it is, so bytes from the two sources can be told apart.
  for (unsigned O : {0x3E, 0x3F, 0x58, 0x59}) {
    M[O] = Hw[O];
  }
  P.Cmos.Load(Hw);
  PlantMirror(M);
  const size_t Mark = P.Trace.Mark();
  ASSERT_EQ(CmosReadRange(Buffer.data(), 256, 0), EFI_SUCCESS);

  Image Expected = M;
  std::copy(Hw.begin(), Hw.begin() + 0x0E, Expected.begin());
  EXPECT_EQ(Image(Buffer.begin(), Buffer.begin() + 256), Expected);
  std::vector<Event> Traffic;
  AppendFieldChecks(Traffic, Hw);
  // The mirror check comes first, then the 14 RTC registers in ascending order. Offsets 0x00..0x09
  // each get their own poll of register A, which makes 10 polls and 14 reads; 0x0A..0x0D are read
  // directly.
  for (uint8_t O = 0; O < 0x0E; ++O) {
    if (O <= 0x09) {
      testimg::AppendRead(Traffic, 0x0A, Hw[0x0A]);  // one poll finds no update running
    }
    testimg::AppendRead(Traffic, O, Hw[O]);
  }
  EXPECT_EQ(PortsSince(Mark), Traffic);
}

TEST_F(CmosRangeTest, ReadIntoTheRtcTimeTimesOutWhileTheRtcStaysInItsUpdate) {
  const Image Hw = testimg::Healthy();
  P.Cmos.Load(Hw);
  PlantMirror(Hw);
  P.Cmos.SetUipAlways();
  P.Apic.Step = 1000000;  // each 1 ms stall ends after a couple of timer readings
  // Bit 7 of register A is the RTC's update-in-progress flag. The simulated chip reports it set
  // whatever the loaded image holds, so the expected value needs it too.
  const uint8_t RegisterA = static_cast<uint8_t>((Hw[0x0A] & 0x7F) | 0x80);

  size_t Mark = P.Trace.Mark();
  // The range 0x08..0x0A starts on a time register, so the wait fails before a byte has been
  // stored: the buffer keeps its fill, and the trace holds 100 polls and no read of 0x08.
  EXPECT_EQ(CmosReadRange(Buffer.data(), 3, 0x08), EFI_TIMEOUT);
  EXPECT_EQ(std::count(Buffer.begin(), Buffer.end(), 0xCC), 512);
  EXPECT_EQ(P.Cmos.RegisterAPolls(), 100u);
  std::vector<Event> Expected;
  AppendFieldChecks(Expected, Hw);
  for (int Poll = 0; Poll < 100; ++Poll) {
    testimg::AppendRead(Expected, 0x0A, RegisterA);
  }
  EXPECT_EQ(PortsSince(Mark), Expected);

  // From register A upward nothing waits for the update cycle.
  Mark = P.Trace.Mark();
  ASSERT_EQ(CmosReadRange(Buffer.data(), 4, 0x0A), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(Buffer.begin(), Buffer.begin() + 4),
            (std::vector<uint8_t>{RegisterA, Hw[0x0B], Hw[0x0C], Hw[0x0D]}));
  Expected.clear();
  AppendFieldChecks(Expected, Hw);
  testimg::AppendRead(Expected, 0x0A, RegisterA);
  for (uint8_t O = 0x0B; O <= 0x0D; ++O) {
    testimg::AppendRead(Expected, O, Hw[O]);
  }
  // The filter takes in MSR and MMIO reads besides the ports, so that timer readings made for a
  // stall would break the equality as well.
  EXPECT_EQ(P.Trace.Only({sim::EventKind::PortRead, sim::EventKind::PortWrite, sim::EventKind::MsrRead,
                          sim::EventKind::MmioRead},
                         Mark),
            Expected);
}

// The new image is compared with the mirror, and only differing offsets go to the ports, checksum
// bytes included. Neither the caller's 0x31 nor its checksum bytes are stored: 0x31 follows 0x30,
// so writing 0x3C to 0x30 puts 0xC3 beside it, and the checksums are computed.
TEST_F(CmosRangeTest, WriteWithAMirrorSendsOnlyChangedBytesAfterTwoMirrorChecks) {
  const Image B = testimg::Healthy(0x3B);
  struct Case {
    const char *Name;
    uint32_t Offset;
    std::vector<uint8_t> Bytes;
    std::vector<unsigned> DataWritten;  // besides checksum bytes, ascending
    std::vector<unsigned> FieldsKept;
  };
  std::vector<uint8_t> Same(B.begin() + 0x0E, B.end());
  // Spans 0x3E..0x59 with just the four checksum bytes altered. The data between them equals what
  // CMOS holds, so nothing may be written.
  std::vector<uint8_t> FieldGarbage(B.begin() + 0x3E, B.begin() + 0x5A);
  FieldGarbage[0] ^= 0x11, FieldGarbage[1] ^= 0x22;
  FieldGarbage[0x58 - 0x3E] ^= 0x33, FieldGarbage[0x59 - 0x3E] ^= 0x44;
  const Case Cases[] = {
      {"one new byte at 0x40", 0x40, {static_cast<uint8_t>(B[0x40] ^ 0x5A)}, {0x40}, {0x3E, 0x3F}},
      {"bytes confined to 0x0E..0x3D", 0x20,
       {static_cast<uint8_t>(B[0x20] ^ 1), static_cast<uint8_t>(B[0x21] ^ 2),
        static_cast<uint8_t>(B[0x22] ^ 4), static_cast<uint8_t>(B[0x23] ^ 8)},
       {0x20, 0x21, 0x22, 0x23}, {0x58, 0x59}},
      {"0x30 with 0x31 derived", 0x30, {0x3C}, {0x30, 0x31}, {0x58, 0x59}},
      {"across the bank boundary", 0x7E,
       {static_cast<uint8_t>(~B[0x7E]), static_cast<uint8_t>(~B[0x7F]), static_cast<uint8_t>(~B[0x80]),
        static_cast<uint8_t>(~B[0x81])},
       {0x7E, 0x7F, 0x80, 0x81}, {0x3E, 0x3F}},
      {"bytes CMOS already holds", 0x0E, Same, {}, {0x3E, 0x3F, 0x58, 0x59}},
      {"0x31 alone", 0x31, {static_cast<uint8_t>(~B[0x31])}, {}, {0x3E, 0x3F, 0x58, 0x59}},
      {"checksum bytes", 0x3E, FieldGarbage, {}, {0x3E, 0x3F, 0x58, 0x59}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    P.Pei.Restart();
    P.Cmos.Load(B);
    uint8_t *Hob = PlantMirror(B);
    const Image W = AfterWrite(B, C.Offset, C.Bytes);
    std::vector<unsigned> Data;
    for (unsigned O : Differences(W, B)) {
      if (!IsChecksumByte(O)) {
        Data.push_back(O);
      }
    }
    // Tests the expectation before the call: the model image must change exactly the data offsets
    // listed by hand. Checksum bytes are left out because a new sum may happen to keep one of its
    // two bytes.
    ASSERT_EQ(Data, C.DataWritten);

    const size_t Mark = P.Trace.Mark();
    ASSERT_EQ(CmosWriteRange(C.Bytes.data(), static_cast<uint32_t>(C.Bytes.size()), C.Offset), EFI_SUCCESS);

    std::vector<Event> Expected;
    AppendFieldChecks(Expected, B);
    AppendFieldChecks(Expected, B);
    // Ascending offset decides the order, not data before checksum. In the case at 0x7E, a changed
    // 0x58 or 0x59 is therefore written ahead of the data.
    for (unsigned O : Differences(W, B)) {
      testimg::AppendWrite(Expected, static_cast<uint8_t>(O), W[O]);
    }
    EXPECT_EQ(PortsSince(Mark), Expected);
    EXPECT_EQ(P.Trace.Count(sim::EventKind::Service, Mark), 2u);
    EXPECT_EQ(P.Cmos.Snapshot(), W);
    EXPECT_EQ(MirrorBytes(Hob), W);
    for (unsigned O : C.FieldsKept) {
      EXPECT_EQ(P.Cmos.Peek(static_cast<uint8_t>(O)), B[O]) << "checksum byte " << sim::Hex(O);
    }
  }
}

TEST_F(CmosRangeTest, WriteWithoutAMirrorStoresAllOf0x0EUpTo0xFF) {
  const Image B = testimg::Healthy(0x4C);
  // The second value is the one CMOS already holds. With no mirror to compare against, it must
  // still cause the full store.
  for (uint8_t Value : {static_cast<uint8_t>(B[0x40] ^ 0x01), B[0x40]}) {
    SCOPED_TRACE(testing::Message() << "value " << int(Value));
    P.Cmos.Load(B);
    const Image W = AfterWrite(B, 0x40, {Value});
    const size_t Mark = P.Trace.Mark();
    ASSERT_EQ(CmosWriteRange(&Value, 1, 0x40), EFI_SUCCESS);

    std::vector<Event> Expected;
    // The current contents are read before anything is written: 242 offsets plus the extra read of
    // 0x31 that judges 0x30, so 243 reads, followed by 242 writes.
    for (unsigned O = 0x0E; O < 256; ++O) {
      testimg::AppendRead(Expected, static_cast<uint8_t>(O), B[O]);
      if (O == 0x30) {
        testimg::AppendRead(Expected, 0x31, B[0x31]);
      }
    }
    for (unsigned O = 0x0E; O < 256; ++O) {
      testimg::AppendWrite(Expected, static_cast<uint8_t>(O), W[O]);
    }
    EXPECT_EQ(PortsSince(Mark), Expected);
    EXPECT_EQ(P.Trace.Services(Mark),
              (std::vector<Event>{sim::ServiceCall("GetHobList"), sim::ServiceCall("GetHobList")}));
    EXPECT_EQ(P.Cmos.Snapshot(), W);
  }
}

// The write builds on an image read under the pair rule, where a broken 0x30 comes out as 0x00,
// and that zero is stored along with the new byte. 0x31 is derived only when the write covers
// 0x30, so here it stays 0x12 and the pair remains broken.
TEST_F(CmosRangeTest, WriteBesideABrokenPairStoresZeroAt0x30AndLeaves0x31) {
  Image B = testimg::Healthy(0x52);
  B[0x30] = 0x5A;
  B[0x31] = 0x12;
  // Recomputes the checksums over the broken pair, so that the pair is the one thing wrong with
  // the image.
  testimg::Seal(B);
  P.Cmos.Load(B);
  uint8_t *Hob = PlantMirror(B);
  const uint8_t Value = static_cast<uint8_t>(B[0x40] ^ 0x80);
  const Image W = AfterWrite(B, 0x40, {Value});

  const size_t Mark = P.Trace.Mark();
  ASSERT_EQ(CmosWriteRange(&Value, 1, 0x40), EFI_SUCCESS);
  std::vector<Event> Expected;
  AppendFieldChecks(Expected, B);
  AppendFieldChecks(Expected, B);
  std::vector<unsigned> Data;
  for (unsigned O : Differences(W, B)) {
    testimg::AppendWrite(Expected, static_cast<uint8_t>(O), W[O]);
    if (!IsChecksumByte(O)) {
      Data.push_back(O);
    }
  }
  EXPECT_EQ(Data, (std::vector<unsigned>{0x30, 0x40}));
  EXPECT_EQ(PortsSince(Mark), Expected);
  EXPECT_EQ(P.Cmos.Peek(0x30), 0x00);
  EXPECT_EQ(P.Cmos.Peek(0x31), 0x12);
  EXPECT_EQ(MirrorImage(Hob)[0x30], 0x00);
  EXPECT_EQ(MirrorImage(Hob)[0x31], 0x12);
}

TEST_F(CmosRangeTest, ReadBackAfterRandomWritesReturnsTheBytesWritten) {
  for (bool WithMirror : {true, false}) {
    SCOPED_TRACE(WithMirror ? "with a mirror" : "without a mirror");
    P.Pei.Restart();
    const Image Start = testimg::Healthy(0x6E);
    P.Cmos.Load(Start);
    uint8_t *Hob = WithMirror ? PlantMirror(Start) : nullptr;
    std::mt19937 Random(20261223);
    for (int Round = 0; Round < 200; ++Round) {
      const uint32_t Offset = std::uniform_int_distribution<uint32_t>(0x0E, 0xFF)(Random);
      // The count is bounded by the offset, so the range ends at 256 at the latest and the call
      // must accept it: at 0xFF only a count of 1 is possible.
      const uint32_t Count = std::uniform_int_distribution<uint32_t>(1, 256 - Offset)(Random);
      std::vector<uint8_t> Bytes(Count);
      for (uint8_t &Byte : Bytes) {
        Byte = static_cast<uint8_t>(Random());
      }
      SCOPED_TRACE(testing::Message() << "round " << Round << ": " << Count << " bytes at "
                                      << sim::Hex(Offset));
      ASSERT_EQ(CmosWriteRange(Bytes.data(), Count, Offset), EFI_SUCCESS);
      std::vector<uint8_t> Back(Count, 0xCC);
      ASSERT_EQ(CmosReadRange(Back.data(), Count, Offset), EFI_SUCCESS);
      for (uint32_t I = 0; I < Count; ++I) {
        const unsigned O = Offset + I;
        // These offsets hold derived values, so the caller's random bytes there are not expected
        // back.
        if (O != 0x31 && !IsChecksumByte(O)) {
          ASSERT_EQ(Back[I], Bytes[I]) << "offset " << sim::Hex(O);
        }
      }
      const Image Cmos = P.Cmos.Snapshot();
      ASSERT_TRUE(testimg::LowValid(Cmos) && testimg::FullValid(Cmos));
      // Holds after each round because the start image has a sound pair, a write covering 0x30
      // renews 0x31, and a write to 0x31 alone changes nothing.
      ASSERT_EQ(Cmos[0x30] ^ Cmos[0x31], 0xFF);
      if (Hob != nullptr) {
        ASSERT_TRUE(std::equal(Cmos.begin() + 0x0E, Cmos.end(), MirrorImage(Hob) + 0x0E));
      }
      // Keeps the trace from growing over the 200 rounds of each pass; nothing here compares
      // traffic.
      P.Trace.Clear();
    }
  }
}

}  // namespace
