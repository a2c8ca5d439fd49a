// Calls into the image, inside the image runner: each a cdecl call on the
// guest stack from the host (the entry, the PPI's functions with the
// caller's buffer copied between canaries, a notification on the second
// processor), checked for the IA32 calling convention on return and held to
// the instruction limit, with its figures (instructions and peak stack) and
// their per-instruction reference. May use the guest machine and the
// Foundation's translations of pointers.
#include <algorithm>

#include "GuestFoundation.h"

namespace emu {

using namespace layout;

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
  uc_err Err;
  if (Nested || PauseRva == 0) {
    Err = uc_emu_start(C.Uc, Function, kStop, 0, 0);
  } else {
    // The run ends at the stop or at the pause, whichever comes first; from
    // the pause it goes on. Unicorn ends a block at an exit when it
    // translates it: what it translated before and during the paused run is
    // dropped.
    uint64_t Exits[] = {kStop, ImageBase + PauseRva};
    uc_ctl_remove_cache(C.Uc, ImageBase, ImageBase + ImageSize);
    uc_ctl_exits_enable(C.Uc);
    uc_ctl_set_exits(C.Uc, Exits, 2);
    Err = uc_emu_start(C.Uc, Function, 0, 0, 0);
    uc_ctl_exits_disable(C.Uc);
    uc_ctl_remove_cache(C.Uc, ImageBase, ImageBase + ImageSize);
    if (Err == UC_ERR_OK && !C.Stopped && Register(UC_X86_REG_EIP) == Exits[1]) {
      ++E->Starts;
      Err = uc_emu_start(C.Uc, static_cast<uint32_t>(Exits[1]), kStop, 0, 0);
    }
  }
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
  C.Figures.Checked = Checking;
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

}  // namespace emu
