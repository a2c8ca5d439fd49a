#include "CmosModel.h"

namespace model {

namespace {

constexpr unsigned kFirstUser = 0x0E;
constexpr unsigned kPaired = 0x30;
constexpr unsigned kComplement = 0x31;
constexpr unsigned kLowField = 0x3E;
constexpr unsigned kFullField = 0x58;
constexpr unsigned kRegisterA = 0x0A;
constexpr unsigned kRegisterB = 0x0B;
constexpr unsigned kLastGuarded = 0x09;
constexpr unsigned kPolls = 100;
constexpr uint8_t kKeptAboveLow[] = {0x57, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};

unsigned ParityOfLowBits(unsigned Value, unsigned Bits) {
  unsigned Parity = 0;
  for (unsigned Bit = 0; Bit < Bits; ++Bit) {
    Parity ^= (Value >> Bit) & 1u;
  }
  return Parity;
}

// The step value for index i, worked out from its bits each time rather than
// kept in a table: bit 0 the parity of all eight bits, bit 7 + k the parity of
// the lowest k + 1 bits.
uint16_t StepValue(unsigned Index) {
  unsigned Value = ParityOfLowBits(Index, 8);
  for (unsigned K = 0; K < 7; ++K) {
    Value |= ParityOfLowBits(Index, K + 1) << (7 + K);
  }
  return static_cast<uint16_t>(Value);
}

}  // namespace

uint16_t ChecksumOver(const Image &Bytes, unsigned First, unsigned Last) {
  unsigned R = 0;
  for (unsigned N = First; N <= Last; ++N) {
    const unsigned Index = (R ^ Bytes[N]) & 0xFFu;
    R = ((R >> 7) & 0xFEu) ^ StepValue(Index);
  }
  return static_cast<uint16_t>(R);
}

uint16_t DecodeLow(uint8_t Byte0, uint8_t Byte1) {
  return static_cast<uint16_t>((Byte0 | (unsigned{Byte1} << 7)) & 0xFFFFu);
}

uint16_t DecodeFull(uint8_t Byte0, uint8_t Byte1) {
  return static_cast<uint16_t>((unsigned{Byte0} << 8) | Byte1);
}

void StoreLow(Image &Bytes, uint16_t Value) {
  Bytes[kLowField] = static_cast<uint8_t>(Value & 0xFFu);
  Bytes[kLowField + 1] = static_cast<uint8_t>((Value >> 7) & 0xFEu);
}

void StoreFull(Image &Bytes, uint16_t Value) {
  Bytes[kFullField] = static_cast<uint8_t>(Value >> 8);
  Bytes[kFullField + 1] = static_cast<uint8_t>(Value & 0xFFu);
}

void Recompute(Image &Bytes) {
  StoreLow(Bytes, ChecksumOver(Bytes, kFirstUser, kLowField - 1));
  StoreFull(Bytes, 0);
  StoreFull(Bytes, ChecksumOver(Bytes, kFirstUser, 0xFF));
}

bool ChecksumsHold(const Image &Bytes) {
  if (DecodeLow(Bytes[kLowField], Bytes[kLowField + 1]) !=
      ChecksumOver(Bytes, kFirstUser, kLowField - 1)) {
    return false;
  }
  Image Zeroed = Bytes;
  StoreFull(Zeroed, 0);
  return DecodeFull(Bytes[kFullField], Bytes[kFullField + 1]) == ChecksumOver(Zeroed, kFirstUser, 0xFF);
}

Image Delivered(const Image &Cmos) {
  Image View{};
  for (unsigned N = kFirstUser; N < 256; ++N) {
    View[N] = Cmos[N];
  }
  if ((Cmos[kPaired] ^ Cmos[kComplement]) != 0xFF) {
    View[kPaired] = 0;
  }
  return View;
}

bool UpdateFlag::Read() {
  switch (Kind) {
    case Mode::Never:
      return false;
    case Mode::Always:
      return true;
    case Mode::NextPolls:
      if (Polls > 0) {
        --Polls;
        return true;
      }
      return false;
  }
  return false;
}

// A byte from the device as the port returns it: register A carries the
// scripted UIP flag in bit 7.
uint8_t Machine::HardwareByte(uint8_t Offset) {
  if (Offset == kRegisterA) {
    const bool Set = Uip.Read();
    return static_cast<uint8_t>((Cmos[kRegisterA] & 0x7F) | (Set ? 0x80 : 0));
  }
  return Cmos[Offset];
}

// One byte for a range read: from the mirror's view above the RTC registers,
// else from the hardware, with the time and date registers only outside an
// update cycle. False on a timeout.
bool Machine::Source(const Image *View, uint8_t Offset, uint8_t &Value) {
  if (View != nullptr && Offset >= kFirstUser) {
    Value = (*View)[Offset];
    return true;
  }
  if (Offset > kLastGuarded) {
    Value = HardwareByte(Offset);
    return true;
  }
  for (unsigned Poll = 0; Poll < kPolls; ++Poll) {
    if (!Uip.Read()) {
      Value = HardwareByte(Offset);
      return true;
    }
  }
  return false;
}

// The mirror brought into step: reloaded from CMOS when Valid is 0 or when
// either decoded checksum field differs from the hardware's.
Hob *Machine::MirrorHob() {
  for (Hob &H : Hobs) {
    if (H.Length < 8) {
      return nullptr;  // a HOB that cannot be stepped over ends the walk
    }
    if (H.MirrorName && H.HoldsRecord()) {
      return &H;
    }
  }
  return nullptr;
}

Image *Machine::SyncMirror() {
  Hob *H = HobListFails ? nullptr : MirrorHob();
  if (H == nullptr) {
    return nullptr;
  }
  Image &Mirror = H->Bytes;
  bool Reload = H->Valid == 0;
  if (!Reload) {
    Reload = DecodeLow(Cmos[kLowField], Cmos[kLowField + 1]) !=
                 DecodeLow(Mirror[kLowField], Mirror[kLowField + 1]) ||
             DecodeFull(Cmos[kFullField], Cmos[kFullField + 1]) !=
                 DecodeFull(Mirror[kFullField], Mirror[kFullField + 1]);
  }
  if (Reload) {
    for (unsigned N = kFirstUser; N < 256; ++N) {
      Mirror[N] = Cmos[N];
    }
    H->Valid = 1;
  }
  return &Mirror;
}

uint32_t StallTicks(uint32_t DivideConfiguration, uint32_t Microseconds) {
  // The divide value sits in bits 0, 1 and 3; the divisor is 2^((value + 1) mod 8).
  const unsigned Value = ((DivideConfiguration >> 1) & 4u) | (DivideConfiguration & 3u);
  const uint32_t Frequency = 1333000000u / (1u << ((Value + 1) % 8));
  return static_cast<uint32_t>(uint64_t{Frequency} * Microseconds / 1000000u);
}

bool Machine::MirrorAgreesAfterSync() const {
  Machine Copy = *this;
  const Image *View = Copy.SyncMirror();
  if (View == nullptr) {
    return true;
  }
  for (unsigned N = kFirstUser; N < 256; ++N) {
    if ((*View)[N] != Cmos[N]) {
      return false;
    }
  }
  return true;
}

bool Machine::ReadInto(uint8_t *Buffer, uint32_t Count, uint32_t Offset) {
  const Image *View = SyncMirror();
  for (uint32_t I = 0; I < Count; ++I) {
    const uint8_t At = static_cast<uint8_t>(Offset + I);
    if (!Source(View, At, Buffer[I])) {
      return false;
    }
    if (At == kPaired) {
      uint8_t Other = 0;
      if (!Source(View, kComplement, Other)) {
        return false;
      }
      if ((Buffer[I] ^ Other) != 0xFF) {
        Buffer[I] = 0;
      }
    }
  }
  return true;
}

Status Machine::Read(bool BufferNull, uint32_t Count, uint32_t Offset, std::vector<uint8_t> &Buffer) {
  if (BufferNull || Count == 0 || uint64_t{Offset} + Count > 256) {
    return Status::InvalidParameter;
  }
  return ReadInto(Buffer.data(), Count, Offset) ? Status::Success : Status::Timeout;
}

Status Machine::Write(const uint8_t *Buffer, uint32_t Count, uint32_t Offset) {
  if (Buffer == nullptr || Count == 0 || uint64_t{Offset} + Count > 256 || Offset < kFirstUser) {
    return Status::InvalidParameter;
  }
  Image Work{};
  ReadInto(&Work[kFirstUser], 256 - kFirstUser, kFirstUser);
  for (uint32_t I = 0; I < Count; ++I) {
    const unsigned At = Offset + I;
    if (At == kComplement) {
      continue;
    }
    Work[At] = Buffer[I];
    if (At == kPaired) {
      Work[kComplement] = static_cast<uint8_t>(~Buffer[I]);
    }
  }
  Recompute(Work);
  Image *Mirror = SyncMirror();
  for (unsigned N = kFirstUser; N < 256; ++N) {
    if (Mirror == nullptr) {
      Cmos[N] = Work[N];
    } else if ((*Mirror)[N] != Work[N]) {
      Cmos[N] = Work[N];
      (*Mirror)[N] = Work[N];
    }
  }
  return Status::Success;
}

// The reset image: 0x0E..0x3F and the kept offsets from the hardware, all
// else zero, fresh checksums; then stored through the range write.
void Machine::ResetInto(Image &Work) {
  Work.fill(0);
  for (unsigned N = kFirstUser; N <= kLowField + 1; ++N) {
    Work[N] = Cmos[N];
  }
  for (uint8_t N : kKeptAboveLow) {
    Work[N] = Cmos[N];
  }
  Recompute(Work);
  Write(&Work[kFirstUser], 256 - kFirstUser, kFirstUser);
}

Status Machine::Reset() {
  Image Scratch{};
  ResetInto(Scratch);
  return Status::Success;
}

void Machine::Restart() {
  Hobs.clear();
  Variables.clear();
  PpiInstalled = false;
  HobListFails = false;
}

Status Machine::Boot(const Faults &F, size_t OwnHobOffset) {
  Variables.clear();
  PpiInstalled = false;

  // RTC initialisation: A takes 0x26; B is set and then cleared in bit 7.
  Cmos[kRegisterA] = 0x26;
  Cmos[kRegisterB] = static_cast<uint8_t>(Cmos[kRegisterB] | 0x80);
  Cmos[kRegisterB] = static_cast<uint8_t>(Cmos[kRegisterB] & 0x7F);

  Image Boot{};
  ReadInto(&Boot[kFirstUser], 256 - kFirstUser, kFirstUser);

  LastBoot = BootOutcome::Healthy;
  const uint16_t Low = ChecksumOver(Boot, kFirstUser, kLowField - 1);
  if (Low != DecodeLow(Boot[kLowField], Boot[kLowField + 1])) {
    StoreLow(Boot, Low);
    Cmos[kLowField] = Boot[kLowField];
    Cmos[kLowField + 1] = Boot[kLowField + 1];
    LastBoot = BootOutcome::LowRepaired;
  }
  Image Zeroed = Boot;
  StoreFull(Zeroed, 0);
  BootImage = Boot;
  if (ChecksumOver(Zeroed, kFirstUser, 0xFF) != DecodeFull(Boot[kFullField], Boot[kFullField + 1])) {
    LastBoot = BootOutcome::Recovered;
    if (!F.NoVariablePpi && !F.LocatePpiReturnsNull) {
      Variables.push_back(Boot);
    }
    ResetInto(Boot);
  }

  if (!F.CreateHobFails && !F.CreateHobReturnsNull) {
    Hob Own;
    // The stand-in rounds the 0x11C asked for up to a multiple of 8.
    Own.Length = 0x120;
    Own.MirrorName = true;
    Own.Own = true;
    Own.Offset = OwnHobOffset;
    Own.Valid = 1;
    Own.Bytes = Boot;
    Hobs.push_back(Own);
  }
  PpiInstalled = !F.InstallPpiFails;
  return F.InstallPpiFails ? Status::InstallFailed : Status::Success;
}

const char *Name(Status S) {
  switch (S) {
    case Status::Success:
      return "success";
    case Status::InvalidParameter:
      return "invalid parameter";
    case Status::Timeout:
      return "timeout";
    case Status::InstallFailed:
      return "InstallPpi's failure";
  }
  return "?";
}

const char *Name(BootOutcome O) {
  switch (O) {
    case BootOutcome::Healthy:
      return "healthy";
    case BootOutcome::LowRepaired:
      return "low repaired";
    case BootOutcome::Recovered:
      return "recovered";
  }
  return "?";
}

}  // namespace model
