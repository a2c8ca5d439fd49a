#include "ImageRunner.h"

#include <capstone/capstone.h>
#include <cxxabi.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "CmosPlatform.h"
#include "PeLoader.h"
#include "VariableWritePpi.h"

namespace emu {

using namespace layout;

namespace {

ImageRunner *gCurrent = nullptr;

constexpr uint32_t kPage = 0x1000;

// The PEI Foundation's page: services pointer cells beyond the two of the
// memories, the variable-write PPI, one trampoline per service and the stubs
// a call ends in.
constexpr unsigned kMaxCells = 16;
constexpr uint32_t kVariablePpi = kFoundation + 0x200;
constexpr uint32_t kVariableDescriptor = kFoundation + 0x210;
constexpr uint32_t kVariableGuid = kFoundation + 0x220;
constexpr uint32_t kTrampolines = kFoundation + 0x400;
constexpr uint32_t kTrampolineSize = 16;
constexpr unsigned kServiceSlots = 28;                // InstallPpi (0x18) up to FreePages (0x84)
constexpr unsigned kWriteVariableSlot = kServiceSlots;  // the variable-write PPI's one function
constexpr uint32_t kStop = kFoundation + 0x800;         // where every call returns to
constexpr uint32_t kStoreMm7 = kFoundation + 0x810;     // movd mm7, ecx; hlt
constexpr uint32_t kStoreMm7AndReturn = kFoundation + 0x820;  // movd mm7, ecx; ret
// The memory-discovered PPI, which the Foundation installs in permanent memory.
constexpr uint32_t kMemoryDiscoveredPpi = kPermanentMemory + 0x300;
// The caller's buffer lies this far into its page, with canaries around it.
constexpr uint32_t kBufferAt = 0x400;
constexpr uint8_t kCanary = 0xC5;
// Guest addresses in [kForeign, kForeign + 256 MiB) are never mapped: they
// stand for host pointers that designate nothing the guest can reach.
constexpr uint32_t kForeign = 0xC0000000u;
// A host pointer standing for a guest address with no host counterpart:
// never dereferenceable, low 32 bits the guest address.
constexpr uint64_t kForeignHost = 0xFA11000000000000ull;
constexpr uint32_t kAborted = 0x80000015u;  // EFI_ABORTED: the call was stopped
constexpr unsigned kMaxDescriptors = 8;
// Runs started before the processors are opened afresh (each start costs
// Unicorn about 360 bytes it keeps until it is closed).
constexpr uint64_t kStartsPerEngine = 50000;

const char *const kServiceNames[kServiceSlots + 1] = {
    "InstallPpi", "ReInstallPpi", "LocatePpi", "NotifyPpi", "GetBootMode", "SetBootMode",
    "GetHobList", "CreateHob", "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData",
    "InstallPeiMemory", "AllocatePages", "AllocatePool", "CopyMem", "SetMem", "ReportStatusCode",
    "ResetSystem", "CpuIo", "PciCfg", "FfsFindFileByName", "FfsGetFileInfo", "FfsGetVolumeInfo",
    "RegisterForShadow", "FindSectionData3", "FfsGetFileInfo2", "ResetSystem2", "FreePages",
    "WriteVariable"};

static_assert(sizeof(EFI_PEI_SERVICES) == sizeof(EFI_TABLE_HEADER) + kServiceSlots * sizeof(void *),
              "the services table is its header and one pointer per service");

const EFI_GUID kAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
const EFI_GUID kVariableWriteGuid = VARIABLE_WRITE_PPI_GUID;
const EFI_GUID kMemoryDiscoveredGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;

uint32_t MemoryBase(sim::PeiFoundation::Memory M) {
  return M == sim::PeiFoundation::Memory::Temporary ? kTemporaryMemory : kPermanentMemory;
}
constexpr sim::PeiFoundation::Memory kMemories[] = {sim::PeiFoundation::Memory::Temporary,
                                                    sim::PeiFoundation::Memory::Permanent};

uint32_t GuestStatus(EFI_STATUS S) {
  return EFI_ERROR(S) ? 0x80000000u | static_cast<uint32_t>(S & 0x7FFFFFFF) : static_cast<uint32_t>(S);
}
EFI_STATUS HostStatus(uint32_t S) {
  return (S & 0x80000000u) ? (EFI_MAX_BIT | (S & 0x7FFFFFFFu)) : S;
}

uint16_t Get16(const uint8_t *B) { return static_cast<uint16_t>(B[0] | (B[1] << 8)); }
uint32_t Get32(const uint8_t *B) { return Get16(B) | (static_cast<uint32_t>(Get16(B + 2)) << 16); }
void Put32(uint8_t *B, uint32_t V) {
  for (int I = 0; I < 4; ++I) {
    B[I] = static_cast<uint8_t>(V >> (8 * I));
  }
}

// The unicorn register of a general-purpose 32-bit register that capstone names.
int UnicornRegister(unsigned CapstoneRegister) {
  switch (CapstoneRegister) {
    case X86_REG_EAX: return UC_X86_REG_EAX;
    case X86_REG_ECX: return UC_X86_REG_ECX;
    case X86_REG_EDX: return UC_X86_REG_EDX;
    case X86_REG_EBX: return UC_X86_REG_EBX;
    case X86_REG_ESP: return UC_X86_REG_ESP;
    case X86_REG_EBP: return UC_X86_REG_EBP;
    case X86_REG_ESI: return UC_X86_REG_ESI;
    case X86_REG_EDI: return UC_X86_REG_EDI;
    default: return 0;
  }
}

bool FloatingOrVectorRegister(unsigned R) {
  return R == X86_REG_FPSW || (R >= X86_REG_FP0 && R <= X86_REG_FP7) ||
         (R >= X86_REG_MM0 && R <= X86_REG_MM7) || (R >= X86_REG_ST0 && R <= X86_REG_ST7) ||
         (R >= X86_REG_XMM0 && R <= X86_REG_ZMM31);
}

// x87, MMX, 3DNow!, SSE and AVX, by group, by the registers touched, or as
// one of the state saves capstone puts in no group.
bool FloatingOrVector(csh Cs, const cs_insn &I) {
  for (uint8_t N = 0; N < I.detail->groups_count; ++N) {
    const uint8_t G = I.detail->groups[N];
    if (G == X86_GRP_FPU || G == X86_GRP_MMX || G == X86_GRP_3DNOW || G == X86_GRP_AVX ||
        G == X86_GRP_AVX2 || G == X86_GRP_AVX512 || G == X86_GRP_F16C || G == X86_GRP_FMA ||
        G == X86_GRP_FMA4 || G == X86_GRP_XOP || G == X86_GRP_AES || G == X86_GRP_PCLMUL ||
        G == X86_GRP_SHA || (G >= X86_GRP_SSE1 && G <= X86_GRP_SSSE3)) {
      return true;
    }
  }
  switch (I.id) {
    case X86_INS_FXSAVE: case X86_INS_FXRSTOR: case X86_INS_XSAVE: case X86_INS_XRSTOR:
    case X86_INS_LDMXCSR: case X86_INS_STMXCSR: case X86_INS_FNSTSW: case X86_INS_FNSTCW:
      return true;
    default:
      break;
  }
  cs_regs Read, Written;
  uint8_t ReadCount = 0, WrittenCount = 0;
  if (cs_regs_access(Cs, &I, Read, &ReadCount, Written, &WrittenCount) == CS_ERR_OK) {
    for (uint8_t N = 0; N < ReadCount; ++N) {
      if (FloatingOrVectorRegister(Read[N])) return true;
    }
    for (uint8_t N = 0; N < WrittenCount; ++N) {
      if (FloatingOrVectorRegister(Written[N])) return true;
    }
  }
  return false;
}

// Instructions of a platform this one does not model: privileged or system
// instructions other than IN, OUT and RDMSR, interrupts and their returns.
bool Unmodelled(const cs_insn &I) {
  for (uint8_t N = 0; N < I.detail->groups_count; ++N) {
    const uint8_t G = I.detail->groups[N];
    if (G == X86_GRP_PRIVILEGE || G == X86_GRP_INT || G == X86_GRP_IRET || G == X86_GRP_VM) {
      return true;
    }
  }
  switch (I.id) {
    case X86_INS_CPUID: case X86_INS_RDTSC: case X86_INS_RDTSCP: case X86_INS_RDPMC:
    case X86_INS_SYSENTER: case X86_INS_UD2:
      return true;
    default:
      return false;
  }
}

std::string Text(const cs_insn &I) {
  return std::string(I.mnemonic) + (I.op_str[0] != 0 ? std::string(" ") + I.op_str : std::string());
}

std::string Demangled(std::string Name) {
  // MinGW prefixes every C and C++ symbol with an underscore.
  if (!Name.empty() && Name[0] == '_') {
    Name.erase(0, 1);
  }
  int Status = 0;
  char *Text = abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status);
  if (Status == 0 && Text != nullptr) {
    Name = Text;
  }
  std::free(Text);
  for (size_t At; (At = Name.find("(anonymous namespace)::")) != std::string::npos;) {
    Name.erase(At, 23);
  }
  Name = Name.substr(0, Name.find('('));
  const size_t Scope = Name.rfind("::");
  return Scope == std::string::npos ? Name : Name.substr(Scope + 2);
}

// RVA ranges of the sections that hold code (or may be executed).
std::vector<std::pair<uint32_t, uint32_t>> ReadCodeSections(const std::vector<uint8_t> &File) {
  std::vector<std::pair<uint32_t, uint32_t>> Out;
  if (File.size() < 0x40) return Out;
  const size_t Coff = Get32(&File[0x3C]) + 4;
  if (Coff + 20 > File.size()) return Out;
  const uint32_t Sections = Get16(&File[Coff + 2]);
  const size_t SectionTable = Coff + 20 + Get16(&File[Coff + 16]);
  if (SectionTable + Sections * 40 > File.size()) return Out;
  for (uint32_t N = 0; N < Sections; ++N) {
    const uint8_t *H = &File[SectionTable + N * 40];
    if (Get32(H + 36) & 0x20000020u) {  // code, or executable
      Out.emplace_back(Get32(H + 12), Get32(H + 12) + Get32(H + 8));
    }
  }
  return Out;
}

// An instruction that may leave ESP lower than any store it makes: one that
// writes ESP other than the pushes and calls (which store at the new ESP)
// and the pops, returns and additions of a constant (which raise it).
bool MayLowerEspUnseen(csh Cs, const cs_insn &I) {
  switch (I.id) {
    case X86_INS_PUSH: case X86_INS_PUSHAL: case X86_INS_PUSHAW: case X86_INS_PUSHF: case X86_INS_PUSHFD:
    case X86_INS_CALL: case X86_INS_RET: case X86_INS_RETF: case X86_INS_POPF: case X86_INS_POPFD:
    case X86_INS_POPAL: case X86_INS_POPAW:
      return false;
    default:
      break;
  }
  const cs_x86 &X = I.detail->x86;
  if (I.id == X86_INS_POP) {
    return X.op_count == 1 && X.operands[0].type == X86_OP_REG && X.operands[0].reg == X86_REG_ESP;
  }
  if (I.id == X86_INS_ADD && X.op_count == 2 && X.operands[0].type == X86_OP_REG &&
      X.operands[0].reg == X86_REG_ESP && X.operands[1].type == X86_OP_IMM && X.operands[1].imm >= 0 &&
      X.operands[1].imm < 0x10000) {
    return false;
  }
  cs_regs Read, Written;
  uint8_t ReadCount = 0, WrittenCount = 0;
  if (cs_regs_access(Cs, &I, Read, &ReadCount, Written, &WrittenCount) != CS_ERR_OK) {
    return true;
  }
  for (uint8_t N = 0; N < WrittenCount; ++N) {
    if (Written[N] == X86_REG_ESP || Written[N] == X86_REG_SP) return true;
  }
  return false;
}

// Function symbols of the COFF symbol table, by RVA.
std::vector<Symbol> ReadSymbols(const std::vector<uint8_t> &File) {
  std::vector<Symbol> Out;
  if (File.size() < 0x40) return Out;
  const size_t Coff = Get32(&File[0x3C]) + 4;
  if (Coff + 20 > File.size()) return Out;
  const uint32_t Table = Get32(&File[Coff + 8]);
  const uint32_t Count = Get32(&File[Coff + 12]);
  const uint32_t Sections = Get16(&File[Coff + 2]);
  const size_t SectionTable = Coff + 20 + Get16(&File[Coff + 16]);
  const size_t Strings = size_t{Table} + size_t{Count} * 18;
  if (Table == 0 || Strings + 4 > File.size() || SectionTable + Sections * 40 > File.size()) return Out;
  for (uint32_t N = 0; N < Count; N += 1 + File[Table + N * 18 + 17]) {
    const uint8_t *R = &File[Table + N * 18];
    const int16_t Section = static_cast<int16_t>(Get16(R + 12));
    if ((Get16(R + 14) & 0x30) != 0x20 || Section < 1 || static_cast<uint32_t>(Section) > Sections) {
      continue;  // not a function of a section
    }
    std::string Name;
    if (Get32(R) == 0) {
      const size_t At = Strings + Get32(R + 4);
      for (size_t C = At; C < File.size() && File[C] != 0; ++C) Name += static_cast<char>(File[C]);
    } else {
      for (int C = 0; C < 8 && R[C] != 0; ++C) Name += static_cast<char>(R[C]);
    }
    const uint32_t Address = Get32(&File[SectionTable + (Section - 1) * 40 + 12]);
    Out.push_back({Address + Get32(R + 8), Demangled(Name)});
  }
  std::sort(Out.begin(), Out.end(), [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
  return Out;
}

// The host CMOS_ACCESS_PPI that stands in the stand-in's database for the
// image's own table: each function calls the image's function in the slot.
UINT32 EFIAPI ProxyGetSize(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This) {
  return ImageRunner::Current().CallGetSize(S, This);
}
EFI_STATUS EFIAPI ProxyRead(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This, UINT8 *Buffer,
                            UINT32 Count, UINT32 Offset) {
  return ImageRunner::Current().CallRead(S, This, Buffer, Count, Offset);
}
EFI_STATUS EFIAPI ProxyWrite(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This, const UINT8 *Buffer,
                             UINT32 Count, UINT32 Offset) {
  return ImageRunner::Current().CallWrite(S, This, Buffer, Count, Offset);
}
EFI_STATUS EFIAPI ProxyReset(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This) {
  return ImageRunner::Current().CallReset(S, This);
}
const CMOS_ACCESS_PPI kProxyPpi = {ProxyGetSize, ProxyRead, ProxyWrite, ProxyReset};

// A notification of the image is run in the guest by the runner that reads
// it; its host copy is never to be called directly.
EFI_STATUS EFIAPI UnreachableNotify(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  std::fputs("a notification of the shipped image was called with no emulator attached\n", stderr);
  std::abort();
}

bool Foreign(const void *Host) {
  return (reinterpret_cast<uintptr_t>(Host) & ~uintptr_t{0xFFFFFFFF}) == kForeignHost;
}

}  // namespace

// One emulated processor: its own registers (MM7 among them) and
// translations, on the guest memory that both processors share, and the
// state of the call that runs on it.
struct ImageRunner::Cpu {
  uc_engine *Uc = nullptr;
  bool ApicMapped = false;
  uint32_t ApicBase = 0;
  bool Running = false;
  bool Stopped = false;
  int PendingFetch = 0;  // register a fetch of MM7 has just written, 0 for none
  bool PendingStore = false;  // a store into MM7 for the Foundation to make when the service returns
  uint32_t PendingValue = 0;
  uint32_t LowestEsp = 0;
  CallFigures Figures;
  uint32_t PreviousBlock = 0;
  uint32_t BlockEnd = 0;  // the end of the image's block running now
  bool HostStore = false;  // a service stores into guest memory: no store of the image
  std::vector<uc_hook> SiteHooks;
  uc_hook ReferenceHook = 0;
  // The per-instruction reference of CheckFigures.
  uint64_t ReferenceInstructions = 0;
  uint32_t ReferenceLowestEsp = 0;
  uint32_t ReferenceAt = 0;  // the instruction counted last
};

struct ImageRunner::Engine {
  Cpu Cpus[2];
  csh Cs = 0;
  std::vector<uint8_t> Stack = std::vector<uint8_t>(kStackTop - kStackBottom);
  std::vector<uint8_t> Foundation = std::vector<uint8_t>(kPage);
  std::vector<uint8_t> Buffer = std::vector<uint8_t>(kPage);
  // The page of the services pointer and table in temporary and in permanent memory.
  std::vector<uint8_t> ServicesPages[2] = {std::vector<uint8_t>(kPage), std::vector<uint8_t>(kPage)};
  std::map<uint32_t, std::string> Forbidden;  // why an instruction of the image may not run
  uint64_t Starts = 0;  // runs started on the processors since they were opened
  ~Engine() {
    for (Cpu &C : Cpus) {
      if (C.Uc != nullptr) uc_close(C.Uc);
    }
    if (Cs != 0) cs_close(&Cs);
  }
  std::vector<uint8_t> &ServicesPage(sim::PeiFoundation::Memory M) {
    return ServicesPages[M == sim::PeiFoundation::Memory::Temporary ? 0 : 1];
  }
};

// A guest PPI or notify list as the stand-in gets it: host descriptors
// (EFI_PEI_PPI_DESCRIPTOR or EFI_PEI_NOTIFY_DESCRIPTOR) with the GUIDs
// copied, and for each entry the guest descriptor and the guest PPI or
// function (its third word).
template <class HostDescriptor>
struct ImageRunner::Shadow {
  HostDescriptor Descriptors[kMaxDescriptors] = {};
  EFI_GUID Guids[kMaxDescriptors] = {};
  uint32_t GuestDescriptors[kMaxDescriptors] = {};
  uint32_t Targets[kMaxDescriptors] = {};
  size_t Count = 0;
  uint8_t Tokens[kMaxDescriptors] = {};  // host stand-ins for PPIs other than CMOS_ACCESS_PPI
};

struct Hooks {
  static void Site(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    static_cast<ImageRunner *>(User)->AtSite(static_cast<uint32_t>(Address), Size);
  }
  static void Block(uc_engine *, uint64_t Address, uint32_t Size, void *User) {
    static_cast<ImageRunner *>(User)->AtBlock(static_cast<uint32_t>(Address), Size);
  }
  static void Trampoline(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<ImageRunner *>(User)->AtTrampoline(static_cast<uint32_t>(Address));
  }
  static void Reference(uc_engine *, uint64_t Address, uint32_t, void *User) {
    static_cast<ImageRunner *>(User)->Reference(static_cast<uint32_t>(Address));
  }
  // The stack and the caller's buffer are memory the emulator reaches
  // through these callbacks: Unicorn 2.0.1 takes its self-modifying-code
  // path on every store into RAM it maps, which allocates each time. The
  // stack's stores give its low-water mark.
  static uint64_t StackRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
    return Load(static_cast<ImageRunner *>(User)->E->Stack.data() + Offset, Size);
  }
  static void StackWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    Store(R.E->Stack.data() + Offset, Size, Value);
    ImageRunner::Cpu &C = R.Now();
    if (!C.HostStore) {
      C.LowestEsp = std::min(C.LowestEsp, kStackBottom + static_cast<uint32_t>(Offset));
    }
  }
  static uint64_t BufferRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
    return Load(static_cast<ImageRunner *>(User)->E->Buffer.data() + Offset, Size);
  }
  static void BufferWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
    Store(static_cast<ImageRunner *>(User)->E->Buffer.data() + Offset, Size, Value);
  }
  // The HOB list of temporary (List 0) or permanent memory: the attached stand-in's buffer.
  template <int List>
  static uint64_t HobRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
    return Load(static_cast<ImageRunner *>(User)->HobLists[List] + Offset, Size);
  }
  template <int List>
  static void HobWrite(uc_engine *, uint64_t Offset, unsigned Size, uint64_t Value, void *User) {
    Store(static_cast<ImageRunner *>(User)->HobLists[List] + Offset, Size, Value);
  }
  // Fixed-size copies: the emulator's accesses are 1, 2, 4 or 8 bytes.
  static uint64_t Load(const uint8_t *At, unsigned Size) {
    uint64_t Value = 0;
    switch (Size) {
      case 1: Value = *At; break;
      case 2: { uint16_t V; std::memcpy(&V, At, 2); Value = V; break; }
      case 4: { uint32_t V; std::memcpy(&V, At, 4); Value = V; break; }
      default: std::memcpy(&Value, At, 8); break;
    }
    return Value;
  }
  static void Store(uint8_t *At, unsigned Size, uint64_t Value) {
    switch (Size) {
      case 1: *At = static_cast<uint8_t>(Value); break;
      case 2: { const uint16_t V = static_cast<uint16_t>(Value); std::memcpy(At, &V, 2); break; }
      case 4: { const uint32_t V = static_cast<uint32_t>(Value); std::memcpy(At, &V, 4); break; }
      default: std::memcpy(At, &Value, 8); break;
    }
  }
  static uint32_t In(uc_engine *, uint32_t Port, int Size, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    if (Size != 1) {
      R.Fault("IN of " + std::to_string(Size) + " bytes from port " + sim::Hex(Port));
      return 0xFFFFFFFFu;
    }
    return PortRead8(static_cast<UINT16>(Port));
  }
  static void Out(uc_engine *, uint32_t Port, int Size, uint32_t Value, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    if (Size != 1) {
      R.Fault("OUT of " + std::to_string(Size) + " bytes to port " + sim::Hex(Port));
      return;
    }
    PortWrite8(static_cast<UINT16>(Port), static_cast<UINT8>(Value));
  }
  static bool BadMemory(uc_engine *, uc_mem_type Type, uint64_t Address, int Size, int64_t, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    const uint32_t A = static_cast<uint32_t>(Address);
    const char *What = "access to";
    switch (Type) {
      case UC_MEM_READ_UNMAPPED: What = "read of unmapped"; break;
      case UC_MEM_WRITE_UNMAPPED: What = "write to unmapped"; break;
      case UC_MEM_FETCH_UNMAPPED: What = "instruction fetch from unmapped"; break;
      case UC_MEM_WRITE_PROT:
        What = A - R.ImageBase < R.ImageSize ? "write to the image, which runs from flash, at"
                                             : "write to read-only";
        break;
      case UC_MEM_READ_PROT: What = "read of unreadable"; break;
      case UC_MEM_FETCH_PROT: What = "instruction fetch from non-code"; break;
      default: break;
    }
    if (R.TemporaryGone && A - (kTemporaryMemory + kHobList) < sim::PeiFoundation::kHobBytes) {
      What = "use of temporary memory after the move to permanent memory, at";
    }
    R.Fault(std::string(What) + " address " + sim::Hex(A, 8) + " (" + std::to_string(Size) + " bytes) by " +
            R.Where(R.Register(UC_X86_REG_EIP)));
    return false;
  }
  static void Interrupt(uc_engine *, uint32_t Number, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    R.Fault("CPU exception or interrupt " + std::to_string(Number) + " at " + R.Where(R.Register(UC_X86_REG_EIP)));
  }
  static bool Invalid(uc_engine *, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    R.Fault("invalid instruction at " + R.Where(R.Register(UC_X86_REG_EIP)));
    return false;
  }
  static uint64_t ApicRead(uc_engine *, uint64_t Offset, unsigned Size, void *User) {
    auto &R = *static_cast<ImageRunner *>(User);
    if (Size != 4) {
      R.Fault(std::to_string(Size) + "-byte read of the local APIC at +" + sim::Hex(Offset, 3));
      return 0;
    }
    return MmioRead32(R.Now().ApicBase + static_cast<uint32_t>(Offset));
  }
  static void ApicWrite(uc_engine *, uint64_t Offset, unsigned, uint64_t, void *User) {
    static_cast<ImageRunner *>(User)->Fault("write to the local APIC at +" + sim::Hex(Offset, 3) +
                                            ": the module only reads it");
  }
};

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

  // The Foundation's page: a trampoline per service, the variable-write PPI
  // and the stubs.
  uint8_t *F = E->Foundation.data();
  for (unsigned Slot = 0; Slot <= kWriteVariableSlot; ++Slot) {
    F[kTrampolines + Slot * kTrampolineSize - kFoundation] = 0xC3;  // ret: the service itself runs on the host
  }
  Put32(F + (kVariablePpi - kFoundation), kTrampolines + kWriteVariableSlot * kTrampolineSize);
  Put32(F + (kVariableDescriptor - kFoundation), EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  Put32(F + (kVariableDescriptor - kFoundation) + 4, kVariableGuid);
  Put32(F + (kVariableDescriptor - kFoundation) + 8, kVariablePpi);
  std::memcpy(F + (kVariableGuid - kFoundation), &kVariableWriteGuid, sizeof(EFI_GUID));
  F[kStop - kFoundation] = 0xF4;
  const uint8_t Store[] = {0x0F, 0x6E, 0xF9};  // movd mm7, ecx
  std::memcpy(F + (kStoreMm7 - kFoundation), Store, 3);
  F[kStoreMm7 - kFoundation + 3] = 0xF4;
  std::memcpy(F + (kStoreMm7AndReturn - kFoundation), Store, 3);
  F[kStoreMm7AndReturn - kFoundation + 3] = 0xC3;
  // Each memory's services pointer designates the table beside it.
  for (Memory M : kMemories) {
    Put32(E->ServicesPage(M).data() + kServicesPointer, MemoryBase(M) + kServicesTable);
  }
  // What the image's bytes tell, decided before it runs.
  Analyse();
  if (!E->Forbidden.empty()) {
    throw std::runtime_error("the image holds code the platform does not provide: " + E->Forbidden.begin()->second);
  }
  HookSites();
}

