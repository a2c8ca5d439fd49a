// The shipped image under the CPU emulator: loaded as a PEI Foundation loads
// it, held to the host build's ordered log on every boot path and PPI
// operation, before and after the Foundation's move to permanent memory,
// stopped when it runs what the platform does not provide, and told apart
// from the host build by the same comparison when a fault is planted in its
// code alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "CmosTestImages.h"
#include "ImageRunner.h"
#include "ModuleBuild.h"

using testimg::Image;

namespace {

using Steps = std::vector<std::string>;

// Takes the most recent recorded InstallPpi call, so after a second entry the newest descriptor
// counts. Null means no call was recorded; UsePpi turns that into a log line of its own.
const CMOS_ACCESS_PPI *InstalledPpi(sim::Platform &P) {
  // Through the descriptor the entry handed to InstallPpi, installed or not.
  return P.Pei.InstallPpiCalls().empty()
             ? nullptr
             : static_cast<const CMOS_ACCESS_PPI *>(P.Pei.InstallPpiCalls().back()->Ppi);
}

// Drops the two leading characters of each sim::Hex result and joins the rest without separators,
// so a whole buffer fits on one line of the log.
std::string Hex(const uint8_t *Bytes, size_t Count) {
  std::string Text;
  for (size_t N = 0; N < Count; ++N) Text += sim::Hex(Bytes[N]).substr(2);
  return Text;
}

// The status is part of the line, so two builds that do the same accesses but return different
// codes still compare as different.
void Note(Steps &Out, const std::string &What, EFI_STATUS Status) {
  Out.push_back(What + " -> " + sim::Hex(Status, 16));
}

// CMOS has to be loaded before the entry runs, because the entry works on what it finds there. A
// scenario that wants to boot on leftover contents calls M.Entry() itself instead.
void Boot(sim::Platform &P, builds::ModuleBuild &M, Steps &Out, const Image &Hw) {
  P.Cmos.Load(Hw);
  Note(Out, "entry", M.Entry());
}

// Reads, writes and resets through the PPI; every buffer is recorded.
void UsePpi(sim::Platform &P, Steps &Out) {
  // A scenario in which the entry never offered a PPI is still comparable: both builds must then
  // log the same "no PPI" line.
  const CMOS_ACCESS_PPI *Ppi = InstalledPpi(P);
  if (Ppi == nullptr) {
    Out.push_back("no PPI");
    return;
  }
  uint8_t Buffer[256];
  // The buffer is refilled with 0xCC before each call and logged in full, not just the Count bytes
  // asked for. After a read of 3 the other 253 bytes should still show CC, so an overrun or a
  // partial store by a failing read becomes a difference in the log.
  const auto Read = [&](uint32_t Count, uint32_t Offset) {
    std::fill(Buffer, Buffer + 256, 0xCC);
    Note(Out, "Read " + std::to_string(Count) + " at " + sim::Hex(Offset), Ppi->Read(nullptr, Ppi, Buffer, Count, Offset));
    Out.push_back("  " + Hex(Buffer, 256));
  };
  // Passes the real services pointer, where Read passes null, so both forms of the first argument
  // are exercised.
  const auto Write = [&](std::vector<uint8_t> Bytes, uint32_t Offset) {
    Note(Out, "Write " + std::to_string(Bytes.size()) + " at " + sim::Hex(Offset),
         Ppi->Write(P.Pei.Services(), Ppi, Bytes.data(), static_cast<uint32_t>(Bytes.size()), Offset));
  };
  Out.push_back("GetSize " + std::to_string(Ppi->GetSize(nullptr, nullptr)));
  // 0x0E + 242 = 256, so this read ends exactly on the last CMOS byte. The next one covers the 14
  // bytes below it, 0x00..0x0D.
  Read(242, 0x0E);
  Read(14, 0x00);
  Read(3, 0x2F);
  Write({0x9A, 0x00, 0x7C}, 0x41);
  Write({0x3C}, 0x30);
  // Covers 0x7E..0x81 and so crosses 0x80, the middle of the 256 bytes, within one call.
  Write({0x01, 0x02, 0x03, 0x04}, 0x7E);
  Write(std::vector<uint8_t>(242, 0x5A), 0x0E);
  Note(Out, "ResetToDefaults", Ppi->ResetToDefaults(nullptr, nullptr));
  // The second reset starts from what the first left, so the accesses of a repeated reset are
  // compared too.
  Note(Out, "ResetToDefaults", Ppi->ResetToDefaults(nullptr, nullptr));
  Read(256, 0x00);
  // Refused before any access.
  Note(Out, "Read into NULL", Ppi->Read(nullptr, nullptr, nullptr, 1, 0x0E));
  // 0xFE + 3 = 0x101, one byte past the end, although the offset itself is in range.
  Read(3, 0xFE);
  // 0x0D is the last offset below 0x0E, the lowest one written above.
  Write({0x00}, 0x0D);
  // 0xFFFFFFF2 + 0x0E wraps to 0 in 32 bits, so a range check that added the two would take this
  // offset for a small one.
  Write({0x00}, 0xFFFFFFF2u);
}

// Run sees just the platform, the build under test and the step list. It must do the same for each
// build, so that a difference in the results can come from the module alone.
struct Scenario {
  const char *Name;
  std::function<void(sim::Platform &, builds::ModuleBuild &, Steps &)> Run;
};

// An XOR with a nonzero mask changes a byte whatever its value, so these two bytes differ from the
// healthy image for any seed. The stored checksum fields are left as they were.
Image FullChecksumDamaged() {
  Image Hw = testimg::Healthy(0x27);
  Hw[0x20] ^= 0x5A;
  Hw[0x80] ^= 0x01;
  return Hw;
}

// Both comparison tests walk this table. Faults and platform settings that the entry should meet
// must be set before Boot, since Boot runs the entry at once; those set after it affect the PPI
// calls alone.
const Scenario kScenarios[] = {
    {"healthy boot, then the PPI",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Boot(P, M, Out, testimg::Healthy());
       UsePpi(P, Out);
     }},
    {"low checksum repaired",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Image Hw = testimg::Healthy(0x33);
       Hw[0x21] ^= 0x0F;
       Boot(P, M, Out, Hw);
     }},
    {"recovery, saved through the variable-write PPI",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Boot(P, M, Out, FullChecksumDamaged());
       UsePpi(P, Out);
     }},
    {"recovery without the variable-write PPI, over a broken pair",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       P.Pei.SetVariableWritePpi(false);
       Image Hw = FullChecksumDamaged();
       // XOR with 0x0F guarantees that the two bytes differ: 0x20 at 0x30 would give 0x2F at 0x31.
       Hw[0x31] = static_cast<uint8_t>(Hw[0x30] ^ 0x0F);
       Boot(P, M, Out, Hw);
       UsePpi(P, Out);
     }},
    {"CreateHob fails: the PPI works on the hardware",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       P.Pei.Fail.CreateHob = true;
       Boot(P, M, Out, testimg::Healthy(0x45));
       UsePpi(P, Out);
     }},
    {"InstallPpi fails",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       P.Pei.Fail.InstallPpi = true;
       Boot(P, M, Out, testimg::Healthy(0x46));
       UsePpi(P, Out);
     }},
    {"GetHobList fails after the boot, the mirror changed behind the module",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Boot(P, M, Out, testimg::Healthy(0x51));
       EFI_HOB_GUID_TYPE *Hob = P.Pei.FindGuidHob(testimg::kCmosMirrorHobGuid);
       // A GUID HOB starts with an 8-byte header and a 16-byte GUID, so byte 24 is the first byte
       // of its data.
       reinterpret_cast<uint8_t *>(Hob)[24] = 0;  // Valid cleared: the next access reloads
       // Changed directly in the simulated hardware, past the module. The value that a later read
       // of 0x3E returns tells whether it came from the mirror or from CMOS.
       P.Cmos.Poke(0x3E, static_cast<uint8_t>(P.Cmos.Peek(0x3E) ^ 1));
       UsePpi(P, Out);
       // Set after a full pass with a working list, so the second pass shows the same operations
       // when the mirror can no longer be looked up.
       P.Pei.Fail.GetHobList = true;
       UsePpi(P, Out);
     }},
    {"the RTC held in its update cycle: stalls on the APIC timer",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       P.Apic.Step = 1u << 20;
       P.Apic.DivideConfiguration = 0x0A;  // divisor 128: 10,414 counts a stall
       P.Apic.Step = 4000;
       P.Cmos.SetUipForNextPolls(3);
       Boot(P, M, Out, testimg::Healthy(0x5C));
       const CMOS_ACCESS_PPI *Ppi = InstalledPpi(P);
       uint8_t Buffer[14] = {};
       Note(Out, "Read 0x00..0x0D, three polls in the update", Ppi->Read(nullptr, nullptr, Buffer, 14, 0));
       P.Cmos.SetUipAlways();
       P.Apic.SetPeriodic(9000);  // reloads in the middle of every stall
       Note(Out, "Read 0x09, always in the update", Ppi->Read(nullptr, nullptr, Buffer, 1, 9));
       Note(Out, "ResetToDefaults, always in the update", Ppi->ResetToDefaults(nullptr, nullptr));
       // The one-byte read above also targets Buffer[0], so the first byte shown tells whether
       // that call stored anything over the result of the 14-byte read.
       Out.push_back("  " + Hex(Buffer, 14));
     }},
    {"a second boot on what the first left",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Boot(P, M, Out, FullChecksumDamaged());
       UsePpi(P, Out);
       P.Pei.Restart();
       // M.Entry() is called directly because Boot would load a fresh image and wipe out what the
       // first boot and its PPI calls left in CMOS.
       Note(Out, "second entry", M.Entry());
       UsePpi(P, Out);
     }},
    {"LocatePpi and CreateHob answer success with NULL",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       // The status says success while the pointer is null, so a module that tests the status
       // alone would go on to use the null pointer.
       P.Pei.Fail.LocatePpiReturnsNull = P.Pei.Fail.CreateHobReturnsNull = true;
       Boot(P, M, Out, FullChecksumDamaged());
       UsePpi(P, Out);
     }},
    {"other modules' HOBs first: one under the mirror's name too short for it, one of odd length",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       // 24 bytes of header and GUID leave 256 bytes of data. The name matches the mirror's, so
       // length has to tell the two apart.
       P.Pei.AddGuidHobOfLength(testimg::kCmosMirrorHobGuid, 24 + 256, 0x11);
       // 0x2B is 43, not a multiple of the 8 bytes to which HOBs are aligned, so a walk that
       // handles the length differently ends up at another address.
       P.Pei.AddHob(0x0003, 0x2B, 0x2B, 0x5C);
       Boot(P, M, Out, testimg::Healthy(0x61));
       UsePpi(P, Out);
     }},
    {"a first HOB shorter than its header hides the list",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       // HobLength is the 16-bit field at offset 2 of the generic HOB header. That header is 8
       // bytes long, so a length of 4 cannot be valid. It is planted before Boot, so the entry
       // already meets it.
       const uint16_t Damaged = 4;
       std::memcpy(P.Pei.HobList() + 2, &Damaged, sizeof(Damaged));
       Boot(P, M, Out, testimg::Healthy(0x62));
       UsePpi(P, Out);
     }},
    {"boot in temporary memory, the move, the PPI on the moved table and list",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Boot(P, M, Out, testimg::Healthy(0x63));
       UsePpi(P, Out);
       P.Pei.MoveToPermanentMemory();
       UsePpi(P, Out);
     }},
    {"a new boot in temporary memory after a move",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       Boot(P, M, Out, testimg::Healthy(0x65));
       P.Pei.MoveToPermanentMemory();
       P.Pei.Restart();
       Note(Out, "entry after a reset", M.Entry());
       UsePpi(P, Out);
     }},
    {"boot after the move: notified at once",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       P.Pei.MoveToPermanentMemory();
       Boot(P, M, Out, FullChecksumDamaged());
       UsePpi(P, Out);
     }},
    {"boot after the move with NotifyPpi refused",
     [](sim::Platform &P, builds::ModuleBuild &M, Steps &Out) {
       P.Pei.MoveToPermanentMemory();
       P.Pei.Fail.NotifyPpi = true;
       Boot(P, M, Out, testimg::Healthy(0x64));
       UsePpi(P, Out);
     }},
};

