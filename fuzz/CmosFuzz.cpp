// Differential fuzzer of the CMOS PEIM. Each input is one simulated machine:
// a boot on a CMOS image with platform faults, then a sequence of PPI calls,
// writes by another agent straight into CMOS, changes of the mirror's Valid
// byte, an RTC held in its update cycle, GetHobList failing and reboots.
// After every step the simulated platform must hold what the reference model
// holds, and the invariants below must stand; any difference aborts with a
// report.
//
// Built with CMOS_FUZZ_IMAGE, the implementation under test is the shipped
// PE32 image run by the CPU emulator, with the same steps and invariants; the
// image's own edges are counted for libFuzzer beside the driver's, and
// CMOS_FUZZ_PLANTED_FAULT names a fault to plant in its code (the planted-
// fault check).
//
// Input layout (bytes taken from the front; zeros once the input runs out):
//   image mode, boot faults, 256 image bytes, then steps: an opcode byte and
//   its arguments (see RunStep).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "CmosAccessPpi.h"
#include "CmosModel.h"
#include "ModelCompare.h"
#include "ModuleBuild.h"
#include "SimPlatform.h"
#ifdef CMOS_FUZZ_IMAGE
#include "ImageRunner.h"
#endif

namespace {

constexpr unsigned kMaxSteps = 48;
// One Current Count Register read passes more counts than a 1000 us stall
// asks for at divisor 1, so an RTC held in its update cycle costs 100 short stalls.
constexpr uint32_t kApicStep = 1u << 22;

class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  bool Done() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  uint32_t Word() {
    uint32_t Value = 0;
    for (int I = 0; I < 4; ++I) {
      Value |= uint32_t{Byte()} << (8 * I);
    }
    return Value;
  }

 private:
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
};

enum class Op : uint8_t {
  GetSize,
  Read,
  Write,
  Reset,
  OutsideWrite,
  OutsideWriteFixed,
  SetValid,
  HoldRtc,
  Reboot,
  OutsideAliasLowField,
  HobListFails,
  Count
};

struct Args {
  bool NullBuffer;
  uint32_t Count;
  uint32_t Offset;
};

// Offsets and counts: mostly small, with 32-bit values (which the fuzzer's
// compare tracing steers to the boundaries) and offsets just below 2^32.
Args DecodeArgs(Input &In) {
  const uint8_t Flags = In.Byte();
  Args A;
  A.Offset = (Flags & 0x02) ? In.Word() : In.Byte();
  A.Count = (Flags & 0x04) ? In.Word() : uint32_t{In.Byte()} + 1;
  if (Flags & 0x08) {
    A.Offset = 0u - A.Offset;
  }
  A.NullBuffer = (Flags & 0x30) == 0x30;
  return A;
}

// Rewrites a low checksum field in another raw form that decodes to the same
// value: bit 7 of the value may come from bit 7 of the first byte, bit 0 of
// the second, or both. False when the value has bit 7 clear (no other form).
bool AliasLowField(uint8_t &Byte0, uint8_t &Byte1, uint8_t Choice) {
  if ((model::DecodeLow(Byte0, Byte1) & 0x80) == 0) {
    return false;
  }
  const unsigned Current = (Byte0 >> 7) | ((Byte1 & 1u) << 1);  // 1, 2 or 3
  unsigned Other[2];
  unsigned N = 0;
  for (unsigned Form = 1; Form <= 3; ++Form) {
    if (Form != Current) {
      Other[N++] = Form;
    }
  }
  const unsigned Form = Other[Choice & 1];
  Byte0 = static_cast<uint8_t>((Byte0 & 0x7F) | ((Form & 1u) << 7));
  Byte1 = static_cast<uint8_t>((Byte1 & 0xFE) | (Form >> 1));
  return true;
}

model::Faults DecodeFaults(uint8_t Bits) {
  model::Faults F;
  F.NoVariablePpi = Bits & 1;
  F.CreateHobFails = Bits & 2;
  F.InstallPpiFails = Bits & 4;
  return F;
}

