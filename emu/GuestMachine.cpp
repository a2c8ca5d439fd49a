// The guest machine: each processor opened on the shared guest memory with
// its hooks, the hooks themselves, the processor's registers and MM7, and
// guest memory as the Foundation's services read and write it.
#include "GuestMachine.h"

#include <algorithm>
#include <cstring>

#include "CmosPlatform.h"

namespace emu {

using namespace layout;

// Adapters between Unicorn's C callbacks and the runner. Open registers each hook with the
// ImageRunner as its user pointer, and the functions cast it back. The engine handle is ignored:
// whatever belongs to the running processor is reached through Now(), so Depth has to name the
// processor that is executing before any run starts.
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
    // Stores made by WriteGuest32 arrive here too, and they are not the image's use of its stack.
    // Offset counts from kStackBottom, so an image store at offset 0xFFB0 lowers the mark to
    // 0x0007FFB0 at most.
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
    // The list pointer is looked up on each access, so HobLists can be pointed at another buffer
    // without mapping the range again.
    Store(static_cast<ImageRunner *>(User)->HobLists[List] + Offset, Size, Value);
  }
  // Fixed-size copies: the emulator's accesses are 1, 2, 4 or 8 bytes.
  static uint64_t Load(const uint8_t *At, unsigned Size) {
    // Starting from zero makes the narrow loads zero-extended. The copies go through memcpy
    // because a guest offset need not be aligned for the host.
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
    // The simulated ports take single bytes. A wider access ends the call, and all ones is only
    // what the stopped instruction is given.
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
    // Unsigned subtraction makes one comparison cover both ends of the range. The list starts at
    // 0x00101000, so an access at 0x00100FFC gives 0xFFFFFFFC and does not match. A match replaces
    // the text chosen by access type, since the move is the more useful explanation.
    if (R.TemporaryGone && A - (kTemporaryMemory + kHobList) < sim::PeiFoundation::kHobBytes) {
      What = "use of temporary memory after the move to permanent memory, at";
    }
    R.Fault(std::string(What) + " address " + sim::Hex(A, 8) + " (" + std::to_string(Size) + " bytes) by " +
            R.Where(R.Register(UC_X86_REG_EIP)));
    // False tells Unicorn the access was not repaired, so the run ends with an error. Call reports
    // that error only when Stopped is clear, so the fault recorded above stays the only one.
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
    // Unicorn passes an offset into the page, while the simulation is addressed physically, so the
    // base that MapApic last mapped is added back.
    return MmioRead32(R.Now().ApicBase + static_cast<uint32_t>(Offset));
  }
  static void ApicWrite(uc_engine *, uint64_t Offset, unsigned, uint64_t, void *User) {
    static_cast<ImageRunner *>(User)->Fault("write to the local APIC at +" + sim::Hex(Offset, 3) +
                                            ": the module only reads it");
  }
};

