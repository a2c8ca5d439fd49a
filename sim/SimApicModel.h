// The models behind the MSR and MMIO primitives: IA32_APIC_BASE (MSR 0x1B)
// and the local APIC timer's divide and current-count registers. Uses the
// standard library alone; the host backend of the primitives logs the reads.
#ifndef SIM_APIC_MODEL_H_
#define SIM_APIC_MODEL_H_

#include <cstdint>
#include <vector>

namespace sim {

// IA32_APIC_BASE and the local APIC timer. The Current Count Register returns
// its count and then steps down by Step on every ReadsPerStep-th read (every
// read by default), wrapping from 0 to 0xFFFFFFFF, or, in periodic mode,
// reloading the initial count after 0.
class ApicModel {
 public:
  uint64_t BaseMsr = 0xFEE00900;  // BSP, enabled, base 0xFEE00000
  uint32_t DivideConfiguration = 0x0B;
  uint32_t Count = 0xFFFFFFFF;
  uint32_t Step = 1;
  // Readings that return the same count before it steps: a slow timer.
  uint32_t ReadsPerStep = 1;
  // When nonzero, the program stops with a message once the count has been
  // read more often than this: a wait that never ends would otherwise fill
  // memory with its log before any time limit strikes.
  uint64_t ReadLimit = 0;
  bool Periodic = false;
  uint32_t InitialCount = 0xFFFFFFFF;
  // When set, every reading of the count appends the counts that had passed
  // by then to ReadingTimes: the true length of a wait, for checks that no
  // stall ends early. A reload passes the counts down to 0 and the reload itself.
  bool RecordTimes = false;
  std::vector<uint64_t> ReadingTimes;

  uint32_t Base() const { return static_cast<uint32_t>(BaseMsr & 0xFFFFF000u); }
  void SetPeriodic(uint32_t Initial) { Periodic = true; InitialCount = Initial; Count = Initial; }
  uint32_t ReadCurrentCount();

 private:
  uint32_t ReadsAtCount = 0;
  uint64_t Reads = 0;
  uint64_t Time = 0;
};

}  // namespace sim

#endif
