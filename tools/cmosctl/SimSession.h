// Running the module on the simulated platform and observing, from outside,
// what it did: the ordered log, the stand-in's records, CMOS through the back
// door and the mirror HOB straight from the HOB list.
#ifndef CMOSCTL_SIM_SESSION_H_
#define CMOSCTL_SIM_SESSION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "CmosAccessPpi.h"
#include "ImageFile.h"
#include "SimPlatform.h"

namespace cmosctl {

struct PlatformFaults {
  bool NoVariablePpi = false;
  bool FailCreateHob = false;
  bool FailInstallPpi = false;
  bool RtcStuck = false;  // register A reports an update at every poll
};

// A platform with CMOS loaded and the services pointer stored, on which module
// functions can be called directly; no entry has run, so no mirror exists.
class ScratchPlatform {
 public:
  explicit ScratchPlatform(const CmosImage &Image);
  CmosImage Cmos() const;
  sim::Platform P;
};

enum class Verdict { Healthy, LowRepaired, FullReset };
std::string VerdictKey(Verdict V);

struct BootObservation {
  CmosImage Before{};  // CMOS as the boot found it
  CmosImage After{};   // CMOS when the entry returned
  std::vector<uint8_t> RegisterAWrites;
  std::vector<uint8_t> RegisterBWrites;

  Verdict Outcome = Verdict::Healthy;
  // Low field as found and as the verification wrote it to CMOS.
  uint16_t LowFound = 0;
  std::optional<uint16_t> LowWritten;
  std::vector<std::pair<uint8_t, uint8_t>> RepairWrites;  // offset, byte

  // Recovery, seen as the LocatePpi call for the variable-write PPI.
  bool VariablePpiLocated = false;
  std::optional<sim::VariableRecord> Saved;
  size_t ResetWrites = 0;
  std::vector<uint8_t> ResetChanged;  // offsets whose byte the reset changed

  bool CreateHobCalled = false;
  EFI_STATUS CreateHobStatus = EFI_SUCCESS;
  bool MirrorFound = false;
  uint8_t MirrorValid = 0;
  CmosImage MirrorImage{};
  std::vector<uint8_t> MirrorDiffers;  // offsets 0x0E..0xFF where the mirror is not CMOS

  bool InstallPpiCalled = false;
  bool PpiInstalled = false;
  EFI_STATUS EntryStatus = EFI_SUCCESS;
};

// One boot of the module on Image with the given faults, observed.
class SimBoot {
 public:
  SimBoot(const CmosImage &Image, const PlatformFaults &Faults);
  SimBoot(const SimBoot &) = delete;
  SimBoot &operator=(const SimBoot &) = delete;

  // The installed CMOS_ACCESS_PPI as another module finds it, or nullptr.
  const CMOS_ACCESS_PPI *Ppi() const;

  sim::Platform P;
  BootObservation Seen;
  size_t BootEvents = 0;  // log entries of the boot itself
};

}  // namespace cmosctl

#endif