void ImageRunner::Open(Cpu &C) {
  // The image is mapped in whole pages; it begins Base's offset into the first.
  const uint32_t InPage = ImageBase % kPage;
  const uint32_t Base = ImageBase;
  if (uc_open(UC_ARCH_X86, UC_MODE_32, &C.Uc) != UC_ERR_OK) {
    throw std::runtime_error("the CPU emulator does not open");
  }
  uc_engine *Uc = C.Uc;
  const uc_err Mapped = [&] {
    uc_err Err;
    if ((Err = uc_mmio_map(Uc, kStackBottom, E->Stack.size(), Hooks::StackRead, this, Hooks::StackWrite,
                           this)) != UC_ERR_OK) return Err;
    if ((Err = uc_mem_map_ptr(Uc, kFoundation, kPage, UC_PROT_READ | UC_PROT_EXEC, E->Foundation.data())) !=
        UC_ERR_OK) return Err;
    if ((Err = uc_mmio_map(Uc, kCallerBuffer, kPage, Hooks::BufferRead, this, Hooks::BufferWrite, this)) !=
        UC_ERR_OK) return Err;
    for (Memory M : kMemories) {
      if ((Err = uc_mem_map_ptr(Uc, MemoryBase(M), kPage, UC_PROT_READ, E->ServicesPage(M).data())) != UC_ERR_OK)
        return Err;
    }
    if ((Err = uc_mmio_map(Uc, kTemporaryMemory + kHobList, sim::PeiFoundation::kHobBytes, Hooks::HobRead<0>,
                           this, Hooks::HobWrite<0>, this)) != UC_ERR_OK) return Err;
    if ((Err = uc_mmio_map(Uc, kPermanentMemory + kHobList, sim::PeiFoundation::kHobBytes, Hooks::HobRead<1>,
                           this, Hooks::HobWrite<1>, this)) != UC_ERR_OK) return Err;
    return uc_mem_map_ptr(Uc, Base - InPage, Flash.size(), UC_PROT_READ | UC_PROT_EXEC, Flash.data());
  }();
  if (Mapped != UC_ERR_OK) {
    throw std::runtime_error(std::string("guest memory does not map at this base: ") + uc_strerror(Mapped));
  }
  uc_hook H;
  // Every block, for the image's instruction count and edges, and for code
  // run outside the image and the Foundation's page; each trampoline.
  uc_hook_add(Uc, &H, UC_HOOK_BLOCK, reinterpret_cast<void *>(Hooks::Block), this, 1, 0);
  uc_hook_add(Uc, &H, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::Trampoline), this, kTrampolines,
              kTrampolines + (kWriteVariableSlot + 1) * kTrampolineSize - 1);
  uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(Hooks::In), this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(Hooks::Out), this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(Uc, &H, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(Hooks::BadMemory), this, 1, 0);
  uc_hook_add(Uc, &H, UC_HOOK_INTR, reinterpret_cast<void *>(Hooks::Interrupt), this, 1, 0);
  uc_hook_add(Uc, &H, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(Hooks::Invalid), this, 1, 0);
}