Steps RunOn(const Scenario &S, const builds::Kind &Build, const std::string &Fault = "") {
  sim::Platform P;
  std::unique_ptr<builds::ModuleBuild> M = builds::Make(Build, P);
  if (!Fault.empty()) {
    M->Runner()->Plant(Fault);
  }
  // Every call's instruction count and stack peak, from the per-block counts
  // and the stack's stores, checked against a count at every instruction:
  // a difference is a fault, which the transcript shows.
  if (M->Runner() != nullptr) {
    M->Runner()->CheckFigures(true);
  }
  Steps Results;
  S.Run(P, *M, Results);
  if (M->Runner() != nullptr) {
    M->Runner()->CheckFigures(false);
  }
  // The log first, so that the first difference is the first access that differs.
  Steps Out = builds::Transcript(P);
  Out.insert(Out.end(), Results.begin(), Results.end());
  return Out;
}

TEST(ShippedImage, GivesTheHostBuildsOrderedLogOnEveryPath) {
  for (const Scenario &S : kScenarios) {
    SCOPED_TRACE(S.Name);
    // One host run per scenario serves as the reference for all image builds. An empty
    // FirstDifference means that the two logs are equal.
    const Steps Host = RunOn(S, builds::Host());
    for (const builds::Kind &Build : builds::All()) {
      if (Build.Image) {
        EXPECT_EQ(builds::FirstDifference(Host, RunOn(S, Build)), "") << Build.Name;
      }
    }
  }
}

