// A simulated platform booted through the entry of one build of the module,
// with the mirror HOB read straight from the stand-in's HOB buffer and
// CMOS_ACCESS_PPI taken from its PPI database, as another PEI module would
// find them.
#ifndef CMOS_BOOT_FIXTURE_H_
#define CMOS_BOOT_FIXTURE_H_

#include <memory>
#include <string>
#include <tuple>

#include "CmosAccessPpi.h"
#include "CmosMirrorHob.h"
#include "CmosTestImages.h"
#include "ModuleBuild.h"
#include "SimFixture.h"

class CmosBootTest : public SimTest {
 protected:
  // The build under test: the host build, unless a suite runs on every build.
  virtual const builds::Kind &Build() const { return builds::Host(); }
  builds::ModuleBuild &Module() {
    if (!Made) {
      Made = builds::Make(Build(), P);
    }
    return *Made;
  }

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
    return Module().Entry();
  }

  std::vector<std::pair<uint8_t, uint8_t>> WritesSince(size_t Mark) const {
    return testimg::CmosWrites(P.Trace.Ports(Mark));
  }

 private:
  std::unique_ptr<builds::ModuleBuild> Made;
};

// A suite that runs once on every build this binary has (builds::All()).
class CmosBuildTest : public CmosBootTest, public ::testing::WithParamInterface<builds::Kind> {
 protected:
  const builds::Kind &Build() const override { return GetParam(); }
};

// The same with a parameter of the suite's own beside the build.
template <class T>
class CmosBuildTestWith : public CmosBootTest,
                          public ::testing::WithParamInterface<std::tuple<builds::Kind, T>> {
 protected:
  const builds::Kind &Build() const override { return std::get<0>(this->GetParam()); }
  const T &Param() const { return std::get<1>(this->GetParam()); }
};

inline std::string BuildName(const ::testing::TestParamInfo<builds::Kind> &Info) { return Info.param.Name; }
inline auto EveryBuild() { return ::testing::ValuesIn(builds::All()); }


#endif
