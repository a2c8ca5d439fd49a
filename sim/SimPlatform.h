// One simulated machine: the log, the CMOS/RTC, the APIC and MSR models and
// the PEI Foundation stand-in, made the platform that the six primitives and
// the stand-in's services reach, and the module's entry run on it. This
// header brings in every piece of the simulation; tests, tools and the
// emulator include it alone. Uses the other sim headers and the module's entry.
#ifndef SIM_PLATFORM_H_
#define SIM_PLATFORM_H_

#include <string>
#include <vector>

#include "CmosPiTypes.h"
#include "SimApicModel.h"
#include "SimCmosDevice.h"
#include "SimLog.h"
#include "SimPageBuffer.h"
#include "SimPeiFoundation.h"

namespace sim {

// One simulated machine. Constructing it makes it the platform that the six
// primitives reach; destroying it detaches it. One exists at a time.
class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform &Current();

  Log Trace;
  CmosDevice Cmos;
  ApicModel Apic;
  PeiFoundation Pei;
  // What StorePeiServicesPointer kept, as MM7 would on the target.
  const EFI_PEI_SERVICES **StoredServices = nullptr;
  // Whether service calls are written to the log (they always are recorded by the stand-in).
  bool LogServices = true;
  // Accesses the models do not implement (another MSR, another MMIO address).
  std::vector<std::string> Faults;

  // Runs the module's entry as the PEI Foundation would, with Pei.Services().
  EFI_STATUS Boot();
  // The services pointer the last Boot() handed the entry.
  const EFI_PEI_SERVICES **EntryServices = nullptr;
};

}  // namespace sim

#endif
