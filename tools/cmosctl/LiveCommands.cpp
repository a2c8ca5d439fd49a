// dump, and fix and write on the live board: the board's CMOS 0x0E..0xFF read
// through its device, the new bytes computed by the module's own range write
// on a scratch platform loaded with them and given the mirror a boot would
// have published, and only the bytes that differ written back, each read
// back, the checksum fields last (WriteToBoard).
#include <iostream>

#include "BoardCmos.h"
#include "BoardDevice.h"
#include "BoardWrite.h"
#include "CmosLayout.h"
#include "Commands.h"
#include "ImageFile.h"
#include "LiveCommands.h"
#include "OwnedBytes.h"
#include "Output.h"
#include "Probes.h"
#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "service/CmosRange.h"
#include "SimSession.h"

namespace cmosctl {

namespace {

std::string Bytes(size_t Count) { return std::to_string(Count) + (Count == 1 ? " byte" : " bytes"); }

// The checksum fields are 16 bits wide, hence four digits where offsets and bytes take two.
nlohmann::ordered_json ChecksumsJson(const ChecksumAnalysis &A) {
  return {{"verdict", VerdictKey(A.Outcome)},
          {"low_checksum", {{"stored", Hex(A.StoredLow, 4)}, {"computed", Hex(A.ComputedLow, 4)}}},
          {"full_checksum", {{"stored", Hex(A.StoredFull, 4)}, {"computed", Hex(A.ComputedFull, 4)}}}};
}

// Gives, for example, "0x40 (wrote 0x12, reads back 0x00)". The error and the read-back are
// independent: a byte may carry either, both or neither, and ReadBack has a meaning only with
// ReadOk.
std::string ByteWriteText(const ByteWrite &W) {
  std::string Text = Hex(W.Offset) + " (wrote " + Hex(W.Wrote);
  if (!W.Error.empty()) {
    Text += "; " + W.Error;
  }
  if (W.ReadOk) {
    Text += ", reads back " + Hex(W.ReadBack);
  }
  return Text + ")";
}

std::string ByteWriteList(const std::vector<ByteWrite> &List) {
  std::string Text;
  for (const ByteWrite &W : List) {
    Text += (Text.empty() ? "" : ", ") + ByteWriteText(W);
  }
  return Text;
}

// A byte that could not be read back gets a JSON null, which a reader can tell apart from a byte
// that reads 0x00.
nlohmann::ordered_json ByteWriteJson(const std::vector<ByteWrite> &List) {
  nlohmann::ordered_json Array = nlohmann::ordered_json::array();
  for (const ByteWrite &W : List) {
    Array.push_back({{"offset", Hex(W.Offset)},
                     {"wrote", Hex(W.Wrote)},
                     {"reads_back", W.ReadOk ? nlohmann::ordered_json(Hex(W.ReadBack)) : nlohmann::ordered_json()}});
  }
  return Array;
}

// The message for a write that did not stick.
std::string NotKeptMessage(const std::string &Path, const BoardWriteResult &R) {
  std::string Text = Path + " did not keep " + ByteWriteList(R.NotKept) + "; " +
                     (R.FieldsWritten ? "" : "the checksum fields were not written; ");
  // An empty NotRestored means the undo succeeded, or that there was nothing to undo; PutBack
  // tells these two apart in the text.
  if (R.NotRestored.empty()) {
    std::vector<uint8_t> Restored;
    for (const ByteWrite &W : R.PutBack) {
      Restored.insert(Restored.begin(), W.Offset);
    }
    return Text + (R.PutBack.empty() ? "nothing else had changed" : "the old bytes were put back at " + OffsetList(Restored)) +
           ": the board holds what it held before";
  }
  return Text + "putting the old bytes back failed too at " + ByteWriteList(R.NotRestored) +
         ": the board now differs from what it held at those offsets";
}

// Carries one store from Store to Finish. After is filled only when Result.Ok(); otherwise it
// stays all zeros and must not be compared or judged.
struct LiveOutcome {
  CmosImage Before{};
  CmosImage Target{};
  CmosImage After{};  // read again after the writes
  BoardWriteResult Result;
};

// Writes Target over what the board held; the board is read again afterwards.
LiveOutcome Store(BoardCmos &Board, const CmosImage &Before, const CmosImage &Target) {
  LiveOutcome O;
  O.Before = Before;
  O.Target = Target;
  O.Result = WriteToBoard(Board, Before, Target);
  // Skipped after a failed write: Finish then reports from Result alone and does not look at
  // After.
  if (O.Result.Ok()) {
    Board.ReadAll(O.After);
  }
  return O;
}

// Lists the writes in the order they were made, so the checksum fields come at the end and the
// offsets need not ascend.
nlohmann::ordered_json ChangesJson(const BoardWriteResult &R) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const ByteWrite &W : R.Writes) {
    List.push_back({{"offset", Hex(W.Offset)}, {"before", Hex(W.Before)}, {"after", Hex(W.Wrote)}});
  }
  return List;
}

