// How a fuzz input's bytes become a machine and its steps: the reader that
// gives zeros once the input runs out, the step opcodes, and the decoders of
// arguments, boot faults, other modules' HOBs and the starting CMOS image.
// Uses the reference model's image and fault types only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "CmosModel.h"

namespace fuzz {

class Input {
 public:
  Input(const uint8_t *Data, size_t Size) : Data(Data), Size(Size) {}
  bool Done() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  uint32_t Word() {
    uint32_t Value = 0;
    for (int I = 0; I < 4; ++I) {
      Value |= uint32_t{Byte()} << (8 * I);
    }
    return Value;
  }

 private:
  const uint8_t *Data;
  size_t Size;
  size_t At = 0;
};

enum class Op : uint8_t {
  GetSize,
  Read,
  Write,
  Reset,
  OutsideWrite,
  OutsideWriteFixed,
  SetValid,
  HoldRtc,
  Reboot,
  OutsideAliasLowField,
  HobListFails,
  MoveToPermanentMemory,
  PlantHob,
  Timer,
  Count
};

struct Args {
  bool NullBuffer;
  uint32_t Count;
  uint32_t Offset;
};

struct BootPlan {
  model::Faults Faults;
  bool AfterMove;         // dispatched once the Foundation runs from permanent memory
  unsigned PlantedHobs;   // other modules' HOBs in the list before the boot
};

// Another module's HOB. Kinds: 0 a GUID HOB under the mirror's name, 1 one
// under another name (both at least 24 bytes); 2 a GUID HOB shorter than its
// header or its name (HobLength 0..23; below 8 the list is damaged from there
// on); 3 a HOB of another type that carries the mirror's name at byte 8.
struct ForeignHob {
  uint8_t Kind;
  uint16_t Length;
  uint8_t Fill;
};

// Offsets and counts: mostly small, with 32-bit values (which the fuzzer's
// compare tracing steers to the boundaries) and offsets just below 2^32.
Args DecodeArgs(Input &In);

// Rewrites a low checksum field in another raw form that decodes to the same
// value: bit 7 of the value may come from bit 7 of the first byte, bit 0 of
// the second, or both. False when the value has bit 7 clear (no other form).
bool AliasLowField(uint8_t &Byte0, uint8_t &Byte1, uint8_t Choice);

BootPlan DecodeBoot(uint8_t Bits);

ForeignHob DecodeHob(Input &In);

std::string Describe(const char *Format, uint64_t A = 0, uint64_t B = 0, uint64_t C = 0);

std::string ArgsText(const Args &A);

// The starting image: as given; with a sound 0x30/0x31 pair and both checksums
// valid; the same with a stale low field over a valid full one; with both
// checksums valid over a broken pair; or with the low field in another raw
// form of its value, entering the full checksum as found (mode 4) or with the
// full checksum computed over that form (mode 5).
void ShapeImage(model::Image &Image, uint8_t Mode, Input &In);

}  // namespace fuzz
