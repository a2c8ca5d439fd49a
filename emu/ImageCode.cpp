// The image's code: its file's symbols and code sections, the disassembly
// at load, block counts and patches.
#include "ImageCode.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

#include "GuestMachine.h"

namespace emu {

using namespace layout;

namespace {

// The unicorn register of a general-purpose 32-bit register that capstone names.
int UnicornRegister(unsigned CapstoneRegister) {
  // Zero stands for "none of the eight": Classify takes a MOVD for a move of MM7 only when this
  // result is nonzero, so MOVD MM7, MM0 falls through to the floating and vector test and is
  // forbidden.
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
  // The last range relies on the order of capstone's register enumeration: the YMM registers lie
  // between XMM0 and ZMM31 and so are covered too.
  return R == X86_REG_FPSW || (R >= X86_REG_FP0 && R <= X86_REG_FP7) ||
         (R >= X86_REG_MM0 && R <= X86_REG_MM7) || (R >= X86_REG_ST0 && R <= X86_REG_ST7) ||
         (R >= X86_REG_XMM0 && R <= X86_REG_ZMM31);
}

// x87, MMX, 3DNow!, SSE and AVX, by group, by the registers touched, or as
// one of the state saves capstone puts in no group.
bool FloatingOrVector(csh Cs, const cs_insn &I) {
  // Groups and operands are there to read only because the constructor turns CS_OPT_DETAIL on
  // before anything is disassembled.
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
  // The registers catch what neither group nor id gives away. If capstone cannot report them, the
  // two tests above have decided alone.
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
  // RDMSR needs no exception here, because Classify tests for it before it asks this.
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

// Reduces a symbol to its bare function name: "__ZN3foo3BarEi" loses one underscore, demangles to
// "foo::Bar(int)" and ends as "Bar". A C name such as "_memcpy" does not demangle and stays
// "memcpy". Overloads, and functions of the same name in different scopes, therefore share one
// name.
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
  // This must come before the cut at the first parenthesis, which would otherwise leave nothing of
  // "(anonymous namespace)::Foo(int)". The 23 is the length of the text searched for.
  for (size_t At; (At = Name.find("(anonymous namespace)::")) != std::string::npos;) {
    Name.erase(At, 23);
  }
  Name = Name.substr(0, Name.find('('));
  const size_t Scope = Name.rfind("::");
  return Scope == std::string::npos ? Name : Name.substr(Scope + 2);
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
  // POP ESP loads ESP with whatever the stack holds, which may be lower; a pop to anywhere else
  // just raises it.
  if (I.id == X86_INS_POP) {
    return X.op_count == 1 && X.operands[0].type == X86_OP_REG && X.operands[0].reg == X86_REG_ESP;
  }
  // ADD ESP, 0x10 is let through here. ADD ESP, -0x20 lowers ESP, and a very large constant could
  // wrap it round, so both go on to the register test below, as SUB ESP does.
  if (I.id == X86_INS_ADD && X.op_count == 2 && X.operands[0].type == X86_OP_REG &&
      X.operands[0].reg == X86_REG_ESP && X.operands[1].type == X86_OP_IMM && X.operands[1].imm >= 0 &&
      X.operands[1].imm < 0x10000) {
    return false;
  }
  cs_regs Read, Written;
  uint8_t ReadCount = 0, WrittenCount = 0;
  if (cs_regs_access(Cs, &I, Read, &ReadCount, Written, &WrittenCount) != CS_ERR_OK) {
    // Unknown counts as yes: the price is one more hook, while a no could miss the lowest ESP.
    return true;
  }
  for (uint8_t N = 0; N < WrittenCount; ++N) {
    if (Written[N] == X86_REG_ESP || Written[N] == X86_REG_SP) return true;
  }
  return false;
}

}  // namespace

std::string Text(const cs_insn &I) {
  return std::string(I.mnemonic) + (I.op_str[0] != 0 ? std::string(" ") + I.op_str : std::string());
}

std::vector<std::pair<uint32_t, uint32_t>> ReadCodeSections(const std::vector<uint8_t> &File) {
  std::vector<std::pair<uint32_t, uint32_t>> Out;
  // A file too short for its headers or section table gives an empty list, not an error. This
  // first test covers the four bytes read at 0x3C, the offset of the PE signature; the 4 added to
  // it skips that signature.
  if (File.size() < 0x40) return Out;
  const size_t Coff = Get32(&File[0x3C]) + 4;
  if (Coff + 20 > File.size()) return Out;
  const uint32_t Sections = Get16(&File[Coff + 2]);
  const size_t SectionTable = Coff + 20 + Get16(&File[Coff + 16]);
  if (SectionTable + Sections * 40 > File.size()) return Out;
  for (uint32_t N = 0; N < Sections; ++N) {
    const uint8_t *H = &File[SectionTable + N * 40];
    if (Get32(H + 36) & 0x20000020u) {  // code, or executable
      // The range is half open, from the section's address to that plus its virtual size: address
      // 0x1000 and size 0x234 give 0x1000 to 0x1234. Analyse clips the end to the image.
      Out.emplace_back(Get32(H + 12), Get32(H + 12) + Get32(H + 8));
    }
  }
  return Out;
}

std::vector<Symbol> ReadSymbols(const std::vector<uint8_t> &File) {
  std::vector<Symbol> Out;
  if (File.size() < 0x40) return Out;
  const size_t Coff = Get32(&File[0x3C]) + 4;
  if (Coff + 20 > File.size()) return Out;
  const uint32_t Table = Get32(&File[Coff + 8]);
  const uint32_t Count = Get32(&File[Coff + 12]);
  const uint32_t Sections = Get16(&File[Coff + 2]);
  const size_t SectionTable = Coff + 20 + Get16(&File[Coff + 16]);
  // Widened before the multiplication, so that a large symbol count does not wrap at 32 bits where
  // size_t is wider. The string table follows directly after the 18-byte symbol records.
  const size_t Strings = size_t{Table} + size_t{Count} * 18;
  // A file without a symbol table is valid and gives no symbols; Where then names addresses by
  // their image offset alone.
  if (Table == 0 || Strings + 4 > File.size() || SectionTable + Sections * 40 > File.size()) return Out;
  // Byte 17 of a record counts the auxiliary records after it, which are no symbols and must be
  // stepped over: with one of them, record 4 is followed by record 6.
  for (uint32_t N = 0; N < Count; N += 1 + File[Table + N * 18 + 17]) {
    const uint8_t *R = &File[Table + N * 18];
    const int16_t Section = static_cast<int16_t>(Get16(R + 12));
    // Section numbers count from 1; zero and negative ones mark symbols that belong to no section,
    // such as undefined or absolute ones.
    if ((Get16(R + 14) & 0x30) != 0x20 || Section < 1 || static_cast<uint32_t>(Section) > Sections) {
      continue;  // not a function of a section
    }
    std::string Name;
    // Four zero bytes mean a long name, found by its offset from the start of the string table.
    // Otherwise the name is stored in place, with no terminating zero when it fills all eight
    // bytes.
    if (Get32(R) == 0) {
      const size_t At = Strings + Get32(R + 4);
      for (size_t C = At; C < File.size() && File[C] != 0; ++C) Name += static_cast<char>(File[C]);
    } else {
      for (int C = 0; C < 8 && R[C] != 0; ++C) Name += static_cast<char>(R[C]);
    }
    const uint32_t Address = Get32(&File[SectionTable + (Section - 1) * 40 + 12]);
    Out.push_back({Address + Get32(R + 8), Demangled(Name)});
  }
  // Where depends on this order.
  std::sort(Out.begin(), Out.end(), [](const Symbol &A, const Symbol &B) { return A.Rva < B.Rva; });
  return Out;
}

std::string ImageRunner::Where(uint32_t Address) const {
  // An address below the base wraps round to a large offset, so the one comparison catches both
  // sides of the image.
  const uint32_t Offset = Address - ImageBase;
  if (Offset >= ImageSize) {
    return sim::Hex(Address, 8);
  }
  const Symbol *Best = nullptr;
  // Functions ascends by RVA, so the last match is the nearest start at or below the offset: with
  // functions at 0x200 and 0x340, offset 0x352 is 0x12 into the second.
  for (const Symbol &S : Functions) {
    if (S.Rva <= Offset) Best = &S;
  }
  return Best == nullptr ? "image+" + sim::Hex(Offset, 3) : Best->Name + "+" + sim::Hex(Offset - Best->Rva, 2);
}

void ImageRunner::Analyse() {
  // A linear sweep of every code section: each instruction classified,
  // hooks at the instructions the runner answers or refuses, after each
  // fetch of MM7 (to see the value moved) and after each instruction that
  // may take ESP below the stack's stores.
  Decodes.assign(ImageSize, Decoded{});
  // Cached counts describe the old bytes, so they are dropped whenever the code is analysed again,
  // as after a patch.
  Blocks.assign(ImageSize, Block{});
  E->Forbidden.clear();
  // Flash starts at the page boundary below ImageBase, so image offset 0 lies ImageBase % kPage
  // bytes into it.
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
      // The instruction before may already have marked this one; that mark has to survive.
      D.Hooked = D.Hooked || D.What != Kind::Plain;
      const uint32_t Next = At + I->size;
      // The effect shows only once the instruction has run, so the hook goes on its successor: a
      // three-byte fetch of MM7 at 0x120 marks 0x123.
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
  // The order of the tests matters. RDMSR is privileged and the moves of MM7 are MMX instructions,
  // so the general tests further down would forbid all three. A MOVD between MM7 and memory is not
  // excepted.
  if (I.id == X86_INS_RDMSR) {
    D.What = Kind::Rdmsr;
  } else if (Movd && X.operands[0].reg == X86_REG_MM7 && UnicornRegister(X.operands[1].reg) != 0) {
    D.What = Kind::StoreMm7, D.Register = UnicornRegister(X.operands[1].reg);
  } else if (Movd && X.operands[1].reg == X86_REG_MM7 && UnicornRegister(X.operands[0].reg) != 0) {
    D.What = Kind::FetchMm7, D.Register = UnicornRegister(X.operands[0].reg);
  } else if (FloatingOrVector(E->Cs, I)) {
    D.What = Kind::Forbidden;
    // Recorded in the engine as well as in D, by absolute address; the constructor refuses an
    // image for which Analyse leaves an entry here.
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

uint32_t ImageRunner::BlockInstructions(uint32_t Address, uint32_t Size) {
  Block &B = Blocks[Address - ImageBase];
  // Only the last size seen at an address is cached. Address must lie inside the image, since it
  // indexes Blocks unchecked.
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
    // Code entered in the middle of a swept instruction can decode differently: if the sweep saw
    // five bytes at 0x200 and a block starts at 0x202 with an RDMSR, that offset bears no hook and
    // the block faults.
    if ((D.What != Kind::Plain && !Decodes[Offset].Hooked) ||
        (NeedsNext && Next < ImageSize && !Decodes[Next].Hooked)) {
      Fault("instruction '" + Text(*I) + "' at " + Where(static_cast<uint32_t>(I->address)) +
            " lies off the disassembly of the image's code");
      // Forgetting the size makes the next run of this block check and fault again instead of
      // being served from the cache.
      B.Size = 0;
      break;
    }
  }
  cs_free(I, 1);
  return B.Instructions;
}

uint32_t ImageRunner::Rva(const std::string &Function) const {
  // Where several functions share a name, the one at the lowest RVA is returned.
  for (const Symbol &S : Functions) {
    if (S.Name == Function) return S.Rva;
  }
  throw std::runtime_error("the image has no function " + Function);
}

uint32_t ImageRunner::NextInstruction(uint32_t At) {
  if (At >= ImageSize) {
    throw std::out_of_range("an instruction outside the image");
  }
  const uint8_t *Bytes = &Flash[ImageBase % kPage + At];
  size_t Left = ImageSize - At;
  uint64_t Address = ImageBase + At;
  cs_insn *I = cs_malloc(E->Cs);
  const bool Decoded = cs_disasm_iter(E->Cs, &Bytes, &Left, &Address, I);
  // The size is read before the instruction is freed, and the free comes before the throw so that
  // a failure leaks nothing.
  const uint32_t Size = Decoded ? I->size : 0;
  cs_free(I, 1);
  if (!Decoded) {
    throw std::runtime_error("no instruction at image+" + sim::Hex(At, 3));
  }
  return At + Size;
}

void ImageRunner::Patch(uint32_t At, const std::vector<uint8_t> &Bytes) {
  // Written as a subtraction so that no sum can overflow; the first test keeps it from wrapping.
  // With an image of 0x1000 bytes, three bytes at 0xFFE are refused, as two fit.
  if (At > ImageSize || Bytes.size() > ImageSize - At) {
    throw std::out_of_range("a patch outside the image");
  }
  std::copy(Bytes.begin(), Bytes.end(), Flash.begin() + ImageBase % kPage + At);
  // Pristine keeps the bytes as loaded; this flag makes the next Attach copy them back and analyse
  // and hook the code anew.
  Patched = true;
  // New bytes can move instruction boundaries, so the marks are rebuilt first and the sites hooked
  // after, the same order as at load.
  Analyse();
  HookSites();
}

}  // namespace emu
