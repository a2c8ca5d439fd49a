#include "SimSession.h"

#include <algorithm>

#include "CmosMirrorHob.h"
#include "ExitStatus.h"
#include "PortTrace.h"
#include "VariableWritePpi.h"
#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"

namespace cmosctl {

namespace {

// The timer model steps by one count per read unless told otherwise; a coarser
// step keeps a 1 ms stall to a few dozen logged reads.
constexpr uint32_t kTimerStep = 0x10000;

// Copies the device's bytes directly instead of through the ports, so taking a snapshot adds no
// accesses to the log being analysed.
CmosImage Snapshot(const sim::CmosDevice &Cmos) {
  CmosImage Image;
  std::copy(Cmos.Bytes(), Cmos.Bytes() + Image.size(), Image.begin());
  return Image;
}

// From itself is included in the search. A missing service yields Events.size(), which callers can
// use directly as the end of a phase.
size_t FindService(const std::vector<sim::Event> &Events, const std::string &Name, size_t From) {
  for (size_t I = From; I < Events.size(); ++I) {
    if (Events[I].Kind == sim::EventKind::Service && Events[I].Name == Name) {
      return I;
    }
  }
  return Events.size();
}

size_t NextService(const std::vector<sim::Event> &Events, size_t From) {
  for (size_t I = From; I < Events.size(); ++I) {
    if (Events[I].Kind == sim::EventKind::Service) {
      return I;
    }
  }
  return Events.size();
}

}  // namespace

// These strings are the verdict values of the JSON report, so renaming one changes the tool's
// output format.
std::string VerdictKey(Verdict V) {
  switch (V) {
    case Verdict::Healthy: return "healthy";
    case Verdict::LowRepaired: return "low_checksum_repaired";
    case Verdict::FullReset: return "full_checksum_reset";
  }
  return "?";
}

int ExitForVerdict(Verdict V) {
  switch (V) {
    case Verdict::Healthy: return kExitOk;
    case Verdict::LowRepaired: return kExitRepairs;
    case Verdict::FullReset: return kExitResets;
  }
  return kExitResets;
}

ScratchPlatform::ScratchPlatform(const CmosImage &Image) {
  P.Cmos.Load(std::vector<uint8_t>(Image.begin(), Image.end()));
  P.Apic.Step = kTimerStep;
  P.StoredServices = P.Pei.Services();
}

CmosImage ScratchPlatform::Cmos() const { return Snapshot(P.Cmos); }

// The faults have to be in place before P.Boot(), and everything after it only interprets the
// result. Seen is filled here once and is complete when the constructor returns.
SimBoot::SimBoot(const CmosImage &Image, const PlatformFaults &Faults) {
  P.Cmos.Load(std::vector<uint8_t>(Image.begin(), Image.end()));
  P.Apic.Step = kTimerStep;
  if (Faults.RtcStuck) {
    P.Cmos.SetUipAlways();
  }
  P.Pei.SetVariableWritePpi(!Faults.NoVariablePpi);
  P.Pei.Fail.CreateHob = Faults.FailCreateHob;
  P.Pei.Fail.InstallPpi = Faults.FailInstallPpi;

  BootObservation &S = Seen;
  S.Before = Snapshot(P.Cmos);
  S.EntryStatus = P.Boot();
  S.After = Snapshot(P.Cmos);
  // Marks the end of the boot in the log, so that accesses made later through the PPI can be told
  // apart from it.
  BootEvents = P.Trace.Mark();
  const std::vector<sim::Event> &Events = P.Trace.All();

  // Phases of the boot as the log shows them: the RTC is programmed before the
  // boot read looks for a mirror (its first GetHobList); the verification's
  // writes come before the next service call; a recovery starts with locating
  // the variable-write PPI and its reset ends before CreateHob.
  const size_t BootRead = FindService(Events, "GetHobList", 0);
  // Values are kept in write order, so a register B that is set and then released shows as two
  // entries.
  for (const CmosAccess &A : DecodeCmosAccesses(Events, 0, BootRead)) {
    if (A.Write && A.Offset == RTC_REGISTER_A) {
      S.RegisterAWrites.push_back(A.Value);
    } else if (A.Write && A.Offset == RTC_REGISTER_B) {
      S.RegisterBWrites.push_back(A.Value);
    }
  }

  S.LowFound = CmosGetChecksumField(S.Before.data(), CMOS_LOW_CHECKSUM_OFFSET);
  // Starting one past BootRead keeps the search from finding GetHobList itself. If that call is
  // absent, both bounds equal Events.size() and the phase is empty.
  const size_t AfterVerify = NextService(Events, BootRead + 1);
  // Starts from the bytes as found, so LowWritten is right even if only one of the two is written.
  // With two writes it is decoded twice and the second result stands.
  uint8_t LowField[2] = {S.Before[CMOS_LOW_CHECKSUM_OFFSET], S.Before[CMOS_LOW_CHECKSUM_OFFSET + 1]};
  for (const CmosAccess &A : DecodeCmosAccesses(Events, BootRead, AfterVerify)) {
    if (!A.Write) {
      continue;
    }
    S.RepairWrites.emplace_back(A.Offset, A.Value);
    if (A.Offset == CMOS_LOW_CHECKSUM_OFFSET || A.Offset == CMOS_LOW_CHECKSUM_OFFSET + 1) {
      LowField[A.Offset - CMOS_LOW_CHECKSUM_OFFSET] = A.Value;
      S.LowWritten = CmosDecodeLowField(LowField[0], LowField[1]);
    }
  }

  size_t Locate = Events.size();
  // FindService cannot be used here: LocatePpi may be called for other PPIs, so the GUID's first
  // field in Address has to match too.
  for (size_t I = AfterVerify; I < Events.size(); ++I) {
    const sim::Event &E = Events[I];
    if (E.Kind == sim::EventKind::Service && E.Name == "LocatePpi" && E.Address == gVariableWritePpiGuid.Data1) {
      Locate = I;
      break;
    }
  }
  S.VariablePpiLocated = Locate < Events.size();
  if (!P.Pei.VariableWrites().empty()) {
    S.Saved = P.Pei.VariableWrites().front();
  }
  if (S.VariablePpiLocated) {
    // Replays the repair writes on the image as found, so that ResetChanged does not blame the
    // reset for bytes the verification had already changed.
    CmosImage BeforeReset = S.Before;
    for (const auto &W : S.RepairWrites) {
      BeforeReset[W.first] = W.second;
    }
    const size_t CreateHob = FindService(Events, "CreateHob", Locate);
    for (const CmosAccess &A : DecodeCmosAccesses(Events, Locate, CreateHob)) {
      // Adds one per write, including writes that store the value already there, so this can
      // exceed the size of ResetChanged.
      S.ResetWrites += A.Write;
    }
    for (size_t Offset = CMOS_FIRST_USER_OFFSET; Offset < S.After.size(); ++Offset) {
      if (S.After[Offset] != BeforeReset[Offset]) {
        S.ResetChanged.push_back(static_cast<uint8_t>(Offset));
      }
    }
  }
  // A reset takes precedence: a boot that repaired the low field and then recovered counts as
  // FullReset.
  S.Outcome = S.VariablePpiLocated ? Verdict::FullReset
              : S.LowWritten       ? Verdict::LowRepaired
                                   : Verdict::Healthy;

  S.CreateHobCalled = !P.Pei.CreateHobCalls().empty();
  if (S.CreateHobCalled) {
    S.CreateHobStatus = P.Pei.CreateHobCalls().back().Status;
  }
  if (const EFI_HOB_GUID_TYPE *Hob = P.Pei.FindGuidHob(gCmosMirrorHobGuid, CMOS_MIRROR_HOB_MIN_LENGTH)) {
    const auto *Mirror =
        reinterpret_cast<const CMOS_MIRROR *>(reinterpret_cast<const uint8_t *>(Hob) + sizeof(EFI_HOB_GUID_TYPE));
    S.MirrorFound = true;
    S.MirrorValid = Mirror->Valid;
    std::copy(Mirror->Image, Mirror->Image + CMOS_SIZE, S.MirrorImage.begin());
    // Starts at the first user offset, so differences in the RTC registers are not reported.
    for (size_t Offset = CMOS_FIRST_USER_OFFSET; Offset < S.After.size(); ++Offset) {
      if (S.MirrorImage[Offset] != S.After[Offset]) {
        S.MirrorDiffers.push_back(static_cast<uint8_t>(Offset));
      }
    }
  }

  // The two flags differ when the call was made but failed: the lookup then finds no PPI.
  S.InstallPpiCalled = !P.Pei.InstallPpiCalls().empty();
  S.PpiInstalled = Ppi() != nullptr;
}

const CMOS_ACCESS_PPI *SimBoot::Ppi() const {
  return static_cast<const CMOS_ACCESS_PPI *>(P.Pei.FindPpi(gCmosAccessPpiGuid));
}

}  // namespace cmosctl
