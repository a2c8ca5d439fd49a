// Differential fuzzer of the CMOS PEIM. Each input is one simulated machine:
// a boot on a CMOS image with platform faults, in temporary or permanent
// memory, on a HOB list that other modules' HOBs (under the mirror's name or
// not, short, or damaged) may precede, then a sequence of PPI calls, writes by
// another agent straight into CMOS, changes of the mirror's Valid byte, an RTC
// held in its update cycle, GetHobList failing, HOBs added to the list, the
// PEI Foundation's move to permanent memory, APIC timers of other modes and
// counts, and reboots. After every step the simulated platform must hold what
// the reference model holds, and the invariants of FuzzSession.h must stand;
// any difference aborts with a report.
//
// Built with CMOS_FUZZ_IMAGE, the implementation under test is the shipped
// PE32 image run by the CPU emulator, with the same steps and invariants; the
// image's own edges are counted for libFuzzer beside the driver's, and
// CMOS_FUZZ_PLANTED_FAULT names a fault to plant in its code (the planted-
// fault check).
//
// Input layout (bytes taken from the front; zeros once the input runs out):
//   image mode, boot faults, 256 image bytes, the image mode's extra bytes,
//   the HOBs the boot faults ask for, then steps: an opcode byte and its
//   arguments (see Session::RunStep).

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "CmosModel.h"
#include "FuzzInput.h"
#include "FuzzSession.h"
#include "ModuleBuild.h"
#include "SimPlatform.h"
#ifdef CMOS_FUZZ_IMAGE
#include "ImageRunner.h"
#endif

using namespace fuzz;

namespace {

constexpr unsigned kMaxSteps = 48;

#ifdef CMOS_FUZZ_IMAGE
// Edges between the image's blocks, as libFuzzer's extra coverage counters.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t gImageEdges[4096];
#endif

std::unique_ptr<builds::ModuleBuild> MakeModule(sim::Platform &P) {
#ifdef CMOS_FUZZ_IMAGE
  std::unique_ptr<builds::ModuleBuild> M = builds::Make(builds::Image(), P);
  static const char *const Fault = std::getenv("CMOS_FUZZ_PLANTED_FAULT");
  if (Fault != nullptr) {
    M->Runner()->Plant(Fault);
  }
  M->Runner()->CountEdges(gImageEdges, sizeof(gImageEdges));
  return M;
#else
  return builds::Make(builds::Host(), P);
#endif
}

}  // namespace

#ifdef CMOS_FUZZ_IMAGE
// The simulation, the model and the emulator allocate at every boot and
// every run started; without a stack trace kept per allocation, ASan checks
// the same at less cost.
extern "C" const char *__asan_default_options() { return "malloc_context_size=0"; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In(Data, Size);
  const uint8_t Mode = In.Byte();
  const uint8_t Faults = In.Byte();
  model::Image Image{};
  for (uint8_t &B : Image) {
    B = In.Byte();
  }
  ShapeImage(Image, Mode, In);

  auto S = std::make_unique<Session>(MakeModule);
  S->P.Cmos.Load(std::vector<uint8_t>(Image.begin(), Image.end()));
  S->M.Cmos = Image;
  S->Boot(Faults, In, true);
  for (unsigned Step = 0; Step < kMaxSteps && !In.Done(); ++Step) {
    S->RunStep(In);
  }
  // CMOS_FUZZ_VERBOSE=1 lists the steps of every input, to see what a seed does.
  static const bool Verbose = std::getenv("CMOS_FUZZ_VERBOSE") != nullptr;
  if (Verbose) {
    S->PrintSteps();
  }
  return 0;
}
