#include "image/CmosChecksum.h"

#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"

namespace {

struct CMOS_CHECKSUM_TABLE {
  UINT16 Entry[256];
};

// Parity of bits 0..Last of Value.
constexpr UINT16 CmosParity(UINT32 Value, UINT32 Last) {
  UINT16 Parity = 0;
  for (UINT32 Bit = 0; Bit <= Last; ++Bit) {
    Parity = static_cast<UINT16>(Parity ^ ((Value >> Bit) & 1));
  }
  return Parity;
}

// Entry i: bit 0 is the parity of i; bit 7 + k the parity of i's lowest k + 1 bits.
constexpr CMOS_CHECKSUM_TABLE CmosBuildChecksumTable() {
  CMOS_CHECKSUM_TABLE Table{};
  for (UINT32 Index = 0; Index < 256; ++Index) {
    UINT16 Entry = CmosParity(Index, 7);
    // For Index 0x03 the overall parity is 0, K = 0 sees one set bit and sets bit 7, and every
    // larger K sees two and adds nothing, giving 0x0080.
    for (UINT32 K = 0; K <= 6; ++K) {
      Entry = static_cast<UINT16>(Entry | (CmosParity(Index, K) << (7 + K)));
    }
    Table.Entry[Index] = Entry;
  }
  return Table;
}

constexpr CMOS_CHECKSUM_TABLE mCmosChecksumTable = CmosBuildChecksumTable();

constexpr bool CmosTableIsLinear() {
  for (UINT32 A = 0; A < 256; ++A) {
    // B takes the sixteen values 0x00, 0x11 .. 0xFF, so each A is checked against a sample of
    // partners, not all 256.
    for (UINT32 B = 0; B < 256; B += 17) {
      if (mCmosChecksumTable.Entry[A ^ B] !=
          (mCmosChecksumTable.Entry[A] ^ mCmosChecksumTable.Entry[B])) {
        return false;
      }
    }
  }
  return true;
}

constexpr UINT16 CmosTableMaximum() {
  UINT16 Maximum = 0;
  for (UINT32 Index = 0; Index < 256; ++Index) {
    if (mCmosChecksumTable.Entry[Index] > Maximum) {
      Maximum = mCmosChecksumTable.Entry[Index];
    }
  }
  return Maximum;
}

constexpr UINT16 kSingleBits[8] = {0x3F81, 0x3F01, 0x3E01, 0x3C01, 0x3801, 0x3001, 0x2001, 0x0001};
constexpr UINT16 kFirstRow[16] = {0x0000, 0x3F81, 0x3F01, 0x0080, 0x3E01, 0x0180, 0x0100, 0x3E81,
                                  0x3C01, 0x0380, 0x0300, 0x3C81, 0x0200, 0x3D81, 0x3D01, 0x0280};

constexpr bool CmosTableMatchesKnownEntries() {
  for (UINT32 Bit = 0; Bit < 8; ++Bit) {
    if (mCmosChecksumTable.Entry[1u << Bit] != kSingleBits[Bit]) {
      return false;
    }
  }
  for (UINT32 Index = 0; Index < 16; ++Index) {
    if (mCmosChecksumTable.Entry[Index] != kFirstRow[Index]) {
      return false;
    }
  }
  return true;
}

static_assert(CmosTableMatchesKnownEntries(), "single-bit entries and entries 0x00..0x0F");
static_assert(mCmosChecksumTable.Entry[0x61] == 0x2F81, "entry 0x61");
static_assert(mCmosChecksumTable.Entry[0x7F] == 0x2A81, "entry 0x7F");
static_assert(mCmosChecksumTable.Entry[0x81] == 0x3F80, "entry 0x81");
static_assert(mCmosChecksumTable.Entry[0xBC] == 0x0A01, "entry 0xBC");
static_assert(mCmosChecksumTable.Entry[0xE3] == 0x1081, "entry 0xE3");
static_assert(mCmosChecksumTable.Entry[0xFE] == 0x1501, "entry 0xFE");
static_assert(mCmosChecksumTable.Entry[0xFF] == 0x2A80, "entry 0xFF");
static_assert(CmosTableIsLinear(), "the table is linear over XOR");
// With entries limited to bit 0 and bits 7..13, the running value stays below 0x4000, so the low
// field's byte form, which holds 15 bits, loses nothing.
static_assert(CmosTableMaximum() == 0x3F81, "no entry exceeds 0x3F81");

}  // namespace

