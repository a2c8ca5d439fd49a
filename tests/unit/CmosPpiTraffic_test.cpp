// The range read, the range write and the reset as other modules reach them,
// through CMOS_ACCESS_PPI after a boot, on every build: the whole recorded
// traffic of each call, stalls on the APIC timer included, against an ordered
// expectation.
#include "CmosBootFixture.h"

using sim::Event;
using testimg::Image;

class CmosPpiTrafficTest : public CmosBuildTest {
 protected:
  // Boots on Hw (with or without the mirror) and returns the installed PPI.
  const CMOS_ACCESS_PPI *Booted(const Image &Hw, bool WithMirror = true) {
    P.Pei.Fail.CreateHob = !WithMirror;
    EXPECT_EQ(BootWith(Hw), EFI_SUCCESS);
    EXPECT_NE(Ppi(), nullptr);
    return Ppi();
  }
  // Every event since Mark but the MM7 fetches, which the boot tests cover.
  std::vector<Event> Since(size_t Mark) const {
    return P.Trace.Only({sim::EventKind::PortRead, sim::EventKind::PortWrite, sim::EventKind::MsrRead,
                         sim::EventKind::MmioRead, sim::EventKind::Service},
                        Mark);
  }
  static Event GetHobList() { return sim::ServiceCall("GetHobList"); }
  // The range write's store: the mirror found and checked against the
  // hardware's fields twice, then every byte of After that differs from Before.
  static void AppendMirroredStore(std::vector<Event> &To, const Image &Before, const Image &After) {
    for (int Check = 0; Check < 2; ++Check) {
      To.push_back(GetHobList());
      testimg::AppendFieldChecks(To, Before);
    }
    for (unsigned O : testimg::Differences(After, Before)) {
      testimg::AppendWrite(To, static_cast<uint8_t>(O), After[O]);
    }
  }
};

TEST_P(CmosPpiTrafficTest, WriteWithAMirrorSendsOnlyChangedBytesAfterTwoMirrorChecks) {
  const Image B = testimg::Healthy(0x3B);
  struct Case {
    const char *Name;
    uint32_t Offset;
    std::vector<uint8_t> Bytes;
  };
  const Case Cases[] = {
      {"one new byte at 0x40", 0x40, {static_cast<uint8_t>(B[0x40] ^ 0x5A)}},
      {"0x30 with 0x31 derived", 0x30, {0x3C}},
      {"across the bank boundary", 0x7E,
       {static_cast<uint8_t>(~B[0x7E]), static_cast<uint8_t>(~B[0x7F]), static_cast<uint8_t>(~B[0x80])}},
      {"bytes CMOS already holds", 0x0E, std::vector<uint8_t>(B.begin() + 0x0E, B.end())},
  };
  const CMOS_ACCESS_PPI *Access = Booted(B);
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Image Before = Cmos();
    const Image W = testimg::AfterWrite(Before, C.Offset, C.Bytes);
    const size_t Mark = P.Trace.Mark();
    ASSERT_EQ(Access->Write(nullptr, nullptr, C.Bytes.data(), static_cast<uint32_t>(C.Bytes.size()), C.Offset),
              EFI_SUCCESS);

    std::vector<Event> Expected;
    AppendMirroredStore(Expected, Before, W);
    EXPECT_EQ(Since(Mark), Expected);
    EXPECT_EQ(Cmos(), W);
    EXPECT_EQ(testimg::Slice(Mirror()->Image, 0x0E, 0xFF), testimg::Slice(W, 0x0E, 0xFF));
  }
}

TEST_P(CmosPpiTrafficTest, WriteWithoutAMirrorReadsAndStoresAllOf0x0EUpTo0xFF) {
  const Image B = testimg::Healthy(0x4C);
  const CMOS_ACCESS_PPI *Access = Booted(B, false);
  const uint8_t Value = static_cast<uint8_t>(B[0x40] ^ 0x01);
  const Image W = testimg::AfterWrite(B, 0x40, {Value});
  const size_t Mark = P.Trace.Mark();
  ASSERT_EQ(Access->Write(nullptr, nullptr, &Value, 1, 0x40), EFI_SUCCESS);

  std::vector<Event> Expected = {GetHobList()};
  for (unsigned O = 0x0E; O < 256; ++O) {
    testimg::AppendRead(Expected, static_cast<uint8_t>(O), B[O]);
    if (O == 0x30) {
      testimg::AppendRead(Expected, 0x31, B[0x31]);
    }
  }
  Expected.push_back(GetHobList());
  for (unsigned O = 0x0E; O < 256; ++O) {
    testimg::AppendWrite(Expected, static_cast<uint8_t>(O), W[O]);
  }
  EXPECT_EQ(Since(Mark), Expected);
  EXPECT_EQ(Cmos(), W);
}

