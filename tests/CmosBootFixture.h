// A simulated platform booted through the module's entry, with the mirror HOB
// read straight from the stand-in's HOB buffer and CMOS_ACCESS_PPI taken from
// its PPI database, as another PEI module would find them.
#ifndef CMOS_BOOT_FIXTURE_H_
#define CMOS_BOOT_FIXTURE_H_

#include "CmosAccessPpi.h"
#include "CmosMirrorHob.h"
#include "CmosTestImages.h"
#include "SimFixture.h"

class CmosBootTest : public SimTest {
 protected:
  // The mirror record right after the 24-byte GUID HOB header, or nullptr.
  CMOS_MIRROR *Mirror() {
    // Found as another module would look for it: a HOB under the name long enough for the record.
    EFI_HOB_GUID_TYPE *Hob = P.Pei.FindGuidHob(testimg::kCmosMirrorHobGuid, 24 + 257);
    return Hob == nullptr ? nullptr
                          : reinterpret_cast<CMOS_MIRROR *>(reinterpret_cast<uint8_t *>(Hob) + 24);
  }

  const CMOS_ACCESS_PPI *Ppi() const {
    return static_cast<const CMOS_ACCESS_PPI *>(P.Pei.FindPpi(testimg::kCmosAccessPpiGuid));
  }

  testimg::Image Cmos() const { return P.Cmos.Snapshot(); }

  // Loads Hw into CMOS and runs the entry as the PEI Foundation would.
  EFI_STATUS BootWith(const testimg::Image &Hw) {
    P.Cmos.Load(Hw);
    return P.Boot();
  }

  std::vector<std::pair<uint8_t, uint8_t>> WritesSince(size_t Mark) const {
    return testimg::CmosWrites(P.Trace.Ports(Mark));
  }
};

#endif