UINT16 CmosChecksumCompute(const UINT8 *Image, UINT8 First, UINT8 Last) {
  // Held in 32 bits, so that the steps need no 16-bit operand forms, and
  // walked by pointer. First is at most Last: the range has at least one byte.
  UINT32 Running = 0;
  const UINT8 *Byte = &Image[First];
  const UINT8 *const End = &Image[Last];
  do {
    const UINT8 Index = static_cast<UINT8>(Running ^ *Byte);
    // The carry is bits 8..14 moved to bits 1..7, not Running >> 8. Running
    // stays below 0x4000 (a carry of at most 0xFE and entries of at most
    // 0x3F81), so clearing bit 0 of Running >> 7 is the mask 0xFE, in a shorter form.
#ifdef CMOS_PLANTED_FAULT_CARRY
    // A wrong carry, compiled only into the fuzz build's planted-fault check.
    Running = (Running >> 8) ^ mCmosChecksumTable.Entry[Index];
#else
    Running = ((Running >> 7) & ~1u) ^ mCmosChecksumTable.Entry[Index];
#endif
  } while (Byte++ != End);
  return static_cast<UINT16>(Running);
}

// Any offset other than the full field's is decoded in the low field's form.
UINT16 CmosGetChecksumField(const UINT8 *Image, UINT8 FieldOffset) {
  if (FieldOffset == CMOS_FULL_CHECKSUM_OFFSET) {
    return CmosDecodeFullField(Image[FieldOffset], Image[FieldOffset + 1]);
  }
  return CmosDecodeLowField(Image[FieldOffset], Image[FieldOffset + 1]);
}

namespace {

// The full checksum covers its own field as two zero bytes: the field is
// zeroed, then the range summed, and the field left zero. The verification
// and the recomputation share this step out of line, shorter than the store
// and the call in each.
__attribute__((noinline)) UINT16 CmosFullChecksumOverZeroField(UINT8 *Image) {
  CmosSetChecksumField(Image, CMOS_FULL_CHECKSUM_OFFSET, 0);
  return CmosChecksumCompute(Image, CMOS_FIRST_USER_OFFSET, CMOS_FULL_CHECKSUM_LAST);
}

}  // namespace

EFI_STATUS CmosVerifyChecksums(UINT8 *Image) {
  const UINT16 StoredLow = CmosGetChecksumField(Image, CMOS_LOW_CHECKSUM_OFFSET);
  const UINT16 Low = CmosChecksumCompute(Image, CMOS_FIRST_USER_OFFSET, CMOS_LOW_CHECKSUM_LAST);
  if (Low != StoredLow) {
    // A stale low field is repaired silently, in the image and in CMOS.
    CmosSetChecksumField(Image, CMOS_LOW_CHECKSUM_OFFSET, Low);
    CmosWriteByte(CMOS_LOW_CHECKSUM_OFFSET, Image[CMOS_LOW_CHECKSUM_OFFSET]);
    CmosWriteByte(CMOS_LOW_CHECKSUM_OFFSET + 1, Image[CMOS_LOW_CHECKSUM_OFFSET + 1]);
  }

  // The stored bytes of the full field go back after the sum.
  const UINT16 StoredFull = CmosGetChecksumField(Image, CMOS_FULL_CHECKSUM_OFFSET);
  const UINT16 Full = CmosFullChecksumOverZeroField(Image);
  CmosSetChecksumField(Image, CMOS_FULL_CHECKSUM_OFFSET, StoredFull);
  return Full == StoredFull ? EFI_SUCCESS : EFI_CRC_ERROR;
}

VOID CmosUpdateChecksums(UINT8 *Image) {
  const UINT16 Low = CmosChecksumCompute(Image, CMOS_FIRST_USER_OFFSET, CMOS_LOW_CHECKSUM_LAST);
  CmosSetChecksumField(Image, CMOS_LOW_CHECKSUM_OFFSET, Low);
  CmosSetChecksumField(Image, CMOS_FULL_CHECKSUM_OFFSET, CmosFullChecksumOverZeroField(Image));
}
