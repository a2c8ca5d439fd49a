/*
 * Decides which CMOS offsets a live write may not set as given, and supplies the wording for
 * refusals and reports. The century offsets come from the firmware's FADT if it passes the checks,
 * otherwise from a usual pair, so callers get at least one offset. The derived offsets are fixed
 * by the layout constants.
 */
#include "OwnedBytes.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "CmosLayout.h"
#include "Output.h"

namespace cmosctl {

namespace {

constexpr uint8_t kUsualCentury = 0x32;
constexpr uint8_t kCenturyAlias = 0x37;
constexpr uint8_t kShutdownStatus = 0x0F;
// The FADT's CENTURY byte follows the 36-byte table header and 72 bytes of fields.
constexpr size_t kFadtCenturyAt = 108;

// Little-endian: 14 01 00 00 gives 0x114, or 276. The caller must make sure four bytes exist at
// At; the casts keep the shift by 24 out of signed arithmetic.
uint32_t Le32(const std::vector<uint8_t> &Bytes, size_t At) {
  return static_cast<uint32_t>(Bytes[At]) | static_cast<uint32_t>(Bytes[At + 1]) << 8 |
         static_cast<uint32_t>(Bytes[At + 2]) << 16 | static_cast<uint32_t>(Bytes[At + 3]) << 24;
}

// The fallback errs towards refusing: it claims both offsets, and Why tells the user what led to
// it.
CenturyBytes Usual(const std::string &Why) {
  return {{kUsualCentury, kCenturyAlias}, Why + ": 0x32 and 0x37, where PC RTCs keep the century"};
}

}  // namespace

CenturyBytes FindCenturyBytes(const std::string &FadtPath) {
  std::ifstream In(FadtPath, std::ios::binary);
  if (!In) {
    return Usual("no FADT readable at " + FadtPath);
  }
  const std::vector<uint8_t> Table((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // A table is taken only whole: its signature, a length that covers CENTURY
  // and matches the file, and a byte sum of zero.
  uint8_t Sum = 0;
  // The sum wraps at 256, as ACPI defines its table checksum.
  for (uint8_t B : Table) {
    Sum = static_cast<uint8_t>(Sum + B);
  }
  // The size test must stay first: it covers the reads of the signature, of the length at offset 4
  // and of the byte at 108.
  if (Table.size() <= kFadtCenturyAt || !std::equal(Table.begin(), Table.begin() + 4, "FACP") ||
      Le32(Table, 4) != Table.size() || Sum != 0) {
    return Usual("the FADT at " + FadtPath + " is not a whole table");
  }
  const uint8_t Century = Table[kFadtCenturyAt];
  // Zero in this field means that no century byte is named, not that it lies at offset 0.
  if (Century == 0) {
    return Usual("the FADT names no century byte");
  }
  CenturyBytes Found{{Century}, "the FADT's CENTURY field names " + Hex(Century)};
  // Either name brings in both offsets, since a write through one would change the other there. A
  // table naming another offset, say 0x48, yields that one alone.
  if (Century == kUsualCentury || Century == kCenturyAlias) {
    Found.Offsets = {kUsualCentury, kCenturyAlias};
    Found.Source += ", and 0x32 and 0x37 are one byte on QEMU's and Bochs's RTC";
  }
  return Found;
}

std::vector<uint8_t> DerivedOffsetsIn(uint32_t Offset, uint32_t Count) {
  static const uint8_t kDerived[] = {CMOS_PAIRED_COMPLEMENT_OFFSET, CMOS_LOW_CHECKSUM_OFFSET,
                                     CMOS_LOW_CHECKSUM_OFFSET + 1, CMOS_FULL_CHECKSUM_OFFSET,
                                     CMOS_FULL_CHECKSUM_OFFSET + 1};
  std::vector<uint8_t> In;
  for (uint8_t D : kDerived) {
    // Comparing the distance avoids forming Offset + Count, which could overflow. For Offset 0x30
    // and Count 2, 0x31 gives 1 < 2 and is taken.
    if (D >= Offset && D - Offset < Count) {
      In.push_back(D);
    }
  }
  std::sort(In.begin(), In.end());
  return In;
}

// Expects an offset from DerivedOffsetsIn: whatever is not matched above is described as part of
// the full checksum.
std::string DerivedReason(uint8_t Offset) {
  if (Offset == CMOS_PAIRED_COMPLEMENT_OFFSET) {
    return "0x31 is the complement of 0x30, set by a write of 0x30";
  }
  if (Offset == CMOS_LOW_CHECKSUM_OFFSET || Offset == CMOS_LOW_CHECKSUM_OFFSET + 1) {
    return Hex(Offset) + " is in the low checksum field, recomputed by every write (fix --live stores it alone)";
  }
  return Hex(Offset) + " is in the full checksum field, recomputed by every write (fix --live stores it alone)";
}

std::string OtherWriterOf(uint8_t Offset, const CenturyBytes &Century) {
  if (std::find(Century.Offsets.begin(), Century.Offsets.end(), Offset) != Century.Offsets.end()) {
    return "the RTC's century byte: the RTC and the kernel write it";
  }
  if (Offset == kShutdownStatus) {
    return "the shutdown status byte: the kernel writes it, as when a CPU comes online";
  }
  return "another writer";
}

}  // namespace cmosctl