ImageRunner::~ImageRunner() {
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
  if (E->Starts >= kStartsPerEngine) {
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

ImageRunner::Cpu &ImageRunner::Now() { return E->Cpus[Depth]; }

std::vector<std::string> ImageRunner::PlantedFaults() { return {"register-a", "pair"}; }

std::string ImageRunner::Where(uint32_t Address) const {
  const uint32_t Offset = Address - ImageBase;
  if (Offset >= ImageSize) {
    return sim::Hex(Address, 8);
  }
  const Symbol *Best = nullptr;
  for (const Symbol &S : Functions) {
    if (S.Rva <= Offset) Best = &S;
  }
  return Best == nullptr ? "image+" + sim::Hex(Offset, 3) : Best->Name + "+" + sim::Hex(Offset - Best->Rva, 2);
}

void ImageRunner::Fault(const std::string &What) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;  // the first fault of a call says what went wrong
  }
  P->Faults.push_back("shipped image at " + sim::Hex(ImageBase, 8) + ": " + What);
  if (C.Running) {
    C.Stopped = true;
    uc_emu_stop(C.Uc);
  }
}

uint32_t ImageRunner::Register(int Id) {
  uint32_t Value = 0;
  uc_reg_read(Now().Uc, Id, &Value);
  return Value;
}