// A fault may lie on a path that some scenarios never take, so one differing scenario per fault is
// enough. A fault that none of them notices means the comparison is blind to that part of the
// code.
TEST(ShippedImage, ComparisonCatchesAFaultPlantedInTheImageAlone) {
  for (const std::string &Fault : emu::ImageRunner::PlantedFaults()) {
    SCOPED_TRACE(Fault);
    size_t Caught = 0;
    std::string First;
    for (const Scenario &S : kScenarios) {
      const std::string Difference = builds::FirstDifference(RunOn(S, builds::Host()), RunOn(S, builds::Image(), Fault));
      // The count goes up only when there is a difference, and the old value 0 marks the first
      // one, which is kept for the message.
      if (!Difference.empty() && Caught++ == 0) {
        First = std::string(S.Name) + ", " + Difference;
      }
    }
    // EXPECT rather than ASSERT, so that the summary line is still printed and the remaining
    // faults still run.
    EXPECT_GT(Caught, 0u);
    std::printf("planted fault %s: %zu of %zu paths differ; first: %s\n", Fault.c_str(), Caught,
                std::size(kScenarios), First.c_str());
  }
}

// The fault that the move to permanent memory exposes on a board: a
// notification that leaves MM7 as it was. The move's poisoned table stops
// the image at its next service call, as it stops the host build.
TEST(ShippedImage, AMoveStopsAnImageWhoseNotificationKeepsTheOldPointer) {
  sim::Platform P;
  std::unique_ptr<builds::ModuleBuild> M = builds::Make(builds::Image(), P);
  // Planted before the entry but without effect until the move, when the notification runs.
  M->Runner()->Plant("notification");
  P.Cmos.Load(testimg::Healthy());
  ASSERT_EQ(M->Entry(), EFI_SUCCESS);
  P.Pei.MoveToPermanentMemory();
  // Shows that the fault took hold: after the move the stored pointer still names the table in
  // temporary memory.
  EXPECT_EQ(P.StoredServices, P.Pei.ServicesIn(sim::PeiFoundation::Memory::Temporary));
  uint8_t Byte = 0;
  // The death test makes the call in a child process, so the stop does not end the test program.
  // The text is matched against what the child writes to stderr.
  EXPECT_DEATH(InstalledPpi(P)->Read(nullptr, nullptr, &Byte, 1, 0x40), "stale PEI services table: GetHobList");
}