// Builds one processor on the runner's own buffers. Since both processors map the same host
// memory, a store by one is seen by the other. The vectors mapped by pointer must not be
// reallocated while the engine is open. The local APIC page is left to MapApic, because its base
// can differ from call to call. On a throw the handle is already in C, where Engine's destructor
// closes it.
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
      // Mapped without write permission, so a store by the image into the services pointer or
      // table ends in BadMemory. The host changes these pages through the vectors instead.
      if ((Err = uc_mem_map_ptr(Uc, MemoryBase(M), kPage, UC_PROT_READ, E->ServicesPage(M).data())) != UC_ERR_OK)
        return Err;
    }
    if ((Err = uc_mmio_map(Uc, kTemporaryMemory + kHobList, sim::PeiFoundation::kHobBytes, Hooks::HobRead<0>,
                           this, Hooks::HobWrite<0>, this)) != UC_ERR_OK) return Err;
    if ((Err = uc_mmio_map(Uc, kPermanentMemory + kHobList, sim::PeiFoundation::kHobBytes, Hooks::HobRead<1>,
                           this, Hooks::HobWrite<1>, this)) != UC_ERR_OK) return Err;
    // Unicorn maps only whole, aligned pages. An image at 0x00400340 has InPage 0x340 and is
    // mapped from 0x00400000, so Flash must hold those leading bytes and be a multiple of kPage
    // long.
    return uc_mem_map_ptr(Uc, Base - InPage, Flash.size(), UC_PROT_READ | UC_PROT_EXEC, Flash.data());
  }();
  if (Mapped != UC_ERR_OK) {
    throw std::runtime_error(std::string("guest memory does not map at this base: ") + uc_strerror(Mapped));
  }
  // The handle is reused and dropped, because these hooks live as long as the engine. A range
  // whose begin lies above its end, such as 1 to 0 below, means every address.
  uc_hook H;
  // Every block, for the image's instruction count and edges, and for code
  // run outside the image and the Foundation's page; each trampoline.
  uc_hook_add(Uc, &H, UC_HOOK_BLOCK, reinterpret_cast<void *>(Hooks::Block), this, 1, 0);
  // The end of a hook's range is inclusive. With 28 services and the variable-write function there
  // are 29 slots of 16 bytes, so the range is 0x00090400 to 0x000905CF.
  uc_hook_add(Uc, &H, UC_HOOK_CODE, reinterpret_cast<void *>(Hooks::Trampoline), this, kTrampolines,
              kTrampolines + (kWriteVariableSlot + 1) * kTrampolineSize - 1);
  uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(Hooks::In), this, 1, 0, UC_X86_INS_IN);
  uc_hook_add(Uc, &H, UC_HOOK_INSN, reinterpret_cast<void *>(Hooks::Out), this, 1, 0, UC_X86_INS_OUT);
  uc_hook_add(Uc, &H, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(Hooks::BadMemory), this, 1, 0);
  uc_hook_add(Uc, &H, UC_HOOK_INTR, reinterpret_cast<void *>(Hooks::Interrupt), this, 1, 0);
  uc_hook_add(Uc, &H, UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(Hooks::Invalid), this, 1, 0);
}

// The processor of the current call: 0 for a call from the host, 1 for a notification nested in
// it. Call switches Depth before it sets registers and restores it before it merges the nested
// figures.
ImageRunner::Cpu &ImageRunner::Now() { return E->Cpus[Depth]; }

void ImageRunner::Fault(const std::string &What) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;  // the first fault of a call says what went wrong
  }
  P->Faults.push_back("shipped image at " + sim::Hex(ImageBase, 8) + ": " + What);
  // Only a running processor is stopped. For a fault raised outside a run, such as one found by
  // Call's checks after the return, the text is recorded and Stopped stays as it was.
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
  // Unicorn routes this write through StackWrite when the address lies on the stack. Without the
  // flag, a result stored there could lower LowestEsp and be reported as stack the image used.
  C.HostStore = true;
  const uc_err Err = uc_mem_write(C.Uc, Address, &Value, 4);
  C.HostStore = false;
  if (Err != UC_ERR_OK) {
    Fault("a PEI service was handed " + sim::Hex(Address, 8) + ", where it cannot store its result");
    return false;
  }
  return true;
}

