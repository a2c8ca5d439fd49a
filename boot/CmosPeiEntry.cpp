#include "CmosMirrorHob.h"
#include "CmosPlatform.h"
#include "VariableWritePpi.h"
#include "image/CmosChecksum.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"
#include "platform/PeiServicesAccess.h"
#include "service/CmosRange.h"
#include "service/CmosReset.h"

const EFI_GUID gVariableWritePpiGuid = VARIABLE_WRITE_PPI_GUID;
const EFI_GUID gRtcDataVariableGuid = RTC_DATA_VARIABLE_GUID;

namespace {

constexpr CHAR16 mRtcDataVariableName[] = {'R', 't', 'c', 'D', 'a', 't', 'a', '0', '0', '0', '0', 0};
static_assert(sizeof(mRtcDataVariableName) == 24, "eleven UTF-16 characters and a NUL");

// Boot-service and runtime access, not non-volatile.
constexpr UINT32 RTC_DATA_VARIABLE_ATTRIBUTES =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
static_assert(RTC_DATA_VARIABLE_ATTRIBUTES == 6, "attributes 6");

}  // namespace

EFI_STATUS EFIAPI CmosPeiEntryPoint(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES **PeiServices) {
  (void)FileHandle;
  StorePeiServicesPointer(PeiServices);
  RtcInitialize();

  // Offsets 0x00..0x0D are never read into the boot image, but they reach the
  // saved variable and the mirror: zero them rather than leak stack contents.
  UINT8 BootImage[CMOS_SIZE];
  MemoryZero(BootImage, CMOS_FIRST_USER_OFFSET);
  EFI_STATUS Status =
      CmosReadRange(&BootImage[CMOS_FIRST_USER_OFFSET], CMOS_USER_BYTES, CMOS_FIRST_USER_OFFSET);
  if (EFI_ERROR(Status)) {
    return Status;
  }

  if (CmosVerifyChecksums(BootImage) == EFI_CRC_ERROR) {
    // Save the damaged image as found before the reset overwrites it.
    VOID *VariablePpi = NULL;
    Status = PeiLocatePpi(&gVariableWritePpiGuid, 0, NULL, &VariablePpi);
    // Success with no PPI is a Foundation's fault, taken as not found.
    if (!EFI_ERROR(Status) && VariablePpi != NULL) {
      static_cast<const VARIABLE_WRITE_PPI *>(VariablePpi)
          ->WriteVariable(PeiServices, mRtcDataVariableName, &gRtcDataVariableGuid,
                          RTC_DATA_VARIABLE_ATTRIBUTES, CMOS_SIZE, BootImage);
    }
    CmosResetToDefaults(BootImage);
  }

  VOID *Hob = NULL;
  Status = PeiCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, CMOS_MIRROR_HOB_LENGTH, &Hob);
  // Success with no HOB is taken as a failure: no mirror, the PPI all the same.
  if (!EFI_ERROR(Status) && Hob != NULL) {
    // Reached by byte offsets: the Foundation need not place the HOB aligned.
    UINT8 *Bytes = static_cast<UINT8 *>(Hob);
    GuidCopy(reinterpret_cast<EFI_GUID *>(Bytes + offsetof(EFI_HOB_GUID_TYPE, Name)), &gCmosMirrorHobGuid);
    CMOS_MIRROR *Mirror = reinterpret_cast<CMOS_MIRROR *>(Bytes + sizeof(EFI_HOB_GUID_TYPE));
    Mirror->Valid = 1;
    MemoryCopy(Mirror->Image, BootImage, CMOS_SIZE);
  }

  const EFI_STATUS Installed = PeiInstallPpi(&mCmosAccessPpiList);
  // MM7 must follow the Foundation's move to permanent memory. Without the
  // notification the pointer stays as stored, which is all that can be done,
  // so its status changes nothing.
  PeiNotifyPpi(&mCmosMemoryDiscoveredNotifyList);
  return Installed;
}
