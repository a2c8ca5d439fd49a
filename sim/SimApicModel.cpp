#include "SimApicModel.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

uint32_t ApicModel::ReadCurrentCount() {
  if (ReadLimit != 0 && ++Reads > ReadLimit) {
    std::fprintf(stderr, "APIC timer count read more than %llu times: the wait does not end\n",
                 static_cast<unsigned long long>(ReadLimit));
    std::abort();
  }
  const uint32_t Value = Count;
  if (RecordTimes) {
    ReadingTimes.push_back(Time);
  }
  if (++ReadsAtCount < ReadsPerStep) {
    return Value;
  }
  ReadsAtCount = 0;
  if (Periodic && Count < Step) {
    Time += uint64_t{Count} + 1;
    Count = InitialCount;
  } else {
    Time += Step;
    Count -= Step;
  }
  return Value;
}

}  // namespace sim