void ImageRunner::SetRegister(int Id, uint32_t Value) { uc_reg_write(Now().Uc, Id, &Value); }

bool ImageRunner::ReadGuest(uint32_t Address, void *Out, size_t Length) {
  if (uc_mem_read(Now().Uc, Address, Out, Length) != UC_ERR_OK) {
    Fault("a PEI service was handed " + sim::Hex(Address, 8) + ", where no " + std::to_string(Length) +
          " bytes can be read");
    return false;
  }
  return true;
}

bool ImageRunner::WriteGuest32(uint32_t Address, uint32_t Value) {
  Cpu &C = Now();
  C.HostStore = true;
  const uc_err Err = uc_mem_write(C.Uc, Address, &Value, 4);
  C.HostStore = false;
  if (Err != UC_ERR_OK) {
    Fault("a PEI service was handed " + sim::Hex(Address, 8) + ", where it cannot store its result");
    return false;
  }
  return true;
}

namespace {

// What one instruction of the image is to the runner.
struct Classified {
  ImageRunner::Kind What;
  int Register;
  std::string Why;  // for a forbidden one
};

}  // namespace

void ImageRunner::Analyse() {
  // A linear sweep of every code section: each instruction classified,
  // hooks at the instructions the runner answers or refuses, after each
  // fetch of MM7 (to see the value moved) and after each instruction that
  // may take ESP below the stack's stores.
  Decodes.assign(ImageSize, Decoded{});
  Blocks.assign(ImageSize, Block{});
  E->Forbidden.clear();
  const uint8_t *Code = &Flash[ImageBase % kPage];
  cs_insn *I = cs_malloc(E->Cs);
  for (const auto &Section : CodeSections) {
    const uint32_t End = std::min(Section.second, ImageSize);
    for (uint32_t At = Section.first; At < End;) {
      const uint8_t *Bytes = Code + At;
      size_t Left = End - At;
      uint64_t Address = ImageBase + At;
      if (!cs_disasm_iter(E->Cs, &Bytes, &Left, &Address, I)) {
        ++At;  // what capstone cannot decode, the emulator refuses as invalid
        continue;
      }
      Decoded &D = Decodes[At];
      Classify(*I, D);
      D.Hooked = D.Hooked || D.What != Kind::Plain;
      const uint32_t Next = At + I->size;
      if (Next < ImageSize && (D.What == Kind::FetchMm7 || MayLowerEspUnseen(E->Cs, *I))) {
        Decodes[Next].Hooked = true;
      }
      At = Next;
    }
  }
  cs_free(I, 1);
}

void ImageRunner::Classify(const cs_insn &I, Decoded &D) {
  const uint32_t Address = static_cast<uint32_t>(I.address);
  const cs_x86 &X = I.detail->x86;
  const bool Movd = I.id == X86_INS_MOVD && X.op_count == 2 && X.operands[0].type == X86_OP_REG &&
                    X.operands[1].type == X86_OP_REG;
  if (I.id == X86_INS_RDMSR) {
    D.What = Kind::Rdmsr;
  } else if (Movd && X.operands[0].reg == X86_REG_MM7 && UnicornRegister(X.operands[1].reg) != 0) {
    D.What = Kind::StoreMm7, D.Register = UnicornRegister(X.operands[1].reg);
  } else if (Movd && X.operands[1].reg == X86_REG_MM7 && UnicornRegister(X.operands[0].reg) != 0) {
    D.What = Kind::FetchMm7, D.Register = UnicornRegister(X.operands[0].reg);
  } else if (FloatingOrVector(E->Cs, I)) {
    D.What = Kind::Forbidden;
    E->Forbidden[Address] = "x87, MMX or SSE instruction '" + Text(I) + "' at " + Where(Address) +
                            ": only the two moves of MM7 may run";
  } else if (Unmodelled(I)) {
    D.What = Kind::Forbidden;
    E->Forbidden[Address] = "instruction '" + Text(I) + "' at " + Where(Address) +
                            ", which the platform does not provide to the module";
  } else {
    D.What = Kind::Plain;
  }
}

void ImageRunner::HookSites() {
  for (Cpu &C : E->Cpus) {
    for (uc_hook H : C.SiteHooks) uc_hook_del(C.Uc, H);
    C.SiteHooks.clear();
    for (uint32_t At = 0; At < ImageSize; ++At) {
      if (!Decodes[At].Hooked) continue;
      uc_hook H;
      uc_hook_add(C.Uc, &H, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::Site), this, ImageBase + At,
                  ImageBase + At);
      C.SiteHooks.push_back(H);
    }
    // What the emulator translated holds the hooks of its time.
    uc_ctl_remove_cache(C.Uc, ImageBase, ImageBase + ImageSize);
  }
}

