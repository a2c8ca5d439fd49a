#include "BoardCmos.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "CmosLayout.h"
#include "Output.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"

namespace cmosctl {

namespace {

constexpr uint8_t kUpperBankFirst = 0x80;

std::string Errno(int Error) { return std::strerror(Error); }

// Closes the descriptor when the device goes.
class Fd {
 public:
  explicit Fd(int Value) : Value_(Value) {}
  ~Fd() {
    if (Value_ >= 0) {
      close(Value_);
    }
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int Get() const { return Value_; }

 private:
  int Value_;
};

bool PreadByte(int Descriptor, off_t At, uint8_t &Value, std::string &Error) {
  for (;;) {
    const ssize_t N = pread(Descriptor, &Value, 1, At);
    if (N == 1) {
      return true;
    }
    if (N < 0 && errno == EINTR) {
      continue;
    }
    Error = N == 0 ? "nothing there (end of file)" : Errno(errno);
    return false;
  }
}

bool PwriteByte(int Descriptor, off_t At, uint8_t Value, std::string &Error) {
  for (;;) {
    const ssize_t N = pwrite(Descriptor, &Value, 1, At);
    if (N == 1) {
      return true;
    }
    if (N < 0 && errno == EINTR) {
      continue;
    }
    Error = N == 0 ? "the device took no byte" : Errno(errno);
    return false;
  }
}

// The rtc-cmos nvmem device: one file of 242 bytes, file offset k = CMOS offset
// 0x0E + k. The kernel holds its RTC lock around each read or write call.
class NvmemCmos : public BoardCmos {
 public:
  NvmemCmos(int Descriptor, std::string Path) : Fd_(Descriptor), Path_(std::move(Path)) {}

  std::string Describe() const override { return "rtc-cmos nvmem device " + Path_; }

  void ReadAll(CmosImage &Image) override {
    // One byte more than CMOS 0x0E..0xFF shows a file that is not of this form.
    std::vector<uint8_t> Bytes(CMOS_USER_BYTES + 1);
    size_t Done = 0;
    while (Done < Bytes.size()) {
      const ssize_t N = pread(Fd_.Get(), Bytes.data() + Done, Bytes.size() - Done, static_cast<off_t>(Done));
      if (N < 0 && errno == EINTR) {
        continue;
      }
      if (N < 0) {
        throw UsageError("cannot read " + Path_ + ": " + Errno(errno));
      }
      if (N == 0) {
        break;
      }
      Done += static_cast<size_t>(N);
    }
    if (Done < CMOS_USER_BYTES) {
      throw UsageError("short read: " + Path_ + " gave " + std::to_string(Done) + " of the " +
                       std::to_string(CMOS_USER_BYTES) + " bytes of CMOS 0x0E..0xFF");
    }
    if (Done > CMOS_USER_BYTES) {
      throw UsageError(Path_ + " holds more than " + std::to_string(CMOS_USER_BYTES) +
                       " bytes, so it is no nvmem device of CMOS 0x0E..0xFF (a 256-byte image or a "
                       "260-byte variable file is an IMAGE: name it without --live)");
    }
    Image.fill(0);
    std::memcpy(&Image[CMOS_FIRST_USER_OFFSET], Bytes.data(), CMOS_USER_BYTES);
  }

  bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &Error) override {
    return PreadByte(Fd_.Get(), Offset - CMOS_FIRST_USER_OFFSET, Value, Error);
  }

  bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) override {
    return PwriteByte(Fd_.Get(), Offset - CMOS_FIRST_USER_OFFSET, Value, Error);
  }

 private:
  Fd Fd_;
  std::string Path_;
};

// /dev/port or a file of that form: the byte at file offset P is I/O port P.
class FilePortIo : public PortIo {
 public:
  explicit FilePortIo(int Descriptor) : Fd_(Descriptor) {}
  bool In(uint16_t Port, uint8_t &Value, std::string &Error) override {
    return PreadByte(Fd_.Get(), Port, Value, Error);
  }
  bool Out(uint16_t Port, uint8_t Value, std::string &Error) override {
    return PwriteByte(Fd_.Get(), Port, Value, Error);
  }

 private:
  Fd Fd_;
};

class PortCmos : public BoardCmos {
 public:
  PortCmos(std::unique_ptr<PortIo> Ports, std::string Name) : Ports_(std::move(Ports)), Name_(std::move(Name)) {}

  std::string Describe() const override { return Name_ + " (index/data ports 0x70/0x71 and 0x72/0x73)"; }