void PrintChanges(const BoardWriteResult &R) {
  // The normal outcome when Target equals what the board held, as when fix runs on a board whose
  // checksums are already right.
  if (R.Writes.empty()) {
    std::cout << "nothing written: the board already holds these bytes\n";
    return;
  }
  std::cout << "written, each read back, checksum fields last:\n";
  for (const ByteWrite &W : R.Writes) {
    std::cout << "  " << Hex(W.Offset) << "  " << Hex(W.Before) << " -> " << Hex(W.Wrote) << "\n";
  }
}

// The end of a write or fix: what the board holds now, and the exit status.
int Finish(const std::string &Path, const LiveOutcome &O, const CenturyBytes &Century, nlohmann::ordered_json *Json) {
  // Has to come before the analysis below, which would otherwise judge the zeros of an unread
  // After. The message goes to standard error in both output forms; with JSON the document is
  // printed as well.
  if (!O.Result.Ok()) {
    const std::string Message = NotKeptMessage(Path, O.Result);
    if (Json != nullptr) {
      (*Json)["not_kept"] = ByteWriteJson(O.Result.NotKept);
      (*Json)["restored"] = O.Result.NotRestored.empty();
      (*Json)["error"] = Message;
      (*Json)["exit"] = kExitUsage;
      PrintJson(*Json);
    }
    std::cerr << "cmosctl: " << Message << "\n";
    return kExitUsage;
  }
  // The verdict is taken from the second reading, not from Target, so it describes the board as it
  // is after the writes.
  const ChecksumAnalysis Now = AnalyseChecksums(O.After);
  // The writes were read back as they were made, so a difference here arose afterwards. If Target
  // holds 0x00 at 0x0F and After holds 0x0A, Moved is {0x0F} and the text names the shutdown
  // status byte.
  const std::vector<uint8_t> Moved = ChangedOffsets(O.Target, O.After);
  if (Json != nullptr) {
    (*Json)["changed"] = ChangesJson(O.Result);
    (*Json)["board_now"] = VerdictKey(Now.Outcome);
    (*Json)["changed_since_written"] = HexArray(Moved);
    PrintJson(*Json);
  } else {
    PrintChanges(O.Result);
    std::cout << "board now: " << VerdictText(Now) << "\n";
    for (uint8_t Offset : Moved) {
      std::cout << "the board changed at " << Hex(Offset) << " after it was written: wrote " << Hex(O.Target[Offset])
                << ", reads " << Hex(O.After[Offset]) << " (" << OtherWriterOf(Offset, Century) << ")\n";
    }
  }
  // A byte that moved outranks the verdict: even with healthy checksums in After the status is
  // kExitResets, because the board no longer holds what was computed for it.
  return Moved.empty() ? ExitForVerdict(Now.Outcome) : kExitResets;
}

}  // namespace

int RunDump(const DumpArgs &Args) {
  // The output path is checked before LoadSource, so a bad path is met before the board is opened
  // or a file read.
  if (!Args.Out.empty()) {
    CheckWritable(Args.Out);
  }
  const ImageFile File = LoadSource(Args.Source);
  if (!Args.Out.empty()) {
    // EncodeImageFile takes the form from its first argument. An empty ImageFile stands for the
    // raw form, so a dump of a saved variable comes out as the bare 256 bytes; passing File would
    // keep the variable's form.
    ImageFile Raw;
    ReplaceFileAtomically(Args.Out, EncodeImageFile(Raw, File.Image));
  }
  if (Args.Json) {
    nlohmann::ordered_json J = {{"command", "dump"},
               {"image", File.Path},
               {"form", !File.Board.empty() ? "live" : File.IsVariable ? "variable" : "raw"},
               {"rows", HexRows16(File.Image)},
               {"output", Args.Out.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Args.Out)}};
    AddNotesJson(J, File);
    PrintJson(J);
    return kExitOk;
  }
  if (!Args.Out.empty()) {
    std::cout << File.Path << ": " << FormText(File) << "\n"
              << "written to " << Args.Out << " as a raw 256-byte image\n";
    PrintNotes(std::cout, File);
    return kExitOk;
  }
  const std::vector<std::string> Rows = HexRows16(File.Image);
  for (size_t Row = 0; Row < Rows.size(); ++Row) {
    // A row holds 16 bytes, so row 3 is labelled 3 * 16 = 0x30.
    std::cout << Hex(Row * 16) << "  " << Rows[Row] << "\n";
  }
  PrintNotes(std::cout, File);
  return kExitOk;
}