// GetSize's six bytes replaced after the boot, and what the emulator must say.
TEST(ShippedImage, StopsCodeThatThePlatformDoesNotProvide) {
  // Where a store or load of Address goes: the image's own first byte when 0.
  enum class Memory { Image, ServicesTable, TemporaryHobList };
  struct Case {
    const char *Name;
    std::vector<uint8_t> Code;  // with an address to fill in after its first Opcode bytes
    const char *Fault;
    size_t Opcode = 0;
    Memory Target = Memory::Image;
    bool AfterTheMove = false;
  };
  using namespace emu::layout;
  // A nonzero Opcode says how many bytes precede the address: 2 puts it over the zeros in
  // Code[2..5], 1 over those in Code[1..4]. With 0 the code is used as it stands. Each Fault is a
  // substring of the expected message, not the whole of it.
  const Case Cases[] = {
      {"x87", {0xD9, 0xE8, 0xC3}, "x87, MMX or SSE instruction 'fld1"},          // fld1
      {"EMMS", {0x0F, 0x77, 0xC3}, "x87, MMX or SSE instruction 'emms"},          // would empty MM7
      {"MM7 to memory", {0x0F, 0x7F, 0x3C, 0x24, 0xC3}, "'movq qword ptr [esp], mm7"},
      {"SSE", {0x0F, 0x57, 0xC0, 0xC3}, "'xorps xmm0, xmm0"},
      {"CPUID", {0x0F, 0xA2, 0xC3}, "instruction 'cpuid' at CmosPpiGetSize+0x00, which the platform does not provide"},
      {"a loop", {0xEB, 0xFE}, "more than 20000000 instructions in one call"},
      {"EBX not preserved", {0x31, 0xDB, 0xC3}, "did not preserve a callee-saved register"},
      {"a write to flash", {0x89, 0x05, 0, 0, 0, 0, 0xC3}, "write to the image, which runs from flash", 2},
      {"a write to the services table", {0x89, 0x05, 0, 0, 0, 0, 0xC3}, "write to read-only address", 2,
       Memory::ServicesTable},
      {"a read of the HOB list left in temporary memory", {0xA1, 0, 0, 0, 0, 0xC3},
       "use of temporary memory after the move to permanent memory", 1, Memory::TemporaryHobList, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::Platform P;
    std::unique_ptr<builds::ModuleBuild> M = builds::Make(builds::Image(), P);
    P.Cmos.Load(testimg::Healthy());
    ASSERT_EQ(M->Entry(), EFI_SUCCESS);
    emu::ImageRunner &R = *M->Runner();
    // Moved after the entry and before the patch, so the module's own notification has run by the
    // time the replaced code reads the old list.
    if (C.AfterTheMove) {
      P.Pei.MoveToPermanentMemory();
    }
    std::vector<uint8_t> Code = C.Code;
    if (C.Opcode != 0) {
      const uint32_t Address = C.Target == Memory::Image           ? R.Base()
                               : C.Target == Memory::ServicesTable ? kTemporaryMemory + kServicesTable
                                                                   : kTemporaryMemory + kHobList;
      // x86 stores addresses low byte first: 0x00200000 becomes 00 00 20 00.
      for (int N = 0; N < 4; ++N) Code[C.Opcode + N] = static_cast<uint8_t>(Address >> (8 * N));
    }
    // Patched after the entry, so the boot itself runs the unchanged image and the first fault
    // comes from the replaced function.
    R.Patch(R.Rva("CmosPpiGetSize"), Code);
    InstalledPpi(P)->GetSize(nullptr, nullptr);
    // ASSERT, because front() on an empty list is undefined. The first fault is the one compared,
    // since later ones may just follow from it.
    ASSERT_FALSE(P.Faults.empty());
    EXPECT_NE(P.Faults.front().find(C.Fault), std::string::npos) << P.Faults.front();
  }
}

TEST(ShippedImage, LoadsOnlyAsAPeiFoundationWould) {
  const std::vector<uint8_t> File = builds::ShippedImageFile();
  struct Case {
    const char *Name;
    std::vector<uint8_t> File;
    uint32_t Base;
    const char *Error;
  };
  // The file's headers as the loader reads them, and copies of it changed.
  auto Get32 = [&](size_t At) { uint32_t V; std::memcpy(&V, &File[At], 4); return V; };
  auto Put32 = [](std::vector<uint8_t> &F, size_t At, uint32_t V) { std::memcpy(&F[At], &V, 4); };
  const size_t Coff = Get32(0x3C) + 4;
  const size_t Optional = Coff + 20;
  const uint32_t SizeOfImage = Get32(Optional + 56);
  const size_t Sections = Optional + File[Coff + 16] + (size_t{File[Coff + 17]} << 8);
  const size_t SectionCount = File[Coff + 2] + (size_t{File[Coff + 3]} << 8);
  // Where the bytes of an RVA lie in the file.
  auto FileOffset = [&](uint32_t Rva) {
    for (size_t N = 0; N < SectionCount; ++N) {
      const size_t H = Sections + 40 * N;
      if (Rva - Get32(H + 12) < Get32(H + 16)) return Get32(H + 20) + (Rva - Get32(H + 12));
    }
    throw std::runtime_error("no section holds RVA " + sim::Hex(Rva));
  };
  std::vector<uint8_t> Arm = File;
  Arm[Arm[0x3C] + 4] = 0xC4, Arm[Arm[0x3C] + 5] = 0x01;  // machine 0x1C4: ARM Thumb-2
  // Code in place of GetSize's first instruction, in the file itself: the
  // disassembly at load refuses it before any of the image runs.
  const uint32_t GetSize = emu::ImageRunner(File, 0x00200000).Rva("CmosPpiGetSize");
  auto AtGetSize = [&](std::vector<uint8_t> Code) {
    std::vector<uint8_t> F = File;
    std::copy(Code.begin(), Code.end(), F.begin() + FileOffset(GetSize));
    return F;
  };
  // The relocations reduced to one block at Page holding one HIGHLOW fixup at Page + Offset.
  auto OneFixup = [&](uint32_t Page, uint16_t Offset) {
    std::vector<uint8_t> F = File;
    const size_t Block = FileOffset(Get32(Optional + 96 + 5 * 8));
    Put32(F, Optional + 96 + 5 * 8 + 4, 12);
    Put32(F, Block, Page);
    Put32(F, Block + 4, 12);
    Put32(F, Block + 8, 0x3000u | Offset);  // then an ABSOLUTE entry, which pads
    return F;
  };
  // The last section's virtual size one byte past SizeOfImage.
  std::vector<uint8_t> PastImage = File;
  {
    const size_t Last = Sections + 40 * (SectionCount - 1);
    Put32(PastImage, Last + 8, SizeOfImage - Get32(Last + 12) + 1);
  }
  const uint32_t LastBytes = SizeOfImage - 3;
  const Case Cases[] = {
      {"base off the 32-byte section alignment", File, 0x00200010, "base not a multiple of the section alignment"},
      {"truncated", std::vector<uint8_t>(File.begin(), File.begin() + 0x80), 0x00200000, "the image does not load"},
      {"another machine", Arm, 0x00200000, "not an i386 image"},
      {"an x87 instruction in its code", AtGetSize({0xD9, 0xE8}), 0x00200000,
       "code the platform does not provide: x87, MMX or SSE instruction 'fld1' at CmosPpiGetSize+0x00"},
      {"HLT in its code", AtGetSize({0xF4}), 0x00200000,
       "code the platform does not provide: instruction 'hlt' at CmosPpiGetSize+0x00"},
      {"WRMSR in its code", AtGetSize({0x0F, 0x30}), 0x00200000,
       "code the platform does not provide: instruction 'wrmsr' at CmosPpiGetSize+0x00"},
      {"a fixup in the image's last 3 bytes", OneFixup(LastBytes & ~0xFFFu, LastBytes & 0xFFF), 0x00200000,
       "unsupported relocation"},
      {"a fixup whose end wraps past 4 GiB", OneFixup(0xFFFFF000u, 0xFFE), 0x00200000,
       "unsupported relocation"},
      {"a section past SizeOfImage", PastImage, 0x00200000, "section outside the image"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    try {
      emu::ImageRunner R(C.File, C.Base);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error &E) {
      EXPECT_NE(std::string(E.what()).find(C.Error), std::string::npos) << E.what();
    }
  }
}

// The runner's settings that a test changes, put back when it ends: the
// runner of each base serves the whole process.
struct RunnerSettings {
  explicit RunnerSettings(emu::ImageRunner &R) : R(R), Limit(R.InstructionLimit), Starts(R.StartsPerEngine) {}
  ~RunnerSettings() {
    R.InstructionLimit = Limit;
    R.StartsPerEngine = Starts;
    R.PauseRva = 0;
    R.CheckFigures(false);
  }
  emu::ImageRunner &R;
  uint64_t Limit, Starts;
};

// A Read of 0x0E..0xFF after a healthy boot, the mirror valid: the same
// instructions every time.
EFI_STATUS ReadMirror(sim::Platform &P) {
  const CMOS_ACCESS_PPI *Ppi = InstalledPpi(P);
  uint8_t Buffer[242];
  return Ppi->Read(nullptr, Ppi, Buffer, sizeof(Buffer), 0x0E);
}

// The limit is the most a call may execute: a call of exactly as many runs, one fewer stops it.
TEST(ShippedImage, RunsACallOfExactlyTheInstructionLimit) {
  sim::Platform P;
  std::unique_ptr<builds::ModuleBuild> M = builds::Make(builds::Image(), P);
  emu::ImageRunner &R = *M->Runner();
  RunnerSettings Kept(R);
  P.Cmos.Load(testimg::Healthy());
  ASSERT_EQ(M->Entry(), EFI_SUCCESS);
  ASSERT_EQ(ReadMirror(P), EFI_SUCCESS);
  const uint64_t Instructions = R.LastCall().Instructions;
  R.InstructionLimit = Instructions;
  EXPECT_EQ(ReadMirror(P), EFI_SUCCESS);
  EXPECT_EQ(R.LastCall().Instructions, Instructions);
  EXPECT_TRUE(P.Faults.empty()) << P.Faults.front();
  R.InstructionLimit = Instructions - 1;
  EXPECT_NE(ReadMirror(P), EFI_SUCCESS);
  ASSERT_EQ(P.Faults.size(), 1u);
  EXPECT_NE(P.Faults[0].find("more than " + std::to_string(Instructions - 1) + " instructions in one call"),
            std::string::npos)
      << P.Faults[0];
}

// The first block of Read translated whole, then cut after its first
// instruction by a pause there, then whole again: each time counted by the
// instructions it holds, as the per-instruction count has it.
TEST(ShippedImage, CountsABlockCutAtAnotherSizeAgain) {
  sim::Platform P;
  std::unique_ptr<builds::ModuleBuild> M = builds::Make(builds::Image(), P);
  emu::ImageRunner &R = *M->Runner();
  RunnerSettings Kept(R);
  R.CheckFigures(true);
  P.Cmos.Load(testimg::Healthy());
  ASSERT_EQ(M->Entry(), EFI_SUCCESS);
  ASSERT_EQ(ReadMirror(P), EFI_SUCCESS);
  const uint64_t Instructions = R.LastCall().Instructions;
  for (const uint32_t Pause : {R.NextInstruction(R.Rva("CmosPpiRead")), 0u}) {
    SCOPED_TRACE(Pause == 0 ? "whole again" : "cut");
    R.PauseRva = Pause;
    EXPECT_EQ(ReadMirror(P), EFI_SUCCESS);
    EXPECT_EQ(R.LastCall().Instructions, Instructions);
    EXPECT_TRUE(R.LastCall().Checked);
  }
  EXPECT_TRUE(P.Faults.empty()) << P.Faults.front();
}

// Opened afresh at an Attach after StartsPerEngine runs, the processors
// still count every instruction for the figures' check.
TEST(ShippedImage, KeepsACheckedRunCheckedAcrossAReopeningOfItsProcessors) {
  emu::ImageRunner R(builds::ShippedImageFile(), 0x00200000);
  R.StartsPerEngine = 1;
  R.CheckFigures(true);
  for (const char *Round : {"first attach", "reopened"}) {
    SCOPED_TRACE(Round);
    sim::Platform P;
    R.Attach(P);
    P.Cmos.Load(testimg::Healthy());
    EXPECT_EQ(R.Entry(), EFI_SUCCESS);
    EXPECT_TRUE(R.LastCall().Checked);
    EXPECT_TRUE(P.Faults.empty()) << P.Faults.front();
    R.Detach();
  }
}

}  // namespace
