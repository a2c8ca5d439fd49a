#include "service/CmosReset.h"

#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"
#include "platform/PeiServicesAccess.h"
#include "service/CmosRange.h"

namespace {

// Offsets above 0x3F that a reset keeps as the hardware holds them.
constexpr UINT8 mCmosPreservedOffsets[] = {0x57, 0x78, 0x79, 0x7A, 0x7B, 0x7C, 0x7D, 0x7E, 0x7F};

static_assert(sizeof(mCmosPreservedOffsets) == 9, "nine preserved offsets, no terminator");
static_assert(mCmosPreservedOffsets[0] == 0x57 && mCmosPreservedOffsets[8] == 0x7F,
              "0x57, then 0x78..0x7F");

// Every offset a reset reads lies above the RTC's time and date registers,
// where the guarded read is the plain byte read and cannot fail: the reset
// reads with CmosReadByte and has no read error to pass on.
constexpr bool CmosResetReadsAreUnguarded() {
  for (UINT32 Index = 0; Index < sizeof(mCmosPreservedOffsets); ++Index) {
    if (mCmosPreservedOffsets[Index] <= RTC_LAST_GUARDED_OFFSET) {
      return false;
    }
  }
  return CMOS_FIRST_USER_OFFSET > RTC_LAST_GUARDED_OFFSET;
}

static_assert(CmosResetReadsAreUnguarded(), "no offset a reset reads waits out an RTC update");

EFI_STATUS CmosResetImage(UINT8 *Work) {
  MemoryZero(Work, CMOS_SIZE);
  // Read from the hardware, whatever the mirror holds.
  for (UINT32 Offset = CMOS_FIRST_USER_OFFSET; Offset <= CMOS_RESET_KEEP_LAST; ++Offset) {
    CmosReadByte(static_cast<UINT8>(Offset), &Work[Offset]);
  }
  for (UINT32 Index = 0; Index < sizeof(mCmosPreservedOffsets); ++Index) {
    const UINT8 Offset = mCmosPreservedOffsets[Index];
    CmosReadByte(Offset, &Work[Offset]);
  }
  CmosUpdateChecksums(Work);
  return CmosWriteRange(&Work[CMOS_FIRST_USER_OFFSET], CMOS_USER_BYTES, CMOS_FIRST_USER_OFFSET);
}

// The scratch image gets a frame of its own, so that a reset on the caller's
// image (the boot's) does not carry 256 unused bytes of stack.
__attribute__((noinline)) EFI_STATUS CmosResetScratch(VOID) {
  UINT8 Scratch[CMOS_SIZE];
  return CmosResetImage(Scratch);
}

}  // namespace

EFI_STATUS CmosResetToDefaults(UINT8 *Image) {
  if (Image == NULL) {
    return CmosResetScratch();
  }
  return CmosResetImage(Image);
}
