// One fuzzed machine: the simulated platform, the reference model and the
// implementation under test, driven step by step from an input. After every
// step the platform must hold what the model holds and the invariants (port
// and RTC writes, HOB list and services table, MM7, stall lengths) must
// stand; any difference prints the steps and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CmosAccessPpi.h"
#include "CmosModel.h"
#include "FuzzInput.h"
#include "ModuleBuild.h"
#include "SimPlatform.h"

namespace fuzz {

class Session {
 public:
  using ModuleMaker = std::unique_ptr<builds::ModuleBuild> (*)(sim::Platform &);
  // The implementation under test is made by Make on the session's own platform.
  explicit Session(ModuleMaker Make);

  void Boot(uint8_t Bits, Input &In, bool First);

  void RunStep(Input &In);

  void PrintSteps() const;

  sim::Platform P;
  model::Machine M;

 private:
  std::unique_ptr<builds::ModuleBuild> Module;

  // Appends a HOB of another module to the list and to the model, keeping
  // Reserve bytes free after it; a HOB that does not fit is left out.
  std::string Plant(const ForeignHob &S, size_t Reserve);

  // The APIC timer in another mode: divide setting, step per reading, and
  // free-running from a count or periodic from an initial count anywhere in
  // the 32-bit range (at least the step).
  void SetTimer(Input &In);

  void Read(const Args &A);

  void Write(const Args &A, Input &In);

  void Begin(const std::string &What);

  void CheckStatus(EFI_STATUS Actual, model::Status Expected);

  // A refused call reaches neither a port nor a PEI service.
  void CheckNoAccess();

  // After an accepted write or reset on a mirror that agreed with CMOS, both
  // fields are valid for what CMOS holds.
  void CheckAcceptedWrite(bool MirrorAgreed);

  // Port 0x70 never sees bit 7; offsets 0x00..0x0D are written only as
  // registers A and B by the RTC initialisation of a boot.
  void CheckRtcWrites(bool DuringBoot);

  // No byte of the HOB list changes outside the record of the HOB the module
  // finds as its mirror and the HOBs added in this step; the current list
  // after a move is the one before it. The services table is never written.
  void CheckMemoryWrites();

  // What the module keeps in MM7 is the services pointer of the memory the
  // Foundation runs from: after a move, the new one.
  void CheckServicesPointer();

  // Every stall (an MSR read, the divide setting, then count readings) lasts
  // more counts than it asked for, by the timer model's own clock.
  void CheckStalls();

  void End();

  const CMOS_ACCESS_PPI *Ppi = nullptr;
  bool Booted = false;
  std::vector<std::string> History;
  std::vector<std::string> Problems;
  // The current HOB list and services table when the step began, and the
  // ranges of HOBs added during it.
  std::vector<uint8_t> ListBefore;
  EFI_PEI_SERVICES TableBefore;
  std::vector<std::pair<size_t, size_t>> Fresh;
};

}  // namespace fuzz