void ImageRunner::HookSites() {
  for (Cpu &C : E->Cpus) {
    // The earlier hooks go first, so that repeating the call does not answer a site twice.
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

// Runs before the block does, so the count is charged in advance for the whole block. Code in the
// Foundation's page is allowed but not counted.
void ImageRunner::AtBlock(uint32_t Address, uint32_t Size) {
  Cpu &C = Now();
  if (C.Stopped) {
    return;
  }
  const uint32_t Offset = Address - ImageBase;
  if (Offset < ImageSize) {
    if (EdgeCounters != nullptr) {
      // Halving the previous offset keeps direction. Going from 0x40 to 0x60 gives 0x60 ^ 0x20 =
      // 0x40, while going from 0x60 to 0x40 gives 0x40 ^ 0x30 = 0x70. A block that loops to itself
      // does not collapse to zero either, unless its offset is zero.
      const uint32_t Edge = Offset ^ C.PreviousBlock;
      ++EdgeCounters[(EdgeCount & (EdgeCount - 1)) == 0 ? Edge & (EdgeCount - 1) : Edge % EdgeCount];
      C.PreviousBlock = Offset >> 1;
    }
    const Block &Seen = Blocks[Offset];
    // The table's count holds only if the emulator cut the block where the table did. With another
    // size the instructions are counted afresh.
    const uint32_t Instructions = Seen.Size == Size ? Seen.Instructions : BlockInstructions(Address, Size);
    // Tested before adding, so the figure never passes the limit. With a limit of 1000 and 995
    // counted, a block of 6 faults before any of it is counted.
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

// Code hooks run before their instruction, so a fetch of MM7 can only note its destination
// register. The value is read at the next hooked site or trampoline, or by Call once the run is
// over.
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
  // StackWrite sees stores only. Sampling ESP here also catches stack that was reserved but not
  // written.
  C.LowestEsp = std::min(C.LowestEsp, Register(UC_X86_REG_ESP));
  // The earlier fetch goes into the trace before this site adds its own event, which keeps the
  // events in execution order.
  RecordFetch(C);
  const Decoded &D = Decodes[Address - ImageBase];
  switch (D.What) {
    case Kind::Plain:
      return;
    case Kind::Rdmsr: {
      if (Checking && C.ReferenceAt != Address) {
        Reference(Address);  // the reference's hook may come after this one, which leaves the instruction
      }
      // RDMSR returns its value in EDX:EAX: 0x1122334455667788 leaves 0x55667788 in EAX and
      // 0x11223344 in EDX.
      const uint64_t Value = AsmReadMsr64(Register(UC_X86_REG_ECX));
      SetRegister(UC_X86_REG_EAX, static_cast<uint32_t>(Value));
      SetRegister(UC_X86_REG_EDX, static_cast<uint32_t>(Value >> 32));
      // The emulator goes on from the new EIP in a block of its own: what
      // was counted of this block beyond the RDMSR does not run from it.
      if (C.BlockEnd > Address + Size) {
        // If RDMSR is the third of five instructions, the block was charged 5. Taking off the last
        // 2 leaves 3, and the new block after it adds those 2 again.
        C.Figures.Instructions -= BlockInstructions(Address + Size, C.BlockEnd - (Address + Size));
      }
      SetRegister(UC_X86_REG_EIP, Address + Size);
      return;
    }
    case Kind::StoreMm7: {
      // The move into MM7 has not run yet, so its source register still holds the guest pointer to
      // translate.
      const EFI_PEI_SERVICES **Host = HostServices(Register(D.Register));
      P->Trace.Add({sim::EventKind::StoreServicesPointer, 0, reinterpret_cast<uintptr_t>(Host), {}});
      P->StoredServices = Host;
      return;
    }
    case Kind::FetchMm7:
      C.PendingFetch = D.Register;  // recorded once the move has run
      return;
    case Kind::Forbidden:
      // Forbidden is keyed by the full guest address, unlike Decodes, which is indexed by the
      // offset in the image.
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
  // The hook fires on each instruction of a trampoline, but the service must be answered once, at
  // the first. Address 0x00090420 is slot 2, while 0x00090424 is passed over.
  if (Trampoline % kTrampolineSize == 0) {
    Service(Trampoline / kTrampolineSize);
  }
}

void ImageRunner::CheckFigures(bool On) {
  // Turning checking on twice would add a second hook, count each instruction twice and lose the
  // first handle.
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
    // The Foundation's page is dropped as well, because Reference samples ESP there too, although
    // it counts only the image's instructions.
    uc_ctl_remove_cache(C.Uc, kFoundation, kFoundation + kPage);
  }
}

// Call does this before each run, so the page follows the base the simulated APIC reports then.
// Depth may still name the other processor at that point, which is why the processor is passed in
// and the failure goes straight to Faults.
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
    // ApicMapped stays false, so the next call tries the mapping again.
    return;
  }
  C.ApicMapped = true;
}

// MM7 is set by running the stub's MOVD on the processor itself. That overwrites ECX, so Call uses
// it only on a processor that is not in a run and before the call's registers are set up. A value
// for a busy processor waits in PendingValue.
void ImageRunner::WriteMm7(Cpu &C, uint32_t Value) {
  uc_reg_write(C.Uc, UC_X86_REG_ECX, &Value);
  ++E->Starts;
  // The MOVD is three bytes long, so the run ends just before the HLT.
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
  // A services pointer is the low 32 bits of MM7, lowest byte first: bytes 44 33 22 11 give
  // 0x11223344.
  return Get32(Register);
}

}  // namespace emu
