// Storing an image on the live board byte by byte, each byte read back, in an
// order that leaves the board as it was when a byte does not stick.
#ifndef CMOSCTL_BOARD_WRITE_H_
#define CMOSCTL_BOARD_WRITE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "BoardCmos.h"
#include "ImageFile.h"

namespace cmosctl {

struct ByteWrite {
  uint8_t Offset = 0;
  uint8_t Before = 0;    // what the board held
  uint8_t Wrote = 0;
  bool ReadOk = false;   // the read back succeeded
  uint8_t ReadBack = 0;  // what it then held
  std::string Error;     // why the write or the read back failed
  bool Kept() const { return ReadOk && ReadBack == Wrote && Error.empty(); }
};

struct BoardWriteResult {
  std::vector<ByteWrite> Writes;        // every byte written, in order, the put-backs excluded
  std::vector<ByteWrite> NotKept;       // those that did not read back as written
  bool FieldsWritten = false;           // the checksum fields' turn was reached
  std::vector<ByteWrite> PutBack;       // the writes that restored the board after a failure
  std::vector<ByteWrite> NotRestored;   // put-backs that did not read back either
  bool Ok() const { return NotKept.empty(); }
};

// The offsets at which Target differs from Before, 0x0E..0xFF only.
std::vector<uint8_t> ChangedOffsets(const CmosImage &Before, const CmosImage &Target);

// Brings the board from Before (what it was read to hold) to Target, writing
// only the bytes that differ: first the bytes outside the two checksum fields,
// in ascending order, then those of the low field (0x3E, 0x3F) and of the full
// field (0x58, 0x59). Each byte is read back at once. When a byte does not
// read back as written, the remaining bytes outside the fields are still tried
// (so that every offset that does not stick is known), no checksum field is
// written, and every offset that now holds something other than Before is
// written back to Before, the latest first: the board keeps its old bytes with
// the checksums that match them. A failure among the fields is put back the same way.
BoardWriteResult WriteToBoard(BoardCmos &Board, const CmosImage &Before, const CmosImage &Target);

}  // namespace cmosctl

#endif
