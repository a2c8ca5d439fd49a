// Busy-wait on the local APIC timer, which the platform has started counting down.
#ifndef APIC_TIMER_STALL_H_
#define APIC_TIMER_STALL_H_

#include "CmosPiTypes.h"

constexpr UINT32 IA32_APIC_BASE_MSR = 0x1B;
constexpr UINT32 APIC_TIMER_CURRENT_COUNT = 0x390;
constexpr UINT32 APIC_TIMER_DIVIDE_CONFIGURATION = 0x3E0;
// Input clock of the APIC timer before division; fixed, never measured.
constexpr UINT32 APIC_TIMER_CLOCK_HZ = 1333000000u;
// Identical back-to-back counter readings after which the timer counts as stopped.
// A count of 1333 MHz / 128 lasts under 100 ns and even a slow 19.2 MHz crystal
// divided by 128 changes every 6.7 us: far fewer readings than this at any
// plausible MMIO read speed, while a timer that never started still ends the wait.
constexpr UINT32 APIC_TIMER_STOPPED_READINGS = 0x10000;

UINT32 ApicTimerStall(UINT32 Microseconds);

#endif
