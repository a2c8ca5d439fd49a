#include "BoardCmos.h"

#include <fcntl.h>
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

  std::string Describe() const override { return "rtc-cmos nvmem device"; }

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

  std::string Describe() const override { return "port device (index/data ports 0x70/0x71 and 0x72/0x73)"; }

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

std::unique_ptr<BoardCmos> MakeNvmemCmos(int Descriptor, const std::string &Path) {
  return std::make_unique<NvmemCmos>(Descriptor, Path);
}

std::unique_ptr<PortIo> MakeFilePortIo(int Descriptor) { return std::make_unique<FilePortIo>(Descriptor); }

}  // namespace cmosctl
