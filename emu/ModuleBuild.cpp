#include "ModuleBuild.h"

#include <cstdlib>
#include <map>
#include <algorithm>
#include <cstring>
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

// One emulated machine per base for the whole process, attached to each
// platform in turn: the emulator translates the image's code once.
emu::ImageRunner &Machine(uint32_t Base) {
  static std::map<uint32_t, std::unique_ptr<emu::ImageRunner>> Machines;
  std::unique_ptr<emu::ImageRunner> &M = Machines[Base];
  if (!M) {
    M.reset(new emu::ImageRunner(ShippedImageFile(), Base));
  }
  return *M;
}

class ImageBuild : public ModuleBuild {
 public:
  ImageBuild(sim::Platform &P, uint32_t Base) : Emulated(Machine(Base)) { Emulated.Attach(P); }
  ~ImageBuild() override { Emulated.Detach(); }
  EFI_STATUS Entry() override { return Emulated.Entry(); }
  void StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices) override {
    Emulated.StoreServicesPointer(PeiServices);
  }
  emu::ImageRunner *Runner() override { return &Emulated; }

 private:
  emu::ImageRunner &Emulated;
};
#endif

}  // namespace

const std::vector<uint8_t> &ShippedImageFile() {
#ifdef CMOS_WITH_EMULATOR
  static const std::vector<uint8_t> File = [] {
    const char *Path = std::getenv("CMOS_SHIPPED_IMAGE");
    return emu::ReadFile(Path != nullptr ? Path : CMOS_SHIPPED_IMAGE_DEFAULT);
  }();
  return File;
#else
  throw std::logic_error("this build has no emulator of the shipped image");
#endif
}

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

namespace {

std::string Designate(sim::Platform &P, uint64_t Pointer) {
  const uint64_t Hobs = reinterpret_cast<uintptr_t>(P.Pei.HobList());
  if (Pointer == 0) return "NULL";
  if (Pointer == reinterpret_cast<uintptr_t>(P.Pei.Services())) return "the services pointer";
  if (Pointer - Hobs < sim::PeiFoundation::kHobBytes) return "HOB list+" + sim::Hex(Pointer - Hobs, 4);
  const auto &Lists = P.Pei.InstallPpiCalls();
  for (size_t N = 0; N < Lists.size(); ++N) {
    if (Pointer == reinterpret_cast<uintptr_t>(Lists[N])) return "descriptor list #" + std::to_string(N);
  }
  return "a pointer to elsewhere";
}

std::string GuidText(const EFI_GUID &G) {
  std::string Text;
  const auto *Bytes = reinterpret_cast<const uint8_t *>(&G);
  for (size_t N = 0; N < sizeof(G); ++N) Text += sim::Hex(Bytes[N]).substr(2);
  return Text;
}

std::string BytesText(const uint8_t *Bytes, size_t Count) {
  std::string Text;
  for (size_t N = 0; N < Count; ++N) Text += sim::Hex(Bytes[N]).substr(2);
  return Text;
}

}  // namespace

std::vector<std::string> Transcript(sim::Platform &P, size_t From) {
  std::vector<std::string> Out;
  const auto &Events = P.Trace.All();
  for (size_t N = From; N < Events.size(); ++N) {
    const sim::Event &E = Events[N];
    switch (E.Kind) {
      case sim::EventKind::StoreServicesPointer:
        Out.push_back("store services pointer " + Designate(P, E.Value));
        break;
      case sim::EventKind::FetchServicesPointer:
        Out.push_back("fetch services pointer " + Designate(P, E.Value));
        break;
      case sim::EventKind::Service:
        Out.push_back(E.Name == "InstallPpi" ? "InstallPpi(" + Designate(P, E.Address) + ")" : sim::Describe(E));
        break;
      default:
        Out.push_back(sim::Describe(E));
        break;
    }
  }
  sim::PeiFoundation &F = P.Pei;
  for (const sim::CreateHobRecord &R : F.CreateHobCalls()) {
    Out.push_back("CreateHob type " + sim::Hex(R.Type, 4) + " length " + sim::Hex(R.Length, 4) + " -> " +
                  sim::Hex(R.Status, 8) + ", " + Designate(P, reinterpret_cast<uintptr_t>(R.Hob)));
  }
  for (const sim::LocatePpiRecord &R : F.LocatePpiCalls()) {
    Out.push_back("LocatePpi " + GuidText(R.Guid) + " instance " + std::to_string(R.Instance) +
                  (R.DescriptorGiven ? ", descriptor wanted" : ", no descriptor") +
                  (R.PpiWasNull ? ", *Ppi NULL" : ", *Ppi set") + " -> " + sim::Hex(R.Status, 8));
  }
  for (const EFI_PEI_PPI_DESCRIPTOR *D : F.InstallPpiCalls()) {
    for (const EFI_PEI_PPI_DESCRIPTOR *Entry = D; Entry != nullptr && Entry < D + 8; ++Entry) {
      Out.push_back("installed descriptor: flags " + sim::Hex(Entry->Flags, 8) + " GUID " + GuidText(*Entry->Guid));
      if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
  }
  for (const sim::VariableRecord &V : F.VariableWrites()) {
    std::string Name(V.Name.begin(), V.Name.end());
    Out.push_back("WriteVariable \"" + Name + "\" " + GuidText(V.Guid) + " attributes " +
                  std::to_string(V.Attributes) + " from " +
                  Designate(P, reinterpret_cast<uintptr_t>(V.PeiServices)) + ": " +
                  BytesText(V.Data.data(), V.Data.size()));
  }
  Out.push_back("GetHobList calls " + std::to_string(F.GetHobListCalls()));
  for (const EFI_PEI_SERVICES **S : F.ServicesArguments()) {
    Out.push_back("a service called with " + Designate(P, reinterpret_cast<uintptr_t>(S)));
  }
  // The HOB list as far as its end HOB.
  size_t End = 0;
  const uint8_t *Hobs = F.HobList();
  while (End + 8 <= sim::PeiFoundation::kHobBytes) {
    uint16_t Type, Length;
    std::memcpy(&Type, Hobs + End, 2);
    std::memcpy(&Length, Hobs + End + 2, 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length == 0) break;
    End += Length;
  }
  End = std::min(End + 8, sim::PeiFoundation::kHobBytes);
  Out.push_back("HOB list: " + BytesText(Hobs, End));
  Out.push_back("CMOS: " + BytesText(P.Cmos.Bytes(), 256));
  for (const std::string &Fault : P.Faults) {
    Out.push_back("fault: " + Fault);
  }
  return Out;
}

std::string FirstDifference(const std::vector<std::string> &A, const std::vector<std::string> &B) {
  for (size_t N = 0; N < std::max(A.size(), B.size()); ++N) {
    const std::string Left = N < A.size() ? A[N] : "(nothing)";
    const std::string Right = N < B.size() ? B[N] : "(nothing)";
    if (Left != Right) {
      return "line " + std::to_string(N + 1) + ":\n  " + Left + "\n  " + Right;
    }
  }
  return "";
}

}  // namespace builds
