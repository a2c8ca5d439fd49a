#include "platform/ApicTimerStall.h"

#include <vector>

#include "SimFixture.h"

namespace {

using sim::Event;
using sim::EventKind;
using sim::Mmio;
using sim::Msr;

constexpr uint64_t kCountRegister = 0xFEE00390;

class ApicTimerStallTest : public SimTest {
 protected:
  // A stall that never ends stops the program instead of exhausting memory;
  // the longest wait here takes about 131,000 readings.
  void SetUp() override { P.Apic.ReadLimit = 1000000; }

  // The values of every Current Count Register reading, in order.
  std::vector<uint64_t> CountRegisterValues() const {
    std::vector<uint64_t> Values;
    for (const Event &E : P.Trace.All()) {
      if (E.Kind == EventKind::MmioRead && E.Address == kCountRegister) {
        Values.push_back(E.Value);
      }
    }
    return Values;
  }

  // Restarts the timer, runs one stall and returns how often it read the count.
  size_t CountReadings(uint32_t Microseconds, uint32_t Step, uint32_t Start = 0xFFFFFFFF) {
    P.Trace.Clear();
    P.Apic.Count = Start;
    P.Apic.Step = Step;
    EXPECT_EQ(ApicTimerStall(Microseconds), Microseconds);
    size_t Readings = 0;
    for (const Event &E : P.Trace.All()) {
      Readings += E.Kind == EventKind::MmioRead && E.Address == P.Apic.Base() + 0x390;
    }
    return Readings;
  }
};

// At divisor 128 (10,414,062 Hz) 1 us is 10 counts.
TEST_F(ApicTimerStallTest, ReadsTheBaseAndDividerThenEndsAfterTicksPlusOneCounts) {
  P.Apic.DivideConfiguration = 0x0A;
  EXPECT_EQ(ApicTimerStall(1), 1u);

  std::vector<Event> Expected{Msr(0x1B, 0xFEE00900), Mmio(0xFEE003E0, 0x0A)};
  // The first reading, then 11 more: the wait ends once 11 counts have passed, not 10.
  for (uint32_t Reading = 0; Reading < 12; ++Reading) {
    Expected.push_back(Mmio(kCountRegister, 0xFFFFFFFF - Reading));
  }
  EXPECT_EQ(P.Trace.All(), Expected);
}

TEST_F(ApicTimerStallTest, CountsOneMoreThanTicksOnAStepOneCounter) {
  P.Apic.DivideConfiguration = 0x0A;
  struct {
    uint32_t Microseconds;
    size_t Readings;
  } const Cases[] = {
      {0, 2},        // no ticks: the counter must still move once
      {1, 12},       // 10 ticks
      {100, 1043},   // 1041 ticks
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Microseconds);
    EXPECT_EQ(CountReadings(C.Microseconds, 1), C.Readings);
  }
}

struct TickCase {
  uint32_t DivideConfiguration;
  uint32_t Microseconds;
  uint32_t Ticks;
};

const TickCase kTickCases[] = {
    // Bits 0..3 through the whole divisor table, 1000 us each.
    {0x0, 1000, 666500},  {0x1, 1000, 333250},  {0x2, 1000, 166625},  {0x3, 1000, 83312},
    {0x4, 1000, 666500},  {0x5, 1000, 333250},  {0x6, 1000, 166625},  {0x7, 1000, 83312},
    {0x8, 1000, 41656},   {0x9, 1000, 20828},   {0xA, 1000, 10414},   {0xB, 1000, 1333000},
    {0xC, 1000, 41656},   {0xD, 1000, 20828},   {0xE, 1000, 10414},   {0xF, 1000, 1333000},
    // Bits above 3 do not reach the divisor.
    {0xFFFFFFFA, 1000, 10414},
    {0x000000F3, 1000, 83312},
    {0x12345670, 1000, 666500},
    // The product needs 64 bits: 1,333,000,000 x 1,000,000.
    {0xB, 1000000, 1333000000},
    // The frequency is truncated (10,414,062 Hz) before it is multiplied.
    {0xA, 2000000, 20828124},
    // 162,927.99999 counts: the quotient is truncated, never rounded.
    {0xA, 15645, 162927},
    // 5,332,000,000,000 counts do not fit 32 bits: the low 32 bits are the ticks.
    {0xB, 4000000000u, 1945585664},
};

// A counter stepping by exactly Ticks per reading takes two steps to pass
// Ticks; one stepping by Ticks + 1 passes it in one. Together they pin Ticks.
TEST_F(ApicTimerStallTest, TickCountFollowsTheDivideConfiguration) {
  for (const TickCase &C : kTickCases) {
    SCOPED_TRACE(sim::Hex(C.DivideConfiguration, 8) + " " + std::to_string(C.Microseconds) + " us");
    P.Apic.DivideConfiguration = C.DivideConfiguration;
    EXPECT_EQ(CountReadings(C.Microseconds, C.Ticks), 3u);
    EXPECT_EQ(CountReadings(C.Microseconds, C.Ticks + 1), 2u);
  }
}