  void ReadAll(CmosImage &Image) override {
    Image.fill(0);
    for (unsigned Offset = CMOS_FIRST_USER_OFFSET; Offset < CMOS_SIZE; ++Offset) {
      std::string Error;
      if (!ReadByte(static_cast<uint8_t>(Offset), Image[Offset], Error)) {
        throw UsageError("cannot read CMOS " + Hex(Offset) + " through " + Name_ + ": " + Error +
                         (Error == Errno(EPERM) ? " (a kernel in lockdown, as with Secure Boot, refuses /dev/port)" : ""));
      }
    }
  }

  bool ReadByte(uint8_t Offset, uint8_t &Value, std::string &Error) override {
    const bool Upper = Offset >= kUpperBankFirst;
    return Ports_->Out(Upper ? CMOS_UPPER_INDEX_PORT : CMOS_LOWER_INDEX_PORT, Offset, Error) &&
           Ports_->In(Upper ? CMOS_UPPER_DATA_PORT : CMOS_LOWER_DATA_PORT, Value, Error);
  }

  bool WriteByte(uint8_t Offset, uint8_t Value, std::string &Error) override {
    const bool Upper = Offset >= kUpperBankFirst;
    return Ports_->Out(Upper ? CMOS_UPPER_INDEX_PORT : CMOS_LOWER_INDEX_PORT, Offset, Error) &&
           Ports_->Out(Upper ? CMOS_UPPER_DATA_PORT : CMOS_LOWER_DATA_PORT, Value, Error);
  }

 private:
  std::unique_ptr<PortIo> Ports_;
  std::string Name_;
};

}  // namespace

std::unique_ptr<BoardCmos> MakePortCmos(std::unique_ptr<PortIo> Ports, const std::string &Name) {
  return std::make_unique<PortCmos>(std::move(Ports), Name);
}

DeviceKind ClassifyDevice(const std::string &Path, const struct stat *Info, bool ForcePort) {
  const bool Char = Info != nullptr && S_ISCHR(Info->st_mode);
  if (Path == kNvramDevice || (Char && major(Info->st_rdev) == 10 && minor(Info->st_rdev) == 144)) {
    return DeviceKind::Nvram;
  }
  if (ForcePort || Path == kPortDevice || (Char && major(Info->st_rdev) == 1 && minor(Info->st_rdev) == 4)) {
    return DeviceKind::Port;
  }
  return DeviceKind::Nvmem;
}

std::unique_ptr<BoardCmos> OpenBoardCmos(const std::string &Given, bool ForcePort, bool ForWrite) {
  const std::string Path = !Given.empty() ? Given : ForcePort ? kPortDevice : kNvmemDevice;
  struct stat Info;
  const bool Found = stat(Path.c_str(), &Info) == 0;
  const int StatError = errno;
  const DeviceKind Kind = ClassifyDevice(Path, Found ? &Info : nullptr, ForcePort);
  if (Kind == DeviceKind::Nvram) {
    throw UsageError(Path + " is refused: the nvram driver lets a read or write through only while the PC-AT "
                     "checksum of 0x10..0x2D in 0x2E..0x2F is right, and rewrites 0x2E..0x2F itself on a write; "
                     "those bytes lie inside the low checksum range 0x0E..0x3D, so a write through it breaks the "
                     "low checksum. Use the rtc-cmos nvmem device (the default) or --port-io");
  }
  if (!Found) {
    std::string Hint;
    if (Given.empty() && Kind == DeviceKind::Nvmem) {
      Hint = " (the kernel's rtc-cmos driver shows CMOS there; name another device with --device, or use "
             "--port-io for /dev/port)";
    }
    throw UsageError("no CMOS device at " + Path + ": " + Errno(StatError) + Hint);
  }
  if (S_ISDIR(Info.st_mode)) {
    throw UsageError(Path + " is a directory, not a CMOS device");
  }
  if (S_ISFIFO(Info.st_mode) || S_ISSOCK(Info.st_mode)) {
    throw UsageError(Path + " is a pipe or socket, not a CMOS device");
  }
  // Reading through the ports writes their index registers too.
  const bool Write = ForWrite || Kind == DeviceKind::Port;
  const int Descriptor = open(Path.c_str(), (Write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (Descriptor < 0) {
    const int Error = errno;
    if (Error == EACCES || Error == EPERM || Error == EROFS) {
      throw UsageError("no permission to " + std::string(Write ? "write" : "read") + " " + Path + ": " +
                       Errno(Error) + " (the CMOS devices are root's" +
                       (Kind == DeviceKind::Port ? "; a kernel in lockdown, as with Secure Boot, refuses /dev/port" : "") +
                       ")");
    }
    throw UsageError("cannot open " + Path + ": " + Errno(Error));
  }
  if (Kind == DeviceKind::Port) {
    return MakePortCmos(std::make_unique<FilePortIo>(Descriptor), Path);
  }
  return std::make_unique<NvmemCmos>(Descriptor, Path);
}

}  // namespace cmosctl
