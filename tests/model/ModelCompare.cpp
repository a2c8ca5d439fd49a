#include "ModelCompare.h"

#include <cstdio>
#include <cstring>

namespace model {

namespace {

// Written out here rather than taken from the module's headers, so that a
// wrong GUID there shows up as a difference.
const EFI_GUID kMirrorGuid = {0x06555B96, 0xCDC9, 0x4226, {0x90, 0x5F, 0x2F, 0x3A, 0x51, 0x74, 0xC5, 0xEB}};
const EFI_GUID kAccessPpiGuid = {0x13CFE225, 0xE07B, 0x40F3, {0x97, 0x03, 0xEB, 0xE9, 0x93, 0x18, 0x76, 0x6E}};
const EFI_GUID kRtcDataGuid = {0x5B0A9C37, 0x71E2, 0x4F08, {0xB6, 0xD4, 0x2E, 0x93, 0xA7, 0xC1, 0xF5, 0x60}};
const std::u16string kRtcDataName = u"RtcData0000";
// Boot service access (2) plus runtime access (4), without the non-volatile bit (1).
constexpr uint32_t kRtcDataAttributes = 6;
// An 8-byte generic header and a 16-byte GUID, so Valid lies at byte 24 of the HOB and the image
// starts at byte 25.
constexpr size_t kMirrorHeader = 24;

// Actual must have 256 readable bytes. Offsets 0x00..0x0D count too, so a mirror or saved image
// must match the model even below the user area.
void CompareImages(std::vector<std::string> &Out, const char *What, const uint8_t *Actual,
                   const Image &Expected) {
  for (unsigned N = 0; N < 256; ++N) {
    if (Actual[N] != Expected[N]) {
      char Line[96];
      std::snprintf(Line, sizeof(Line), "%s[0x%02X] is 0x%02X, the model has 0x%02X", What, N,
                    Actual[N], Expected[N]);
      Out.emplace_back(Line);
    }
  }
}

}  // namespace

EFI_STATUS ToEfi(Status S) {
  switch (S) {
    case Status::Success:
      return EFI_SUCCESS;
    case Status::InvalidParameter:
      return EFI_INVALID_PARAMETER;
    case Status::Timeout:
      return EFI_TIMEOUT;
    case Status::InstallFailed:
      return EFI_OUT_OF_RESOURCES;  // what the stand-in's failing InstallPpi answers
  }
  return EFI_UNSUPPORTED;
}

uint8_t *MirrorRecord(sim::Platform &P, const Machine &M) {
  const Hob *H = M.MirrorHob();
  return H == nullptr ? nullptr : P.Pei.HobAt(H->Offset) + kMirrorHeader;
}

std::string HexBytes(const uint8_t *Bytes, size_t Count) {
  std::string Text;
  char Byte[4];
  for (size_t I = 0; I < Count; ++I) {
    std::snprintf(Byte, sizeof(Byte), "%02X", Bytes[I]);
    Text += Byte;
    if (I + 1 < Count) {
      // Sixteen bytes to a row with no trailing separator: of 17 bytes, the one at index 15 is
      // followed by a line break and the last by nothing.
      Text += (I % 16 == 15) ? '\n' : ' ';
    }
  }
  return Text;
}

std::vector<std::string> Compare(sim::Platform &P, const Machine &M) {
  std::vector<std::string> Out;
  CompareImages(Out, "CMOS", P.Cmos.Bytes(), M.Cmos);

  // The stand-in's own walk must name the HOB that the model takes for the mirror.
  const EFI_HOB_GUID_TYPE *Found = P.Pei.FindGuidHob(kMirrorGuid, kMirrorHeader + 257);
  const Hob *Mirror = M.MirrorHob();
  const uint8_t *Expected = Mirror == nullptr ? nullptr : P.Pei.HobAt(Mirror->Offset);
  // Compared by address, so a second HOB with identical contents does not pass for the mirror;
  // null on both sides agrees.
  if (reinterpret_cast<const uint8_t *>(Found) != Expected) {
    Out.push_back(Mirror == nullptr ? "a mirror HOB in the list, the model has none"
                                    : "the list's mirror HOB is not the one the model has");
  }
  // Every HOB that can hold a record, the mirror or not, holds what the model has.
  for (const Hob &H : M.Hobs) {
    if (!H.MirrorName || !H.HoldsRecord()) {
      continue;
    }
    const uint8_t *Record = P.Pei.HobAt(H.Offset) + kMirrorHeader;
    const std::string What = std::string(H.Own ? "own" : "foreign") + " mirror-named HOB at " + std::to_string(H.Offset);
    if (Record[0] != H.Valid) {
      Out.push_back(What + ": Valid is " + std::to_string(Record[0]) + ", the model has " + std::to_string(H.Valid));
    }
    CompareImages(Out, (What + ": image").c_str(), Record + 1, H.Bytes);
  }

  const auto &Saved = P.Pei.VariableWrites();
  // Writes are paired by index, which needs equal counts; otherwise only the counts are reported.
  if (Saved.size() != M.Variables.size()) {
    Out.push_back(std::to_string(Saved.size()) + " variable writes, the model has " +
                  std::to_string(M.Variables.size()));
  } else {
    for (size_t I = 0; I < Saved.size(); ++I) {
      const sim::VariableRecord &V = Saved[I];
      if (V.Name != kRtcDataName || !sim::GuidEquals(V.Guid, kRtcDataGuid) ||
          V.Attributes != kRtcDataAttributes || V.PeiServices != P.EntryServices) {
        Out.push_back("variable write " + std::to_string(I) + " has the wrong name, GUID, attributes or services pointer");
      }
      // The size is checked first because CompareImages reads 256 bytes whatever the vector holds.
      if (V.Data.size() != 256) {
        Out.push_back("variable write " + std::to_string(I) + " holds " + std::to_string(V.Data.size()) + " bytes");
      } else {
        CompareImages(Out, "RtcData0000", V.Data.data(), M.Variables[I]);
      }
    }
  }

  if ((P.Pei.FindPpi(kAccessPpiGuid) != nullptr) != M.PpiInstalled) {
    Out.push_back(M.PpiInstalled ? "CMOS_ACCESS_PPI not installed" : "CMOS_ACCESS_PPI installed against the model");
  }
  return Out;
}

}  // namespace model
