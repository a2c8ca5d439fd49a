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

// 64-by-32 unsigned division by shift and subtract: no libgcc helper on IA32.
UINT64 DivU64x32(UINT64 Dividend, UINT32 Divisor) {
  UINT64 Quotient = 0;
  UINT64 Remainder = 0;
  for (INT32 Bit = 63; Bit >= 0; --Bit) {
    Remainder = (Remainder << 1) | ((Dividend >> Bit) & 1);
    if (Remainder >= Divisor) {
      Remainder -= Divisor;
      Quotient |= static_cast<UINT64>(1) << Bit;
    }
  }
  return Quotient;
}

}  // namespace

UINT32 ApicTimerStall(UINT32 Microseconds) {
  const UINT64 BaseMsr = AsmReadMsr64(IA32_APIC_BASE_MSR);
  // Bits 12..35 hold the base; address bits above 31 are dropped.
  const UINT32 ApicBase = static_cast<UINT32>(((BaseMsr >> 12) & 0xFFFFFF) << 12);
  const UINT32 Index = MmioRead32(ApicBase + APIC_TIMER_DIVIDE_CONFIGURATION) & 0xF;
  const UINT32 Frequency = APIC_TIMER_CLOCK_HZ / mApicTimerDivisor[Index];
  const UINT32 Ticks = static_cast<UINT32>(
      DivU64x32(static_cast<UINT64>(Frequency) * Microseconds, 1000000));

  // Elapsed counts are the modular differences of consecutive readings, so a
  // step from 0 to 0xFFFFFFFF is one count. A jump of 2^31 or more cannot be
  // elapsed time: it is a periodic timer's reload, counted as one count.
  const UINTN CountAddress = ApicBase + APIC_TIMER_CURRENT_COUNT;
  UINT32 Previous = MmioRead32(CountAddress);
  UINT32 Elapsed = 0;
  UINT32 Unchanged = 0;
  for (;;) {
    const UINT32 Now = MmioRead32(CountAddress);
    const UINT32 Step = Previous - Now;
    if (Step == 0) {
      if (++Unchanged >= APIC_TIMER_STOPPED_READINGS) {
        break;
      }
    } else {
      Unchanged = 0;
      Elapsed += Step < 0x80000000u ? Step : 1;
    }
    Previous = Now;
    // Ends at the first reading where more than Ticks counts have passed.
    if (static_cast<INT32>(Ticks - Elapsed) < 0) {
      break;
    }
  }
  return Microseconds;
}
