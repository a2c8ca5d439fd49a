#include "BoardWrite.h"

#include "CmosLayout.h"

namespace cmosctl {

namespace {

bool IsChecksumField(unsigned Offset) {
  return Offset == CMOS_LOW_CHECKSUM_OFFSET || Offset == CMOS_LOW_CHECKSUM_OFFSET + 1u ||
         Offset == CMOS_FULL_CHECKSUM_OFFSET || Offset == CMOS_FULL_CHECKSUM_OFFSET + 1u;
}

ByteWrite WriteAndReadBack(BoardCmos &Board, uint8_t Offset, uint8_t Before, uint8_t Value) {
  ByteWrite W;
  W.Offset = Offset;
  W.Before = Before;
  W.Wrote = Value;
  std::string Error;
  if (!Board.WriteByte(Offset, Value, Error)) {
    W.Error = "write failed: " + Error;
  }
  // Read back even after a failed write: the board may or may not have taken the byte.
  W.ReadOk = Board.ReadByte(Offset, W.ReadBack, Error);
  if (!W.ReadOk && W.Error.empty()) {
    W.Error = "read back failed: " + Error;
  }
  return W;
}

}  // namespace

std::vector<uint8_t> ChangedOffsets(const CmosImage &Before, const CmosImage &Target) {
  std::vector<uint8_t> Changed;
  for (unsigned Offset = CMOS_FIRST_USER_OFFSET; Offset < CMOS_SIZE; ++Offset) {
    if (Before[Offset] != Target[Offset]) {
      Changed.push_back(static_cast<uint8_t>(Offset));
    }
  }
  return Changed;
}

BoardWriteResult WriteToBoard(BoardCmos &Board, const CmosImage &Before, const CmosImage &Target) {
  BoardWriteResult R;
  const std::vector<uint8_t> Changed = ChangedOffsets(Before, Target);
  auto Write = [&](uint8_t Offset) {
    R.Writes.push_back(WriteAndReadBack(Board, Offset, Before[Offset], Target[Offset]));
    if (!R.Writes.back().Kept()) {
      R.NotKept.push_back(R.Writes.back());
    }
  };
  for (uint8_t Offset : Changed) {
    if (!IsChecksumField(Offset)) {
      Write(Offset);
    }
  }
  if (R.NotKept.empty()) {
    R.FieldsWritten = true;
    for (uint8_t Offset : Changed) {
      if (IsChecksumField(Offset) && R.NotKept.empty()) {
        Write(Offset);
      }
    }
  }
  if (R.NotKept.empty()) {
    return R;
  }
  // Put back, latest first, every offset that may no longer hold its old byte.
  for (auto It = R.Writes.rbegin(); It != R.Writes.rend(); ++It) {
    if (It->ReadOk && It->ReadBack == It->Before) {
      continue;
    }
    R.PutBack.push_back(WriteAndReadBack(Board, It->Offset, It->Before, It->Before));
    if (!R.PutBack.back().Kept()) {
      R.NotRestored.push_back(R.PutBack.back());
    }
  }
  return R;
}

}  // namespace cmosctl
