#include "SimCmosDevice.h"

#include <cstring>
#include <stdexcept>

namespace sim {

CmosDevice::CmosDevice() { std::memset(Ram, 0, sizeof(Ram)); }

void CmosDevice::Load(const uint8_t (&Image)[256]) { std::memcpy(Ram, Image, sizeof(Ram)); }

void CmosDevice::Load(const std::vector<uint8_t> &Image) {
  if (Image.size() != sizeof(Ram)) {
    throw std::invalid_argument("a CMOS image is 256 bytes");
  }
  std::memcpy(Ram, Image.data(), sizeof(Ram));
}

uint8_t CmosDevice::PortRead(uint16_t Port) {
  switch (Port) {
    case 0x71: {
      const uint8_t Offset = Index[0];
      if (Offset == 0x0A) {
        ++RegisterAReads;
        bool Uip = false;
        if (Mode == UipMode::Always) {
          Uip = true;
        } else if (Mode == UipMode::NextPolls && UipPolls > 0) {
          Uip = true;
          --UipPolls;
        } else if (Mode == UipMode::AfterPolls) {
          if (UipPolls > 0) {
            --UipPolls;
          } else {
            Uip = true;
          }
        }
        return static_cast<uint8_t>((Ram[Offset] & 0x7F) | (Uip ? 0x80 : 0));
      }
      return Ram[Offset];
    }
    case 0x73:
      return Ram[Index[1]];
    default:
      return 0xFF;  // an index port or nothing at all
  }
}

void CmosDevice::PortWrite(uint16_t Port, uint8_t Value) {
  switch (Port) {
    case 0x70:
      NmiWrites += (Value & 0x80) != 0;
      Index[0] = Value & 0x7F;
      break;
    case 0x72:
      Index[1] = Value;
      break;
    case 0x71:
    case 0x73: {
      ++DataWriteCount;
      if (WriteLimit >= 0 && DataWriteCount > static_cast<uint64_t>(WriteLimit)) {
        break;  // power is gone
      }
      const uint8_t Offset = Port == 0x71 ? Index[0] : Index[1];
      // UIP is read-only.
      Ram[Offset] = Offset == 0x0A ? static_cast<uint8_t>(Value & 0x7F) : Value;
      break;
    }
    default:
      break;
  }
  if (AfterPortWrite) {
    AfterPortWrite(Port, Value);
  }
}

}  // namespace sim
