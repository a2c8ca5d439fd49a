// The image runner itself: the image loaded from its file and checked, the
// machine, the Foundation's page and the code's disassembly set up, the
// runner attached to a platform and detached from it.
#include "ImageRunner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "GuestFoundation.h"
#include "ImageCode.h"
#include "PeLoader.h"

namespace emu {

using namespace layout;

namespace {

// The attached runner, set by Attach and cleared by Detach. The proxy PPI's functions have no
// parameter that could carry a runner, so they find it here.
ImageRunner *gCurrent = nullptr;

}  // namespace

ImageRunner::ImageRunner(const std::vector<uint8_t> &File, uint32_t Base) : E(new Engine) {
  // The image is mapped in whole pages; it begins Base's offset into the first.
  const uint32_t InPage = Base % kPage;
  std::vector<uint8_t> Room(1 << 20);
  pe::LoadedImage Image = pe::LoadPe32(File.data(), File.size(), Room.data(), Room.size(), Base);
  if (Image.Error != nullptr) {
    throw std::runtime_error(std::string("the image does not load: ") + Image.Error);
  }
  if (Image.Subsystem != 11 || Image.HasImportDirectory) {
    throw std::runtime_error("the image is no EFI boot service driver without imports");
  }
  if (Image.EntryPoint - Base >= Image.SizeOfImage) {
    throw std::runtime_error("the image's entry point lies outside it");
  }
  ImageBase = Base;
  ImageSize = Image.SizeOfImage;
  EntryPoint = Image.EntryPoint;
  Flash.assign((InPage + ImageSize + kPage - 1) / kPage * kPage, 0xFF);  // erased flash around it
  std::copy(Room.begin(), Room.begin() + ImageSize, Flash.begin() + InPage);
  Pristine = Flash;
  Functions = ReadSymbols(File);
  CodeSections = ReadCodeSections(File);

  if (cs_open(CS_ARCH_X86, CS_MODE_32, &E->Cs) != CS_ERR_OK) {
    throw std::runtime_error("the disassembler does not open");
  }
  cs_option(E->Cs, CS_OPT_DETAIL, CS_OPT_ON);
  static_assert(sim::PeiFoundation::kHobBytes % kPage == 0, "the HOB buffers are mapped in whole pages");
  for (Cpu &C : E->Cpus) {
    Open(C);
  }

  BuildFoundationPage();

  // What the image's bytes tell, decided before it runs.
  Analyse();
  if (!E->Forbidden.empty()) {
    throw std::runtime_error("the image holds code the platform does not provide: " + E->Forbidden.begin()->second);
  }
  HookSites();
}

ImageRunner::~ImageRunner() {
  // The platform's callbacks capture this object, so they must be taken back before it goes.
  if (gCurrent == this) {
    Detach();
  }
}

void ImageRunner::Attach(sim::Platform &Platform) {
  if (gCurrent != nullptr) {
    throw std::logic_error("an image runner is attached to another platform");
  }
  P = &Platform;
  sim::PeiFoundation &F = P->Pei;
  // The stand-in's HOB buffers, which the guest's HOB lists reach.
  for (Memory M : kMemories) {
    HobLists[M == Memory::Temporary ? 0 : 1] = F.HobListIn(M);
  }
  ServicesCells.clear();
  for (Memory M : kMemories) {
    ServicesCells.emplace_back(MemoryBase(M) + kServicesPointer, F.ServicesIn(M));
  }
  Shadows.clear();
  NotifyShadows.clear();
  GuestAccessPpi = 0;
  HostNotify = F.InvokeNotification;
  HostMoveStep = F.AfterMoveStep;
  HostProtectStaleMemory = F.ProtectStaleMemory;
  F.InvokeNotification = [this](const sim::PeiFoundation::Notification &N, const EFI_PEI_SERVICES **S, VOID *Ppi) {
    return Notify(N, S, Ppi);
  };
  F.AfterMoveStep = [this](sim::PeiFoundation::MoveStep Step) { FollowMove(Step); };
  // The guest loses temporary memory by its own mapping; the host's pages
  // stay readable so that what the stand-in poisoned can be seen.
  F.ProtectStaleMemory = false;
  if (E->Starts >= StartsPerEngine) {
    // Unicorn 2.0.1 translates anew at every start of a run, into a code
    // buffer of 1 GiB that is never given back: a fresh engine after so
    // many runs bounds what it holds. Between platforms nothing but the
    // guest's memory (the runner's own) and MM7 (cleared below) is kept.
    for (Cpu &C : E->Cpus) {
      uc_close(C.Uc);
      C = Cpu{};
      Open(C);
    }
    E->Starts = 0;
    TemporaryGone = false;  // mapped afresh
    HookSites();
    const bool WasChecking = Checking;
    Checking = false;
    CheckFigures(WasChecking);
  }
  if (Patched) {
    Flash = Pristine;
    Analyse();
    HookSites();
    Patched = false;
  }
  gCurrent = this;
  SetTemporaryMemoryGone(F.HobPages(Memory::Temporary).NoAccess());
  SyncFoundation();
  // A processor fresh from reset: MM7 holds nothing yet.
  for (Cpu &C : E->Cpus) WriteMm7(C, 0);
}

void ImageRunner::Detach() {
  sim::PeiFoundation &F = P->Pei;
  F.InvokeNotification = HostNotify;
  F.AfterMoveStep = HostMoveStep;
  F.ProtectStaleMemory = HostProtectStaleMemory;
  // The guest's memory map stays as it is (the local APIC page where the
  // last platform had it): mapping costs more than a boot of the image.
  HobLists[0] = HobLists[1] = nullptr;
  P = nullptr;
  gCurrent = nullptr;
}

ImageRunner &ImageRunner::Current() {
  if (gCurrent == nullptr) {
    std::fputs("no image runner exists\n", stderr);
    std::abort();
  }
  return *gCurrent;
}

std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (!In.good() && !In.eof()) {
    throw std::runtime_error("cannot read " + Path);
  }
  if (Bytes.empty()) {
    throw std::runtime_error("no image at " + Path + ": build it first (cmake --workflow --preset shipped)");
  }
  return Bytes;
}

}  // namespace emu
