// The shipped PE32 image run by a CPU emulator (Unicorn, 32-bit x86) against a
// sim::Platform, as a PEI Foundation would run it on a board:
//   - the file loaded with its headers checked, its sections placed and its
//     base relocations applied at the base given, into read-only guest memory
//     (the image executes in place from flash);
//   - IN and OUT reach the simulated CMOS/RTC through the emulator's
//     instruction hooks, RDMSR is answered from the MSR model, the local APIC
//     page is an MMIO region at the base the MSR model reports; all of them
//     through the host backend's primitives, so the log is the one the host
//     build writes;
//   - MM7 is the emulated processor's own: the image's moves of MM7 run as
//     they are and are recorded as the store and fetch events; any other x87,
//     MMX or SSE instruction, or a system instruction the platform does not
//     model, is a fault;
//   - the services pointer and table, and the HOB list, lie in guest memory
//     twice, as temporary and as permanent memory; the guest's HOB lists are
//     the stand-in's two HOB buffers, and every service is a trampoline
//     into the stand-in's table that the services pointer it is called with
//     designates, with each guest pointer translated to what it designates on
//     the host;
//   - the stand-in's move to permanent memory is followed step by step: the
//     table copied, and afterwards temporary memory gone (its HOB list
//     unreachable, its table poisoned as the stand-in poisons its own);
//   - the PPI the image installs appears in the stand-in's database as a host
//     CMOS_ACCESS_PPI whose functions call the image's functions, and a
//     notification the image registers is called in the guest when the
//     stand-in notifies it, during a call of the image (on a second emulated
//     processor that shares the guest memory) or outside one.
// Every call into the image is cdecl on a guest stack, checked for the IA32
// calling convention on return, and ends at a hard instruction limit. What
// goes wrong is added to the platform's Faults, like an unmodelled access.
//
// The runner is one class whose rooms are files: ImageRunner.cpp (loading,
// attaching to a platform), GuestLayout.h (the guest memory map),
// GuestMachine (processors, hooks, guest memory), ImageCode (the code
// disassembled at load, block counts, patches), GuestFoundation (the PEI
// Foundation as the guest sees it), ImageCalls.cpp (calls into the image and
// their figures), PlantedFaults.cpp (known faults planted into the code);
// PeLoader loads the file. Tests reach it through ModuleBuild.h.
#ifndef EMU_IMAGE_RUNNER_H_
#define EMU_IMAGE_RUNNER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CmosAccessPpi.h"
#include "GuestLayout.h"
#include "SimPlatform.h"

struct uc_struct;
struct cs_insn;

namespace emu {



// What one call into the image cost, measured in the guest.
struct CallFigures {
  uint64_t Instructions = 0;  // executed in the image, a notification it is sent meanwhile
                              // included; the Foundation's trampolines not counted
  uint32_t PeakStack = 0;     // bytes from the caller's stack pointer before the call down to
                              // the lowest ESP reached, return addresses and service arguments included
  bool Checked = false;       // both held to the per-instruction count (CheckFigures)
};

// A loaded image's function symbols, from the COFF symbol table the file carries.
struct Symbol {
  uint32_t Rva;
  std::string Name;  // demangled, without parameters
};

class ImageRunner {
 public:
  // Loads File at Base; throws std::runtime_error with the loader's message
  // when the file is no loadable image.
  ImageRunner(const std::vector<uint8_t> &File, uint32_t Base);
  ~ImageRunner();
  ImageRunner(const ImageRunner &) = delete;
  ImageRunner &operator=(const ImageRunner &) = delete;

  // Puts the emulated machine on a platform, as if freshly reset: the
  // platform's HOB buffers mapped, the services tables leading to its
  // stand-in, the stand-in's notifications and move followed, MM7 clear, the
  // image's code as loaded. One runner is attached at a time; a runner
  // outlives many platforms, so that what the emulator translated once
  // serves them all.
  void Attach(sim::Platform &P);
  void Detach();

  // The attached runner, whose image's PPI the host CMOS_ACCESS_PPI calls.
  static ImageRunner &Current();

  // CmosPeiEntryPoint(NULL, services pointer), as the PEI Foundation calls it.
  EFI_STATUS Entry();
  // Another agent's store of a services pointer into MM7: made by a MOVD the
  // Foundation executes, before the next instruction of the image runs.
  void StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices);

  const CallFigures &LastCall() const { return Last; }
  uint32_t Base() const { return ImageBase; }
  uint32_t Size() const { return ImageSize; }
  // "Function+0xN" for an address in the image, else the address in hex.
  std::string Where(uint32_t Address) const;
  const std::vector<Symbol> &Symbols() const { return Functions; }

  // The RVA of a function of the image; throws when it has none of that name.
  uint32_t Rva(const std::string &Function) const;
  // Overwrites loaded code at Rva, as a debugger's patch of flash would.
  void Patch(uint32_t Rva, const std::vector<uint8_t> &Bytes);
  // The RVA of the instruction after the one at Rva, by the loaded code's disassembly.
  uint32_t NextInstruction(uint32_t Rva);

