// Faults planted in the loaded image, inside the image runner: a known
// fault patched into the code at its site, found by disassembly, for tests
// that require the comparison with the host build, or the fuzzer, to catch
// it. A fault is an instruction changed in place (made NOPs, an immediate
// one higher, a branch's condition widened), or, where it needs code the
// image has no room for, a detour: the site's instructions moved to the
// planted code in the Foundation's page behind the fault's own instructions,
// and a jump to them and back. May use the image's code (ImageCode.h) and
// Capstone.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "GuestMachine.h"
#include "ImageCode.h"

namespace emu {

using namespace layout;

namespace {

// What a site's instruction becomes.
enum class Change : uint8_t { Nops, ImmediatePlusOne, BelowToBelowOrEqual, Detour };

// A site's Instruction: the function's first one, whatever it is.
constexpr unsigned kFirst = ~0u;

struct Site {
  const char *Name;
  const char *Function;
  unsigned Instruction;  // capstone id, kFirst, or 0 for "has the immediate From"
  int64_t From;
  Change How;
  // A detour's instructions, run before the site's. When Aimed, the last
  // one's operand is the site's memory operand moved by Displacement: a
  // ModRM byte (reg field 0) and an 8-bit displacement follow Code.
  std::vector<uint8_t> Code = {};
  bool Aimed = false;
  int8_t Displacement = 0;
};

// The general registers in the order of their ModRM encoding.
int RegisterCode(unsigned CapstoneRegister) {
  const unsigned Order[] = {X86_REG_EAX, X86_REG_ECX, X86_REG_EDX, X86_REG_EBX,
                            X86_REG_ESP, X86_REG_EBP, X86_REG_ESI, X86_REG_EDI};
  for (int N = 0; N < 8; ++N) {
    if (Order[N] == CapstoneRegister) return N;
  }
  return -1;
}

bool Branches(const cs_insn &I) {
  for (uint8_t N = 0; N < I.detail->groups_count; ++N) {
    const uint8_t G = I.detail->groups[N];
    if (G == X86_GRP_JUMP || G == X86_GRP_CALL || G == X86_GRP_RET || G == X86_GRP_BRANCH_RELATIVE) return true;
  }
  return false;
}

void PutRelative(std::vector<uint8_t> &Out, uint32_t From, uint32_t To) {
  Out.push_back(0xE9);  // jmp rel32, from the end of the jump
  const uint32_t Relative = To - (From + 5);
  for (int N = 0; N < 4; ++N) Out.push_back(static_cast<uint8_t>(Relative >> (8 * N)));
}

// A function's instructions, freed with it.
struct Instructions {
  std::vector<cs_insn *> All;
  void Clear() {
    for (cs_insn *I : All) cs_free(I, 1);
    All.clear();
  }
  ~Instructions() { Clear(); }
};

// The index in Code of the site's instruction, Code.size() when it has none.
size_t FindSite(const Site &S, const std::vector<cs_insn *> &Code) {
  for (size_t K = 0; K < Code.size(); ++K) {
    const cs_insn &I = *Code[K];
    const cs_x86 &X = I.detail->x86;
    if (S.Instruction == kFirst) return K;
    if (S.Instruction != 0) {
      // A comparison site is the one of a byte in memory with 0 (the Valid byte).
      const bool Fits = S.Instruction != X86_INS_CMP ||
                        (X.op_count == 2 && X.operands[0].type == X86_OP_MEM && X.operands[0].size == 1 &&
                         X.operands[1].type == X86_OP_IMM && X.operands[1].imm == 0);
      if (I.id == S.Instruction && Fits) return K;
      continue;
    }
    for (uint8_t N = 0; N < X.op_count; ++N) {
      if (X.operands[N].type == X86_OP_IMM && X.encoding.imm_offset != 0 &&
          static_cast<uint32_t>(X.operands[N].imm) == static_cast<uint32_t>(S.From)) {
        return K;
      }
    }
  }
  return Code.size();
}

}  // namespace

std::vector<std::string> ImageRunner::PlantedFaults() { return {"register-a", "pair"}; }

std::string ImageRunner::Plant(const std::string &Fault) {
  // Each fault: a function of the image, and its first instruction of a kind
  // there or in the code the function calls.
  const Site Sites[] = {
      {"register-a", "CmosPeiEntryPoint", 0, 0x26, Change::ImmediatePlusOne},  // RTC register A programmed as 0x27
      {"pair", "CmosWriteRange", X86_INS_NOT, 0, Change::Nops},  // 0x31 stored as 0x30, not its complement
      {"notification", "CmosMemoryDiscoveredNotify", X86_INS_CALL, 0, Change::Nops},  // the new pointer not stored
      // The fuzz driver's own checks, each the only one that sees its fault:
      // a refused Read reads the index port once (in al, 0x70) before it answers;
      // where the range check is shared, a Write refused by it does too.
      {"refused-access", "CmosPpiRead", 0, 0x80000002, Change::Detour, {0xE4, 0x70}},
      // The stall the guarded read waits with ends once as many counts as asked
      // for have passed, not more.
      {"stall-exact", "CmosReadGuarded", X86_INS_JB, 0, Change::BelowToBelowOrEqual},
      // The entry writes RTC register B back as it finds it before the RTC initialisation.
      {"register-write", "CmosPeiEntryPoint", kFirst, 0, Change::Detour,
       {0xB0, 0x0B, 0xE6, 0x70, 0xE4, 0x71, 0xE6, 0x71}},
      // Each look at the mirror's Valid byte adds one to the low byte of the
      // HOB's generic header's Reserved field (inc byte [Valid - 0x14]).
      {"mirror-header", "CmosGetMirror", X86_INS_CMP, 0, Change::Detour, {0xFE}, true, -0x14},
  };
  const Site *S = nullptr;
  for (const Site &Candidate : Sites) {
    if (Fault == Candidate.Name) S = &Candidate;
  }
  if (S == nullptr) {
    throw std::invalid_argument("no planted fault named " + Fault);
  }
  // The instructions of the function at Start, up to the next function's
  // start, whole: a detour needs the ones after its site too.
  auto Disassemble = [&](uint32_t Start, Instructions &Out) {
    Out.Clear();
    uint32_t End = ImageSize;
    for (const Symbol &Next : Functions) {
      if (Next.Rva > Start) {
        End = Next.Rva;
        break;
      }
    }
    const uint8_t *At = &Flash[ImageBase % kPage] + Start;
    size_t Left = End - Start;
    uint64_t Address = ImageBase + Start;
    for (;;) {
      Out.All.push_back(cs_malloc(E->Cs));
      if (!cs_disasm_iter(E->Cs, &At, &Left, &Address, Out.All.back())) {
        cs_free(Out.All.back(), 1);
        Out.All.pop_back();
        break;
      }
    }
  };
  // The site is in the function, or else in a function it reaches by a
  // direct call or jump, searched in the order they are first reached: code
  // the compiler moves out of line or inlines keeps its site.
  std::vector<uint32_t> Searched = {Rva(S->Function)};
  Instructions Disassembled;
  std::vector<cs_insn *> &Code = Disassembled.All;
  size_t Found = 0;
  for (size_t Next = 0;; ++Next) {
    if (Next == Searched.size()) {
      throw std::runtime_error("the site of the planted fault " + Fault + " is not in " + S->Function +
                               " or what it calls");
    }
    Disassemble(Searched[Next], Disassembled);
    Found = FindSite(*S, Code);
    if (Found != Code.size()) break;
    for (const cs_insn *B : Code) {
      const cs_x86 &X = B->detail->x86;
      if (!Branches(*B) || X.op_count != 1 || X.operands[0].type != X86_OP_IMM) continue;
      const int64_t Target = X.operands[0].imm - static_cast<int64_t>(ImageBase);
      const bool Starts = std::any_of(Functions.begin(), Functions.end(),
                                        [&](const Symbol &F) { return F.Rva == Target; });
      if (Starts && std::find(Searched.begin(), Searched.end(), Target) == Searched.end()) {
        Searched.push_back(static_cast<uint32_t>(Target));
      }
    }
  }
  const cs_insn &I = *Code[Found];
  const uint32_t At = static_cast<uint32_t>(I.address - ImageBase);
  const std::string Where = this->Where(static_cast<uint32_t>(I.address)) + ": '" + Text(I) + "'";
  switch (S->How) {
    case Change::Nops:
      Patch(At, std::vector<uint8_t>(I.size, 0x90));
      return Where + " made NOPs";
    case Change::ImmediatePlusOne:
      Patch(At + I.detail->x86.encoding.imm_offset, {static_cast<uint8_t>(S->From + 1)});
      return Where + " given " + sim::Hex(S->From + 1);
    case Change::BelowToBelowOrEqual: {
      // jb rel8 (0x72) or jb rel32 (0x0F 0x82): the condition code's below-or-equal is 4 more.
      const uint32_t Opcode = I.size == 2 ? At : At + 1;
      Patch(Opcode, {static_cast<uint8_t>(Flash[ImageBase % kPage + Opcode] + 4)});
      return Where + " made 'jbe'";
    }
    case Change::Detour:
      break;
  }
  // The detour: the fault's code, then the site's instructions (as many as the
  // jump needs room for), then a jump back behind them.
  std::vector<uint8_t> Planted = S->Code;
  if (S->Aimed) {
    const cs_x86 &X = I.detail->x86;
    const bool Memory =
        X.op_count != 0 && X.operands[0].type == X86_OP_MEM && X.operands[0].mem.index == X86_REG_INVALID;
    const int Base = Memory ? RegisterCode(X.operands[0].mem.base) : -1;
    const int64_t Displacement = Memory ? X.operands[0].mem.disp + S->Displacement : 0;
    // [base + disp8] with no SIB byte: any base but ESP.
    if (Base < 0 || Base == 4 || Displacement < -128 || Displacement > 127) {
      throw std::runtime_error("the site of the planted fault " + Fault + " has no memory operand a detour can aim at");
    }
    Planted.push_back(static_cast<uint8_t>(0x40 | Base));  // mod 01
    Planted.push_back(static_cast<uint8_t>(Displacement));
  }
  const size_t FaultBytes = Planted.size();
  size_t Moved = Found;
  uint32_t Length = 0;
  for (; Length < 5 && Moved < Code.size(); ++Moved) {
    if (Branches(*Code[Moved])) {
      throw std::runtime_error("the site of the planted fault " + Fault + " holds a branch a detour cannot move");
    }
    Planted.insert(Planted.end(), Code[Moved]->bytes, Code[Moved]->bytes + Code[Moved]->size);
    Length += Code[Moved]->size;
  }
  // No branch of the function may land among the moved instructions, but at the first.
  for (const cs_insn *B : Code) {
    const cs_x86 &X = B->detail->x86;
    if (Branches(*B) && X.op_count == 1 && X.operands[0].type == X86_OP_IMM &&
        X.operands[0].imm > static_cast<int64_t>(ImageBase + At) && X.operands[0].imm < ImageBase + At + Length) {
      throw std::runtime_error("a branch lands inside the site of the planted fault " + Fault);
    }
  }
  PutRelative(Planted, kPlantedCode + static_cast<uint32_t>(Planted.size()), ImageBase + At + Length);
  if (Planted.size() > kPlantedCodeSize) {
    throw std::runtime_error("the planted fault " + Fault + " does not fit its room");
  }
  std::memcpy(&E->Foundation[kPlantedCode - kFoundation], Planted.data(), Planted.size());
  std::vector<uint8_t> Jump;
  PutRelative(Jump, ImageBase + At, kPlantedCode);
  Jump.resize(Length, 0x90);
  Patch(At, Jump);
  for (Cpu &C : E->Cpus) uc_ctl_remove_cache(C.Uc, kPlantedCode, kPlantedCode + kPlantedCodeSize);
  return Where + " and what follows it moved behind " + std::to_string(FaultBytes) + " planted bytes";
}

}  // namespace emu