TEST_P(CmosPpiTrafficTest, ReadServesTheMirrorAndReloadsItWhenTheFieldsDiffer) {
  const Image B = testimg::Healthy(0x61);
  const CMOS_ACCESS_PPI *Access = Booted(B);
  uint8_t Bytes[242];
  size_t Mark = P.Trace.Mark();
  ASSERT_EQ(Access->Read(nullptr, nullptr, Bytes, 242, 0x0E), EFI_SUCCESS);
  std::vector<Event> Expected = {GetHobList()};
  testimg::AppendFieldChecks(Expected, B);
  EXPECT_EQ(Since(Mark), Expected);
  EXPECT_EQ(testimg::Slice(Bytes, 0, 241), testimg::Slice(B, 0x0E, 0xFF));

  // Another agent stores a byte and fresh checksums: the fields differ from
  // the mirror's, so the next read reloads all of 0x0E..0xFF first.
  Image Changed = B;
  Changed[0x90] ^= 0xFF;
  testimg::Seal(Changed);
  P.Cmos.Load(Changed);
  Mark = P.Trace.Mark();
  ASSERT_EQ(Access->Read(nullptr, nullptr, Bytes, 1, 0x90), EFI_SUCCESS);
  EXPECT_EQ(Bytes[0], Changed[0x90]);
  Expected = {GetHobList()};
  testimg::AppendFieldChecks(Expected, Changed);
  testimg::AppendReload(Expected, Changed);
  EXPECT_EQ(Since(Mark), Expected);
}

// A read stops at the first byte that times out: the bytes before it are
// delivered, that one and the rest are left as the caller had them.
TEST_P(CmosPpiTrafficTest, ReadOfTheClockPollsAndStallsOnTheApicTimerUntilItTimesOut) {
  struct Case {
    const char *Name;
    uint32_t ClearPolls;  // register A polls that find UIP clear before it holds
    uint32_t Offset, Count;
  };
  const Case Cases[] = {
      {"held from the first poll", 0, 0x09, 1},
      {"clear at the first poll, held from the second", 1, 0x05, 4},
  };
  Image B = testimg::Healthy(0x6A);
  // An hours alarm, weekday, day and month that no zeroed or untouched byte reads as.
  B[0x05] = 0x21, B[0x06] = 0x05, B[0x07] = 0x24, B[0x08] = 0x12;
  const CMOS_ACCESS_PPI *Access = Booted(B);
  // Divisor 128: 10,414 counts a stall; a counter falling 4,000 counts a
  // reading ends each stall at its fourth reading.
  P.Apic.DivideConfiguration = 0x0A;
  P.Apic.Step = 4000;
  const uint32_t Base = P.Apic.Base();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    P.Apic.Count = 0xFFFFFFFF;
    P.Cmos.SetUipAfterPolls(C.ClearPolls);

    const size_t Mark = P.Trace.Mark();
    uint8_t Bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(Access->Read(nullptr, nullptr, Bytes, C.Count, C.Offset), EFI_TIMEOUT);
    uint8_t Delivered[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    std::vector<Event> Expected = {GetHobList()};
    testimg::AppendFieldChecks(Expected, B);
    for (uint32_t N = 0; N < C.ClearPolls; ++N) {
      testimg::AppendRead(Expected, 0x0A, B[0x0A]);
      testimg::AppendRead(Expected, static_cast<uint8_t>(C.Offset + N), B[C.Offset + N]);
      Delivered[N] = B[C.Offset + N];
    }
    EXPECT_EQ(testimg::Slice(Bytes, 0, 3), testimg::Slice(Delivered, 0, 3));
    uint32_t Count = 0xFFFFFFFF;
    for (int Poll = 0; Poll < 100; ++Poll) {
      testimg::AppendRead(Expected, 0x0A, static_cast<uint8_t>(B[0x0A] | 0x80));
      Expected.push_back(sim::Msr(0x1B, P.Apic.BaseMsr));
      Expected.push_back(sim::Mmio(Base + 0x3E0, 0x0A));
      for (int Reading = 0; Reading < 4; ++Reading, Count -= 4000) {
        Expected.push_back(sim::Mmio(Base + 0x390, Count));
      }
    }
    EXPECT_EQ(Since(Mark), Expected);
  }
}

TEST_P(CmosPpiTrafficTest, ResetStoresOnlyTheBytesThatDifferFromTheMirror) {
  Image B = testimg::Healthy(0x5D);
  B[0x57] = 0xC4;
  testimg::Seal(B);
  const CMOS_ACCESS_PPI *Access = Booted(B);
  const Image Reset = testimg::Reset(B, true);
  const size_t Mark = P.Trace.Mark();
  ASSERT_EQ(Access->ResetToDefaults(nullptr, nullptr), EFI_SUCCESS);

  // The kept bytes from the hardware, then the range write's store.
  std::vector<Event> Expected;
  for (unsigned N = 0x0E; N <= 0x3F; ++N) {
    testimg::AppendRead(Expected, static_cast<uint8_t>(N), B[N]);
  }
  for (uint8_t Offset : {0x57, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F}) {
    testimg::AppendRead(Expected, Offset, B[Offset]);
  }
  AppendMirroredStore(Expected, B, Reset);
  EXPECT_EQ(Since(Mark), Expected);
  EXPECT_EQ(testimg::Slice(Cmos(), 0x0E, 0xFF), testimg::Slice(Reset, 0x0E, 0xFF));
}

INSTANTIATE_TEST_SUITE_P(Builds, CmosPpiTrafficTest, EveryBuild(), BuildName);