int RunFixLive(const FixArgs &Args) {
  if (!Args.Out.empty()) {
    throw UsageError("fix --live repairs the board itself and takes no -o: dump --live -o FILE, then fix FILE -o OUT, "
                     "repairs a copy");
  }
  // Board stays open until FixLive has written, read back and read again; its second argument is
  // true because the board will be written.
  std::unique_ptr<BoardCmos> Board = OpenBoardCmos(Args.Live, true);
  return FixLive(*Board, BoardPath(Args.Live), Args);
}

int FixLive(BoardCmos &Board, const std::string &Path, const FixArgs &Args) {
  CmosImage Before;
  // This reading serves three purposes: the input of the range write, the "before" of the report,
  // and the reference that WriteToBoard compares Target with to find the bytes to write.
  Board.ReadAll(Before);
  const ChecksumAnalysis A = AnalyseChecksums(Before);
  // A write that stores nothing of its own (0x31, which a write ignores) recomputes both checksums.
  EFI_STATUS Status;
  const CmosImage Target =
      WriteAsThePpi(Before, &Before[CMOS_PAIRED_COMPLEMENT_OFFSET], 1, CMOS_PAIRED_COMPLEMENT_OFFSET, Status);
  // Thrown before Store, so a refused computation leaves the board as it was.
  if (Status != EFI_SUCCESS) {
    throw std::runtime_error("the range write refused the one-byte write at 0x31: " + StatusName(Status));
  }
  const LiveOutcome O = Store(Board, Before, Target);
  // Needed just for naming who may have changed a byte after the writes; the fix itself does not
  // depend on it.
  const CenturyBytes Century = FindCenturyBytes(Args.Live.FadtPath);

  // Taken from Target, the computed image. If another writer touches a field later, these values
  // stay the ones written and Finish reports the change.
  const uint16_t LowAfter = CmosGetChecksumField(Target.data(), CMOS_LOW_CHECKSUM_OFFSET);
  const uint16_t FullAfter = CmosGetChecksumField(Target.data(), CMOS_FULL_CHECKSUM_OFFSET);
  if (Args.Json) {
    nlohmann::ordered_json J = {{"command", "fix"},
                                {"image", Path},
                                {"form", "live"},
                                {"before", ChecksumsJson(A)},
                                {"low_checksum", {{"before", Hex(A.StoredLow, 4)}, {"after", Hex(LowAfter, 4)}}},
                                {"full_checksum", {{"before", Hex(A.StoredFull, 4)}, {"after", Hex(FullAfter, 4)}}},
                                {"changed_offsets", HexArray(ChangedOffsets(Before, Target))}};
    return Finish(Path, O, Century, &J);
  }
  // Left out after a failed store, since "before -> after" would then claim values the board may
  // not hold. The JSON form keeps both values and lets Finish add the error beside them.
  if (O.Result.Ok()) {
    std::cout << Path << ": " << Board.Describe() << "\n"
              << "before: " << VerdictText(A) << "\n"
              << "low checksum  " << Hex(A.StoredLow, 4) << " -> " << Hex(LowAfter, 4) << "\n"
              << "full checksum " << Hex(A.StoredFull, 4) << " -> " << Hex(FullAfter, 4) << "\n";
  }
  return Finish(Path, O, Century, nullptr);
}

