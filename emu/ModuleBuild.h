// One interface for the module under test, with one implementation per build:
// the host build, whose entry and PPI the tests call directly, and the shipped
// PE32 image, run by the CPU emulator. Both run on the same sim::Platform and
// write the same log; a test takes the build as its parameter and reaches the
// PPI through the stand-in's database, as another PEI module would.
#ifndef EMU_MODULE_BUILD_H_
#define EMU_MODULE_BUILD_H_

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "SimPlatform.h"

namespace emu {
class ImageRunner;
}

namespace builds {

struct Kind {
  std::string Name;    // a test-name part: "Host", "ImageAt00200000"
  bool Image = false;  // the shipped image, emulated
  uint32_t Base = 0;   // where the image is loaded
};

inline void PrintTo(const Kind &K, std::ostream *Out) { *Out << K.Name; }

class ModuleBuild {
 public:
  virtual ~ModuleBuild() = default;
  // CmosPeiEntryPoint(NULL, P.Pei.Services()), as the PEI Foundation runs it.
  virtual EFI_STATUS Entry() = 0;
  // Another agent stores a services pointer into MM7 (or what stands for it).
  virtual void StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices) = 0;
  // The emulator of the shipped image; nullptr for the host build.
  virtual emu::ImageRunner *Runner() { return nullptr; }
};

// The host build, then, when this binary has the emulator, the shipped image
// at a page-aligned base and at one that is not.
const std::vector<Kind> &All();
const Kind &Host();
// The shipped image alone, at its first base (throws when there is no emulator).
const Kind &Image();

// The shipped image's file: the one CMOS_SHIPPED_IMAGE names, else the one
// this build tree made; read once (throws when there is no emulator or file).
const std::vector<uint8_t> &ShippedImageFile();

// The build of Kind on P; for the image, the file CMOS_SHIPPED_IMAGE names
// (by default the one this build tree made). Throws when it cannot be loaded.
std::unique_ptr<ModuleBuild> Make(const Kind &Which, sim::Platform &P);

// What a run left on the platform, one line per item, with every pointer
// named by what it designates (the services pointer of either memory, an
// offset into either HOB list, the n-th descriptor or notify list handed to
// the Foundation), so that two builds' runs compare line by line: the log
// from event From on (ports, values, MSR and MMIO reads, MM7 stores and
// fetches, service calls), then what the stand-in recorded of every service
// call and its arguments, of the notifications registered and sent, the saved
// variables, the HOB list handed out now up to its end and CMOS.
std::vector<std::string> Transcript(sim::Platform &P, size_t From = 0);

// The first line where two transcripts differ, "" when they are equal.
std::string FirstDifference(const std::vector<std::string> &A, const std::vector<std::string> &B);

}  // namespace builds

#endif
