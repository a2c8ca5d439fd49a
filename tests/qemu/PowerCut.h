// A power cut in the middle of a module call: the call runs one instruction at
// a time (the trap flag, a debug-exception handler of the kernel's), every OUT
// to a CMOS data port (0x71, 0x73) is counted, and just before the one after
// the K-th the handler calls the cut instead, which never returns. What CMOS
// then holds is what the battery kept.
#ifndef POWER_CUT_H_
#define POWER_CUT_H_

#include <stdint.h>

namespace kernel {

typedef void (*POWER_CUT)(uint32_t DataWrites);

// Loads the kernel's interrupt table (the debug exception only) and arms the count.
void ArmPowerCut(uint32_t After, POWER_CUT Cut);
// Sets the trap flag: from the next instruction on, every one is stepped.
void StartStepping();
// Clears it; returns the data-port writes counted since ArmPowerCut.
uint32_t StopStepping();

}  // namespace kernel

#endif
