// A reference model of what CMOS, the mirror HOB and the saved variable hold
// after each operation of the CMOS PEIM, kept as whole 256-byte images. It
// shares no code with the module: its checksum, field forms, mirror, range and
// reset rules are its own, so that a fault in the module shows as a difference.
// Test code only.
#ifndef CMOS_MODEL_H_
#define CMOS_MODEL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace model {

using Image = std::array<uint8_t, 256>;

// Checksum arithmetic and the two field forms.
uint16_t ChecksumOver(const Image &Bytes, unsigned First, unsigned Last);
uint16_t DecodeLow(uint8_t Byte0, uint8_t Byte1);
uint16_t DecodeFull(uint8_t Byte0, uint8_t Byte1);
void StoreLow(Image &Bytes, uint16_t Value);
void StoreFull(Image &Bytes, uint16_t Value);
// Both checksums brought up to date: the low one first, then the full one
// over the range with its own field as two zero bytes.
void Recompute(Image &Bytes);
// Whether both stored fields hold what the checksums of the image are.
bool ChecksumsHold(const Image &Bytes);
// The region 0x0E..0xFF as a range read delivers it from these bytes: 0x30 as
// 0 unless 0x31 holds its complement; 0x00..0x0D zero.
Image Delivered(const Image &Cmos);

enum class Status { Success, InvalidParameter, Timeout, InstallFailed };

// Platform faults at one boot.
struct Faults {
  bool NoVariablePpi = false;
  bool CreateHobFails = false;
  bool InstallPpiFails = false;
  // Success with a NULL pointer: taken as no PPI, and as no HOB.
  bool LocatePpiReturnsNull = false;
  bool CreateHobReturnsNull = false;
};

// A HOB of the list after the Foundation's own handoff HOB, as the model sees
// it, in list order.
struct Hob {
  uint16_t Type = 0x0004;
  uint16_t Length = 0;     // HobLength as stored
  bool MirrorName = false; // a GUID under the mirror's name at byte 8
  bool Own = false;        // the one the entry created
  size_t Offset = 0;       // where it lies in the stand-in's list, for the comparison
  // The record after the 24-byte header, for a HOB that can hold one.
  uint8_t Valid = 0;
  Image Bytes{};

  // Long enough for the GUID HOB header, Valid and the image.
  bool HoldsRecord() const { return Type == 0x0004 && Length >= 24 + 1 + 256; }
};

// The tick count of a stall: the APIC timer's input clock divided as bits 0,
// 1 and 3 of the Divide Configuration Register say, times the microseconds.
uint32_t StallTicks(uint32_t DivideConfiguration, uint32_t Microseconds);

enum class BootOutcome { Healthy, LowRepaired, Recovered };

// Register A's update-in-progress flag as the simulated RTC scripts it.
struct UpdateFlag {
  enum class Mode { Never, Always, NextPolls } Kind = Mode::Never;
  uint32_t Polls = 0;
  // One read of register A: whether UIP is set.
  bool Read();
};

class Machine {
 public:
  Image Cmos{};
  // The HOBs after the handoff HOB: planted by other modules and the
  // module's own, in list order.
  std::vector<Hob> Hobs;
  // The "RtcData0000" images saved during the current boot, in order.
  std::vector<Image> Variables;
  bool PpiInstalled = false;
  // GetHobList failing: the module then finds no mirror, though the HOB is there.
  bool HobListFails = false;
  UpdateFlag Uip;
  BootOutcome LastBoot = BootOutcome::Healthy;
  // The boot image as the boot read and the verification left it.
  Image BootImage{};

  // Where the stand-in places the first HOB after its 56-byte handoff HOB.
  static constexpr size_t kFirstHobOffset = 56;
  // A new boot's HOB list and PPI database; CMOS keeps its bytes.
  void Restart();
  // The HOB another module adds to the list now.
  void PlantHob(const Hob &H) { Hobs.push_back(H); }
  // The boot; a HOB the entry creates lands at OwnHobOffset.
  Status Boot(const Faults &F, size_t OwnHobOffset = kFirstHobOffset);
  uint32_t GetSize() const { return 256; }
  // Buffer holds the caller's bytes before the call; the model writes into it
  // what the module must deliver. Count and Offset are taken as the caller gave them.
  Status Read(bool BufferNull, uint32_t Count, uint32_t Offset, std::vector<uint8_t> &Buffer);
  Status Write(const uint8_t *Buffer, uint32_t Count, uint32_t Offset);
  Status Reset();

  // Another agent writing CMOS behind the module's back.
  void OutsideWrite(uint8_t Offset, uint8_t Value) { Cmos[Offset] = Value; }
  // ... and storing both checksum fields for what CMOS then holds.
  void OutsideFixFields() { Recompute(Cmos); }
  // The HOB that counts as the mirror: the first GUID HOB under the mirror's
  // name that holds the record, before any HOB shorter than its header ends
  // the walk; nullptr when there is none. GetHobList failing hides it from
  // the module, not from this.
  Hob *MirrorHob();
  const Hob *MirrorHob() const { return const_cast<Machine *>(this)->MirrorHob(); }

  // Whether the mirror, once brought into step, will equal CMOS over 0x0E..0xFF
  // (or there is none): the condition under which a write must leave valid fields.
  bool MirrorAgreesAfterSync() const;

 private:
  Image *SyncMirror();
  uint8_t HardwareByte(uint8_t Offset);
  bool Source(const Image *View, uint8_t Offset, uint8_t &Value);
  bool ReadInto(uint8_t *Buffer, uint32_t Count, uint32_t Offset);
  void ResetInto(Image &Work);
};

const char *Name(Status S);
const char *Name(BootOutcome O);

}  // namespace model

#endif