std::string Describe(const char *Format, uint64_t A = 0, uint64_t B = 0, uint64_t C = 0) {
  char Text[128];
  std::snprintf(Text, sizeof(Text), Format, static_cast<unsigned long long>(A),
                static_cast<unsigned long long>(B), static_cast<unsigned long long>(C));
  return Text;
}

std::string ArgsText(const Args &A) {
  return Describe(A.NullBuffer ? "(NULL, count 0x%llX, offset 0x%llX)" : "(buffer, count 0x%llX, offset 0x%llX)",
                  A.Count, A.Offset);
}

#ifdef CMOS_FUZZ_IMAGE
// Edges between the image's blocks, as libFuzzer's extra coverage counters.
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t gImageEdges[4096];
#endif

std::unique_ptr<builds::ModuleBuild> MakeModule(sim::Platform &P) {
#ifdef CMOS_FUZZ_IMAGE
  std::unique_ptr<builds::ModuleBuild> M = builds::Make(builds::Image(), P);
  static const char *const Fault = std::getenv("CMOS_FUZZ_PLANTED_FAULT");
  if (Fault != nullptr) {
    M->Runner()->Plant(Fault);
  }
  M->Runner()->CountEdges(gImageEdges, sizeof(gImageEdges));
  return M;
#else
  return builds::Make(builds::Host(), P);
#endif
}

class Session {
 public:
  Session() : Module(MakeModule(P)) {
    P.Apic.Step = kApicStep;
  }

  void Boot(const model::Faults &F, bool Fresh) {
    if (!Fresh) {
      P.Pei.Restart();
    }
    P.Pei.SetVariableWritePpi(!F.NoVariablePpi);
    P.Pei.Fail.CreateHob = F.CreateHobFails;
    P.Pei.Fail.InstallPpi = F.InstallPpiFails;
    P.Pei.Fail.GetHobList = M.HobListFails = false;
    Begin(Describe("boot (no variable PPI %llu, CreateHob fails %llu, InstallPpi fails %llu)",
                   F.NoVariablePpi, F.CreateHobFails, F.InstallPpiFails));
    const EFI_STATUS Status = Module->Entry();
    const model::Status Expected = M.Boot(F);
    // Callers reach the table through the descriptor the entry handed to
    // InstallPpi, installed or not: its operations do not depend on it.
    Ppi = nullptr;
    if (!P.Pei.InstallPpiCalls().empty()) {
      Ppi = static_cast<const CMOS_ACCESS_PPI *>(P.Pei.InstallPpiCalls().back()->Ppi);
    }
    CheckStatus(Status, Expected);
    if (Ppi == nullptr) {
      Problems.push_back("the entry never called InstallPpi");
    }
    CheckRtcWrites(true);
    model::Image Cmos;
    std::copy(P.Cmos.Bytes(), P.Cmos.Bytes() + 256, Cmos.begin());
    if (!model::ChecksumsHold(model::Delivered(Cmos))) {
      Problems.push_back("after the boot the checksum fields are not valid for what a read delivers");
    }
    End();
  }