uint32_t ImageRunner::BlockInstructions(uint32_t Address, uint32_t Size) {
  Block &B = Blocks[Address - ImageBase];
  if (B.Size == Size) {
    return B.Instructions;
  }
  // A block not seen before (or cut differently): its instructions counted,
  // and each checked against the sweep, so that none the runner must answer
  // or refuse runs unhooked.
  B = Block{Size, 0};
  const uint8_t *Bytes = &Flash[ImageBase % kPage + (Address - ImageBase)];
  size_t Left = std::min<size_t>(Size, ImageSize - (Address - ImageBase));
  uint64_t At = Address;
  cs_insn *I = cs_malloc(E->Cs);
  while (Left > 0 && cs_disasm_iter(E->Cs, &Bytes, &Left, &At, I)) {
    ++B.Instructions;
    Decoded D;
    Classify(*I, D);
    const uint32_t Offset = static_cast<uint32_t>(I->address) - ImageBase;
    const uint32_t Next = Offset + I->size;
    const bool NeedsNext = D.What == Kind::FetchMm7 || MayLowerEspUnseen(E->Cs, *I);
    if ((D.What != Kind::Plain && !Decodes[Offset].Hooked) ||
        (NeedsNext && Next < ImageSize && !Decodes[Next].Hooked)) {
      Fault("instruction '" + Text(*I) + "' at " + Where(static_cast<uint32_t>(I->address)) +
            " lies off the disassembly of the image's code");
      B.Size = 0;
      break;
    }
  }
  cs_free(I, 1);
  return B.Instructions;
}

void ImageRunner::AtBlock(uint32_t Address, uint32_t Size) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;
  }
  const uint32_t Offset = Address - ImageBase;
  if (Offset < ImageSize) {
    if (EdgeCounters != nullptr) {
      ++EdgeCounters[(Offset ^ C.PreviousBlock) % EdgeCount];
      C.PreviousBlock = Offset >> 1;
    }
    const uint32_t Instructions = BlockInstructions(Address, Size);
    if (C.Figures.Instructions + Instructions > InstructionLimit) {
      Fault("more than " + std::to_string(InstructionLimit) + " instructions in one call, at " + Where(Address));
      return;
    }
    C.Figures.Instructions += Instructions;
    C.BlockEnd = Address + Size;
    return;
  }
  if (Address - kFoundation >= kPage) {
    Fault("execution at " + sim::Hex(Address, 8) + ", outside the image and the PEI Foundation's code");
  }
}

void ImageRunner::RecordFetch(Cpu &C) {
  if (C.PendingFetch != 0) {
    uint32_t Value = 0;
    uc_reg_read(C.Uc, C.PendingFetch, &Value);
    P->Trace.Add({sim::EventKind::FetchServicesPointer, 0, reinterpret_cast<uintptr_t>(HostServices(Value)), {}});
    C.PendingFetch = 0;
  }
}

void ImageRunner::AtSite(uint32_t Address, uint32_t Size) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;
  }
  C.LowestEsp = std::min(C.LowestEsp, Register(UC_X86_REG_ESP));
  RecordFetch(C);
  const Decoded &D = Decodes[Address - ImageBase];
  switch (D.What) {
    case Kind::Plain:
      return;
    case Kind::Rdmsr: {
      if (Checking && C.ReferenceAt != Address) {
        Reference(Address);  // the reference's hook may come after this one, which leaves the instruction
      }
      const uint64_t Value = AsmReadMsr64(Register(UC_X86_REG_ECX));
      SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(Value));
      SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(Value >> 32));
      // The emulator goes on from the new EIP in a block of its own: what
      // was counted of this block beyond the RDMSR does not run from it.
      if (C.BlockEnd > Address + Size) {
        C.Figures.Instructions -= BlockInstructions(Address + Size, C.BlockEnd - (Address + Size));
      }
      SetRegister(UC_X86_REG_EIP, Address + Size);
      return;
    }
    case Kind::StoreMm7: {
      const EFI_PEI_SERVICES **Host = HostServices(Register(D.Register));
      P->Trace.Add({sim::EventKind::StoreServicesPointer, 0, reinterpret_cast<uintptr_t>(Host), {}});
      P->StoredServices = Host;
      return;
    }
    case Kind::FetchMm7:
      C.PendingFetch = D.Register;  // recorded once the move has run
      return;
    case Kind::Forbidden:
      Fault(E->Forbidden[Address]);
      return;
  }
}

void ImageRunner::AtTrampoline(uint32_t Address) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;
  }
  C.LowestEsp = std::min(C.LowestEsp, Register(UC_X86_REG_ESP));
  RecordFetch(C);
  const uint32_t Trampoline = Address - kTrampolines;
  if (Trampoline % kTrampolineSize == 0) {
    Service(Trampoline / kTrampolineSize);
  }
}

void ImageRunner::Reference(uint32_t Address) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;
  }
  C.ReferenceAt = Address;
  C.ReferenceLowestEsp = std::min(C.ReferenceLowestEsp, Register(UC_X86_REG_ESP));
  if (Address - ImageBase < ImageSize) {
    ++C.ReferenceInstructions;
  }
}

void ImageRunner::CheckFigures(bool On) {
  if (On == Checking) {
    return;
  }
  Checking = On;
  for (Cpu &C : E->Cpus) {
    if (On) {
      uc_hook_add(C.Uc, &C.ReferenceHook, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::Reference), this, 1, 0);
    } else {
      uc_hook_del(C.Uc, C.ReferenceHook);
    }
    uc_ctl_remove_cache(C.Uc, ImageBase, ImageBase + ImageSize);
    uc_ctl_remove_cache(C.Uc, kFoundation, kFoundation + kPage);
  }
}

const EFI_PEI_SERVICES **ImageRunner::HostServices(uint32_t Guest) {
  if (Guest == 0) {
    return nullptr;
  }
  for (const auto &Cell : ServicesCells) {
    if (Cell.first == Guest) return Cell.second;
  }
  return reinterpret_cast<const EFI_PEI_SERVICES **>(kForeignHost | Guest);
}

uint32_t ImageRunner::GuestArgument(const void *Host) {
  const auto Value = reinterpret_cast<uintptr_t>(Host);
  if (Host == nullptr) return 0;
  for (const auto &Cell : ServicesCells) {
    if (Cell.second == Host) return Cell.first;
  }
  if (Host == &kProxyPpi) return GuestAccessPpi;
  if ((Value >> 32) == 0) return static_cast<uint32_t>(Value);  // a small number stands for itself
  if (Foreign(Host)) return static_cast<uint32_t>(Value);
  return kForeign | static_cast<uint32_t>(Value & 0x0FFFFFFC);
}

void *ImageRunner::HostData(uint32_t Guest) {
  if (Guest == 0) return nullptr;
  for (Memory M : kMemories) {
    const uint32_t Offset = Guest - (MemoryBase(M) + kHobList);
    if (Offset < sim::PeiFoundation::kHobBytes) return P->Pei.HobListIn(M) + Offset;
  }
  return reinterpret_cast<void *>(kForeignHost | Guest);
}

bool ImageRunner::GuestData(const void *Host, uint32_t &Guest) {
  const auto Value = reinterpret_cast<uintptr_t>(Host);
  if (Host == nullptr) {
    Guest = 0;
    return true;
  }
  for (Memory M : kMemories) {
    const uintptr_t Offset = Value - reinterpret_cast<uintptr_t>(P->Pei.HobListIn(M));
    if (Offset < sim::PeiFoundation::kHobBytes) {
      Guest = MemoryBase(M) + kHobList + static_cast<uint32_t>(Offset);
      return true;
    }
  }
  if (Foreign(Host)) {
    Guest = static_cast<uint32_t>(Value);
    return true;
  }
  return false;
}

bool ImageRunner::GuestPpi(const void *Host, uint32_t &Guest, uint32_t *Descriptor) {
  uint32_t GuestDescriptor = 0;
  Guest = 0;
  if (Host == nullptr) {
    // Nothing to translate.
  } else if (Host == P->Pei.FindPpi(kVariableWriteGuid)) {
    Guest = kVariablePpi;
    GuestDescriptor = kVariableDescriptor;
  } else if (Host == P->Pei.FindPpi(kMemoryDiscoveredGuid)) {
    Guest = kMemoryDiscoveredPpi;
  } else {
    // One that the image installed.
    for (const auto &Entry : Shadows) {
      for (size_t K = 0; K < Entry.second->Count; ++K) {
        if (Host == Entry.second->Descriptors[K].Ppi) {
          Guest = Entry.second->Targets[K];
          GuestDescriptor = Entry.second->GuestDescriptors[K];
        }
      }
    }
    if (Guest == 0) {
      return false;
    }
  }
  if (Descriptor != nullptr) {
    *Descriptor = GuestDescriptor;
  }
  return true;
}

