// verify and fix: the boot's verdict on an image and the checksums a write
// through the PPI would store, both from the module's own functions.
#include <algorithm>
#include <iostream>

#include "CmosLayout.h"
#include "Commands.h"
#include "ImageFile.h"
#include "Output.h"
#include "Probes.h"
#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"

namespace cmosctl {

namespace {

nlohmann::ordered_json PairJson(const PairState &Pair) {
  return {{"stored", Hex(Pair.Stored)},
          {"complement", Hex(Pair.Complement)},
          {"reads_as", Hex(Pair.ReadsAs)},
          {"holds", Pair.Holds}};
}

}  // namespace

// LowRepaired stands for a wrong low checksum alone, while FullReset can come with a right or a
// wrong low checksum. Its text therefore names the low repair first when LowRepair is set, and the
// reset after it.
std::string VerdictText(const ChecksumAnalysis &A) {
  switch (A.Outcome) {
    case Verdict::Healthy:
      return "healthy: the boot would keep this image as it is";
    case Verdict::LowRepaired:
      return "low checksum wrong: the boot would repair it to " + Hex(A.ComputedLow, 4) +
             " in CMOS; the full checksum is right";
    case Verdict::FullReset:
      return std::string(A.LowRepair ? "low checksum wrong (the boot would repair it to " + Hex(A.ComputedLow, 4) + "), and " : "") +
             "full checksum wrong: the boot would save this image to \"RtcData0000\" and reset CMOS";
  }
  return "?";
}

std::string FormText(const ImageFile &File) {
  if (!File.Board.empty()) {
    return "the board's CMOS through the " + File.Board + " (0x00..0x0D, the RTC's, not read: 0x00 here)";
  }
  return File.IsVariable ? "variable file, attributes " + Hex(File.Attributes, 8) : "raw CMOS image";
}

std::string UpperBankNote(const ImageFile &File) {
  if (File.Board.empty() || std::any_of(File.Image.begin() + 0x80, File.Image.end(), [](uint8_t B) { return B != 0xFF; })) {
    return "";
  }
  return "0x80..0xFF all read 0xFF: the board may have no upper bank (QEMU has none, and drops writes there); "
         "the boot reads these 0xFF bytes too, so checksums stored over them hold";
}

void PrintNotes(std::ostream &Out, const ImageFile &File) {
  for (const std::string &Note : File.Notes) {
    Out << "note: " << Note << "\n";
  }
}

void AddNotesJson(nlohmann::ordered_json &J, const ImageFile &File) {
  if (!File.Notes.empty()) {
    J["notes"] = File.Notes;
  }
}

std::vector<std::string> HexRows16(const CmosImage &Image) {
  std::vector<std::string> Rows;
  for (size_t Row = 0; Row < 16; ++Row) {
    std::string Text;
    for (size_t Column = 0; Column < 16; ++Column) {
      Text += (Column ? " " : "") + Hex(Image[Row * 16 + Column]).substr(2);
    }
    Rows.push_back(Text);
  }
  return Rows;
}

// Outside the unnamed namespace because Commands.h declares it. Expected appears only when the
// pair is broken, as the value 0x31 would need: for 0x30 = 0x3C that is 0xC3, since 0x3C ^ 0xFF =
// 0xC3.
std::string PairText(const PairState &Pair) {
  std::string Text = "0x30 = " + Hex(Pair.Stored) + ", 0x31 = " + Hex(Pair.Complement) + ": ";
  if (Pair.Holds) {
    return Text + "0x31 holds the complement";
  }
  return Text + "broken (the complement would be " + Hex(Pair.Expected) + "), so 0x30 reads as " + Hex(Pair.ReadsAs);
}

int RunVerify(const VerifyArgs &Args) {
  const ImageFile File = LoadSource(Args.Source);
  const std::string Note = UpperBankNote(File);
  const ChecksumAnalysis A = AnalyseChecksums(File.Image);
  const PairState Pair = ProbePair(File.Image);
  if (Args.Json) {
    nlohmann::ordered_json J = {{"command", "verify"},
               {"image", File.Path},
               {"form", !File.Board.empty() ? "live" : File.IsVariable ? "variable" : "raw"},
               {"low_checksum", {{"stored", Hex(A.StoredLow, 4)}, {"computed", Hex(A.ComputedLow, 4)}, {"right", !A.LowRepair}}},
               {"full_checksum",
                {{"stored", Hex(A.StoredFull, 4)}, {"computed", Hex(A.ComputedFull, 4)}, {"right", A.Outcome != Verdict::FullReset}}},
               {"pair", PairJson(Pair)},
               {"verdict", VerdictKey(A.Outcome)}};
    if (!File.Board.empty()) {
      J["upper_bank_reads_ff"] = !Note.empty();
    }
    AddNotesJson(J, File);
    PrintJson(J);
  } else {
    const Style Look(StdoutWantsColour());
    std::cout << File.Path << ": " << FormText(File) << "\n"
              << "low checksum  over " << Hex(CMOS_FIRST_USER_OFFSET) << ".." << Hex(CMOS_LOW_CHECKSUM_LAST)
              << ", field " << Hex(CMOS_LOW_CHECKSUM_OFFSET) << ".." << Hex(CMOS_LOW_CHECKSUM_OFFSET + 1) << ": stored " << Hex(A.StoredLow, 4) << ", computed "
              << Hex(A.ComputedLow, 4) << "\n"
              << "full checksum over " << Hex(CMOS_FIRST_USER_OFFSET) << ".." << Hex(CMOS_FULL_CHECKSUM_LAST)
              << ", field " << Hex(CMOS_FULL_CHECKSUM_OFFSET) << ".." << Hex(CMOS_FULL_CHECKSUM_OFFSET + 1) << ": stored " << Hex(A.StoredFull, 4) << ", computed "
              << Hex(A.ComputedFull, 4) << "\n"
              << "paired byte: " << PairText(Pair) << "\n"
              << "verdict: "
              << Look.Paint(VerdictText(A), A.Outcome == Verdict::Healthy ? "32" : A.Outcome == Verdict::LowRepaired ? "33" : "31")
              << "\n";
    if (!Note.empty()) {
      std::cout << "note: " << Note << "\n";
    }
    PrintNotes(std::cout, File);
  }
  return ExitForVerdict(A.Outcome);
}

int RunFix(const FixArgs &Args) {
  const ImageFile File = LoadImageFile(Args.Image);
  const std::string Target = Args.Out.empty() ? Args.Image : Args.Out;
  // Checked before any checksum work, so an unwritable target ends the run with no result printed.
  CheckWritable(Target);
  const CmosImage Fixed = RecomputeChecksums(File.Image);
  std::vector<uint8_t> Changed;
  // size_t lets the count reach 256 and stop, where a uint8_t would wrap from 255 to 0. The stored
  // offsets are at most 255, so the cast loses nothing, and they ascend, as OffsetList needs.
  for (size_t Offset = 0; Offset < Fixed.size(); ++Offset) {
    if (Fixed[Offset] != File.Image[Offset]) {
      Changed.push_back(static_cast<uint8_t>(Offset));
    }
  }
  // In place, an image that needs nothing is left alone; a separate output is always written.
  const bool Write = !Changed.empty() || !Args.Out.empty();
  if (Write) {
    ReplaceFileAtomically(Target, EncodeImageFile(File, Fixed));
  }

  // File.Image still holds the bytes as loaded, so the earlier values are available even after the
  // file has been replaced.
  const uint16_t LowBefore = CmosGetChecksumField(File.Image.data(), CMOS_LOW_CHECKSUM_OFFSET);
  const uint16_t LowAfter = CmosGetChecksumField(Fixed.data(), CMOS_LOW_CHECKSUM_OFFSET);
  const uint16_t FullBefore = CmosGetChecksumField(File.Image.data(), CMOS_FULL_CHECKSUM_OFFSET);
  const uint16_t FullAfter = CmosGetChecksumField(Fixed.data(), CMOS_FULL_CHECKSUM_OFFSET);
  // Compares the byte itself and does not probe the pair, so it stays false when 0x30 already held
  // the value that RecomputeChecksums gives it.
  const bool PairCleared = Fixed[CMOS_PAIRED_OFFSET] != File.Image[CMOS_PAIRED_OFFSET];
  if (Args.Json) {
    PrintJson({{"command", "fix"},
               {"image", Args.Image},
               {"output", Target},
               {"low_checksum", {{"before", Hex(LowBefore, 4)}, {"after", Hex(LowAfter, 4)}}},
               {"full_checksum", {{"before", Hex(FullBefore, 4)}, {"after", Hex(FullAfter, 4)}}},
               {"changed_offsets", HexArray(Changed)},
               {"written", Write}});
  } else {
    std::cout << "low checksum  " << Hex(LowBefore, 4) << " -> " << Hex(LowAfter, 4) << "\n"
              << "full checksum " << Hex(FullBefore, 4) << " -> " << Hex(FullAfter, 4) << "\n";
    if (PairCleared) {
      std::cout << "0x30 stored as " << Hex(Fixed[CMOS_PAIRED_OFFSET])
                << ": 0x31 does not hold its complement, so a write sees 0x30 as that\n";
    }
    std::cout << "changed offsets: " << OffsetList(Changed) << "\n";
    if (Write) {
      std::cout << "written to " << Target << (File.IsVariable ? " (variable file, attributes kept)" : "") << "\n";
    } else {
      // Reached only without an output path, so Target is the input image here.
      std::cout << "checksums already current; " << Target << " left as it was\n";
    }
  }
  return kExitOk;
}

}  // namespace cmosctl
