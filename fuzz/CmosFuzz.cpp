// Differential fuzzer of the CMOS PEIM. Each input is one simulated machine:
// a boot on a CMOS image with platform faults, in temporary or permanent
// memory, on a HOB list that other modules' HOBs (under the mirror's name or
// not, short, or damaged) may precede, then a sequence of PPI calls, writes by
// another agent straight into CMOS, changes of the mirror's Valid byte, an RTC
// held in its update cycle, GetHobList failing, HOBs added to the list, the
// PEI Foundation's move to permanent memory, APIC timers of other modes and
// counts, and reboots. After every step the simulated platform must hold what
// the reference model holds, and the invariants below must stand; any
// difference aborts with a report.
//
// Built with CMOS_FUZZ_IMAGE, the implementation under test is the shipped
// PE32 image run by the CPU emulator, with the same steps and invariants; the
// image's own edges are counted for libFuzzer beside the driver's, and
// CMOS_FUZZ_PLANTED_FAULT names a fault to plant in its code (the planted-
// fault check).
//
// Input layout (bytes taken from the front; zeros once the input runs out):
//   image mode, boot faults, 256 image bytes, the image mode's extra bytes,
//   the HOBs the boot faults ask for, then steps: an opcode byte and its
//   arguments (see RunStep).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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
// asks for at divisor 1, so an RTC held in its update cycle costs 100 short
// stalls. A timer step never passes fewer counts than 1/256 of a stall, and a
// periodic timer's initial count is never below its step, so no stall takes
// more than a few hundred readings.
constexpr uint32_t kApicStep = 1u << 22;
constexpr uint64_t kCountRegister = 0xFEE00390;
constexpr size_t kHobBytes = sim::PeiFoundation::kHobBytes;
// The HOB the entry creates: 0x11C asked for, rounded to 0x120, and the end HOB after it.
constexpr size_t kOwnHobRoom = 0x120 + 8;
constexpr size_t kRecordStart = 24;
constexpr size_t kRecordEnd = 24 + 1 + 256;
const EFI_GUID kMirrorGuid = {0x06555B96, 0xCDC9, 0x4226, {0x90, 0x5F, 0x2F, 0x3A, 0x51, 0x74, 0xC5, 0xEB}};
const EFI_GUID kOtherGuid = {0x2A4E7F10, 0x1B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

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
  MoveToPermanentMemory,
  PlantHob,
  Timer,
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

struct BootPlan {
  model::Faults Faults;
  bool AfterMove;         // dispatched once the Foundation runs from permanent memory
  unsigned PlantedHobs;   // other modules' HOBs in the list before the boot
};

BootPlan DecodeBoot(uint8_t Bits) {
  BootPlan Plan;
  model::Faults &F = Plan.Faults;
  F.NoVariablePpi = Bits & 1;
  F.CreateHobFails = Bits & 2;
  F.InstallPpiFails = Bits & 4;
  F.LocatePpiReturnsNull = Bits & 8;
  F.CreateHobReturnsNull = Bits & 0x10;
  Plan.AfterMove = Bits & 0x20;
  Plan.PlantedHobs = Bits >> 6;
  return Plan;
}

// Another module's HOB. Kinds: 0 a GUID HOB under the mirror's name, 1 one
// under another name (both at least 24 bytes); 2 a GUID HOB shorter than its
// header or its name (HobLength 0..23; below 8 the list is damaged from there
// on); 3 a HOB of another type that carries the mirror's name at byte 8.
struct ForeignHob {
  uint8_t Kind;
  uint16_t Length;
  uint8_t Fill;
};

ForeignHob DecodeHob(Input &In) {
  ForeignHob S;
  S.Kind = In.Byte() % 4;
  const uint16_t Raw = static_cast<uint16_t>(In.Byte() | (In.Byte() << 8));
  S.Length = static_cast<uint16_t>(S.Kind == 2 ? Raw % 24 : std::max<unsigned>(24, Raw % 400));
  S.Fill = In.Byte();
  return S;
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
    P.Apic.RecordTimes = true;
  }

  void Boot(uint8_t Bits, Input &In, bool First) {
    const BootPlan Plan = DecodeBoot(Bits);
    const model::Faults &F = Plan.Faults;
    if (!First) {
      P.Pei.Restart();
    }
    M.Restart();
    if (Plan.AfterMove) {
      P.Pei.MoveToPermanentMemory();
    }
    P.Pei.SetVariableWritePpi(!F.NoVariablePpi);
    P.Pei.Fail = {};
    P.Pei.Fail.CreateHob = F.CreateHobFails;
    P.Pei.Fail.InstallPpi = F.InstallPpiFails;
    P.Pei.Fail.LocatePpiReturnsNull = F.LocatePpiReturnsNull;
    P.Pei.Fail.CreateHobReturnsNull = F.CreateHobReturnsNull;
    std::string What = Describe("boot (no variable PPI %llu, CreateHob fails %llu, InstallPpi fails %llu", F.NoVariablePpi,
                                F.CreateHobFails, F.InstallPpiFails) +
                       Describe(", LocatePpi gives NULL %llu, CreateHob gives NULL %llu, after the move %llu)",
                                F.LocatePpiReturnsNull, F.CreateHobReturnsNull, Plan.AfterMove);
    for (unsigned I = 0; I < Plan.PlantedHobs; ++I) {
      What += "; before it, " + Plant(DecodeHob(In), kOwnHobRoom);
    }
    Begin(What);
    const size_t OwnHob = P.Pei.EndOfHobList();
    Fresh.emplace_back(OwnHob, OwnHob + kOwnHobRoom);
    Booted = true;
    const EFI_STATUS Status = Module->Entry();
    const model::Status Expected = M.Boot(F, OwnHob);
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
        if (uint8_t *Record = model::MirrorRecord(P, M)) {
          Record[0] = Value;
          M.MirrorHob()->Valid = Value;
          // Written by another agent, not by the module.
          Fresh.emplace_back(M.MirrorHob()->Offset + kRecordStart, M.MirrorHob()->Offset + kRecordStart + 1);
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
        Boot(In.Byte(), In, false);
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
      case Op::MoveToPermanentMemory:
        // The list is copied as it stands: End() compares it with the one before.
        Begin(P.Pei.Moved() ? "move to permanent memory: moved already" : "move to permanent memory");
        if (!P.Pei.Moved()) {
          P.Pei.MoveToPermanentMemory();
        }
        End();
        break;
      case Op::PlantHob: {
        const ForeignHob Planned = DecodeHob(In);
        Begin("");
        History.back() = "another module adds " + Plant(Planned, 0);
        End();
        break;
      }
      case Op::Timer:
        SetTimer(In);
        break;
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

  // Appends a HOB of another module to the list and to the model, keeping
  // Reserve bytes free after it; a HOB that does not fit is left out.
  std::string Plant(const ForeignHob &S, size_t Reserve) {
    const size_t Room = S.Kind == 2 ? std::max<size_t>(S.Length, 8) : S.Length;
    const size_t At = P.Pei.EndOfHobList();
    std::string What = Describe("a HOB of kind %llu, HobLength %llu, fill 0x%02llX", S.Kind, S.Length, S.Fill);
    if (At + Room + 8 + Reserve > kHobBytes) {
      return What + ": no room, left out";
    }
    model::Hob H;
    H.Offset = At;
    H.Length = S.Length;
    uint8_t *Bytes = nullptr;
    switch (S.Kind) {
      case 0:
      case 1:
        Bytes = static_cast<uint8_t *>(P.Pei.AddGuidHobOfLength(S.Kind == 0 ? kMirrorGuid : kOtherGuid, S.Length, S.Fill));
        H.MirrorName = S.Kind == 0;
        break;
      case 2:
        P.Pei.AddHob(EFI_HOB_TYPE_GUID_EXTENSION, S.Length, Room, S.Fill);
        break;
      default:
        H.Type = 0x0003;
        Bytes = static_cast<uint8_t *>(P.Pei.AddHob(H.Type, S.Length, Room, S.Fill));
        std::memcpy(Bytes + 8, &kMirrorGuid, sizeof(kMirrorGuid));
        break;
    }
    if (H.MirrorName && H.HoldsRecord()) {
      H.Valid = Bytes[kRecordStart];
      std::copy(Bytes + kRecordStart + 1, Bytes + kRecordEnd, H.Bytes.begin());
    }
    M.PlantHob(H);
    Fresh.emplace_back(At, At + Room + 8);
    return What;
  }

  // The APIC timer in another mode: divide setting, step per reading, and
  // free-running from a count or periodic from an initial count anywhere in
  // the 32-bit range (at least the step).
  void SetTimer(Input &In) {
    const bool Periodic = In.Byte() & 1;
    const uint32_t Divide = In.Word();
    const uint32_t StepWord = In.Word();
    const uint32_t InitialWord = In.Word();
    const uint32_t CountWord = In.Word();
    const uint32_t MinStep = model::StallTicks(Divide, 1000) / 256 + 1;
    const uint32_t Step = std::clamp(StepWord % (kApicStep + 1), MinStep, kApicStep);
    P.Apic.DivideConfiguration = Divide;
    P.Apic.Step = Step;
    if (Periodic) {
      const uint32_t Initial = std::max(InitialWord, Step);
      P.Apic.SetPeriodic(Initial);
      P.Apic.Count = static_cast<uint32_t>(CountWord % (uint64_t{Initial} + 1));
      Begin(Describe("APIC timer periodic, initial count 0x%08llX, count 0x%08llX, step 0x%llX", Initial,
                     P.Apic.Count, Step) +
            Describe(", divide 0x%llX", Divide));
    } else {
      P.Apic.Periodic = false;
      P.Apic.Count = CountWord;
      Begin(Describe("APIC timer free-running from 0x%08llX, step 0x%llX, divide 0x%llX", CountWord, Step, Divide));
    }
    End();
  }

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
    const std::vector<uint8_t> Kept(Buffer.get(), Buffer.get() + Size);
    const EFI_STATUS Status = Ppi->Write(P.Pei.Services(), nullptr, Given, A.Count, A.Offset);
    const model::Status Want = M.Write(Given, A.Count, A.Offset);
    CheckStatus(Status, Want);
    if (!std::equal(Kept.begin(), Kept.end(), Buffer.get())) {
      Problems.push_back("Write changed the caller's buffer");
    }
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
    P.Apic.ReadingTimes.clear();
    Problems.clear();
    ListBefore.assign(P.Pei.HobList(), P.Pei.HobList() + kHobBytes);
    std::memcpy(&TableBefore, *P.Pei.Services(), sizeof(TableBefore));
    Fresh.clear();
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

  // No byte of the HOB list changes outside the record of the HOB the module
  // finds as its mirror and the HOBs added in this step; the current list
  // after a move is the one before it. The services table is never written.
  void CheckMemoryWrites() {
    std::vector<std::pair<size_t, size_t>> Allowed = Fresh;
    if (const model::Hob *Mirror = M.MirrorHob(); Mirror != nullptr && !M.HobListFails) {
      Allowed.emplace_back(Mirror->Offset + kRecordStart, Mirror->Offset + kRecordEnd);
    }
    // The gaps between the allowed ranges compared whole, byte by byte only where they differ.
    std::sort(Allowed.begin(), Allowed.end());
    Allowed.emplace_back(kHobBytes, kHobBytes);
    const uint8_t *Now = P.Pei.HobList();
    unsigned Reported = 0;
    size_t Gap = 0;
    for (const auto &W : Allowed) {
      const size_t GapEnd = std::min(W.first, kHobBytes);
      if (Gap < GapEnd && std::memcmp(Now + Gap, ListBefore.data() + Gap, GapEnd - Gap) != 0) {
        for (size_t At = Gap; At < GapEnd && Reported < 8; ++At) {
          if (Now[At] != ListBefore[At]) {
            ++Reported;
            Problems.push_back(Describe(
                "HOB list byte at offset %llu changed from 0x%02llX to 0x%02llX, outside the mirror's record", At,
                ListBefore[At], Now[At]));
          }
        }
      }
      Gap = std::max(Gap, std::min(W.second, kHobBytes));
    }
    if (std::memcmp(&TableBefore, *P.Pei.Services(), sizeof(TableBefore)) != 0) {
      Problems.push_back("the PEI services table changed");
    }
  }

  // What the module keeps in MM7 is the services pointer of the memory the
  // Foundation runs from: after a move, the new one.
  void CheckServicesPointer() {
    if (Booted && P.StoredServices != P.Pei.Services()) {
      Problems.push_back(P.StoredServices == P.Pei.ServicesIn(sim::PeiFoundation::Memory::Temporary)
                             ? "the module keeps the services pointer of temporary memory after the move"
                             : "the module keeps a services pointer that is not the Foundation's");
    }
  }

  // Every stall (an MSR read, the divide setting, then count readings) lasts
  // more counts than it asked for, by the timer model's own clock.
  void CheckStalls() {
    const std::vector<sim::Event> &Events = P.Trace.All();
    const std::vector<uint64_t> &Times = P.Apic.ReadingTimes;
    size_t Reading = 0;
    for (size_t I = 0; I < Events.size(); ++I) {
      if (Events[I].Kind != sim::EventKind::MsrRead) {
        continue;
      }
      if (I + 1 >= Events.size() || Events[I + 1].Kind != sim::EventKind::MmioRead) {
        Problems.push_back("a stall read the APIC base but not the divide setting");
        return;
      }
      const uint32_t Ticks = model::StallTicks(static_cast<uint32_t>(Events[I + 1].Value), 1000);
      const size_t First = Reading;
      size_t J = I + 2;
      for (; J < Events.size() && Events[J].Kind == sim::EventKind::MmioRead && Events[J].Address == kCountRegister; ++J) {
        ++Reading;
      }
      if (Reading - First < 2 || Reading > Times.size()) {
        Problems.push_back("a stall made fewer than two readings of the count");
        return;
      }
      const uint64_t Elapsed = Times[Reading - 1] - Times[First];
      if (Elapsed <= Ticks) {
        Problems.push_back(Describe("a stall of %llu ticks ended after %llu counts (%llu readings)", Ticks, Elapsed,
                                    Reading - First));
      }
      I = J - 1;
    }
  }

  void End() {
    CheckMemoryWrites();
    CheckServicesPointer();
    CheckStalls();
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
  bool Booted = false;
  std::vector<std::string> History;
  std::vector<std::string> Problems;
  // The current HOB list and services table when the step began, and the
  // ranges of HOBs added during it.
  std::vector<uint8_t> ListBefore;
  EFI_PEI_SERVICES TableBefore;
  std::vector<std::pair<size_t, size_t>> Fresh;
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
// The simulation, the model and the emulator allocate at every boot and
// every run started; without a stack trace kept per allocation, ASan checks
// the same at less cost.
extern "C" const char *__asan_default_options() { return "malloc_context_size=0"; }
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In(Data, Size);
  const uint8_t Mode = In.Byte();
  const uint8_t Faults = In.Byte();
  model::Image Image{};
  for (uint8_t &B : Image) {
    B = In.Byte();
  }
  ShapeImage(Image, Mode, In);

  auto S = std::make_unique<Session>();
  S->P.Cmos.Load(std::vector<uint8_t>(Image.begin(), Image.end()));
  S->M.Cmos = Image;
  S->Boot(Faults, In, true);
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
