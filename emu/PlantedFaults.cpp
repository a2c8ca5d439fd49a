// Faults planted in the loaded image, inside the image runner: a known
// fault (RTC register A, the checksum pair, the memory-discovered
// notification) patched into the code at its site, found by disassembly,
// for tests that require the comparison with the host build, or the fuzzer,
// to catch it. May use the image's code (ImageCode.h) and Capstone.
#include <stdexcept>

#include "GuestMachine.h"
#include "ImageCode.h"

namespace emu {

std::vector<std::string> ImageRunner::PlantedFaults() { return {"register-a", "pair"}; }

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

}  // namespace emu
