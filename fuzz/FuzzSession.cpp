#include "FuzzSession.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ModelCompare.h"

namespace fuzz {
namespace {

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

}  // namespace

Session::Session(ModuleMaker Make) : Module(Make(P)) {
  P.Apic.Step = kApicStep;
  P.Apic.RecordTimes = true;
}

void Session::Boot(uint8_t Bits, Input &In, bool First) {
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

void Session::RunStep(Input &In) {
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

void Session::PrintSteps() const {
  std::fprintf(stderr, "input:\n");
  for (const std::string &S : History) {
    std::fprintf(stderr, "  %s\n", S.c_str());
  }
  std::fprintf(stderr, "  boot outcome: %s\n", model::Name(M.LastBoot));
}

std::string Session::Plant(const ForeignHob &S, size_t Reserve) {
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

void Session::SetTimer(Input &In) {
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

void Session::Read(const Args &A) {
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

void Session::Write(const Args &A, Input &In) {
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

void Session::Begin(const std::string &What) {
  History.push_back(What);
  P.Trace.Clear();
  P.Apic.ReadingTimes.clear();
  Problems.clear();
  ListBefore.assign(P.Pei.HobList(), P.Pei.HobList() + kHobBytes);
  std::memcpy(&TableBefore, *P.Pei.Services(), sizeof(TableBefore));
  Fresh.clear();
}

void Session::CheckStatus(EFI_STATUS Actual, model::Status Expected) {
  if (Actual != model::ToEfi(Expected)) {
    Problems.push_back(Describe("status 0x%llX, the model has ", Actual) + model::Name(Expected));
  }
}

void Session::CheckNoAccess() {
  if (!P.Trace.All().empty()) {
    Problems.push_back("a refused call made " + std::to_string(P.Trace.All().size()) +
                       " accesses, the first: " + sim::Describe(P.Trace.All().front()));
  }
}

void Session::CheckAcceptedWrite(bool MirrorAgreed) {
  if (!MirrorAgreed) {
    return;
  }
  model::Image Cmos;
  std::copy(P.Cmos.Bytes(), P.Cmos.Bytes() + 256, Cmos.begin());
  if (!model::ChecksumsHold(Cmos)) {
    Problems.push_back("the checksum fields in CMOS are not valid after an accepted write");
  }
}

void Session::CheckRtcWrites(bool DuringBoot) {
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

void Session::CheckMemoryWrites() {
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

void Session::CheckServicesPointer() {
  if (Booted && P.StoredServices != P.Pei.Services()) {
    Problems.push_back(P.StoredServices == P.Pei.ServicesIn(sim::PeiFoundation::Memory::Temporary)
                           ? "the module keeps the services pointer of temporary memory after the move"
                           : "the module keeps a services pointer that is not the Foundation's");
  }
}

void Session::CheckStalls() {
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

void Session::End() {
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

}  // namespace fuzz
