/*
 * Runs the module under test either as host code or as the shipped image in an emulator, behind
 * one interface, and turns what a sim::Platform recorded into text that can be compared between
 * the two. Make picks the implementation from a Kind; the caller drives it, then Transcript
 * renders the platform's events, the Foundation's records and the final memory contents. Pointers
 * are written as what they designate, because raw addresses would differ from run to run.
 * FirstDifference then compares two transcripts. Emulated machines are shared by the whole
 * process, one per base, so an image build has to be destroyed before the next one at its base is
 * made.
 */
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
// 0x360 past a page boundary, which is 27 * 0x20: a multiple of 32 but not of the page size.
constexpr uint32_t kUnalignedBase = 0xFFFC1360;

// One emulated machine per base for the whole process, attached to each
// platform in turn: the emulator translates the image's code once.
emu::ImageRunner &Machine(uint32_t Base) {
  static std::map<uint32_t, std::unique_ptr<emu::ImageRunner>> Machines;
  // Indexing inserts an empty pointer for a new base. If the constructor below throws, the entry
  // stays empty and the next call tries again.
  std::unique_ptr<emu::ImageRunner> &M = Machines[Base];
  if (!M) {
    M.reset(new emu::ImageRunner(ShippedImageFile(), Base));
  }
  return *M;
}

class ImageBuild : public ModuleBuild {
 public:
  // The runner is borrowed from Machine and outlives this object. Attaching here and detaching in
  // the destructor ties the attachment to this object's lifetime, so the platform must live at
  // least as long.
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
  // Read once, on the first call: changing the environment variable afterwards has no effect. If
  // the read throws, the static stays uninitialised and a later call reads again.
  static const std::vector<uint8_t> File = [] {
    const char *Path = std::getenv("CMOS_SHIPPED_IMAGE");
    return emu::ReadFile(Path != nullptr ? Path : CMOS_SHIPPED_IMAGE_DEFAULT);
  }();
  return File;
#else
  throw std::logic_error("this build has no emulator of the shipped image");
#endif
}

// The order matters: Host() takes the first entry and Image() the second, so the host build has to
// stay in front and the page-aligned image next.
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
  // Without the emulator the list holds the host entry alone, so index 1 would be out of range.
  if (All().size() < 2) {
    throw std::logic_error("this build has no emulator of the shipped image");
  }
  return All()[1];
}

// The build returned keeps a reference to P, so it must be destroyed before P is. Which.Base is
// used for image kinds alone.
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

using Memory = sim::PeiFoundation::Memory;

const char *MemoryName(Memory M) { return M == Memory::Temporary ? "temporary" : "permanent"; }

