// show: a 16 x 16 map of an image with its regions marked, the decoded
// checksum fields and the paired byte, and with --diff the bytes that differ.
#include <iostream>
#include <sstream>

#include "CmosLayout.h"
#include "Commands.h"
#include "ImageFile.h"
#include "Output.h"
#include "Probes.h"
#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"

namespace cmosctl {

namespace {

// Ports 0x72/0x73 reach the offsets with bit 7 set.
constexpr unsigned kUpperBankFirst = 0x80;

// RegionOf puts an offset into exactly one of these classes, even though the checksum ranges they
// are named after overlap.
enum class Region { Rtc, LowRange, LowField, Pair, FullField, Kept, FullRange, Upper };

// Letter marks the region when there is no colour. Sgr holds the bare parameters of a terminal
// colour sequence, so RunShow can append further ones after a semicolon.
struct RegionInfo {
  Region Kind;
  char Letter;
  const char *Sgr;
  const char *Name;
};

// Map letters for output without colour, and the colours on a terminal.
const RegionInfo kRegions[] = {
    {Region::Rtc, 'R', "34", "RTC registers, no checksum"},
    {Region::LowRange, 'L', "32", "low and full checksum ranges, kept by a reset"},
    {Region::LowField, 'C', "30;42", "low checksum field"},
    {Region::Pair, 'P', "35", "paired byte 0x30 and its complement 0x31"},
    {Region::FullField, 'F', "30;43", "full checksum field"},
    {Region::Kept, 'K', "4;33", "full checksum range, kept by a reset"},
    {Region::FullRange, '.', "33", "full checksum range, cleared by a reset"},
    {Region::Upper, 'u', "36", "upper bank (ports 0x72/0x73), full checksum range, cleared by a reset"},
};

// Searches by Kind instead of indexing, which leaves the table's order free to be the order of the
// printed legend. A Region without a row would be shown as the first row, so a new enumerator
// needs its own entry in kRegions.
const RegionInfo &Info(Region Kind) {
  for (const RegionInfo &R : kRegions) {
    if (R.Kind == Kind) {
      return R;
    }
  }
  return kRegions[0];
}

bool IsIn(const std::vector<uint8_t> &List, size_t Offset) {
  for (uint8_t O : List) {
    if (O == Offset) {
      return true;
    }
  }
  return false;
}

// The order of the tests decides the result, because the full checksum range surrounds both fields
// and the pair. Single-purpose offsets are matched first: 0x3E gives LowField and 0x31 gives Pair,
// whatever Kept contains. What remains is split by Kept and then by bank.
Region RegionOf(size_t Offset, const std::vector<uint8_t> &Kept) {
  if (Offset < CMOS_FIRST_USER_OFFSET) {
    return Region::Rtc;
  }
  if (Offset == CMOS_LOW_CHECKSUM_OFFSET || Offset == CMOS_LOW_CHECKSUM_OFFSET + 1u) {
    return Region::LowField;
  }
  if (Offset == CMOS_FULL_CHECKSUM_OFFSET || Offset == CMOS_FULL_CHECKSUM_OFFSET + 1u) {
    return Region::FullField;
  }
  if (Offset == CMOS_PAIRED_OFFSET || Offset == CMOS_PAIRED_COMPLEMENT_OFFSET) {
    return Region::Pair;
  }
  if (IsIn(Kept, Offset)) {
    // A kept offset in the upper bank becomes Kept, not Upper: surviving a reset outranks the
    // bank.
    return Offset <= CMOS_LOW_CHECKSUM_LAST ? Region::LowRange : Region::Kept;
  }
  // 0x7F is the last offset that can be FullRange and 0x80 the first that can be Upper. A
  // low-range offset that the reset did not keep would also end up as FullRange.
  return Offset >= kUpperBankFirst ? Region::Upper : Region::FullRange;
}

// Both ends are inclusive, so callers pass the last offset and not a length: Range(0, 13) gives
// 0x00..0x0D.
std::string Range(unsigned First, unsigned Last) { return Hex(First) + ".." + Hex(Last); }

// The raw bytes come first, in offset order, because the decoded value cannot be read off their
// digits: the low field, for one, weighs its second byte by 128.
std::string FieldText(const CmosImage &Image, uint8_t Field, uint16_t Computed) {
  return Hex(Image[Field]) + " " + Hex(Image[Field + 1]) + " = " +
         Hex(CmosGetChecksumField(Image.data(), Field), 4) + " (the boot computes " + Hex(Computed, 4) + ")";
}

}  // namespace

int RunShow(const ShowArgs &Args) {
  const ImageFile File = LoadSource(Args.Source);
  const std::string Note = UpperBankNote(File);
  std::optional<ImageFile> Other;
  if (!Args.Diff.empty()) {
    Other = LoadImageFile(Args.Diff);
  }
  const CmosImage &Image = File.Image;
  const std::vector<uint8_t> Kept = OffsetsKeptByReset();
  const ChecksumAnalysis A = AnalyseChecksums(Image);
  const PairState Pair = ProbePair(Image);
  std::vector<uint8_t> Differs;
  if (Other) {
    for (size_t Offset = 0; Offset < Image.size(); ++Offset) {
      if (Image[Offset] != Other->Image[Offset]) {
        Differs.push_back(static_cast<uint8_t>(Offset));
      }
    }
  }

  if (Args.Json) {
    const nlohmann::ordered_json Rows = HexRows16(Image);
    nlohmann::ordered_json J = {
        {"command", "show"},
        {"image", File.Path},
        {"rows", Rows},
        {"regions",
         {{"rtc_registers", Range(0, CMOS_FIRST_USER_OFFSET - 1)},
          {"low_checksum_range", Range(CMOS_FIRST_USER_OFFSET, CMOS_LOW_CHECKSUM_LAST)},
          {"low_checksum_field", Range(CMOS_LOW_CHECKSUM_OFFSET, CMOS_LOW_CHECKSUM_OFFSET + 1)},
          {"full_checksum_range", Range(CMOS_FIRST_USER_OFFSET, CMOS_FULL_CHECKSUM_LAST)},
          {"full_checksum_field", Range(CMOS_FULL_CHECKSUM_OFFSET, CMOS_FULL_CHECKSUM_OFFSET + 1)},
          {"pair", Range(CMOS_PAIRED_OFFSET, CMOS_PAIRED_COMPLEMENT_OFFSET)},
          {"kept_by_reset", OffsetList(Kept)},
          {"upper_bank", Range(kUpperBankFirst, 0xFF)}}},
        {"low_checksum", {{"stored", Hex(CmosGetChecksumField(Image.data(), CMOS_LOW_CHECKSUM_OFFSET), 4)}, {"computed", Hex(A.ComputedLow, 4)}}},
        {"full_checksum", {{"stored", Hex(CmosGetChecksumField(Image.data(), CMOS_FULL_CHECKSUM_OFFSET), 4)}, {"computed", Hex(A.ComputedFull, 4)}}},
        {"pair", {{"stored", Hex(Pair.Stored)}, {"complement", Hex(Pair.Complement)}, {"reads_as", Hex(Pair.ReadsAs)}, {"holds", Pair.Holds}}},
        {"verdict", VerdictKey(A.Outcome)},
    };
    if (Other) {
      nlohmann::ordered_json List = nlohmann::ordered_json::array();
      for (uint8_t Offset : Differs) {
        List.push_back({{"offset", Hex(Offset)}, {"image", Hex(Image[Offset])}, {"other", Hex(Other->Image[Offset])}});
      }
      J["diff"] = {{"other", Args.Diff}, {"differences", List}};
    }
    if (!File.Board.empty()) {
      J["upper_bank_reads_ff"] = !Note.empty();
    }
    AddNotesJson(J, File);
    PrintJson(J);
    return ExitForVerdict(A.Outcome);
  }

  const Style Look(StdoutWantsColour());
  std::ostringstream Out;
  Out << File.Path << (File.IsVariable || !File.Board.empty() ? " (" + FormText(File) + ")" : "") << "\n";
  Out << "      ";
  for (size_t Column = 0; Column < 16; ++Column) {
    Out << Hex(Column).substr(2) << " ";
  }
  Out << (Look.Colour() ? "" : "   regions") << "\n";
  for (size_t Row = 0; Row < 16; ++Row) {
    Out << Hex(Row * 16) << "  ";
    std::string Letters;
    for (size_t Column = 0; Column < 16; ++Column) {
      const size_t Offset = Row * 16 + Column;
      const RegionInfo &R = Info(RegionOf(Offset, Kept));
      const bool Differ = IsIn(Differs, Offset);
      const std::string Byte = Hex(Image[Offset]).substr(2);
      // A differing byte is shown reversed and bold on a terminal, and marked with * elsewhere.
      Out << Look.Paint(Byte, Differ ? std::string(R.Sgr) + ";1;7" : R.Sgr) << (Differ && !Look.Colour() ? "*" : " ");
      Letters += std::string(Column ? " " : "") + R.Letter;
    }
    if (!Look.Colour()) {
      Out << "  " << Letters;
    }
    Out << "\n";
  }
  Out << "\n";
  for (const RegionInfo &R : kRegions) {
    Out << "  " << (Look.Colour() ? Look.Paint("xx", R.Sgr) : std::string(1, R.Letter) + " ") << "  " << R.Name << "\n";
  }
  Out << "kept by a reset: " << OffsetList(Kept) << "\n";
  Out << "low checksum field  " << Range(CMOS_LOW_CHECKSUM_OFFSET, CMOS_LOW_CHECKSUM_OFFSET + 1) << ": "
      << FieldText(Image, CMOS_LOW_CHECKSUM_OFFSET, A.ComputedLow) << "\n";
  Out << "full checksum field " << Range(CMOS_FULL_CHECKSUM_OFFSET, CMOS_FULL_CHECKSUM_OFFSET + 1) << ": "
      << FieldText(Image, CMOS_FULL_CHECKSUM_OFFSET, A.ComputedFull) << "\n";
  Out << "paired byte: " << PairText(Pair) << "\n";
  Out << "verdict at boot: " << VerdictText(A) << "\n";
  if (!Note.empty()) {
    Out << "note: " << Note << "\n";
  }
  PrintNotes(Out, File);
  if (Other) {
    Out << Differs.size() << (Differs.size() == 1 ? " byte differs" : " bytes differ") << " from " << Args.Diff << (Differs.empty() ? "" : " (this image -> other)")
        << (Differs.empty() ? "\n" : ":\n");
    for (uint8_t Offset : Differs) {
      Out << "  " << Hex(Offset) << "  " << Hex(Image[Offset]) << " -> " << Hex(Other->Image[Offset]) << "\n";
    }
  }
  std::cout << Out.str();
  return ExitForVerdict(A.Outcome);
}

}  // namespace cmosctl
