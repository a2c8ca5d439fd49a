// A reference model of what CMOS, the mirror HOB and the saved variable hold
// after each operation of the CMOS PEIM, kept as whole 256-byte images. It
// shares no code with the module: its checksum, field forms, mirror, range and
// reset rules are its own, so that a fault in the module shows as a difference.
// Test code only.
#ifndef CMOS_MODEL_H_
#define CMOS_MODEL_H_

#include <array>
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
};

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
  bool MirrorExists = false;
  uint8_t MirrorValid = 0;
  Image Mirror{};
  // The "RtcData0000" images saved during the current boot, in order.
  std::vector<Image> Variables;
  bool PpiInstalled = false;
  // GetHobList failing: the module then finds no mirror, though the HOB is there.
  bool HobListFails = false;
  UpdateFlag Uip;
  BootOutcome LastBoot = BootOutcome::Healthy;
  // The boot image as the boot read and the verification left it.
  Image BootImage{};

  // A boot on a fresh HOB list and PPI database; CMOS keeps its bytes.
  Status Boot(const Faults &F);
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
  void ClearValid() {
    if (MirrorExists) {
      MirrorValid = 0;
    }
  }

  // Whether the mirror, once brought into step, will equal CMOS over 0x0E..0xFF
  // (or there is none): the condition under which a write must leave valid fields.
  bool MirrorAgreesAfterSync() const;

 private:
  const Image *SyncMirror();
  uint8_t HardwareByte(uint8_t Offset);
  bool Source(const Image *View, uint8_t Offset, uint8_t &Value);
  bool ReadInto(uint8_t *Buffer, uint32_t Count, uint32_t Offset);
  void ResetInto(Image &Work);
};

const char *Name(Status S);
const char *Name(BootOutcome O);

}  // namespace model

#endif
