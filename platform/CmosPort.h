// CMOS and RTC port access: byte read and write over both banks, the read that
// waits out an RTC update cycle, and the RTC initialisation at boot.
#ifndef CMOS_PORT_H_
#define CMOS_PORT_H_

#include "CmosPiTypes.h"

constexpr UINT16 CMOS_LOWER_INDEX_PORT = 0x70;
constexpr UINT16 CMOS_LOWER_DATA_PORT = 0x71;
constexpr UINT16 CMOS_UPPER_INDEX_PORT = 0x72;
constexpr UINT16 CMOS_UPPER_DATA_PORT = 0x73;

constexpr UINT8 RTC_LAST_GUARDED_OFFSET = 0x09;
constexpr UINT8 RTC_REGISTER_A = 0x0A;
constexpr UINT8 RTC_REGISTER_B = 0x0B;
constexpr UINT8 RTC_REGISTER_A_UIP = 0x80;
constexpr UINT8 RTC_REGISTER_B_SET = 0x80;
// 32.768 kHz time base with the clock running, 1,024 Hz periodic rate.
constexpr UINT8 RTC_REGISTER_A_INIT = 0x26;
constexpr UINT32 RTC_UPDATE_RETRIES = 100;
constexpr UINT32 RTC_UPDATE_WAIT_US = 1000;

// The byte sources are called through a pointer, once per byte of a range, so
// the compiler cannot choose their convention itself. On IA32 they take their
// three arguments in registers, which makes each call and each source shorter
// than with the default convention's stack arguments.
#if defined(__i386__)
#define CMOS_BYTE_SOURCE_CALL __attribute__((regparm(3)))
#else
#define CMOS_BYTE_SOURCE_CALL
#endif

// A one-byte CMOS source; Context is the mirror's image, or NULL for the hardware.
typedef EFI_STATUS(CMOS_BYTE_SOURCE_CALL *CMOS_BYTE_SOURCE)(const UINT8 *Context, UINT8 Offset,
                                                            UINT8 *Value);

VOID CmosReadByte(UINT8 Offset, UINT8 *Value);
VOID CmosWriteByte(UINT8 Offset, UINT8 Value);
CMOS_BYTE_SOURCE_CALL EFI_STATUS CmosReadGuarded(const UINT8 *Context, UINT8 Offset, UINT8 *Value);
VOID RtcInitialize(VOID);

#endif