  void RunStep(Input &In) {
    const auto Code = static_cast<Op>(In.Byte() % static_cast<uint8_t>(Op::Count));
    switch (Code) {
      case Op::GetSize: {
        Begin("GetSize");
        const uint32_t Size = Ppi->GetSize(nullptr, nullptr);
        if (Size != M.GetSize()) {
          Problems.push_back(Describe("GetSize returned %llu", Size));
        }
        CheckNoAccess();
        End();
        break;
      }
      case Op::Read:
        Read(DecodeArgs(In));
        break;
      case Op::Write:
        Write(DecodeArgs(In), In);
        break;
      case Op::Reset: {
        Begin("ResetToDefaults");
        const bool Agreed = M.MirrorAgreesAfterSync();
        const EFI_STATUS Status = Ppi->ResetToDefaults(P.Pei.Services(), Ppi);
        CheckStatus(Status, M.Reset());
        CheckAcceptedWrite(Agreed);
        CheckRtcWrites(false);
        End();
        break;
      }
      case Op::OutsideWrite:
      case Op::OutsideWriteFixed: {
        const bool Fix = Code == Op::OutsideWriteFixed;
        const unsigned N = In.Byte() % 8 + 1;
        std::string What = Fix ? "outside write, fields fixed:" : "outside write:";
        for (unsigned I = 0; I < N; ++I) {
          const uint8_t Offset = In.Byte();
          const uint8_t Value = In.Byte();
          P.Cmos.Poke(Offset, Value);
          M.OutsideWrite(Offset, Value);
          What += Describe(" [0x%02llX]=0x%02llX", Offset, Value);
        }
        if (Fix) {
          M.OutsideFixFields();
          for (uint8_t Field : {0x3E, 0x3F, 0x58, 0x59}) {
            P.Cmos.Poke(Field, M.Cmos[Field]);
          }
        }
        Begin(What);
        End();
        break;
      }
      case Op::SetValid: {
        const uint8_t Value = In.Byte() < 0xC0 ? 0 : In.Byte();
        Begin(Describe("mirror Valid = %llu", Value));
        if (uint8_t *Record = model::MirrorRecord(P)) {
          Record[0] = Value;
          M.MirrorValid = Value;
        }
        End();
        break;
      }
      case Op::HoldRtc: {
        const uint8_t Mode = In.Byte() % 3;
        const uint8_t Polls = In.Byte();
        Begin(Describe("RTC update flag: mode %llu, polls %llu", Mode, Polls));
        if (Mode == 0) {
          P.Cmos.SetUipNever();
          M.Uip.Kind = model::UpdateFlag::Mode::Never;
        } else if (Mode == 1) {
          P.Cmos.SetUipAlways();
          M.Uip.Kind = model::UpdateFlag::Mode::Always;
        } else {
          P.Cmos.SetUipForNextPolls(Polls);
          M.Uip.Kind = model::UpdateFlag::Mode::NextPolls;
          M.Uip.Polls = Polls;
        }
        End();
        break;
      }
      case Op::Reboot:
        Boot(DecodeFaults(In.Byte()), false);
        break;
      case Op::OutsideAliasLowField: {
        uint8_t Byte0 = M.Cmos[0x3E];
        uint8_t Byte1 = M.Cmos[0x3F];
        const bool Changed = AliasLowField(Byte0, Byte1, In.Byte());
        Begin(Changed ? Describe("outside write: low field as 0x%02llX 0x%02llX, same value", Byte0, Byte1)
                      : "outside write: the low field has no other form");
        P.Cmos.Poke(0x3E, Byte0);
        P.Cmos.Poke(0x3F, Byte1);
        M.OutsideWrite(0x3E, Byte0);
        M.OutsideWrite(0x3F, Byte1);
        End();
        break;
      }
      case Op::HobListFails: {
        const bool Fails = In.Byte() & 1;
        Begin(Fails ? "GetHobList fails from here on" : "GetHobList works again");
        P.Pei.Fail.GetHobList = M.HobListFails = Fails;
        End();
        break;
      }
      case Op::Count:
        break;
    }
  }

  void PrintSteps() const {
    std::fprintf(stderr, "input:\n");
    for (const std::string &S : History) {
      std::fprintf(stderr, "  %s\n", S.c_str());
    }
    std::fprintf(stderr, "  boot outcome: %s\n", model::Name(M.LastBoot));
  }

  sim::Platform P;
  model::Machine M;

