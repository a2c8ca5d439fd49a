#include "CmosExpectation.h"

#include "KernelSupport.h"

namespace kernel {

namespace {

uint32_t Parity(uint32_t Value) {
  uint32_t Bit = 0;
  while (Value != 0) {
    Bit ^= Value & 1;
    Value >>= 1;
  }
  return Bit;
}

// Bit 0: parity of the byte; bit 7 + k: parity of its lowest k + 1 bits.
uint16_t TableEntry(uint32_t Byte) {
  uint32_t Entry = Parity(Byte);
  for (uint32_t K = 0; K < 7; ++K) {
    Entry |= Parity(Byte & ((2u << K) - 1)) << (7 + K);
  }
  return static_cast<uint16_t>(Entry);
}

}  // namespace

uint16_t ChecksumOver(const uint8_t *Image, uint32_t First, uint32_t Last) {
  uint32_t R = 0;
  for (uint32_t Offset = First; Offset <= Last; ++Offset) {
    R = ((R >> 7) & 0xFE) ^ TableEntry((R ^ Image[Offset]) & 0xFF);
  }
  return static_cast<uint16_t>(R);
}

uint16_t LowField(const uint8_t *Image) { return static_cast<uint16_t>(Image[0x3E] | (Image[0x3F] << 7)); }
uint16_t FullField(const uint8_t *Image) { return static_cast<uint16_t>((Image[0x58] << 8) | Image[0x59]); }

void SetLowField(uint8_t *Image, uint16_t Value) {
  Image[0x3E] = static_cast<uint8_t>(Value);
  Image[0x3F] = static_cast<uint8_t>((Value >> 7) & 0xFE);
}

void SetFullField(uint8_t *Image, uint16_t Value) {
  Image[0x58] = static_cast<uint8_t>(Value >> 8);
  Image[0x59] = static_cast<uint8_t>(Value);
}

namespace {

uint16_t FullChecksumOf(const uint8_t *Image) {
  uint8_t Copy[256];
  BytesCopy(Copy, Image, 256);
  SetFullField(Copy, 0);
  return ChecksumOver(Copy, 0x0E, 0xFF);
}

}  // namespace

void RecomputeChecksums(uint8_t *Image) {
  SetLowField(Image, ChecksumOver(Image, 0x0E, 0x3D));
  SetFullField(Image, FullChecksumOf(Image));
}

bool LowChecksumValid(const uint8_t *Image) { return LowField(Image) == ChecksumOver(Image, 0x0E, 0x3D); }
bool FullChecksumValid(const uint8_t *Image) { return FullField(Image) == FullChecksumOf(Image); }

void PredictBoot(const uint8_t *Hardware, BootOutcome &Out) {
  BytesZero(&Out, sizeof(Out));
  uint8_t *Boot = Out.BootImage;
  for (uint32_t Offset = 0x0E; Offset < 256; ++Offset) Boot[Offset] = Hardware[Offset];
  if ((Boot[0x30] ^ Boot[0x31]) != 0xFF) Boot[0x30] = 0;
  // RTC setup, then 242 index/data pairs and one more for 0x31.
  Out.LowerPairs = 5 + (0x80 - 0x0E) + 1;
  Out.UpperPairs = 128;

  uint8_t Cmos[256];  // the hardware as the boot leaves it
  BytesCopy(Cmos, Hardware, 256);
  const uint16_t Low = ChecksumOver(Boot, 0x0E, 0x3D);
  if (LowField(Boot) != Low) {
    SetLowField(Boot, Low);
    Cmos[0x3E] = Boot[0x3E];
    Cmos[0x3F] = Boot[0x3F];
    Out.LowRepaired = true;
    Out.LowerPairs += 2;
  }
  Out.Recovery = !FullChecksumValid(Boot);
  if (!Out.Recovery) {
    BytesCopy(Out.MirrorImage, Boot, 256);
    BytesCopy(Out.Stored, Cmos, 256);
    return;
  }

  // The reset: 0x0E..0x3F and the preserved offsets from the hardware, zeros elsewhere.
  uint8_t *Reset = Out.MirrorImage;
  for (uint32_t Offset = 0x0E; Offset <= 0x3F; ++Offset) Reset[Offset] = Cmos[Offset];
  static const uint8_t Preserved[] = {0x57, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};
  for (uint8_t Offset : Preserved) Reset[Offset] = Cmos[Offset];
  RecomputeChecksums(Reset);
  // Its range write stores 0x31 as the complement of 0x30 and checksums to match,
  // all 242 bytes, since no mirror exists yet.
  BytesCopy(Out.Stored, Reset, 256);
  Out.Stored[0x31] = static_cast<uint8_t>(~Reset[0x30]);
  RecomputeChecksums(Out.Stored);
  Out.LowerPairs += (0x40 - 0x0E) + 9;            // the reset's own reads
  Out.LowerPairs += (0x80 - 0x0E) + 1 + (0x80 - 0x0E);  // the write's read, then its writes
  Out.UpperPairs += 128 + 128;
}

void ApplyWrite(uint8_t *View, const uint8_t *Buffer, uint32_t Count, uint32_t Offset) {
  if ((View[0x30] ^ View[0x31]) != 0xFF) View[0x30] = 0;
  for (uint32_t Index = 0; Index < Count; ++Index) {
    const uint32_t At = Offset + Index;
    if (At == 0x31) continue;
    View[At] = Buffer[Index];
    if (At == 0x30) View[0x31] = static_cast<uint8_t>(~Buffer[Index]);
  }
  RecomputeChecksums(View);
}

}  // namespace kernel
