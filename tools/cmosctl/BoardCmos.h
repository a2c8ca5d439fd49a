// CMOS of the running board as Linux user space reaches it: offsets 0x0E..0xFF
// through the rtc-cmos nvmem device, or through /dev/port's index/data pairs.
// Offsets 0x00..0x0D are the RTC's live registers and are never read or
// written here.
#ifndef CMOSCTL_BOARD_CMOS_H_
#define CMOSCTL_BOARD_CMOS_H_

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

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
  // "rtc-cmos nvmem device PATH" or "/dev/port (ports 0x70..0x73)".
  virtual std::string Describe() const = 0;
  // Offsets 0x0E..0xFF into Image, 0x00..0x0D set to 0; UsageError on a failure or a short read.
  virtual void ReadAll(CmosImage &Image) = 0;
  virtual bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &Error) = 0;
  virtual bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) = 0;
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

enum class DeviceKind { Nvmem, Port, Nvram };

// What a device path names: /dev/nvram (by name or by its character device
// 10:144), /dev/port (by name, its device 1:4, or ForcePort), else an nvmem file.
DeviceKind ClassifyDevice(const std::string &Path, const struct stat *Info, bool ForcePort);

// Opens the board's CMOS at Path (empty: the rtc-cmos nvmem device), for
// reading or for reading and writing. UsageError, before any access, for a
// missing device, no permission, /dev/nvram, or a path that is no device file.
std::unique_ptr<BoardCmos> OpenBoardCmos(const std::string &Path, bool ForcePort, bool ForWrite);

}  // namespace cmosctl

#endif