 private:
  std::unique_ptr<builds::ModuleBuild> Module;
  void Read(const Args &A) {
    Begin("Read" + ArgsText(A));
    // Sized to the call, so that a byte written past Count is caught by ASan.
    const size_t Size = A.Count == 0 ? 1 : (A.Count > 256 ? 256 : A.Count);
    std::unique_ptr<uint8_t[]> Buffer(new uint8_t[Size]);
    std::vector<uint8_t> Expected(Size);
    for (size_t I = 0; I < Size; ++I) {
      Buffer[I] = Expected[I] = static_cast<uint8_t>(0xA5 ^ I);
    }
    const EFI_STATUS Status =
        Ppi->Read(nullptr, Ppi, A.NullBuffer ? nullptr : Buffer.get(), A.Count, A.Offset);
    const model::Status Want = M.Read(A.NullBuffer, A.Count, A.Offset, Expected);
    CheckStatus(Status, Want);
    for (size_t I = 0; I < Size; ++I) {
      if (Buffer[I] != Expected[I]) {
        Problems.push_back(Describe("Buffer[%llu] is 0x%02llX, the model has 0x%02llX", I, Buffer[I], Expected[I]));
      }
    }
    if (Want == model::Status::InvalidParameter) {
      CheckNoAccess();
    }
    CheckRtcWrites(false);
    End();
  }

  void Write(const Args &A, Input &In) {
    const size_t Size = A.Count == 0 ? 1 : (A.Count > 242 ? 242 : A.Count);
    std::unique_ptr<uint8_t[]> Buffer(new uint8_t[Size]);
    for (size_t I = 0; I < Size; ++I) {
      Buffer[I] = In.Byte();
    }
    Begin("Write" + ArgsText(A) + ": " + model::HexBytes(Buffer.get(), Size));
    const bool Agreed = M.MirrorAgreesAfterSync();
    const uint8_t *Given = A.NullBuffer ? nullptr : Buffer.get();
    const EFI_STATUS Status = Ppi->Write(P.Pei.Services(), nullptr, Given, A.Count, A.Offset);
    const model::Status Want = M.Write(Given, A.Count, A.Offset);
    CheckStatus(Status, Want);
    if (Want == model::Status::InvalidParameter) {
      CheckNoAccess();
    } else {
      CheckAcceptedWrite(Agreed);
    }
    CheckRtcWrites(false);
    End();
  }

  void Begin(const std::string &What) {
    History.push_back(What);
    P.Trace.Clear();
    Problems.clear();
  }

  void CheckStatus(EFI_STATUS Actual, model::Status Expected) {
    if (Actual != model::ToEfi(Expected)) {
      Problems.push_back(Describe("status 0x%llX, the model has ", Actual) + model::Name(Expected));
    }
  }

  // A refused call reaches neither a port nor a PEI service.
  void CheckNoAccess() {
    if (!P.Trace.All().empty()) {
      Problems.push_back("a refused call made " + std::to_string(P.Trace.All().size()) +
                         " accesses, the first: " + sim::Describe(P.Trace.All().front()));
    }
  }

  // After an accepted write or reset on a mirror that agreed with CMOS, both
  // fields are valid for what CMOS holds.
  void CheckAcceptedWrite(bool MirrorAgreed) {
    if (!MirrorAgreed) {
      return;
    }
    model::Image Cmos;
    std::copy(P.Cmos.Bytes(), P.Cmos.Bytes() + 256, Cmos.begin());
    if (!model::ChecksumsHold(Cmos)) {
      Problems.push_back("the checksum fields in CMOS are not valid after an accepted write");
    }
  }

  // Port 0x70 never sees bit 7; offsets 0x00..0x0D are written only as
  // registers A and B by the RTC initialisation of a boot.
  void CheckRtcWrites(bool DuringBoot) {
    int Index[2] = {-1, -1};
    unsigned RegisterWrites = 0;
    for (const sim::Event &E : P.Trace.All()) {
      if (E.Kind != sim::EventKind::PortWrite) {
        continue;
      }
      if (E.Address == 0x70 || E.Address == 0x72) {
        if (E.Address == 0x70 && (E.Value & 0x80)) {
          Problems.push_back("port 0x70 written with bit 7 set: " + sim::Describe(E));
        }
        Index[E.Address == 0x72] = static_cast<int>(E.Value);
      } else if (E.Address == 0x71 || E.Address == 0x73) {
        const int Offset = Index[E.Address == 0x73];
        if (Offset < 0) {
          Problems.push_back("a data port written before its index port: " + sim::Describe(E));
        } else if (Offset < 0x0E) {
          ++RegisterWrites;
          if (!DuringBoot || (Offset != 0x0A && Offset != 0x0B) || RegisterWrites > 3) {
            Problems.push_back(Describe("RTC offset 0x%02llX written", Offset));
          }
        }
      }
    }
    if (P.Cmos.NmiBitWrites() != 0) {
      Problems.push_back("the device counted writes of port 0x70 with bit 7 set");
    }
  }