TEST_F(ApicTimerStallTest, CounterWrapFromZeroDoesNotChangeTheWait) {
  P.Apic.DivideConfiguration = 0x0A;  // 1 us = 10 ticks
  for (uint32_t Start : {0u, 5u, 10u, 11u, 0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(Start);
    EXPECT_EQ(CountReadings(1, 1, Start), 12u);
  }
  // Stepping by 4 across the wrap: 3, 0xFFFFFFFF, 0xFFFFFFFB, 0xFFFFFFF7 is 12 counts.
  EXPECT_EQ(CountReadings(1, 4, 3), 4u);
  EXPECT_EQ(CountReadings(1, 4, 0xFFFFFFFF), 4u);
  // From 1 the reading across the wrap counts 2 of its 4 counts (down to 0 and
  // the wrap): one reading more, never one fewer.
  EXPECT_EQ(CountReadings(1, 4, 1), 5u);
}

// A periodic timer that reloads four readings into a 1000 us wait at divisor
// 128 (10,414 ticks: 10,416 readings when nothing reloads). A reload counts
// as the way down to 0 and the reload itself, whatever the initial count: a
// rise of less than 2^31, from an initial count of 2^31 or more, is no more
// elapsed time than a larger one, and must not end the wait early.
TEST_F(ApicTimerStallTest, ReloadCountsOneWhateverTheInitialCount) {
  P.Apic.DivideConfiguration = 0x0A;
  for (uint32_t Initial : {0x000F4240u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xC0000000u, 0xFFFFFFFEu,
                           0xFFFFFFFFu}) {
    SCOPED_TRACE(sim::Hex(Initial, 8));
    P.Apic.SetPeriodic(Initial);
    EXPECT_EQ(CountReadings(1000, 1, 3), 10416u);
    const std::vector<uint64_t> Counts = CountRegisterValues();
    ASSERT_GT(Counts.size(), 4u);
    EXPECT_EQ(Counts[3], 0u);
    EXPECT_EQ(Counts[4], Initial) << "the timer reloaded four readings in";
  }
}

TEST_F(ApicTimerStallTest, ApicBaseComesFromMsrBits12To35Truncated) {
  struct {
    uint64_t BaseMsr;
    uint32_t Base;
  } const Cases[] = {
      {0x00000000FEC00D00ull, 0xFEC00000},  // flag bits 8..11 are not address
      {0x0000000F12345800ull, 0x12345000},  // address bits 32..35 dropped
      {0xABCDEF0012345FFFull, 0x12345000},  // bits above 35 are not part of the field
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(sim::Hex(C.BaseMsr, 16));
    P.Trace.Clear();
    P.Apic.BaseMsr = C.BaseMsr;
    P.Apic.DivideConfiguration = 0x0A;
    P.Apic.Count = 100;
    EXPECT_EQ(ApicTimerStall(0), 0u);
    EXPECT_EQ(P.Trace.All(),
              (std::vector<Event>{Msr(0x1B, C.BaseMsr), Mmio(C.Base + 0x3E0, 0x0A),
                                  Mmio(C.Base + 0x390, 100), Mmio(C.Base + 0x390, 99)}));
  }
}

// A 1 ms periodic tick at 1 GHz (1,000,000 counts) is shorter than the
// 1,333,000 ticks of a 1000 us stall at divisor 1: the reload is elapsed time.
TEST_F(ApicTimerStallTest, PeriodicReloadBelowTicksStillEndsTheWait) {
  P.Apic.DivideConfiguration = 0x0B;
  P.Apic.SetPeriodic(1000000);
  P.Apic.Step = 1000;
  EXPECT_EQ(ApicTimerStall(1000), 1000u);
  const std::vector<uint64_t> Counts = CountRegisterValues();
  // Reading 0 is the first; 1..1000 pass a million counts down to 0; reading
  // 1001 is the reload, one count; 333 readings of 1000 more pass 1,333,000.
  ASSERT_EQ(Counts.size(), 1 + 1000 + 1 + 333u);
  EXPECT_EQ(Counts[1000], 0u);
  EXPECT_EQ(Counts[1001], 1000000u) << "the timer reloaded in the wait";
}

// A reload seen from a reading above 0 counts the way down from that reading
// to 0 and the reload itself, so the wait is not stretched by a whole period.
TEST_F(ApicTimerStallTest, ReloadCountsTheCountsDownFromThePreviousReading) {
  P.Apic.DivideConfiguration = 0x0B;  // 1000 us = 1,333,000 ticks
  P.Apic.SetPeriodic(1000000);
  P.Apic.Step = 400000;
  EXPECT_EQ(ApicTimerStall(1000), 1000u);
  const std::vector<uint64_t> Counts = CountRegisterValues();
  // 400,000 + 400,000, then 200,000 + 1 across the reload, then 400,000 more
  // passes 1,333,000 at the fifth reading.
  EXPECT_EQ(Counts, (std::vector<uint64_t>{1000000, 600000, 200000, 1000000, 600000}));
}

TEST_F(ApicTimerStallTest, StoppedCounterEndsAfterTheBoundOfIdenticalReadings) {
  P.Apic.DivideConfiguration = 0x0B;
  EXPECT_EQ(CountReadings(1000, 0, 0x12345678), 1 + APIC_TIMER_STOPPED_READINGS);
}

// A timer that holds each count for one reading fewer than the bound is slow,
// not stopped: the run of identical readings starts again at every step.
TEST_F(ApicTimerStallTest, SlowCounterIsNotTakenForAStoppedOne) {
  P.Apic.DivideConfiguration = 0x0A;  // 1 us = 10 ticks
  P.Apic.ReadsPerStep = APIC_TIMER_STOPPED_READINGS;
  // 10 counts after the first step do not pass 10 ticks; 20 after the second do.
  EXPECT_EQ(CountReadings(1, 10), 2 * APIC_TIMER_STOPPED_READINGS + 1);
}

}  // namespace