void ImageRunner::Service(unsigned Slot) {
  uint32_t A[6] = {};
  if (!ReadGuest(Register(UC_X86_REG_ESP) + 4, A, sizeof(A))) {
    return;
  }
  // The Foundation finds its table by the services pointer it is called
  // with, as a PEI core finds its instance: after the move, the pointer of
  // temporary memory leads to the table the stand-in has poisoned.
  const EFI_PEI_SERVICES **Services = HostServices(A[0]);
  if (Slot != kWriteVariableSlot && (Services == nullptr || Foreign(Services))) {
    Fault(std::string("the image called the PEI service ") + kServiceNames[Slot] + " with " + sim::Hex(A[0], 8) +
          ", which designates no services table");
    return;
  }
  switch (Slot) {
    case 0: ServiceInstallPpi(Services, A[1]); break;
    case 2: ServiceLocatePpi(Services, A[1], A[2], A[3], A[4]); break;
    case 3: ServiceNotifyPpi(Services, A[1]); break;
    case 6: ServiceGetHobList(Services, A[1]); break;
    case 7: ServiceCreateHob(Services, A[1], A[2], A[3]); break;
    case kWriteVariableSlot: ServiceWriteVariable(Services, A[1], A[2], A[3], A[4], A[5]); break;
    default:
      Fault(std::string("the image called the PEI service ") + kServiceNames[Slot] +
            ", which the stand-in does not provide");
      return;
  }
  Cpu &C = Now();
  if (C.PendingStore && !C.Stopped) {
    // MM7 was stored into while the service ran, by another agent or by a
    // notification on the other processor: the Foundation's own MOVD does it
    // on the way back (ECX is the callee's to clobber).
    SetRegister(UC_X86_REG_ECX, C.PendingValue);
    SetRegister(UC_X86_REG_EIP, kStoreMm7AndReturn);
    C.PendingStore = false;
  }
}

template <class HostDescriptor>
ImageRunner::Shadow<HostDescriptor> *ImageRunner::ReadDescriptorList(
    const char *Service, uint32_t List, std::map<uint32_t, std::unique_ptr<Shadow<HostDescriptor>>> &Lists) {
  std::unique_ptr<Shadow<HostDescriptor>> &S = Lists[List];
  if (!S) S.reset(new Shadow<HostDescriptor>);
  for (size_t K = 0;; ++K) {
    if (K == kMaxDescriptors) {
      Fault(std::string(Service) + " was handed more than " + std::to_string(kMaxDescriptors) +
            " descriptors without the terminating flag");
      return nullptr;
    }
    const uint32_t At = List + 12 * static_cast<uint32_t>(K);
    uint32_t D[3];
    if (!ReadGuest(At, D, sizeof(D)) || !ReadGuest(D[1], &S->Guids[K], sizeof(EFI_GUID))) {
      return nullptr;
    }
    S->Descriptors[K].Flags = D[0];
    S->Descriptors[K].Guid = &S->Guids[K];
    S->GuestDescriptors[K] = At;
    S->Targets[K] = D[2];
    S->Count = K + 1;
    if (D[0] & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      return S.get();
    }
  }
}