// Names a host pointer by its role, trying the services pointers and HOB lists of both memories
// first, then the descriptor lists handed to the Foundation.
std::string Designate(sim::Platform &P, uint64_t Pointer) {
  if (Pointer == 0) return "NULL";
  for (Memory M : {Memory::Temporary, Memory::Permanent}) {
    if (Pointer == reinterpret_cast<uintptr_t>(P.Pei.ServicesIn(M))) {
      return std::string("the services pointer of ") + MemoryName(M) + " memory";
    }
    const uint64_t Hobs = reinterpret_cast<uintptr_t>(P.Pei.HobListIn(M));
    // One unsigned comparison checks both ends: a pointer below the list wraps to a huge
    // difference and fails. With the list at 0x1000, pointer 0x1038 gives offset 0x0038, while
    // 0x0FFF gives 2^64 - 1.
    if (Pointer - Hobs < sim::PeiFoundation::kHobBytes) {
      return std::string("HOB list in ") + MemoryName(M) + " memory+" + sim::Hex(Pointer - Hobs, 4);
    }
  }
  const auto &Lists = P.Pei.InstallPpiCalls();
  for (size_t N = 0; N < Lists.size(); ++N) {
    // The number is the position in call order; a list installed twice is named by its first call.
    if (Pointer == reinterpret_cast<uintptr_t>(Lists[N])) return "descriptor list #" + std::to_string(N);
  }
  // Notify descriptors are 12 or 24 bytes apart on either build: named by list and entry.
  const auto &NotifyLists = P.Pei.NotifyPpiCalls();
  for (size_t N = 0; N < NotifyLists.size(); ++N) {
    // Stops after the entry with the terminating flag, or after eight entries if none has it. The
    // pointer is compared before the flag is tested, so the terminating entry can be named too.
    for (size_t K = 0; NotifyLists[N] != nullptr && K < 8; ++K) {
      if (Pointer == reinterpret_cast<uintptr_t>(NotifyLists[N] + K)) {
        return "notify list #" + std::to_string(N) + " entry " + std::to_string(K);
      }
      if (NotifyLists[N][K].Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
  }
  // The address is left out to keep transcripts comparable, so two different unknown pointers read
  // the same.
  return "a pointer to elsewhere";
}

// Prints the bytes in memory order, so on a little-endian host a GUID whose first field is
// 0x12345678 starts with 78563412.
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

// From skips earlier trace events only; the records, HOB list, CMOS and faults that follow are
// written in full whatever its value.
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
        if (E.Name == "InstallPpi") {
          Out.push_back("InstallPpi(" + Designate(P, E.Address) + ")");
        } else if (E.Name == "NotifyPpi") {
          Out.push_back("NotifyPpi(" + Designate(P, E.Address) + ", GUID " + sim::Hex(E.Value, 8) + "...)");
        } else {
          Out.push_back(sim::Describe(E));
        }
        break;
      default:
        Out.push_back(sim::Describe(E));
        break;
    }
  }
  sim::PeiFoundation &F = P.Pei;
  for (const sim::CreateHobRecord &R : F.CreateHobCalls()) {
    Out.push_back("CreateHob type " + sim::Hex(R.Type, 4) + " length " + sim::Hex(R.Length, 4) + " -> " +
                  sim::Hex(R.Status, 8) + ", " + Designate(P, reinterpret_cast<uintptr_t>(R.Hob)) + " at +" +
                  sim::Hex(R.Offset, 4));
  }
  for (const sim::LocatePpiRecord &R : F.LocatePpiCalls()) {
    Out.push_back("LocatePpi " + GuidText(R.Guid) + " instance " + std::to_string(R.Instance) +
                  (R.DescriptorGiven ? ", descriptor wanted" : ", no descriptor") +
                  (R.PpiWasNull ? ", *Ppi NULL" : ", *Ppi set") + " -> " + sim::Hex(R.Status, 8));
  }
  for (const EFI_PEI_PPI_DESCRIPTOR *D : F.InstallPpiCalls()) {
    // The descriptors are read now, not when they were installed, so the lists and their GUIDs
    // must still exist. A null list adds no line, and the walk has the same limit of eight entries
    // as Designate.
    for (const EFI_PEI_PPI_DESCRIPTOR *Entry = D; Entry != nullptr && Entry < D + 8; ++Entry) {
      Out.push_back("installed descriptor: flags " + sim::Hex(Entry->Flags, 8) + " GUID " + GuidText(*Entry->Guid));
      if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
  }
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *D : F.NotifyPpiCalls()) {
    for (const EFI_PEI_NOTIFY_DESCRIPTOR *Entry = D; Entry != nullptr && Entry < D + 8; ++Entry) {
      Out.push_back("notify descriptor: flags " + sim::Hex(Entry->Flags, 8) + " GUID " + GuidText(*Entry->Guid));
      if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    }
  }
  for (const sim::PeiFoundation::Notification &N : F.Notifications()) {
    Out.push_back("notification registered: flags " + sim::Hex(N.Flags, 8) + " GUID " + GuidText(N.Guid) + " for " +
                  Designate(P, N.Descriptor));
  }
  for (const sim::PeiFoundation::NotificationCall &C : F.NotificationCalls()) {
    Out.push_back("notified " + Designate(P, C.Descriptor) + " with " +
                  Designate(P, reinterpret_cast<uintptr_t>(C.PeiServices)) + " -> " + sim::Hex(C.Status, 8));
  }
  for (const sim::VariableRecord &V : F.VariableWrites()) {
    // Narrows each character to a char, which keeps ASCII names unchanged.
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
  // The HOB list the Foundation hands out now, as far as its end HOB.
  size_t End = 0;
  const uint8_t *Hobs = F.HobList();
  // Goes on only while a whole 8-byte header fits in the buffer.
  while (End + 8 <= sim::PeiFoundation::kHobBytes) {
    uint16_t Type, Length;
    std::memcpy(&Type, Hobs + End, 2);
    std::memcpy(&Length, Hobs + End + 2, 2);
    // A length shorter than the header also ends the walk; a zero length would otherwise repeat
    // the same HOB forever.
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST || Length < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    End += Length;
  }
  // Adds the header at which the walk stopped, so HOBs of 0x38 and 0x18 bytes before the end HOB
  // give 0x50 + 8 = 0x58 bytes. The minimum keeps a length that runs past the buffer from being
  // followed outside it.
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
