/*
 * Turns the observation of one boot, and an optional clock read, into a text report or a JSON
 * object without touching the platform. Checksums that were found come from the image before the
 * boot, new ones from the image after it. The text report takes its checksum line from
 * VerdictSentence; BootJson merges the object that BootVerdictJson builds into its own top level,
 * so the verdict can also be had alone.
 */
#include "BootReport.h"

#include "CmosLayout.h"
#include "image/CmosChecksum.h"
#include "platform/CmosPort.h"

namespace cmosctl {

namespace {

// Each code unit outside ASCII becomes one '?', so a surrogate pair gives two.
std::string Utf8(const std::u16string &Name) {
  std::string Text;
  for (char16_t C : Name) {
    Text += C < 0x80 ? static_cast<char>(C) : '?';
  }
  return Text;
}

std::string BytesText(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (uint8_t B : Bytes) {
    Text += (Text.empty() ? "" : " ") + Hex(B).substr(2);
  }
  return Text;
}

// Both return the field as stored in the image; nothing is recomputed here.
uint16_t LowOf(const CmosImage &Image) { return CmosGetChecksumField(Image.data(), CMOS_LOW_CHECKSUM_OFFSET); }
uint16_t FullOf(const CmosImage &Image) { return CmosGetChecksumField(Image.data(), CMOS_FULL_CHECKSUM_OFFSET); }

std::string TimeText(const TimeRead &T) {
  // Must come first: without a PPI, Status keeps its default of EFI_SUCCESS and would read as a
  // successful call.
  if (!T.PpiPresent) {
    return "no CMOS_ACCESS_PPI installed, nothing read";
  }
  if (EFI_ERROR(T.Status)) {
    std::string Text = StatusName(T.Status);
    if (T.Status == EFI_TIMEOUT) {
      Text += " after " + std::to_string(T.Polls) + " polls of register A (the RTC stayed in its update cycle)";
    }
    return Text;
  }
  std::string Text = StatusName(T.Status) + ": " + BytesText(T.Bytes);
  // BCD bytes read correctly as hex digits: 0x23 prints as 23. In binary mode hour 23 is 0x17, so
  // then the raw bytes stand alone. The size check covers the index 9 used below.
  if (T.Bcd && T.Bytes.size() == 10) {
    auto Two = [&](size_t I) { return Hex(T.Bytes[I]).substr(2); };
    // Registers 0, 2 and 4 hold seconds, minutes and hours. The odd ones between them are alarm
    // registers, and 6 is the day of the week.
    Text += " (" + Two(4) + ":" + Two(2) + ":" + Two(0) + ", day " + Two(7) + " month " + Two(8) +
            " year " + Two(9) + ")";
  }
  return Text;
}

}  // namespace

std::string VerdictSentence(const BootObservation &S) {
  std::string Text;
  // A low repair can be followed by a full reset, so this clause is built first and the reset
  // clause is joined to it with a semicolon.
  if (S.LowWritten) {
    Text = "low checksum repaired from " + Hex(S.LowFound, 4) + " to " + Hex(*S.LowWritten, 4);
  }
  if (S.Outcome == Verdict::FullReset) {
    Text += Text.empty() ? "" : "; ";
    Text += "full checksum wrong (stored " + Hex(FullOf(S.Before), 4) + "), so ";
    Text += S.Saved ? "the image was saved to \"" + Utf8(S.Saved->Name) + "\""
                    : "with no variable-write PPI the image was not saved,";
    Text += " and CMOS reset (" + std::to_string(S.ResetWrites) + " bytes written, " +
            std::to_string(S.ResetChanged.size()) + " changed; new low " + Hex(LowOf(S.After), 4) +
            ", full " + Hex(FullOf(S.After), 4) + ")";
  } else if (S.Outcome == Verdict::LowRepaired) {
    // Continues the low-checksum clause and so relies on LowWritten being set whenever the outcome
    // is LowRepaired.
    Text += "; full checksum " + Hex(FullOf(S.After), 4) + " right";
  } else {
    Text = "healthy (low " + Hex(LowOf(S.Before), 4) + ", full " + Hex(FullOf(S.Before), 4) + " as stored)";
  }
  return Text;
}

void PrintBootReport(std::ostream &Out, const std::string &Source, const BootObservation &S,
                     const std::optional<TimeRead> &Time, const Style &Look) {
  // ANSI colour codes: 32 is green, 31 red, and the 33 used for a low repair yellow.
  const std::string Good = "32";
  const std::string Bad = "31";
  Out << "image: " << Source << "\n";

  std::string Rtc = "RTC initialised: register A <- ";
  for (size_t I = 0; I < S.RegisterAWrites.size(); ++I) {
    Rtc += (I ? ", " : "") + Hex(S.RegisterAWrites[I]);
  }
  Rtc += ", register B <- ";
  for (size_t I = 0; I < S.RegisterBWrites.size(); ++I) {
    const uint8_t B = S.RegisterBWrites[I];
    // The writes are listed in the order they happened, with those that have the SET bit marked.
    // That bit holds off the clock's updates while it is set.
    Rtc += (I ? " then " : "") + Hex(B) + ((B & RTC_REGISTER_B_SET) ? " (SET)" : "");
  }
  Out << Rtc << "\n";

  Out << "checksums: "
      << Look.Paint(VerdictSentence(S), S.Outcome == Verdict::Healthy ? Good
                                        : S.Outcome == Verdict::LowRepaired ? "33"
                                                                            : Bad)
      << "\n";

  // A mirror that was found settles the matter. Otherwise a CreateHob call that failed is told
  // apart from one that was never made.
  if (S.MirrorFound) {
    std::string Line = "mirror HOB created: Valid " + std::to_string(S.MirrorValid) + ", ";
    Line += S.MirrorDiffers.empty() ? "image equal to CMOS at 0x0E..0xFF"
                                    : "image differs from CMOS at " + OffsetList(S.MirrorDiffers);
    Out << Line << "\n";
  } else if (S.CreateHobCalled) {
    Out << Look.Paint("mirror HOB not created: CreateHob returned " + StatusName(S.CreateHobStatus), Bad) << "\n";
  } else {
    Out << Look.Paint("mirror HOB not created: CreateHob was not called", Bad) << "\n";
  }

  if (S.PpiInstalled) {
    Out << "CMOS_ACCESS_PPI installed\n";
  } else {
    // Called yet not installed is what counts as a failure of InstallPpi here.
    Out << Look.Paint(S.InstallPpiCalled ? "CMOS_ACCESS_PPI not installed: InstallPpi failed"
                                         : "CMOS_ACCESS_PPI not installed: InstallPpi was not called",
                      Bad)
        << "\n";
  }
  Out << "entry returned " << Look.Paint(StatusName(S.EntryStatus), EFI_ERROR(S.EntryStatus) ? Bad : Good)
      << "\n";
  if (Time) {
    Out << "PPI Read of 0x00..0x09: "
        << Look.Paint(TimeText(*Time), Time->PpiPresent && !EFI_ERROR(Time->Status) ? "" : Bad) << "\n";
  }
}

nlohmann::ordered_json BootVerdictJson(const BootObservation &S) {
  nlohmann::ordered_json J;
  J["verdict"] = VerdictKey(S.Outcome);
  // The double braces matter: a list of one key and value pair becomes a JSON object, while single
  // braces would give a two-element array.
  J["low_checksum"] = {{"found", Hex(S.LowFound, 4)}};
  if (S.LowWritten) {
    J["low_checksum"]["repaired_to"] = Hex(*S.LowWritten, 4);
  }
  J["full_checksum"] = {{"found", Hex(FullOf(S.Before), 4)}};
  if (S.Outcome == Verdict::FullReset) {
    J["reset"] = {{"bytes_written", S.ResetWrites},
                  {"bytes_changed", S.ResetChanged.size()},
                  {"low_checksum", Hex(LowOf(S.After), 4)},
                  {"full_checksum", Hex(FullOf(S.After), 4)}};
  } else {
    // Written as null instead of being left out, so a reader finds the key after any boot.
    // saved_variable below is treated alike, whereas repaired_to appears only after a repair.
    J["reset"] = nullptr;
  }
  if (S.Saved) {
    J["saved_variable"] = {{"name", Utf8(S.Saved->Name)},
                           {"guid", GuidText(S.Saved->Guid)},
                           {"attributes", Hex(S.Saved->Attributes)},
                           {"size", S.Saved->Data.size()}};
  } else {
    J["saved_variable"] = nullptr;
  }
  return J;
}

nlohmann::ordered_json BootJson(const std::string &Source, const BootObservation &S,
                        const std::optional<TimeRead> &Time) {
  nlohmann::ordered_json J;
  J["command"] = "boot";
  J["image"] = Source;
  J["rtc"] = {{"register_a_writes", HexArray(S.RegisterAWrites)},
              {"register_b_writes", HexArray(S.RegisterBWrites)}};
  // Copies the verdict's keys into the top level, next to "command" and "image", not into a nested
  // object.
  J.update(BootVerdictJson(S));
  J["mirror"] = {{"created", S.MirrorFound}};
  if (S.MirrorFound) {
    J["mirror"]["valid"] = S.MirrorValid;
    J["mirror"]["differs_from_cmos_at"] = HexArray(S.MirrorDiffers);
  } else if (S.CreateHobCalled) {
    // When "created" is false and this key is missing, CreateHob was not called.
    J["mirror"]["create_hob_status"] = StatusName(S.CreateHobStatus);
  }
  J["ppi_installed"] = S.PpiInstalled;
  J["entry_status"] = StatusName(S.EntryStatus);
  if (Time) {
    nlohmann::ordered_json T;
    T["ppi_present"] = Time->PpiPresent;
    if (Time->PpiPresent) {
      T["status"] = StatusName(Time->Status);
      T["register_a_polls"] = Time->Polls;
      // After a failed read the status and the poll count are still given, but no bytes. The whole
      // read_time key is missing when no read was asked for.
      if (!EFI_ERROR(Time->Status)) {
        T["bytes"] = HexArray(Time->Bytes);
      }
    }
    J["read_time"] = T;
  }
  return J;
}

}  // namespace cmosctl