  // Plants a known fault into the loaded code and returns what was changed;
  // throws when the site is not in this image. A site is looked for in its
  // function, then in the functions that one reaches by direct calls and
  // jumps. PlantedFaults() are those a transcript of a run shows;
  // "notification" (the memory-discovered notification leaves MM7 as it was)
  // shows as the stale use a move to permanent memory turns it into, which
  // stops the program. The fuzz driver's checks each have one that only they
  // see: "refused-access" (a refused Read, and a Write its range check
  // refuses, reads the index port), "stall-exact" (a stall ends once as many
  // counts as asked for have passed), "register-write" (the boot writes RTC
  // register B once more, with what it holds), "mirror-header" (a look at
  // the mirror changes its HOB's header).
  std::string Plant(const std::string &Fault);
  static std::vector<std::string> PlantedFaults();

  // Edge counters for a coverage-guided fuzzer: every edge between two blocks
  // of the image increments one of Size counters.
  void CountEdges(uint8_t *Counters, size_t Size);

  // Instructions of the image one call may execute before it is stopped;
  // checked before each translated block of the image runs, so a call is
  // stopped before the block that would take it past the limit.
  uint64_t InstructionLimit = 20000000;
  // A call from the host stops before the instruction at PauseRva (0 for
  // none) the first time it reaches it and goes on from there, as at a
  // debugger's breakpoint: the emulator ends the translated block that holds
  // the instruction there. Not an instruction the runner answers (RDMSR, a
  // move of MM7).
  uint32_t PauseRva = 0;
  // Runs started before the processors are opened afresh at the next
  // Attach (each start costs Unicorn about 360 bytes it keeps until it is closed).
  uint64_t StartsPerEngine = 50000;
  // Also count every instruction and every ESP it runs with by a callback
  // per instruction, as a reference, and fault when a call's figures from
  // the per-block counts and the stack's stores differ from it.
  void CheckFigures(bool On);

  // The PPI functions, called by the host CMOS_ACCESS_PPI that stands for the
  // image's table in the stand-in's database.
  uint32_t CallGetSize(const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This);
  EFI_STATUS CallRead(const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This,
                      UINT8 *Buffer, UINT32 Count, UINT32 Offset);
  EFI_STATUS CallWrite(const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This,
                       const UINT8 *Buffer, UINT32 Count, UINT32 Offset);
  EFI_STATUS CallReset(const EFI_PEI_SERVICES **PeiServices, const CMOS_ACCESS_PPI *This);

 private:
  // The guest machine (GuestMachine.h, GuestMachine.cpp): the processors,
  // their hooks, registers, MM7 and guest memory.
  struct Engine;
  struct Cpu;
  friend struct Hooks;
  using Memory = sim::PeiFoundation::Memory;
  void Open(Cpu &C);  // a processor on the guest memory, with every hook but the sites'
  Cpu &Now();
  void Fault(const std::string &What);
  void HookSites();
  void AtSite(uint32_t Address, uint32_t Size);
  void AtBlock(uint32_t Address, uint32_t Size);
  void AtTrampoline(uint32_t Address);
  void RecordFetch(Cpu &C);
  void MapApic(Cpu &C);
  void WriteMm7(Cpu &C, uint32_t Value);
  uint32_t ReadMm7(Cpu &C);
  bool ReadGuest(uint32_t Address, void *Out, size_t Length);
  bool ReadGuest32(uint32_t Address, uint32_t &Out) { return ReadGuest(Address, &Out, 4); }
  bool WriteGuest32(uint32_t Address, uint32_t Value);
  uint32_t Register(int Id);
  void SetRegister(int Id, uint32_t Value);

  // The image's code (ImageCode.h, ImageCode.cpp), disassembled whole at
  // load: what each instruction is, the addresses to hook, the instructions
  // that may not run, the instructions of each translated block.
  enum class Kind : uint8_t { Plain, Rdmsr, StoreMm7, FetchMm7, Forbidden };
  struct Decoded {
    Kind What = Kind::Plain;
    bool Hooked = false;  // a code hook runs before the instruction here
    int Register = 0;     // the general register a move of MM7 reads or writes
  };
  struct Block {  // a translated block of the image, as last seen at its address
    uint32_t Size = 0;
    uint32_t Instructions = 0;
  };
  void Analyse();
  void Classify(const cs_insn &I, Decoded &D);
  uint32_t BlockInstructions(uint32_t Address, uint32_t Size);

