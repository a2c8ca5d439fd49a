#include "platform/CmosPort.h"

#include <vector>

#include "SimFixture.h"

namespace {

using sim::Event;
using sim::In;
using sim::Mmio;
using sim::Msr;
using sim::Out;

constexpr uint32_t kApicBase = 0xFEE00000;
// Register A as the firmware leaves it, so that a poll reads 0xA6 while UIP is set.
constexpr uint8_t kRegisterA = 0x26;

class CmosPortTest : public SimTest {
 protected:
  void SetUp() override {
    // Every CMOS byte distinct from its offset, so a wrong offset reads a wrong value.
    for (unsigned Offset = 0; Offset < 256; ++Offset) {
      P.Cmos.Poke(static_cast<uint8_t>(Offset), static_cast<uint8_t>(Offset ^ 0x5A));
    }
    P.Cmos.Poke(RTC_REGISTER_A, kRegisterA);
    // A timer that moves more than a 1000 us stall's 1,333,000 counts per reading,
    // so each stall is two counter readings and the logs stay short.
    P.Apic.DivideConfiguration = 0x0B;
    P.Apic.Step = 0x01000000;
    P.Apic.ReadLimit = 10000;  // a stall that never ends stops the program
  }

  // The traffic of one stall on that timer: the MSR, the divide register, then
  // a first and a last reading of the count.
  void ExpectStall(std::vector<Event> &Expected) {
    Expected.push_back(Msr(0x1B, P.Apic.BaseMsr));
    Expected.push_back(Mmio(kApicBase + 0x3E0, 0x0B));
    for (int Reading = 0; Reading < 2; ++Reading) {
      Expected.push_back(Mmio(kApicBase + 0x390, ExpectedCount));
      ExpectedCount -= P.Apic.Step;
    }
  }

