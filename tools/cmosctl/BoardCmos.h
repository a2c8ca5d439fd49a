// CMOS of the running board as Linux user space reaches it: offsets 0x0E..0xFF
// through the rtc-cmos nvmem device, or through /dev/port's index/data pairs.
// Offsets 0x00..0x0D are the RTC's live registers and are never read or
// written here.
#ifndef CMOSCTL_BOARD_CMOS_H_
#define CMOSCTL_BOARD_CMOS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BoardLock.h"
#include "ImageFile.h"

namespace cmosctl {

// The kernel's rtc-cmos nvmem device: file offset k holds CMOS offset 0x0E + k, 242 bytes.
constexpr const char *kNvmemDevice = "/sys/bus/nvmem/devices/cmos_nvram0/nvmem";
constexpr const char *kPortDevice = "/dev/port";
constexpr const char *kNvramDevice = "/dev/nvram";

// One byte access of the board; Error says why it failed.
class BoardCmos {
 public:
  virtual ~BoardCmos() = default;
  // "rtc-cmos nvmem device" or "/dev/port (index/data ports ...)".
  virtual std::string Describe() const = 0;
  // Offsets 0x0E..0xFF into Image, 0x00..0x0D set to 0; UsageError on a failure or a short read.
  virtual void ReadAll(CmosImage &Image) = 0;
  virtual bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &Error) = 0;
  virtual bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) = 0;

  // The locks this run holds on the board's devices, released with the board.
  std::vector<HeldLock> Locks;
};

// Byte-wide I/O ports, as /dev/port offers them (file offset = port number).
class PortIo {
 public:
  virtual ~PortIo() = default;
  virtual bool In(uint16_t Port, uint8_t &Value, std::string &Error) = 0;
  virtual bool Out(uint16_t Port, uint8_t Value, std::string &Error) = 0;
};

// CMOS through the RTC's index/data pairs: 0x70/0x71 for 0x00..0x7F, 0x72/0x73
// for 0x80..0xFF, the index byte being the whole offset (as the module writes it).
std::unique_ptr<BoardCmos> MakePortCmos(std::unique_ptr<PortIo> Ports, const std::string &Name);

// The rtc-cmos nvmem device open at Descriptor (which the board then owns), named Path in messages.
std::unique_ptr<BoardCmos> MakeNvmemCmos(int Descriptor, const std::string &Path);

// Ports at the file offsets of the file open at Descriptor (which it then
// owns), as /dev/port offers them.
std::unique_ptr<PortIo> MakeFilePortIo(int Descriptor);

}  // namespace cmosctl

#endif