  // The PEI Foundation as the guest sees it (GuestFoundation.h,
  // GuestFoundation.cpp).
  template <class HostDescriptor>
  struct Shadow;
  void BuildFoundationPage();
  void Service(unsigned Slot);
  // The host list standing for the guest list at List, as far as the entry
  // with the terminating flag, with each host descriptor's Flags and Guid
  // set; nullptr, with a fault, when the guest list is unreadable or endless.
  template <class HostDescriptor>
  Shadow<HostDescriptor> *ReadDescriptorList(const char *Service, uint32_t List,
                                             std::map<uint32_t, std::unique_ptr<Shadow<HostDescriptor>>> &Lists);
  void ServiceInstallPpi(const EFI_PEI_SERVICES **Services, uint32_t List);
  void ServiceLocatePpi(const EFI_PEI_SERVICES **Services, uint32_t Guid, uint32_t Instance, uint32_t Descriptor,
                        uint32_t Ppi);
  void ServiceNotifyPpi(const EFI_PEI_SERVICES **Services, uint32_t List);
  void ServiceGetHobList(const EFI_PEI_SERVICES **Services, uint32_t HobList);
  void ServiceCreateHob(const EFI_PEI_SERVICES **Services, uint32_t Type, uint32_t Length, uint32_t Hob);
  void ServiceWriteVariable(const EFI_PEI_SERVICES **Services, uint32_t Name, uint32_t Guid, uint32_t Attributes,
                            uint32_t DataSize, uint32_t Data);
  // The stand-in's hooks: a notification it sends, and a step of its move.
  EFI_STATUS Notify(const sim::PeiFoundation::Notification &N, const EFI_PEI_SERVICES **PeiServices, VOID *Ppi);
  void FollowMove(sim::PeiFoundation::MoveStep Step);
  // The guest's services tables and temporary memory made to match the stand-in's.
  void SyncFoundation();
  void WriteTable(Memory M);
  void SetTemporaryMemoryGone(bool Gone);
  // Translations between guest and host pointers.
  const EFI_PEI_SERVICES **HostServices(uint32_t Guest);
  uint32_t GuestArgument(const void *Host);
  void *HostData(uint32_t Guest);
  bool GuestData(const void *Host, uint32_t &Guest);
  bool GuestPpi(const void *Host, uint32_t &Guest, uint32_t *Descriptor = nullptr);

  // Calls into the image and their figures (ImageCalls.cpp).
  uint32_t Call(uint32_t Function, std::initializer_list<uint32_t> Arguments);
  EFI_STATUS CallWithBuffer(unsigned Slot, const EFI_PEI_SERVICES **PeiServices,
                            const CMOS_ACCESS_PPI *This, UINT8 *Buffer, UINT32 Count, UINT32 Offset,
                            uint32_t Room, bool CopyBack);
  uint32_t PpiSlot(unsigned Slot);
  void Reference(uint32_t Address);

  sim::Platform *P = nullptr;
  std::unique_ptr<Engine> E;
  std::vector<uint8_t> Flash;  // the loaded image, mapped read-only at ImageBase
  std::vector<uint8_t> Pristine;  // as loaded, before any patch
  bool Patched = false;
  uint32_t ImageBase = 0;
  uint32_t ImageSize = 0;
  uint32_t EntryPoint = 0;
  std::vector<Symbol> Functions;
  std::vector<Decoded> Decodes;  // by image offset
  std::vector<Block> Blocks;     // by image offset of their first instruction
  std::vector<std::pair<uint32_t, uint32_t>> CodeSections;  // RVA ranges of the image's code
  bool Checking = false;         // CheckFigures

  // The services pointers the guest may hold, each a cell in guest memory
  // that designates a table, with the host pointer it stands for.
  std::vector<std::pair<uint32_t, const EFI_PEI_SERVICES **>> ServicesCells;
  // The host lists standing for the guest lists handed to InstallPpi and NotifyPpi, by guest address.
  std::map<uint32_t, std::unique_ptr<Shadow<EFI_PEI_PPI_DESCRIPTOR>>> Shadows;
  std::map<uint32_t, std::unique_ptr<Shadow<EFI_PEI_NOTIFY_DESCRIPTOR>>> NotifyShadows;
  uint32_t GuestAccessPpi = 0;  // the image's CMOS_ACCESS_PPI, once installed
  bool TemporaryGone = false;   // the stand-in poisoned temporary memory
  uint8_t *HobLists[2] = {};    // the attached stand-in's HOB buffers, temporary and permanent
  // What the stand-in did before this runner took its hooks over.
  std::function<EFI_STATUS(const sim::PeiFoundation::Notification &, const EFI_PEI_SERVICES **, VOID *)>
      HostNotify;
  std::function<void(sim::PeiFoundation::MoveStep)> HostMoveStep;
  bool HostProtectStaleMemory = true;

  // The processors: the first runs every call from the host, the second a
  // notification that the stand-in sends while a call of the first runs.
  unsigned Depth = 0;
  CallFigures Last;
  uint8_t *EdgeCounters = nullptr;
  size_t EdgeCount = 0;
};

// The image file's bytes; throws std::runtime_error naming the path when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string &Path);

}  // namespace emu

#endif