  uint32_t ExpectedCount = 0xFFFFFFFF;
};

struct BankCase {
  uint8_t Offset;
  uint16_t IndexPort;
};

// Bit 7 picks the bank and the index byte is always the whole offset.
const BankCase kBankCases[] = {
    {0x00, 0x70}, {0x0E, 0x70}, {0x7F, 0x70}, {0x80, 0x72}, {0xC3, 0x72}, {0xFF, 0x72},
};

TEST_F(CmosPortTest, ByteReadSelectsTheBankAndWritesTheFullOffset) {
  for (const BankCase &C : kBankCases) {
    SCOPED_TRACE(sim::Hex(C.Offset));
    P.Trace.Clear();
    uint8_t Value = 0;
    CmosReadByte(C.Offset, &Value);
    const uint8_t Stored = static_cast<uint8_t>(C.Offset ^ 0x5A);
    EXPECT_EQ(Value, Stored);
    EXPECT_EQ(P.Trace.All(),
              (std::vector<Event>{Out(C.IndexPort, C.Offset),
                                  In(static_cast<uint16_t>(C.IndexPort + 1), Stored)}));
  }
}

TEST_F(CmosPortTest, ByteWriteSelectsTheBankAndStoresOnlyThatByte) {
  for (const BankCase &C : kBankCases) {
    SCOPED_TRACE(sim::Hex(C.Offset));
    std::vector<uint8_t> Before = P.Cmos.Snapshot();
    P.Trace.Clear();
    const uint8_t Value = static_cast<uint8_t>(~C.Offset);
    CmosWriteByte(C.Offset, Value);
    EXPECT_EQ(P.Trace.All(),
              (std::vector<Event>{Out(C.IndexPort, C.Offset),
                                  Out(static_cast<uint16_t>(C.IndexPort + 1), Value)}));
    Before[C.Offset] = Value;
    EXPECT_EQ(P.Cmos.Snapshot(), Before);
  }
}

TEST_F(CmosPortTest, GuardedReadOfAClockRegisterWithUipClearPollsOnceAndDoesNotStall) {
  for (uint8_t Offset : {uint8_t{0x00}, uint8_t{0x09}}) {
    SCOPED_TRACE(sim::Hex(Offset));
    P.Trace.Clear();
    uint8_t Value = 0;
    EXPECT_EQ(CmosReadGuarded(nullptr, Offset, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, Offset ^ 0x5A);
    EXPECT_EQ(P.Trace.All(), (std::vector<Event>{Out(0x70, 0x0A), In(0x71, kRegisterA),
                                                 Out(0x70, Offset), In(0x71, Offset ^ 0x5A)}));
  }
}

TEST_F(CmosPortTest, GuardedReadTimesOutAfterOneHundredPollsAndStalls) {
  P.Cmos.SetUipAlways();
  uint8_t Value = 0xC7;
  EXPECT_EQ(CmosReadGuarded(nullptr, 0x09, &Value), EFI_TIMEOUT);
  EXPECT_EQ(Value, 0xC7) << "the caller's byte is left alone";

  std::vector<Event> Expected;
  for (int Poll = 0; Poll < 100; ++Poll) {
    Expected.push_back(Out(0x70, 0x0A));
    Expected.push_back(In(0x71, 0x80 | kRegisterA));
    ExpectStall(Expected);
  }
  EXPECT_EQ(P.Trace.All(), Expected);
  for (const Event &E : P.Trace.Ports()) {
    EXPECT_NE(E, Out(0x70, 0x09)) << "offset 0x09 was selected";
  }
}

TEST_F(CmosPortTest, GuardedReadSucceedsWhenUipClearsAtTheLastPoll) {
  P.Cmos.SetUipForNextPolls(99);
  uint8_t Value = 0;
  EXPECT_EQ(CmosReadGuarded(nullptr, 0x04, &Value), EFI_SUCCESS);
  EXPECT_EQ(Value, 0x04 ^ 0x5A);

  std::vector<Event> Expected;
  for (int Poll = 0; Poll < 99; ++Poll) {
    Expected.push_back(Out(0x70, 0x0A));
    Expected.push_back(In(0x71, 0x80 | kRegisterA));
    ExpectStall(Expected);
  }
  Expected.insert(Expected.end(), {Out(0x70, 0x0A), In(0x71, kRegisterA), Out(0x70, 0x04),
                                   In(0x71, 0x04 ^ 0x5A)});
  EXPECT_EQ(P.Trace.All(), Expected);
}

TEST_F(CmosPortTest, GuardedReadAboveTheClockRegistersReadsAtOnce) {
  // UIP stays set: any poll of register A would stall and time out.
  P.Cmos.SetUipAlways();
  P.Cmos.Poke(RTC_REGISTER_A, 0x80 | kRegisterA);
  for (const BankCase &C : {BankCase{0x0A, 0x70}, BankCase{0x0B, 0x70}, BankCase{0x0D, 0x70},
                            BankCase{0x0E, 0x70}, BankCase{0x7F, 0x70}, BankCase{0x80, 0x72},
                            BankCase{0xFF, 0x72}}) {
    SCOPED_TRACE(sim::Hex(C.Offset));
    P.Trace.Clear();
    const uint8_t Stored = P.Cmos.Peek(C.Offset);
    uint8_t Value = 0;
    EXPECT_EQ(CmosReadGuarded(nullptr, C.Offset, &Value), EFI_SUCCESS);
    EXPECT_EQ(Value, Stored);
    EXPECT_EQ(P.Trace.All(),
              (std::vector<Event>{Out(C.IndexPort, C.Offset),
                                  In(static_cast<uint16_t>(C.IndexPort + 1), Stored)}));
  }
}

struct RtcCase {
  const char *Name;
  uint8_t RegisterB;    // before initialisation
  bool ClockChangesB;   // the clock rewrites B once SET is written
  uint8_t ChangedB;
  uint8_t FirstWrite;   // step 6
  uint8_t SecondRead;   // step 8
  uint8_t SecondWrite;  // step 10
};

const RtcCase kRtcCases[] = {
    {"B 0x7F then 0xFF", 0x7F, false, 0, 0xFF, 0xFF, 0x7F},
    // Built from the second read: a value taken from the first read would give 0x12.
    {"B changes under SET", 0x12, true, 0xC5, 0x92, 0xC5, 0x45},
    {"SET already set", 0x80, false, 0, 0x80, 0x80, 0x00},
};

TEST_F(CmosPortTest, RtcInitializeProgramsAAndSetsThenClearsSetInB) {
  for (const RtcCase &C : kRtcCases) {
    SCOPED_TRACE(C.Name);
    P.Trace.Clear();
    P.Cmos.Poke(RTC_REGISTER_A, 0xFF);
    P.Cmos.Poke(RTC_REGISTER_B, C.RegisterB);
    P.Cmos.SetUipAlways();  // register A is written without a look at UIP
    const std::vector<uint8_t> Before = P.Cmos.Snapshot();
    P.Cmos.AfterPortWrite = [&](uint16_t Port, uint8_t Value) {
      if (C.ClockChangesB && Port == 0x71 && Value == C.FirstWrite) {
        P.Cmos.Poke(RTC_REGISTER_B, C.ChangedB);
      }
    };

    RtcInitialize();
    P.Cmos.AfterPortWrite = nullptr;

    EXPECT_EQ(P.Trace.All(),
              (std::vector<Event>{Out(0x70, 0x0A), Out(0x71, 0x26), Out(0x70, 0x0B),
                                  In(0x71, C.RegisterB), Out(0x70, 0x0B), Out(0x71, C.FirstWrite),
                                  Out(0x70, 0x0B), In(0x71, C.SecondRead), Out(0x70, 0x0B),
                                  Out(0x71, C.SecondWrite)}));
    std::vector<uint8_t> Expected = Before;
    Expected[RTC_REGISTER_A] = 0x26;
    Expected[RTC_REGISTER_B] = C.SecondWrite;
    EXPECT_EQ(P.Cmos.Snapshot(), Expected) << "only registers A and B change";
  }
}

}  // namespace
