// A simulated platform with the services pointer stored, CMOS loaded from an
// image and, when a test wants one, a mirror HOB planted in the stand-in's HOB
// list. The mirror's Valid and Image are read straight from the HOB buffer.
#ifndef CMOS_MIRROR_FIXTURE_H_
#define CMOS_MIRROR_FIXTURE_H_

#include <cstring>
#include <vector>

#include "CmosMirrorHob.h"
#include "CmosPlatform.h"
#include "CmosTestImages.h"
#include "SimFixture.h"

class CmosMirrorTest : public SimTest {
 protected:
  void SetUp() override { StorePeiServicesPointer(P.Pei.Services()); }

  // A GUID HOB under the mirror's name, 0x11C long as the entry asks for, with
  // Valid and Image as given.
  uint8_t *PlantMirror(const testimg::Image &Image, uint8_t ValidValue = 1,
                       const EFI_GUID &Name = testimg::kCmosMirrorHobGuid) {
    auto *Hob = static_cast<uint8_t *>(P.Pei.AddGuidHob(Name, CMOS_MIRROR_HOB_LENGTH - 24));
    Hob[24] = ValidValue;
    std::memcpy(Hob + 25, Image.data(), 256);
    return Hob;
  }
  static uint8_t Valid(const uint8_t *Hob) { return Hob[24]; }
  static uint8_t *MirrorImage(uint8_t *Hob) { return Hob + 25; }
  static testimg::Image MirrorBytes(const uint8_t *Hob) { return testimg::Image(Hob + 25, Hob + 25 + 256); }

  static void AppendFieldChecks(std::vector<sim::Event> &To, const testimg::Image &Hw) {
    testimg::AppendFieldChecks(To, Hw);
  }
  static void AppendReload(std::vector<sim::Event> &To, const testimg::Image &Hw) { testimg::AppendReload(To, Hw); }
};

#endif
