// The simulated CMOS/RTC: 256 bytes behind ports 0x70..0x73, a scripted UIP
// bit, a power-loss write limit and a back door for tests. Uses the standard
// library alone; the host backend of the primitives logs the port accesses.
#ifndef SIM_CMOS_DEVICE_H_
#define SIM_CMOS_DEVICE_H_

#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// MC146818-style RTC with 256 bytes of CMOS: offsets 0x00..0x7F behind ports
// 0x70/0x71 (bit 7 of the index byte is the NMI mask, as on a PC) and
// 0x80..0xFF behind 0x72/0x73 (the index byte is the whole offset; a byte below
// 0x80 reaches the lower bank, as chipsets alias it). Register A's UIP bit is
// scripted; the time registers do not tick.
class CmosDevice {
 public:
  enum class UipMode { Never, Always, NextPolls, AfterPolls };

  CmosDevice();

  // Back door: the bytes as the device holds them, with no port traffic.
  uint8_t Peek(uint8_t Offset) const { return Ram[Offset]; }
  void Poke(uint8_t Offset, uint8_t Value) { Ram[Offset] = Value; }
  const uint8_t *Bytes() const { return Ram; }
  void Load(const uint8_t (&Image)[256]);
  void Load(const std::vector<uint8_t> &Image);
  std::vector<uint8_t> Snapshot() const { return std::vector<uint8_t>(Ram, Ram + 256); }

  void SetUipNever() { Mode = UipMode::Never; }
  void SetUipAlways() { Mode = UipMode::Always; }
  // UIP reads as set for the next Polls reads of register A, then clear.
  void SetUipForNextPolls(uint32_t Polls) { Mode = UipMode::NextPolls; UipPolls = Polls; }
  // UIP reads as clear for the next Polls reads of register A, then set for
  // good: an update cycle that begins part way through a range read and holds.
  void SetUipAfterPolls(uint32_t Polls) { Mode = UipMode::AfterPolls; UipPolls = Polls; }

  // Data-port writes after the first Limit are dropped, as if power failed
  // there; a negative limit (the default) keeps every write.
  void SetWriteLimit(int64_t Limit) { WriteLimit = Limit; }
  uint64_t DataWrites() const { return DataWriteCount; }
  uint64_t RegisterAPolls() const { return RegisterAReads; }
  // Bytes ever written with bit 7 set to port 0x70.
  uint64_t NmiBitWrites() const { return NmiWrites; }

  uint8_t PortRead(uint16_t Port);
  void PortWrite(uint16_t Port, uint8_t Value);

  // Called after every port write has taken effect, for tests in which the
  // clock changes a register between two accesses of the module.
  std::function<void(uint16_t Port, uint8_t Value)> AfterPortWrite;

 private:
  uint8_t Ram[256];
  uint8_t Index[2] = {0, 0x80};
  UipMode Mode = UipMode::Never;
  uint32_t UipPolls = 0;
  int64_t WriteLimit = -1;
  uint64_t DataWriteCount = 0;
  uint64_t RegisterAReads = 0;
  uint64_t NmiWrites = 0;
};

}  // namespace sim

#endif
