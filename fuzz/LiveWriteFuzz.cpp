// Fuzzer of cmosctl's live write: each input is a board's CMOS 0x0E..0xFF, a
// write of the PPI's kind (offset, count, bytes) and a set of offsets at which
// the board loses writes, fails them, or keeps only the first one. The new
// bytes come from the module's range write with a mirror (as write --live
// computes them) and reach a recording board through WriteToBoard. Checked on
// every input: a write the range write refuses writes nothing; an accepted one
// leaves both checksums right and the caller's bytes readable through the module's read; only offsets
// that differ are written, each read back at once, the checksum fields after
// every other byte; and when a byte does not stick the board ends as it began,
// unless putting a byte back failed too, which is then reported.
//
// Input layout (zeros once the input runs out): 242 board bytes, offset,
// count, that many bytes to write, then pairs (kind, offset): kind % 3 is 0
// lost, 1 failed, 2 kept once.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "BoardCmos.h"
#include "BoardWrite.h"
#include "Probes.h"

namespace {

using cmosctl::BoardCmos;
using cmosctl::CmosImage;

struct Input {
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
  uint8_t Next() { return At < Size ? Data[At++] : (At++, 0); }
  bool More() const { return At < Size; }
};

struct Access {
  bool Write;
  uint8_t Offset;
  uint8_t Value;
};

class FaultyBoard : public BoardCmos {
 public:
  explicit FaultyBoard(const CmosImage &Image) : Bytes(Image) {}
  std::string Describe() const override { return "fuzzed board"; }
  void ReadAll(CmosImage &Image) override { Image = Bytes; }
  bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &) override {
    Log.push_back({false, Offset, Bytes[Offset]});
    Value = Bytes[Offset];
    return true;
  }
  bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) override {
    Log.push_back({true, Offset, Value});
    if (Failing.count(Offset)) {
      Error = "Input/output error";
      return false;
    }
    if (!Lost.count(Offset) && !Frozen.count(Offset)) {
      Bytes[Offset] = Value;
    }
    if (Once.count(Offset)) {
      Frozen.insert(Offset);
    }
    return true;
  }

  CmosImage Bytes;
  std::set<uint8_t> Lost, Failing, Once, Frozen;
  std::vector<Access> Log;
};

[[noreturn]] void Fail(const char *What, unsigned Offset) {
  std::fprintf(stderr, "live write fuzz: %s (offset 0x%02X)\n", What, Offset);
  std::abort();
}

bool IsField(unsigned Offset) { return Offset == 0x3E || Offset == 0x3F || Offset == 0x58 || Offset == 0x59; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Input In{Data, Size};
  CmosImage Before{};
  for (unsigned Offset = 0x0E; Offset < 0x100; ++Offset) {
    Before[Offset] = In.Next();
  }
  const uint32_t Offset = In.Next();
  const uint32_t Count = In.Next();
  std::vector<uint8_t> Bytes(Count > 0 ? Count : 1);
  for (uint32_t I = 0; I < Count; ++I) {
    Bytes[I] = In.Next();
  }
  FaultyBoard Board(Before);
  while (In.More()) {
    const uint8_t Kind = In.Next() % 3;
    const uint8_t At = In.Next();
    (Kind == 0 ? Board.Lost : Kind == 1 ? Board.Failing : Board.Once).insert(At);
  }

  EFI_STATUS Status;
  const CmosImage Target = cmosctl::WriteAsThePpi(Before, Bytes.data(), Count, Offset, Status);
  if (Status != EFI_SUCCESS) {
    if (Status != EFI_INVALID_PARAMETER || Target != Before) {
      Fail("a refused write changed CMOS", Offset);
    }
    return 0;
  }
  const cmosctl::ChecksumAnalysis After = cmosctl::AnalyseChecksums(Target);
  if (After.Outcome != cmosctl::Verdict::Healthy) {
    Fail("a write left checksums the boot would not accept", Offset);
  }
  // As a read delivers them: 0x30 is read as 0 while 0x31 is no complement.
  for (uint32_t I = 0; I < Count; ++I) {
    const unsigned O = Offset + I;
    if (O != 0x31 && !IsField(O) && After.View[O] != Bytes[I]) {
      Fail("a written byte does not read back from CMOS", O);
    }
  }
  for (unsigned O = 0; O < 0x0E; ++O) {
    if (Target[O] != 0) {
      Fail("an RTC register changed", O);
    }
  }

  const cmosctl::BoardWriteResult R = cmosctl::WriteToBoard(Board, Before, Target);
  // The first writes: the changed bytes outside the fields in ascending
  // order, then the fields', each followed by its read back, until the first
  // byte that does not stick among the fields.
  std::vector<uint8_t> Order;
  for (unsigned O = 0x0E; O < 0x100; ++O) {
    if (Before[O] != Target[O] && !IsField(O)) {
      Order.push_back(static_cast<uint8_t>(O));
    }
  }
  const size_t DataBytes = Order.size();
  for (unsigned O : {0x3E, 0x3F, 0x58, 0x59}) {
    if (Before[O] != Target[O]) {
      Order.push_back(static_cast<uint8_t>(O));
    }
  }
  size_t Step = 0;
  bool Lost = false;
  for (size_t I = 0; I < Order.size(); ++I) {
    if (I == DataBytes && Lost) {
      break;  // no field is written after a data byte that did not stick
    }
    if (Step + 1 >= Board.Log.size() || !Board.Log[Step].Write || Board.Log[Step].Offset != Order[I] ||
        Board.Log[Step].Value != Target[Order[I]] || Board.Log[Step + 1].Write || Board.Log[Step + 1].Offset != Order[I]) {
      Fail("the writes are not the changed bytes in order, each read back", Order[I]);
    }
    const bool Kept = Board.Log[Step + 1].Value == Target[Order[I]] && !Board.Failing.count(Order[I]);
    Lost = Lost || !Kept;
    Step += 2;
    if (!Kept && I >= DataBytes) {
      break;
    }
  }
  if (R.Ok() != !Lost) {
    Fail("a byte that did not stick was not reported, or one that did was", 0);
  }
  if (R.Ok()) {
    if (Step != Board.Log.size() || Board.Bytes != Target) {
      Fail("a write that stuck did more than the changed bytes, or left other bytes", 0);
    }
    return 0;
  }
  // The rest is putting back: each a write of the old byte and its read back.
  for (; Step + 1 < Board.Log.size(); Step += 2) {
    const Access &W = Board.Log[Step];
    if (!W.Write || W.Value != Before[W.Offset] || Board.Log[Step + 1].Write || Board.Log[Step + 1].Offset != W.Offset) {
      Fail("a put-back is not the old byte, read back", W.Offset);
    }
  }
  if (Step != Board.Log.size()) {
    Fail("the traffic ends in the middle of a write", 0);
  }
  for (unsigned O = 0x0E; O < 0x100; ++O) {
    bool Reported = false;
    for (const cmosctl::ByteWrite &B : R.NotRestored) {
      Reported = Reported || B.Offset == O;
    }
    if (Board.Bytes[O] != Before[O] && !Reported) {
      Fail("the board does not hold its old byte after a failed write, and nothing says so", O);
    }
  }
  return 0;
}