void ImageRunner::ServiceInstallPpi(const EFI_PEI_SERVICES **Services, uint32_t List) {
  const EFI_PEI_PPI_DESCRIPTOR *HostList = nullptr;
  if (List != 0) {
    Shadow<EFI_PEI_PPI_DESCRIPTOR> *S = ReadDescriptorList("InstallPpi", List, Shadows);
    if (S == nullptr) {
      return;
    }
    for (size_t K = 0; K < S->Count; ++K) {
      if (sim::GuidEquals(S->Guids[K], kAccessPpiGuid)) {
        S->Descriptors[K].Ppi = const_cast<CMOS_ACCESS_PPI *>(&kProxyPpi);
        GuestAccessPpi = S->Targets[K];
      } else {
        S->Descriptors[K].Ppi = &S->Tokens[K];
      }
    }
    HostList = S->Descriptors;
  }
  const EFI_STATUS Status = (*Services)->InstallPpi(Services, HostList);
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceLocatePpi(const EFI_PEI_SERVICES **Services, uint32_t Guid, uint32_t Instance,
                                   uint32_t Descriptor, uint32_t Ppi) {
  EFI_GUID Name;
  uint32_t Current = 0;
  if (!ReadGuest(Guid, &Name, sizeof(Name)) || !ReadGuest32(Ppi, Current)) {
    return;
  }
  EFI_PEI_PPI_DESCRIPTOR *HostDescriptor = nullptr;
  VOID *HostPpi = HostData(Current);
  VOID *const Before = HostPpi;
  const EFI_STATUS Status =
      (*Services)->LocatePpi(Services, &Name, Instance, Descriptor != 0 ? &HostDescriptor : nullptr, &HostPpi);
  if (!EFI_ERROR(Status) || HostPpi != Before) {
    // The stand-in answers with a PPI of its database (one of the image's
    // own, or one of the Foundation's), or, broken, with NULL.
    uint32_t GuestAnswer = 0, GuestDescriptor = 0;
    if (!GuestPpi(HostPpi, GuestAnswer, &GuestDescriptor)) {
      Fault("LocatePpi found a PPI that has no counterpart in guest memory");
      return;
    }
    if (!WriteGuest32(Ppi, GuestAnswer) ||
        (Descriptor != 0 && !EFI_ERROR(Status) && !WriteGuest32(Descriptor, GuestDescriptor))) {
      return;
    }
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceNotifyPpi(const EFI_PEI_SERVICES **Services, uint32_t List) {
  const EFI_PEI_NOTIFY_DESCRIPTOR *HostList = nullptr;
  if (List != 0) {
    Shadow<EFI_PEI_NOTIFY_DESCRIPTOR> *S = ReadDescriptorList("NotifyPpi", List, NotifyShadows);
    if (S == nullptr) {
      return;
    }
    for (size_t K = 0; K < S->Count; ++K) {
      S->Descriptors[K].Notify = UnreachableNotify;
    }
    HostList = S->Descriptors;
  }
  // A PPI installed already is notified before the service returns.
  const EFI_STATUS Status = (*Services)->NotifyPpi(Services, HostList);
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceGetHobList(const EFI_PEI_SERVICES **Services, uint32_t HobList) {
  uint32_t Current = 0;
  if (!ReadGuest32(HobList, Current)) return;
  VOID *Host = HostData(Current);
  VOID *const Before = Host;
  const EFI_STATUS Status = (*Services)->GetHobList(Services, &Host);
  uint32_t Guest = 0;
  if (Host != Before && (!GuestData(Host, Guest) || !WriteGuest32(HobList, Guest))) {
    Fault("GetHobList answered a pointer outside the HOB list");
    return;
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceCreateHob(const EFI_PEI_SERVICES **Services, uint32_t Type, uint32_t Length,
                                   uint32_t Hob) {
  uint32_t Current = 0;
  if (!ReadGuest32(Hob, Current)) return;
  VOID *Host = HostData(Current);
  VOID *const Before = Host;
  // Type and Length are 16-bit arguments in 32-bit stack slots.
  const EFI_STATUS Status =
      (*Services)->CreateHob(Services, static_cast<UINT16>(Type), static_cast<UINT16>(Length), &Host);
  uint32_t Guest = 0;
  if (Host != Before && (!GuestData(Host, Guest) || !WriteGuest32(Hob, Guest))) {
    Fault("CreateHob answered a pointer outside the HOB list");
    return;
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceWriteVariable(const EFI_PEI_SERVICES **Services, uint32_t Name, uint32_t Guid,
                                       uint32_t Attributes, uint32_t DataSize, uint32_t Data) {
  std::vector<CHAR16> HostName;
  for (uint32_t At = Name;; At += 2) {
    uint16_t C = 0;
    if (!ReadGuest(At, &C, 2)) return;
    HostName.push_back(C);
    if (C == 0) break;
    if (HostName.size() > 256) {
      Fault("WriteVariable was handed a name of more than 256 characters");
      return;
    }
  }
  EFI_GUID Vendor;
  if (DataSize > 0x10000) {
    Fault("WriteVariable was handed " + std::to_string(DataSize) + " bytes of data");
    return;
  }
  std::vector<uint8_t> Bytes(DataSize);
  if (!ReadGuest(Guid, &Vendor, sizeof(Vendor)) || (DataSize != 0 && !ReadGuest(Data, Bytes.data(), DataSize))) {
    return;
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(sim::PeiFoundation::WriteVariableService(
                                  Services, HostName.data(), &Vendor, Attributes, DataSize,
                                  Data == 0 ? nullptr : Bytes.data())));
}

EFI_STATUS ImageRunner::Notify(const sim::PeiFoundation::Notification &N, const EFI_PEI_SERVICES **PeiServices,
                               VOID *Ppi) {
  for (const auto &Entry : NotifyShadows) {
    const Shadow<EFI_PEI_NOTIFY_DESCRIPTOR> &L = *Entry.second;
    for (size_t K = 0; K < L.Count; ++K) {
      if (N.Descriptor != reinterpret_cast<uintptr_t>(&L.Descriptors[K])) {
        continue;
      }
      uint32_t GuestAnswer = 0;
      if (!GuestPpi(Ppi, GuestAnswer)) {
        Fault("a notification of a PPI that has no counterpart in guest memory");
        return HostStatus(kAborted);
      }
      // The guest's callback, with the services pointer of now and the PPI.
      return HostStatus(Call(L.Targets[K], {GuestArgument(PeiServices), L.GuestDescriptors[K], GuestAnswer}));
    }
  }
  return HostNotify(N, PeiServices, Ppi);  // one registered by host code
}

void ImageRunner::FollowMove(sim::PeiFoundation::MoveStep Step) {
  switch (Step) {
    case sim::PeiFoundation::MoveStep::CopyHobList:
      // Both HOB lists are the stand-in's buffers, mapped as they stand. A
      // move begins only on a boot in temporary memory, which has it back.
      if (TemporaryGone) {
        SetTemporaryMemoryGone(false);
      }
      break;
    case sim::PeiFoundation::MoveStep::SwitchServicesTable:
      WriteTable(Memory::Permanent);
      break;
    case sim::PeiFoundation::MoveStep::RunNotifications:
      break;  // each one reaches Notify
    case sim::PeiFoundation::MoveStep::PoisonOldCopies:
      WriteTable(Memory::Temporary);
      SetTemporaryMemoryGone(true);
      break;
  }
  if (HostMoveStep) {
    HostMoveStep(Step);
  }
}

void ImageRunner::SyncFoundation() {
  // A new boot (the stand-in restarted) brings temporary memory back.
  if (TemporaryGone && P->Pei.HobListMemory() == Memory::Temporary) {
    SetTemporaryMemoryGone(false);
  }
  for (Memory M : kMemories) {
    WriteTable(M);
  }
}

void ImageRunner::WriteTable(Memory M) {
  // The guest's table as the stand-in's stands: its header, a trampoline for
  // each service, and poison where the stand-in has poisoned a slot.
  const auto *Host = reinterpret_cast<const uint8_t *>(*P->Pei.ServicesIn(M));
  uint8_t *Table = E->ServicesPage(M).data() + kServicesTable;
  std::memcpy(Table, Host, sizeof(EFI_TABLE_HEADER));
  for (unsigned Slot = 0; Slot < kServiceSlots; ++Slot) {
    const uint8_t *Pointer = Host + sizeof(EFI_TABLE_HEADER) + Slot * sizeof(void *);
    const bool Poisoned = std::all_of(Pointer, Pointer + sizeof(void *),
                                      [](uint8_t B) { return B == sim::PeiFoundation::kPoison; });
    Put32(Table + sizeof(EFI_TABLE_HEADER) + 4 * Slot,
          Poisoned ? 0x01010101u * sim::PeiFoundation::kPoison : kTrampolines + Slot * kTrampolineSize);
  }
}

void ImageRunner::SetTemporaryMemoryGone(bool Gone) {
  if (Gone == TemporaryGone) {
    return;
  }
  for (Cpu &C : E->Cpus) {
    uc_mem_protect(C.Uc, kTemporaryMemory + kHobList, sim::PeiFoundation::kHobBytes,
                   Gone ? UC_PROT_NONE : UC_PROT_READ | UC_PROT_WRITE);
  }
  TemporaryGone = Gone;
}

void ImageRunner::MapApic(Cpu &C) {
  const uint32_t Base = P->Apic.Base();
  if (C.ApicMapped && Base == C.ApicBase) {
    return;
  }
  if (C.ApicMapped) {
    uc_mem_unmap(C.Uc, C.ApicBase, kPage);
    C.ApicMapped = false;
  }
  C.ApicBase = Base;
  if (uc_mmio_map(C.Uc, Base, kPage, Hooks::ApicRead, this, Hooks::ApicWrite, this) != UC_ERR_OK) {
    P->Faults.push_back("shipped image: the local APIC page at " + sim::Hex(Base, 8) +
                       " collides with guest memory");
    return;
  }
  C.ApicMapped = true;
}

void ImageRunner::WriteMm7(Cpu &C, uint32_t Value) {
  uc_reg_write(C.Uc, UC_X86_REG_ECX, &Value);
  ++E->Starts;
  const uc_err Err = uc_emu_start(C.Uc, kStoreMm7, kStoreMm7 + 3, 0, 0);
  if (Err != UC_ERR_OK) {
    P->Faults.push_back(std::string("shipped image: MM7 could not be written: ") + uc_strerror(Err));
  }
}

uint32_t ImageRunner::ReadMm7(Cpu &C) {
  // The emulator gives MM7 as the x87 register it shares: 64 bits of
  // mantissa, then the exponent.
  uint8_t Register[16] = {};
  uc_reg_read(C.Uc, UC_X86_REG_FP7, Register);
  return Get32(Register);
}

void ImageRunner::StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  uint32_t Guest = 0;
  for (const auto &Cell : ServicesCells) {
    if (Cell.second == PeiServices) Guest = Cell.first;
  }
  if (Guest == 0 && PeiServices != nullptr) {
    // Another cell that leads to one of the stand-in's tables: one more in the Foundation's page.
    uint32_t Table = 0;
    for (Memory M : kMemories) {
      if (*PeiServices == *P->Pei.ServicesIn(M)) Table = MemoryBase(M) + kServicesTable;
    }
    const size_t Extra = ServicesCells.size() - std::size(kMemories);
    if (Table == 0 || Extra == kMaxCells) {
      P->Faults.push_back("shipped image: a services pointer with no counterpart in guest memory");
      return;
    }
    Guest = kFoundation + 4 * static_cast<uint32_t>(Extra);
    Put32(&E->Foundation[Guest - kFoundation], Table);
    ServicesCells.emplace_back(Guest, PeiServices);
  }
  P->StoredServices = PeiServices;
  Cpu &C = Now();
  if (C.Running) {
    C.PendingStore = true;  // done by the Foundation when the running service returns
    C.PendingValue = Guest;
  } else {
    WriteMm7(C, Guest);
  }
}

uint32_t ImageRunner::Call(uint32_t Function, std::initializer_list<uint32_t> Arguments) {
  Cpu &Outer = E->Cpus[0];
  const bool Nested = Outer.Running;
  if (Nested && E->Cpus[1].Running) {
    Fault("a call into the image from a notification that another notification runs in");
    return kAborted;
  }
  Cpu &C = E->Cpus[Nested ? 1 : 0];
  uint32_t Top = kStackTop - 0x40;
  if (Nested) {
    // A notification the Foundation sends while a service of the first
    // processor runs: on that stack, below the service's return address,
    // with the MM7 the processor holds.
    Top = Register(UC_X86_REG_ESP);
    WriteMm7(C, ReadMm7(Outer));
  } else {
    SyncFoundation();
  }
  MapApic(C);
  std::vector<uint32_t> Frame = {kStop};
  Frame.insert(Frame.end(), Arguments.begin(), Arguments.end());
  const uint32_t Esp = Top - 4 * static_cast<uint32_t>(Frame.size());
  // A dirty stack, so that a byte the code forgets to set does not read as zero.
  std::fill(E->Stack.begin(), E->Stack.begin() + (Esp - kStackBottom), 0xA5);
  for (size_t N = 0; N < Frame.size(); ++N) {
    Put32(&E->Stack[Esp - kStackBottom + 4 * N], Frame[N]);
  }
  Depth = Nested ? 1 : 0;
  // Values the callee must give back (EBX, ESI, EDI, EBP), and EFLAGS with DF clear.
  const std::pair<int, uint32_t> Saved[] = {{UC_X86_REG_EBX, 0xB0B0B0B0u}, {UC_X86_REG_ESI, 0x51515151u},
                                            {UC_X86_REG_EDI, 0xD1D1D1D1u}, {UC_X86_REG_EBP, 0xBEBEBEBEu}};
  for (const auto &R : Saved) SetRegister(R.first, R.second);
  SetRegister(UC_X86_REG_EFLAGS, 0x2);
  SetRegister(UC_X86_REG_ESP, Esp);
  C.LowestEsp = Esp;
  C.Figures = CallFigures{};
  C.ReferenceInstructions = 0;
  C.ReferenceLowestEsp = Esp;
  C.ReferenceAt = 0;
  C.BlockEnd = 0;
  C.PendingFetch = 0;
  C.PreviousBlock = 0;
  C.Stopped = false;
  C.Running = true;
  ++E->Starts;
  const uc_err Err = uc_emu_start(C.Uc, Function, kStop, 0, 0);
  C.Running = false;
  RecordFetch(C);  // when the fetch was the last instruction
  const uint32_t Eip = Register(UC_X86_REG_EIP);
  if (!C.Stopped && Err != UC_ERR_OK) {
    Fault(std::string("the emulator stopped: ") + uc_strerror(Err) + " at " + Where(Eip));
  }
  if (!C.Stopped) {
    if (Eip != kStop) {
      Fault("the call ended at " + Where(Eip) + " instead of returning");
    } else if (Register(UC_X86_REG_ESP) != Esp + 4) {
      Fault("the call returned with ESP off by " + std::to_string(int32_t(Register(UC_X86_REG_ESP) - Esp - 4)));
    } else if (Register(UC_X86_REG_EFLAGS) & 0x400) {
      Fault("the call returned with the direction flag set");
    }
    for (const auto &R : Saved) {
      if (Register(R.first) != R.second) {
        Fault("the call did not preserve a callee-saved register (EBX, ESI, EDI, EBP)");
        break;
      }
    }
  }
  C.Figures.PeakStack = Esp + 4 - C.LowestEsp;
  if (Checking && !C.Stopped &&
      (C.ReferenceInstructions != C.Figures.Instructions || C.ReferenceLowestEsp != C.LowestEsp)) {
    Fault("the figures of the call (" + std::to_string(C.Figures.Instructions) + " instructions, lowest ESP " +
          sim::Hex(C.LowestEsp, 8) + ") differ from the per-instruction count (" +
          std::to_string(C.ReferenceInstructions) + ", " + sim::Hex(C.ReferenceLowestEsp, 8) + ")");
  }
  const bool Failed = C.Stopped;
  const uint32_t Result = Failed ? kAborted : Register(UC_X86_REG_EAX);
  C.Stopped = false;
  if (Nested) {
    // What the notification did counts to the call it ran in; what it left
    // in MM7 the Foundation puts back when the service returns.
    Depth = 0;
    Outer.LowestEsp = std::min(Outer.LowestEsp, C.LowestEsp);
    Outer.Figures.Instructions += C.Figures.Instructions;
    Outer.ReferenceLowestEsp = std::min(Outer.ReferenceLowestEsp, C.ReferenceLowestEsp);
    Outer.ReferenceInstructions += C.ReferenceInstructions;
    Outer.PendingStore = true;
    Outer.PendingValue = ReadMm7(C);
    if (Failed) {
      Outer.Stopped = true;
      uc_emu_stop(Outer.Uc);
    }
  } else {
    Last = C.Figures;
    if (C.PendingStore) {
      C.PendingStore = false;
      WriteMm7(C, C.PendingValue);
    }
  }
  return Result;
}

EFI_STATUS ImageRunner::Entry() {
  P->EntryServices = P->Pei.Services();
  return HostStatus(Call(EntryPoint, {0, GuestArgument(P->EntryServices)}));
}

uint32_t ImageRunner::PpiSlot(unsigned Slot) {
  uint32_t Function = 0;
  if (GuestAccessPpi == 0) {
    P->Faults.push_back("shipped image: a PPI function called before the image installed its PPI");
  } else if (uc_mem_read(Now().Uc, GuestAccessPpi + 4 * Slot, &Function, 4) != UC_ERR_OK) {
    P->Faults.push_back("shipped image: its CMOS_ACCESS_PPI at " + sim::Hex(GuestAccessPpi, 8) + " cannot be read");
  }
  return Function;
}

uint32_t ImageRunner::CallGetSize(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This) {
  const uint32_t Function = PpiSlot(0);
  return Function == 0 ? 0 : Call(Function, {GuestArgument(S), GuestArgument(This)});
}

EFI_STATUS ImageRunner::CallReset(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This) {
  const uint32_t Function = PpiSlot(3);
  return Function == 0 ? HostStatus(kAborted) : HostStatus(Call(Function, {GuestArgument(S), GuestArgument(This)}));
}

EFI_STATUS ImageRunner::CallRead(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This, UINT8 *Buffer,
                                 UINT32 Count, UINT32 Offset) {
  return CallWithBuffer(1, S, This, Buffer, Count, Offset, CMOS_SIZE, true);
}

EFI_STATUS ImageRunner::CallWrite(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This, const UINT8 *Buffer,
                                  UINT32 Count, UINT32 Offset) {
  // A write the module accepts covers at most 0x0E..0xFF.
  return CallWithBuffer(2, S, This, const_cast<UINT8 *>(Buffer), Count, Offset, CMOS_SIZE - 0x0E, false);
}

EFI_STATUS ImageRunner::CallWithBuffer(unsigned Slot, const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This,
                                       UINT8 *Buffer, UINT32 Count, UINT32 Offset, uint32_t Room,
                                       bool CopyBack) {
  const uint32_t Function = PpiSlot(Slot);
  if (Function == 0) {
    return HostStatus(kAborted);
  }
  // The caller's bytes, at most as many as a call the module accepts can
  // touch, copied into the guest between canaries, and back for a read.
  const uint32_t Bytes = Buffer == nullptr ? 0 : std::min(Count, Room);
  std::vector<uint8_t> &Page = E->Buffer;
  std::fill(Page.begin(), Page.end(), kCanary);
  std::copy(Buffer, Buffer + Bytes, Page.begin() + kBufferAt);
  const std::vector<uint8_t> Before = Page;
  const uint32_t Status = Call(Function, {GuestArgument(S), GuestArgument(This),
                                          Buffer == nullptr ? 0 : kCallerBuffer + kBufferAt, Count, Offset});
  if (CopyBack) {
    std::copy(Page.begin() + kBufferAt, Page.begin() + kBufferAt + Bytes, Buffer);
    std::copy(Before.begin() + kBufferAt, Before.begin() + kBufferAt + Bytes, Page.begin() + kBufferAt);
  }
  if (Page != Before) {
    P->Faults.push_back(std::string("shipped image: ") + (CopyBack ? "Read wrote outside the Count bytes"
                                                                  : "Write changed bytes") +
                       " of the caller's buffer");
  }
  return HostStatus(Status);
}

void ImageRunner::CountEdges(uint8_t *Counters, size_t Size) {
  EdgeCounters = Counters;  // counted by the block hook
  EdgeCount = Size;
}

uint32_t ImageRunner::Rva(const std::string &Function) const {
  for (const Symbol &S : Functions) {
    if (S.Name == Function) return S.Rva;
  }
  throw std::runtime_error("the image has no function " + Function);
}

void ImageRunner::Patch(uint32_t At, const std::vector<uint8_t> &Bytes) {
  if (At > ImageSize || Bytes.size() > ImageSize - At) {
    throw std::out_of_range("a patch outside the image");
  }
  std::copy(Bytes.begin(), Bytes.end(), Flash.begin() + ImageBase % kPage + At);
  Patched = true;
  Analyse();
  HookSites();
}

std::string ImageRunner::Plant(const std::string &Fault) {
  // Each fault: a function of the image, and its first instruction of a kind.
  struct Site {
    const char *Name;
    const char *Function;
    unsigned Instruction;  // capstone id, or 0 for "has the immediate From"
    int64_t From;
  };
  const Site Sites[] = {
      {"register-a", "CmosPeiEntryPoint", 0, 0x26},  // RTC register A programmed as 0x27
      {"pair", "CmosWriteRange", X86_INS_NOT, 0},    // 0x31 stored as 0x30, not its complement
      {"notification", "CmosMemoryDiscoveredNotify", X86_INS_CALL, 0},  // the new pointer not stored
  };
  const Site *S = nullptr;
  for (const Site &Candidate : Sites) {
    if (Fault == Candidate.Name) S = &Candidate;
  }
  if (S == nullptr) {
    throw std::invalid_argument("no planted fault named " + Fault);
  }
  const uint32_t Start = Rva(S->Function);
  uint32_t End = ImageSize;
  for (const Symbol &Next : Functions) {
    if (Next.Rva > Start) {
      End = Next.Rva;
      break;
    }
  }
  const uint8_t *Code = &Flash[ImageBase % kPage];
  cs_insn *I = cs_malloc(E->Cs);
  const uint8_t *At = Code + Start;
  size_t Left = End - Start;
  uint64_t Address = ImageBase + Start;
  std::string Done;
  while (Done.empty() && cs_disasm_iter(E->Cs, &At, &Left, &Address, I)) {
    const cs_x86 &X = I->detail->x86;
    const uint32_t At = static_cast<uint32_t>(I->address - ImageBase);
    const std::string Was = Text(*I);
    if (S->Instruction != 0 && I->id == S->Instruction) {
      Patch(At, std::vector<uint8_t>(I->size, 0x90));
      Done = Where(static_cast<uint32_t>(I->address)) + ": '" + Was + "' made NOPs";
    }
    for (uint8_t N = 0; S->Instruction == 0 && Done.empty() && N < X.op_count; ++N) {
      if (X.operands[N].type == X86_OP_IMM && X.operands[N].imm == S->From && X.encoding.imm_offset != 0) {
        Patch(At + X.encoding.imm_offset, {static_cast<uint8_t>(S->From + 1)});
        Done = Where(static_cast<uint32_t>(I->address)) + ": '" + Was + "' given " + sim::Hex(S->From + 1);
      }
    }
  }
  cs_free(I, 1);
  if (Done.empty()) {
    throw std::runtime_error("the site of the planted fault " + Fault + " is not in " + S->Function);
  }
  return Done;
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
