#include "SimPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "CmosPlatform.h"

namespace sim {

namespace {
// Not owned: the Platform constructor sets it and the destructor clears it.
Platform *gCurrent = nullptr;
}

Platform::Platform() {
  // When this throws, the destructor does not run for the new object, so the existing platform
  // stays current.
  if (gCurrent != nullptr) {
    throw std::logic_error("only one simulated platform may exist at a time");
  }
  gCurrent = this;
}

Platform::~Platform() { gCurrent = nullptr; }

Platform &Platform::Current() {
  if (gCurrent == nullptr) {
    std::fputs("no simulated platform exists\n", stderr);
    std::abort();
  }
  return *gCurrent;
}

// Does not call Pei.Restart(), so a second boot sees the HOBs and PPIs left by the first unless
// the caller restarts it. EntryServices keeps the pointer given here even after a move.
EFI_STATUS Platform::Boot() {
  EntryServices = Pei.Services();
  return CmosPeiEntryPoint(nullptr, EntryServices);
}

}  // namespace sim
