// CMOS images for whole-boot and reset tests, with a checksum of the tests' own
// that is built from the bit rule of the table, not from the module's table, so
// that an expected image never comes out of the code under test.
#ifndef CMOS_TEST_IMAGES_H_
#define CMOS_TEST_IMAGES_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "SimPlatform.h"

namespace testimg {

using Image = std::vector<uint8_t>;

// The names the module publishes and looks up, written out here so that a
// wrong constant in the module shows.
constexpr EFI_GUID kCmosAccessPpiGuid = {0x13CFE225, 0xE07B, 0x40F3, {0x97, 0x03, 0xEB, 0xE9, 0x93, 0x18, 0x76, 0x6E}};
constexpr EFI_GUID kCmosMirrorHobGuid = {0x06555B96, 0xCDC9, 0x4226, {0x90, 0x5F, 0x2F, 0x3A, 0x51, 0x74, 0xC5, 0xEB}};
constexpr EFI_GUID kVariableWritePpiGuid = {0xCCEE425A, 0x63DE, 0x45AB, {0xBA, 0x0F, 0xE9, 0xD7, 0xAF, 0xC5, 0xDA, 0xC8}};
constexpr EFI_GUID kRtcDataVariableGuid = {0x5B0A9C37, 0x71E2, 0x4F08, {0xB6, 0xD4, 0x2E, 0x93, 0xA7, 0xC1, 0xF5, 0x60}};

// Parity of the lowest Bits bits of I.
inline uint16_t Parity(unsigned I, unsigned Bits) {
  unsigned P = 0;
  for (unsigned B = 0; B < Bits; ++B) {
    P ^= (I >> B) & 1;
  }
  return static_cast<uint16_t>(P);
}

inline uint16_t TableEntry(unsigned I) {
  uint16_t E = Parity(I, 8);
  for (unsigned K = 0; K <= 6; ++K) {
    E = static_cast<uint16_t>(E | (Parity(I, K + 1) << (7 + K)));
  }
  return E;
}

inline uint16_t Checksum(const Image &Bytes, unsigned First, unsigned Last) {
  uint16_t R = 0;
  for (unsigned N = First; N <= Last; ++N) {
    const unsigned I = (R ^ Bytes[N]) & 0xFF;
    R = static_cast<uint16_t>(((R >> 7) & 0xFE) ^ TableEntry(I));
  }
  return R;
}

inline uint16_t LowField(const Image &B) { return static_cast<uint16_t>(B[0x3E] | (B[0x3F] << 7)); }
inline uint16_t FullField(const Image &B) { return static_cast<uint16_t>((B[0x58] << 8) | B[0x59]); }

inline void SetLowField(Image &B, uint16_t V) {
  B[0x3E] = static_cast<uint8_t>(V & 0xFF);
  B[0x3F] = static_cast<uint8_t>((V >> 7) & 0xFE);
}

inline void SetFullField(Image &B, uint16_t V) {
  B[0x58] = static_cast<uint8_t>(V >> 8);
  B[0x59] = static_cast<uint8_t>(V & 0xFF);
}

inline uint16_t FullOver(Image B) {
  SetFullField(B, 0);
  return Checksum(B, 0x0E, 0xFF);
}

// Stores fresh low and full checksums in B.
inline void Seal(Image &B) {
  SetLowField(B, Checksum(B, 0x0E, 0x3D));
  SetFullField(B, FullOver(B));
}

inline bool LowValid(const Image &B) { return LowField(B) == Checksum(B, 0x0E, 0x3D); }
inline bool FullValid(const Image &B) { return FullField(B) == FullOver(B); }

// A board image: RTC registers holding a time, distinct bytes in 0x0E..0xFF,
// a sound 0x30/0x31 pair and valid checksums.
inline Image Healthy(uint8_t Seed = 0x11) {
  Image B(256);
  const uint8_t Rtc[14] = {0x45, 0x00, 0x30, 0x00, 0x12, 0x00, 0x03, 0x23, 0x12, 0x26,
                           0x26, 0x02, 0x00, 0x80};
  for (unsigned N = 0; N < 14; ++N) {
    B[N] = Rtc[N];
  }
  for (unsigned N = 0x0E; N < 256; ++N) {
    B[N] = static_cast<uint8_t>(N * 73 + Seed);
  }
  B[0x31] = static_cast<uint8_t>(~B[0x30]);
  Seal(B);
  return B;
}

// The image a reset builds from what the hardware holds: 0x0E..0x3F, 0x57 and
// 0x78..0x7F kept, the rest zero, checksums over it. With StoredPair, 0x31 is
// the complement of 0x30, as the range write stores it; without, 0x31 is the
// hardware's byte, as the reset's own image keeps it.
inline Image Reset(const Image &Hw, bool StoredPair) {
  Image W(256, 0);
  for (unsigned N = 0x0E; N <= 0x3F; ++N) {
    W[N] = Hw[N];
  }
  W[0x57] = Hw[0x57];
  for (unsigned N = 0x78; N <= 0x7F; ++N) {
    W[N] = Hw[N];
  }
  if (StoredPair) {
    W[0x31] = static_cast<uint8_t>(~W[0x30]);
  }
  Seal(W);
  return W;
}

inline Image Slice(const uint8_t *Bytes, unsigned First, unsigned Last) {
  return Image(Bytes + First, Bytes + Last + 1);
}
inline Image Slice(const Image &B, unsigned First, unsigned Last) { return Slice(B.data(), First, Last); }

// CMOS byte writes (offset, value) made by the port traffic, following the
// index written to 0x70 (without its NMI bit) and 0x72.
inline std::vector<std::pair<uint8_t, uint8_t>> CmosWrites(const std::vector<sim::Event> &Ports) {
  std::vector<std::pair<uint8_t, uint8_t>> Writes;
  uint8_t Index[2] = {0, 0x80};
  for (const sim::Event &E : Ports) {
    if (E.Kind != sim::EventKind::PortWrite) {
      continue;
    }
    const uint8_t V = static_cast<uint8_t>(E.Value);
    switch (E.Address) {
      case 0x70: Index[0] = V & 0x7F; break;
      case 0x72: Index[1] = V; break;
      case 0x71: Writes.emplace_back(Index[0], V); break;
      case 0x73: Writes.emplace_back(Index[1], V); break;
      default: break;
    }
  }
  return Writes;
}

// The writes that store every offset 0x0E..0xFF of B in ascending order.
inline std::vector<std::pair<uint8_t, uint8_t>> WholeStore(const Image &B) {
  std::vector<std::pair<uint8_t, uint8_t>> Writes;
  for (unsigned N = 0x0E; N < 256; ++N) {
    Writes.emplace_back(static_cast<uint8_t>(N), B[N]);
  }
  return Writes;
}

// The port traffic of one CMOS byte write, bank by bit 7 of the offset.
inline void AppendWrite(std::vector<sim::Event> &To, uint8_t Offset, uint8_t Value) {
  const uint16_t Port = Offset < 0x80 ? 0x70 : 0x72;
  To.push_back(sim::Out(Port, Offset));
  To.push_back(sim::Out(static_cast<uint16_t>(Port + 1), Value));
}

// The port traffic of one hardware CMOS read, bank by bit 7 of the offset.
inline void AppendRead(std::vector<sim::Event> &To, uint8_t Offset, uint8_t Value) {
  const uint16_t Port = Offset < 0x80 ? 0x70 : 0x72;
  To.push_back(sim::Out(Port, Offset));
  To.push_back(sim::In(static_cast<uint16_t>(Port + 1), Value));
}

// The four reads of the hardware's checksum bytes that every mirror check makes.
inline void AppendFieldChecks(std::vector<sim::Event> &To, const Image &Hw) {
  for (uint8_t Offset : {0x3E, 0x3F, 0x58, 0x59}) {
    AppendRead(To, Offset, Hw[Offset]);
  }
}

// A reload: every offset 0x0E..0xFF read from the hardware, in ascending order.
inline void AppendReload(std::vector<sim::Event> &To, const Image &Hw) {
  for (unsigned Offset = 0x0E; Offset < 256; ++Offset) {
    AppendRead(To, static_cast<uint8_t>(Offset), Hw[Offset]);
  }
}

// What a write must leave in 0x0E..0xFF: the read's view of Before (0x30 as 0
// while the pair is broken) with the caller's bytes over it, 0x31 derived
// from 0x30 and never taken from the caller, both checksums recomputed.
inline Image AfterWrite(const Image &Before, uint32_t Offset, const std::vector<uint8_t> &Bytes) {
  Image W = Before;
  if ((W[0x30] ^ W[0x31]) != 0xFF) {
    W[0x30] = 0;
  }
  for (size_t I = 0; I < Bytes.size(); ++I) {
    const uint32_t O = Offset + static_cast<uint32_t>(I);
    if (O == 0x31) {
      continue;
    }
    W[O] = Bytes[I];
    if (O == 0x30) {
      W[0x31] = static_cast<uint8_t>(~Bytes[I]);
    }
  }
  Seal(W);
  return W;
}

// Offsets 0x0E..0xFF, ascending, where A and B differ.
inline std::vector<unsigned> Differences(const Image &A, const Image &B) {
  std::vector<unsigned> D;
  for (unsigned O = 0x0E; O < 256; ++O) {
    if (A[O] != B[O]) {
      D.push_back(O);
    }
  }
  return D;
}

}  // namespace testimg

#endif
