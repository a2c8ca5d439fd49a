#include "platform/CmosPort.h"

#include "CmosPlatform.h"
#include "platform/ApicTimerStall.h"

namespace {

// Bit 7 of the offset picks the bank; the index byte is the whole offset, so
// port 0x70 never sees bit 7 (its NMI-mask bit) set.
constexpr UINT16 CmosIndexPort(UINT8 Offset) {
  return static_cast<UINT16>(CMOS_LOWER_INDEX_PORT + 2 * (Offset >> 7));
}

}  // namespace

VOID CmosReadByte(UINT8 Offset, UINT8 *Value) {
  const UINT16 IndexPort = CmosIndexPort(Offset);
  PortWrite8(IndexPort, Offset);
  *Value = PortRead8(static_cast<UINT16>(IndexPort + 1));
}

VOID CmosWriteByte(UINT8 Offset, UINT8 Value) {
  const UINT16 IndexPort = CmosIndexPort(Offset);
  PortWrite8(IndexPort, Offset);
  PortWrite8(static_cast<UINT16>(IndexPort + 1), Value);
}

CMOS_BYTE_SOURCE_CALL EFI_STATUS CmosReadGuarded(const UINT8 *Context, UINT8 Offset, UINT8 *Value) {
  (void)Context;
  if (Offset <= RTC_LAST_GUARDED_OFFSET) {
    // Time and date are only consistent outside the RTC's update cycle: up to
    // RTC_UPDATE_RETRIES polls, each one still in the cycle followed by a stall.
    for (UINT32 Poll = RTC_UPDATE_RETRIES;;) {
      PortWrite8(CMOS_LOWER_INDEX_PORT, RTC_REGISTER_A);
      if ((PortRead8(CMOS_LOWER_DATA_PORT) & RTC_REGISTER_A_UIP) == 0) {
        break;
      }
      ApicTimerStall(RTC_UPDATE_WAIT_US);
      if (--Poll == 0) {
        return EFI_TIMEOUT;
      }
    }
  }
  CmosReadByte(Offset, Value);
  return EFI_SUCCESS;
}

VOID RtcInitialize(VOID) {
  PortWrite8(CMOS_LOWER_INDEX_PORT, RTC_REGISTER_A);
  PortWrite8(CMOS_LOWER_DATA_PORT, RTC_REGISTER_A_INIT);
  // SET halts updates while it is 1; B is read again after setting it, so the
  // final value is built from what the RTC returns then.
  PortWrite8(CMOS_LOWER_INDEX_PORT, RTC_REGISTER_B);
  const UINT8 First = PortRead8(CMOS_LOWER_DATA_PORT);
  PortWrite8(CMOS_LOWER_INDEX_PORT, RTC_REGISTER_B);
  PortWrite8(CMOS_LOWER_DATA_PORT, static_cast<UINT8>(First | RTC_REGISTER_B_SET));
  PortWrite8(CMOS_LOWER_INDEX_PORT, RTC_REGISTER_B);
  const UINT8 Second = PortRead8(CMOS_LOWER_DATA_PORT);
  PortWrite8(CMOS_LOWER_INDEX_PORT, RTC_REGISTER_B);
  PortWrite8(CMOS_LOWER_DATA_PORT, static_cast<UINT8>(Second & ~RTC_REGISTER_B_SET));
}
