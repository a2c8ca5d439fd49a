#include "PowerCut.h"

namespace kernel {

// What the entry stub leaves on the stack: PUSHAL's registers, then the
// processor's return frame (no error code for a debug exception).
struct TrapFrame {
  uint32_t Edi, Esi, Ebp, Esp, Ebx, Edx, Ecx, Eax;
  uint32_t Eip, Cs, Eflags;
};

namespace {

struct IdtGate {
  uint16_t OffsetLow, Selector;
  uint8_t Zero, Type;
  uint16_t OffsetHigh;
} __attribute__((packed));

struct IdtPointer {
  uint16_t Limit;
  uint32_t Base;
} __attribute__((packed));

constexpr uint32_t DEBUG_VECTOR = 1;
constexpr uint16_t CODE_SELECTOR = 0x08;
constexpr uint8_t INTERRUPT_GATE_32 = 0x8E;
constexpr uint32_t TRAP_FLAG = 1u << 8;

alignas(8) IdtGate gIdt[DEBUG_VECTOR + 1];
uint32_t gDataWrites = 0;
uint32_t gCutAfter = 0;
POWER_CUT gCut = 0;

// The port the instruction at Code writes, or 0 when it is no OUT.
uint32_t OutPort(const uint8_t *Code, uint32_t Edx) {
  if (*Code == 0x66) ++Code;  // operand size: a word OUT, still one write
  switch (*Code) {
    case 0xE6:
    case 0xE7:
      return Code[1];
    case 0xEE:
    case 0xEF:
      return Edx & 0xFFFF;
    default:
      return 0;
  }
}

}  // namespace

}  // namespace kernel

// Called with the trap flag clear (an interrupt gate), before the instruction
// at the frame's EIP runs.
extern "C" void KernelDebugTrap(kernel::TrapFrame *Frame) {
  using namespace kernel;
  const uint32_t Port = OutPort(reinterpret_cast<const uint8_t *>(Frame->Eip), Frame->Edx);
  if (Port != 0x71 && Port != 0x73) return;
  if (gDataWrites == gCutAfter) gCut(gDataWrites);
  ++gDataWrites;
}

__asm__(
    ".text\n"
    ".globl KernelDebugTrapEntry\n"
    "KernelDebugTrapEntry:\n"
    "  pushal\n"
    "  pushl %esp\n"
    "  call KernelDebugTrap\n"
    "  addl $4, %esp\n"
    "  popal\n"
    "  iret\n");
extern "C" void KernelDebugTrapEntry();

namespace kernel {

void ArmPowerCut(uint32_t After, POWER_CUT Cut) {
  const uint32_t Handler = reinterpret_cast<uint32_t>(&KernelDebugTrapEntry);
  IdtGate &Gate = gIdt[DEBUG_VECTOR];
  Gate.OffsetLow = static_cast<uint16_t>(Handler);
  Gate.Selector = CODE_SELECTOR;
  Gate.Zero = 0;
  Gate.Type = INTERRUPT_GATE_32;
  Gate.OffsetHigh = static_cast<uint16_t>(Handler >> 16);
  const IdtPointer Pointer = {sizeof(gIdt) - 1, reinterpret_cast<uint32_t>(gIdt)};
  __asm__ __volatile__("lidt %0" : : "m"(Pointer));
  gDataWrites = 0;
  gCutAfter = After;
  gCut = Cut;
}

void StartStepping() {
  __asm__ __volatile__("pushfl; orl %0, (%%esp); popfl" : : "i"(TRAP_FLAG) : "memory", "cc");
}

uint32_t StopStepping() {
  __asm__ __volatile__("pushfl; andl %0, (%%esp); popfl" : : "i"(~TRAP_FLAG) : "memory", "cc");
  return gDataWrites;
}

}  // namespace kernel