// Tests the refusals in order: bounds, century byte, derived bytes. The bounds come first so that
// the overlap tests below work on a range that lies within CMOS.
void CheckLiveWrite(const WriteArgs &Args) {
  const uint32_t Count = static_cast<uint32_t>(Args.Bytes.size());
  {
    // The range write checks its arguments before anything else: ask it on a
    // blank scratch platform.
    ScratchPlatform Blank(CmosImage{});
    // Asking the module's own code keeps the bounds in one place. One byte at 0x0D is refused, and
    // so are two at 0xFF, as 0xFF + 2 = 257 passes the end. Blank must be alive during the call,
    // which takes no platform argument.
    if (CmosWriteRange(Args.Bytes.data(), Count, Args.Offset) == EFI_INVALID_PARAMETER) {
      throw UsageError("the range write refuses " + Bytes(Count) + " at " + Hex(Args.Offset) +
                       ": EFI_INVALID_PARAMETER (writes start at 0x0E or above and end within 256 bytes); "
                       "nothing written to the board");
    }
  }
  // One byte is named by its offset alone, "0x31"; a range reads "2 bytes at 0x30", and the
  // messages then add which offsets in it caused the refusal.
  const std::string What = Count == 1 ? Hex(Args.Offset) : Bytes(Count) + " at " + Hex(Args.Offset);
  const CenturyBytes Century = FindCenturyBytes(Args.Live.FadtPath);
  std::vector<uint8_t> Owned;
  for (uint8_t C : Century.Offsets) {
    // The first test keeps the subtraction from going below zero. With century offsets 0x32 and
    // 0x37, 8 bytes at 0x30 cover both (0x37 - 0x30 = 7 < 8), while 7 bytes cover 0x32 alone.
    if (C >= Args.Offset && C - Args.Offset < Count) {
      Owned.push_back(C);
    }
  }
  // Args.Derive is not consulted here: --derive lifts the refusal of derived bytes below, not this
  // one.
  if (!Owned.empty()) {
    throw UsageError("write --live refuses " + What + (Count == 1 ? "" : ", which cover " + OffsetList(Owned)) +
                     ": the RTC's century byte (" + Century.Source +
                     ") is the RTC's and the kernel's: the RTC rolls it over and hwclock --systohc writes it; "
                     "nothing written");
  }
  const std::vector<uint8_t> Derived = DerivedOffsetsIn(Args.Offset, Count);
  // Two bytes at 0x30 cover 0x31 and stop here. With --derive they pass, and the range write sets
  // 0x31 from the new 0x30.
  if (!Derived.empty() && !Args.Derive) {
    std::string Reasons;
    for (uint8_t D : Derived) {
      Reasons += (Reasons.empty() ? "" : "; ") + DerivedReason(D);
    }
    throw UsageError("write --live refuses " + What + (Count == 1 ? "" : ", which cover " + OffsetList(Derived)) +
                     ": derived bytes (" + Reasons + "); nothing written. --derive writes the range with the derived "
                     "bytes recomputed and the values given for them ignored");
  }
}

int RunWriteLive(const WriteArgs &Args) {
  // Runs before the device is opened, so a refused request does not touch the board.
  CheckLiveWrite(Args);
  std::unique_ptr<BoardCmos> Board = OpenBoardCmos(Args.Live, true);
  return WriteLive(*Board, BoardPath(Args.Live), Args);
}

// Does not repeat the century and derived checks: a caller that opens its own board must run
// CheckLiveWrite first if it wants them.
int WriteLive(BoardCmos &Board, const std::string &Path, const WriteArgs &Args) {
  const uint32_t Count = static_cast<uint32_t>(Args.Bytes.size());
  CmosImage Before;
  Board.ReadAll(Before);
  const ChecksumAnalysis A = AnalyseChecksums(Before);
  // The module's range write, as the PPI's Write runs it, on what the board holds.
  EFI_STATUS Status;
  const CmosImage Target = WriteAsThePpi(Before, Args.Bytes.data(), Count, Args.Offset, Status);
  // Catches bad bounds when CheckLiveWrite was not run. It stands before Store, so nothing has
  // been written yet.
  if (Status == EFI_INVALID_PARAMETER) {
    throw UsageError("the range write refuses " + Bytes(Count) + " at " + Hex(Args.Offset) + ": nothing written");
  }
  // Target may differ from Before outside the range given, as the range write also recomputes the
  // checksums; those bytes are stored and listed too.
  const LiveOutcome O = Store(Board, Before, Target);
  // After CheckLiveWrite this is non-empty only with --derive, which is why the text below names
  // that option.
  const std::vector<uint8_t> Ignored = DerivedOffsetsIn(Args.Offset, Count);
  const CenturyBytes Century = FindCenturyBytes(Args.Live.FadtPath);

  if (Args.Json) {
    nlohmann::ordered_json J = {{"command", "write"},
                                {"image", Path},
                                {"form", "live"},
                                {"before", ChecksumsJson(A)},
                                {"offset", Hex(Args.Offset)},
                                {"bytes", HexArray(Args.Bytes)},
                                {"status", StatusName(Status)},
                                {"ignored", HexArray(Ignored)}};
    return Finish(Path, O, Century, &J);
  }
  if (O.Result.Ok()) {
    std::cout << Path << ": " << Board.Describe() << "\n"
              << "before: " << VerdictText(A) << "\n"
              << "range write of " << Bytes(Count) << " at " << Hex(Args.Offset) << ", as the PPI's Write: "
              << StatusName(Status) << "\n";
    if (!Ignored.empty()) {
      std::cout << "--derive: the values given for " << OffsetList(Ignored)
                << " were ignored: derived bytes, recomputed\n";
    }
  }
  // Both forms end in Finish, so the exit status does not depend on --json.
  return Finish(Path, O, Century, nullptr);
}

}  // namespace cmosctl
