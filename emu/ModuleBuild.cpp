#include "ModuleBuild.h"

#include <cstdlib>
#include <stdexcept>

#ifdef CMOS_WITH_EMULATOR
#include "ImageRunner.h"
#endif

namespace builds {

namespace {

class HostBuild : public ModuleBuild {
 public:
  explicit HostBuild(sim::Platform &P) : P(P) {}
  EFI_STATUS Entry() override { return P.Boot(); }
  void StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices) override { P.StoredServices = PeiServices; }

 private:
  sim::Platform &P;
};

#ifdef CMOS_WITH_EMULATOR
// Two bases away from the link base 0: one in low memory on a page boundary,
// and one just below 4 GiB, where flash lies, on the image's 32-byte section
// alignment only.
constexpr uint32_t kPageAlignedBase = 0x00200000;
constexpr uint32_t kUnalignedBase = 0xFFFC1360;

const std::vector<uint8_t> &ImageFile() {
  static const std::vector<uint8_t> File = [] {
    const char *Path = std::getenv("CMOS_SHIPPED_IMAGE");
    return emu::ReadFile(Path != nullptr ? Path : CMOS_SHIPPED_IMAGE_DEFAULT);
  }();
  return File;
}

class ImageBuild : public ModuleBuild {
 public:
  ImageBuild(sim::Platform &P, uint32_t Base) : Emulated(P, ImageFile(), Base) {}
  EFI_STATUS Entry() override { return Emulated.Entry(); }
  void StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices) override {
    Emulated.StoreServicesPointer(PeiServices);
  }
  emu::ImageRunner *Runner() override { return &Emulated; }

 private:
  emu::ImageRunner Emulated;
};
#endif

}  // namespace

const std::vector<Kind> &All() {
  static const std::vector<Kind> Kinds = {
      {"Host", false, 0},
#ifdef CMOS_WITH_EMULATOR
      {"ImageAt" + sim::Hex(kPageAlignedBase, 8).substr(2), true, kPageAlignedBase},
      {"ImageAt" + sim::Hex(kUnalignedBase, 8).substr(2), true, kUnalignedBase},
#endif
  };
  return Kinds;
}

const Kind &Host() { return All().front(); }

const Kind &Image() {
  if (All().size() < 2) {
    throw std::logic_error("this build has no emulator of the shipped image");
  }
  return All()[1];
}

std::unique_ptr<ModuleBuild> Make(const Kind &Which, sim::Platform &P) {
  if (!Which.Image) {
    return std::unique_ptr<ModuleBuild>(new HostBuild(P));
  }
#ifdef CMOS_WITH_EMULATOR
  return std::unique_ptr<ModuleBuild>(new ImageBuild(P, Which.Base));
#else
  throw std::logic_error("this build has no emulator of the shipped image");
#endif
}

}  // namespace builds
