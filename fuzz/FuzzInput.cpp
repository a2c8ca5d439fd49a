#include "FuzzInput.h"

#include <algorithm>
#include <cstdio>

namespace fuzz {

// Offsets and counts: mostly small, with 32-bit values (which the fuzzer's
// compare tracing steers to the boundaries) and offsets just below 2^32.
Args DecodeArgs(Input &In) {
  const uint8_t Flags = In.Byte();
  Args A;
  A.Offset = (Flags & 0x02) ? In.Word() : In.Byte();
  A.Count = (Flags & 0x04) ? In.Word() : uint32_t{In.Byte()} + 1;
  if (Flags & 0x08) {
    A.Offset = 0u - A.Offset;
  }
  A.NullBuffer = (Flags & 0x30) == 0x30;
  return A;
}

// Rewrites a low checksum field in another raw form that decodes to the same
// value: bit 7 of the value may come from bit 7 of the first byte, bit 0 of
// the second, or both. False when the value has bit 7 clear (no other form).
bool AliasLowField(uint8_t &Byte0, uint8_t &Byte1, uint8_t Choice) {
  if ((model::DecodeLow(Byte0, Byte1) & 0x80) == 0) {
    return false;
  }
  const unsigned Current = (Byte0 >> 7) | ((Byte1 & 1u) << 1);  // 1, 2 or 3
  unsigned Other[2];
  unsigned N = 0;
  for (unsigned Form = 1; Form <= 3; ++Form) {
    if (Form != Current) {
      Other[N++] = Form;
    }
  }
  const unsigned Form = Other[Choice & 1];
  Byte0 = static_cast<uint8_t>((Byte0 & 0x7F) | ((Form & 1u) << 7));
  Byte1 = static_cast<uint8_t>((Byte1 & 0xFE) | (Form >> 1));
  return true;
}

BootPlan DecodeBoot(uint8_t Bits) {
  BootPlan Plan;
  model::Faults &F = Plan.Faults;
  F.NoVariablePpi = Bits & 1;
  F.CreateHobFails = Bits & 2;
  F.InstallPpiFails = Bits & 4;
  F.LocatePpiReturnsNull = Bits & 8;
  F.CreateHobReturnsNull = Bits & 0x10;
  Plan.AfterMove = Bits & 0x20;
  Plan.PlantedHobs = Bits >> 6;
  return Plan;
}

ForeignHob DecodeHob(Input &In) {
  ForeignHob S;
  S.Kind = In.Byte() % 4;
  const uint16_t Raw = static_cast<uint16_t>(In.Byte() | (In.Byte() << 8));
  S.Length = static_cast<uint16_t>(S.Kind == 2 ? Raw % 24 : std::max<unsigned>(24, Raw % 400));
  S.Fill = In.Byte();
  return S;
}

std::string Describe(const char *Format, uint64_t A, uint64_t B, uint64_t C) {
  char Text[128];
  std::snprintf(Text, sizeof(Text), Format, static_cast<unsigned long long>(A),
                static_cast<unsigned long long>(B), static_cast<unsigned long long>(C));
  return Text;
}

std::string ArgsText(const Args &A) {
  return Describe(A.NullBuffer ? "(NULL, count 0x%llX, offset 0x%llX)" : "(buffer, count 0x%llX, offset 0x%llX)",
                  A.Count, A.Offset);
}

// The starting image: as given; with a sound 0x30/0x31 pair and both checksums
// valid; the same with a stale low field over a valid full one; with both
// checksums valid over a broken pair; or with the low field in another raw
// form of its value, entering the full checksum as found (mode 4) or with the
// full checksum computed over that form (mode 5).
void ShapeImage(model::Image &Image, uint8_t Mode, Input &In) {
  switch (Mode % 6) {
    case 0:
      break;
    case 1:
      Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
      model::Recompute(Image);
      break;
    case 2: {
      Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
      model::Recompute(Image);
      const unsigned Offset = 0x0E + In.Byte() % 48;
      Image[Offset] = static_cast<uint8_t>(Image[Offset] ^ (In.Byte() | 1));
      break;
    }
    case 3:
      Image[0x31] = static_cast<uint8_t>(~Image[0x30] ^ (In.Byte() | 1));
      model::Recompute(Image);
      break;
    case 4:
    case 5:
      Image[0x31] = static_cast<uint8_t>(~Image[0x30]);
      model::Recompute(Image);
      AliasLowField(Image[0x3E], Image[0x3F], In.Byte());
      if (Mode % 6 == 5) {
        model::StoreFull(Image, 0);
        model::StoreFull(Image, model::ChecksumOver(Image, 0x0E, 0xFF));
      }
      break;
  }
}

}  // namespace fuzz