  void End() {
    for (const std::string &D : model::Compare(P, M)) {
      Problems.push_back(D);
    }
    for (const std::string &F : P.Faults) {
      Problems.push_back(F);
    }
    if (Problems.empty()) {
      return;
    }
    std::fprintf(stderr, "cmos_fuzz: the module differs from the model\nsteps:\n");
    for (const std::string &S : History) {
      std::fprintf(stderr, "  %s\n", S.c_str());
    }
    std::fprintf(stderr, "after the last step:\n");
    size_t Shown = 0;
    for (const std::string &D : Problems) {
      if (++Shown > 40) {
        std::fprintf(stderr, "  ... %zu more\n", Problems.size() - 40);
        break;
      }
      std::fprintf(stderr, "  %s\n", D.c_str());
    }
    std::abort();
  }

  const CMOS_ACCESS_PPI *Ppi = nullptr;
  std::vector<std::string> History;
  std::vector<std::string> Problems;
};

// The starting image: as given; with a sound 0x30/0x31 pair and both checksums
// valid; the same with a stale low field over a valid full one; with both
// checksums valid over a broken pair; or with the low field in another raw
// form of its value, entering the full checksum as found (mode 4) or with the
// full checksum computed over that form (mode 5).
void ShapeImage(model::Image &Image, uint8_t Mode, Input &In) {
  switch (Mode % 6) {
    case 0:
      break;
    case 1:
      Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
      model::Recompute(Image);
      break;
    case 2: {
      Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
      model::Recompute(Image);
      const unsigned Offset = 0x0E + In.Byte() % 48;
      Image[Offset] = static_cast<uint8_t>(Image[Offset] ^ (In.Byte() | 1));
      break;
    }
    case 3:
      Image[0x31] = static_cast<uint8_t>(~Image[0x30] ^ (In.Byte() | 1));
      model::Recompute(Image);
      break;
    case 4:
    case 5:
      Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
      model::Recompute(Image);
      AliasLowField(Image[0x3E], Image[0x3F], In.Byte());
      if (Mode % 6 == 5) {
        model::StoreFull(Image, 0);
        model::StoreFull(Image, model::ChecksumOver(Image, 0x0E, 0xFF));
      }
      break;
  }
}

}  // namespace

#ifdef CMOS_FUZZ_IMAGE
// The emulator allocates on every store the guest makes (Unicorn checks each
// for self-modifying code); without a stack trace kept per allocation, ASan
// checks the same at less than half the cost.
extern "C" const char *__asan_default_options() { return "malloc_context_size=0"; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In(Data, Size);
  const uint8_t Mode = In.Byte();
  const model::Faults Faults = DecodeFaults(In.Byte());
  model::Image Image{};
  for (uint8_t &B : Image) {
    B = In.Byte();
  }
  ShapeImage(Image, Mode, In);

  auto S = std::make_unique<Session>();
  S->P.Cmos.Load(std::vector<uint8_t>(Image.begin(), Image.end()));
  S->M.Cmos = Image;
  S->Boot(Faults, true);
  for (unsigned Step = 0; Step < kMaxSteps && !In.Done(); ++Step) {
    S->RunStep(In);
  }
  // CMOS_FUZZ_VERBOSE=1 lists the steps of every input, to see what a seed does.
  static const bool Verbose = std::getenv("CMOS_FUZZ_VERBOSE") != nullptr;
  if (Verbose) {
    S->PrintSteps();
  }
  return 0;
}
