#include "platform/ApicTimerStall.h"

#include "CmosPlatform.h"

namespace {

// Divisor for bits 0..3 of the Divide Configuration Register: bits 0, 1 and 3
// encode it, bit 2 is reserved and ignored.
constexpr UINT8 mApicTimerDivisor[16] = {2, 4, 8, 16, 2, 4, 8, 16, 32, 64, 128, 1, 32, 64, 128, 1};

constexpr bool CmosDivisorsFollowEncoding() {
  for (UINT32 Index = 0; Index < 16; ++Index) {
    const UINT32 V = ((Index >> 1) & 4) | (Index & 3);
    if (mApicTimerDivisor[Index] != (1u << ((V + 1) % 8))) {
      return false;
    }
  }
  return true;
}

static_assert(CmosDivisorsFollowEncoding(), "divisor = 2^((v + 1) mod 8), v from bits 0, 1, 3");
static_assert(mApicTimerDivisor[0x0B] == 1 && mApicTimerDivisor[0x0A] == 128, "known divisors");
static_assert(APIC_TIMER_CLOCK_HZ / 128 == 10414062, "frequency at divisor 128");

// (Frequency × Microseconds) / 1000000, low 32 bits, without a 64-bit
// division (a libgcc call on IA32). 1000000 is 64 × 15625: the product is
// shifted right by 6, which a floor division allows, and then divided by 15625
// with 32-bit divisions. Only the low 32 bits of the quotient are kept, as the
// wait needs: whole multiples of 15625 in the high word reach only quotient
// bits 32 and up, so the high word enters as its remainder alone. Below it
// the low word is divided in two 16-bit digits, each step dividing less than
// 15625 × 2^16 < 2^30 and giving a digit below 2^16.
UINT32 ApicTimerTicks(UINT32 Frequency, UINT32 Microseconds) {
  const UINT64 Scaled = (static_cast<UINT64>(Frequency) * Microseconds) >> 6;
  UINT32 Remainder = static_cast<UINT32>(Scaled >> 32) % 15625;
  UINT32 Low = static_cast<UINT32>(Scaled);
  UINT32 Quotient = 0;
  for (UINT32 Digit = 0; Digit < 2; ++Digit) {
    const UINT32 Dividend = (Remainder << 16) | (Low >> 16);
    Low <<= 16;
    Quotient = (Quotient << 16) | (Dividend / 15625);
    Remainder = Dividend % 15625;
  }
  return Quotient;
}

static_assert(1000000 == 64 * 15625, "the microsecond divisor splits into a shift and 15625");

}  // namespace

// Out of line: inlined into the guarded read, the wait's registers made that
// read save more of its own and keep its arguments on the stack.
__attribute__((noinline)) UINT32 ApicTimerStall(UINT32 Microseconds) {
  const UINT64 BaseMsr = AsmReadMsr64(IA32_APIC_BASE_MSR);
  // Bits 12..35 hold the base; address bits above 31 are dropped.
  const UINT32 ApicBase = static_cast<UINT32>(((BaseMsr >> 12) & 0xFFFFFF) << 12);
  const UINT32 Index = MmioRead32(ApicBase + APIC_TIMER_DIVIDE_CONFIGURATION) & 0xF;
  const UINT32 Frequency = APIC_TIMER_CLOCK_HZ / mApicTimerDivisor[Index];
  const UINT32 Ticks = ApicTimerTicks(Frequency, Microseconds);

  // Elapsed counts are taken between consecutive readings. A lower reading
  // has passed the difference. A higher one is a periodic timer's reload, or
  // a full-range counter's step from 0 to 0xFFFFFFFF: at least the counts
  // from the previous reading down to 0 and the reload itself have passed,
  // and nothing tells how many more, whatever the initial count. Counting only
  // those can make a wait longer than asked, never shorter. Counts still to
  // wait are kept unsigned, so no tick count is too large to compare.
  const UINTN CountAddress = ApicBase + APIC_TIMER_CURRENT_COUNT;
  UINT32 Previous = MmioRead32(CountAddress);
  UINT32 Remaining = Ticks;
  UINT32 Unchanged = 0;
  for (;;) {
    const UINT32 Now = MmioRead32(CountAddress);
    if (Now == Previous) {
      if (++Unchanged >= APIC_TIMER_STOPPED_READINGS) {
        break;
      }
      continue;
    }
    Unchanged = 0;
#ifndef CMOS_PLANTED_FAULT_RELOAD  // a rise taken as elapsed time below 2^31: the fuzz build's planted fault
    const UINT32 Step = Now < Previous ? Previous - Now : Previous + 1;
#else
    const UINT32 Step = Previous - Now < 0x80000000u ? Previous - Now : Previous + 1;
#endif
    // Ends at the first reading where more than Ticks counts have passed.
    if (Step > Remaining) {
      break;
    }
    Remaining -= Step;
    Previous = Now;
  }
  return Microseconds;
}
