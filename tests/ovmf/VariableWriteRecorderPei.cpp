// Provides the variable-write PPI that the CMOS PEIM saves a damaged CMOS
// image through, and reports every call: name, vendor GUID, attributes, size
// and data, checked against the CMOS that CmosRecordPei read before the CMOS
// PEIM ran.
#include "../qemu/CmosExpectation.h"
#include "../qemu/KernelSupport.h"
#include "TestPeim.h"
#include "VariableWritePpi.h"

namespace {

using ovmftest::Report;

const EFI_GUID kVariableWritePpiGuid = VARIABLE_WRITE_PPI_GUID;
const EFI_GUID kRtcDataVariableGuid = RTC_DATA_VARIABLE_GUID;
// The terminating 0 is part of the comparison: 12 elements, 24 bytes, so a longer name with the
// same beginning fails.
const CHAR16 kExpectedName[] = {'R', 't', 'c', 'D', 'a', 't', 'a', '0', '0', '0', '0', 0};

// Builds a new Report on each call, which finds the shared record through the caller's services
// pointer. Nothing is stored as a variable; the call is only counted, printed and checked.
EFI_STATUS EFIAPI RecordWriteVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *Name,
                                      const EFI_GUID *VendorGuid, UINT32 Attributes, UINT32 DataSize,
                                      const VOID *Data) {
  Report R(PeiServices, "VariableWriteRecorderPei");
  if (R.Rec != NULL) ++R.Rec->VariableWrites;
  // Bounds the printed name at 64 characters, in case no terminator comes. Each character is cut
  // to its low byte for the console.
  UINT32 Length = 0;
  kernel::Print("info VariableWriteRecorderPei: WriteVariable name \"");
  while (Name != NULL && Length < 64 && Name[Length] != 0) kernel::PrintChar(static_cast<char>(Name[Length++]));
  kernel::Print("\" vendor ");
  if (VendorGuid != NULL) ovmftest::PrintGuid(*VendorGuid);
  kernel::Print(" attributes ");
  kernel::PrintHex(Attributes, 8);
  kernel::Print(" size ");
  kernel::PrintDec(DataSize);
  kernel::PrintChar('\n');

  R.Check(Name != NULL && kernel::BytesEqual(Name, kExpectedName, sizeof(kExpectedName)),
          "variable name is \"RtcData0000\"");
  R.Check(VendorGuid != NULL && kernel::BytesEqual(VendorGuid, &kRtcDataVariableGuid, sizeof(EFI_GUID)),
          "vendor GUID is the RtcData variable GUID");
  R.Check(Attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
          "attributes are 6 (boot service and runtime access, not non-volatile)");
  R.Check(DataSize == 256, "data size is 256");
  // The dump and the comparison both read up to offset 0xFF, so they run only on a full 256-byte
  // buffer.
  if (Data != NULL && DataSize == 256) {
    const auto *Bytes = static_cast<const UINT8 *>(Data);
    R.Dump("RtcData0000", Bytes);
    if (R.Rec != NULL && R.Rec->RawValid) {
      kernel::BootOutcome Outcome;
      kernel::PredictBoot(R.Rec->Raw, Outcome);
      // Starts at 0x0E because the prediction leaves the clock registers below it zero. For
      // example, raw 0x30 = 0x12 with 0x31 = 0xED is expected unchanged, but with 0x31 = 0xEC the
      // XOR is 0xFE and 0x30 is expected as 0.
      R.Check(R.Differences(Bytes, Outcome.BootImage, 0x0E, 0xFF) == 0,
              "data 0x0E..0xFF is the CMOS read before the module (0x30 rule and low checksum repair applied)");
    }
  }
  // Success is returned even after failed checks; those show only in the report and the tally.
  return EFI_SUCCESS;
}

const VARIABLE_WRITE_PPI kRecorder = {RecordWriteVariable};
// The descriptor names its GUID and PPI through non-const pointers; the PEI
// Foundation only reads through them.
const EFI_PEI_PPI_DESCRIPTOR kRecorderList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&kVariableWritePpiGuid), const_cast<VARIABLE_WRITE_PPI *>(&kRecorder)};

}  // namespace

// Building the Report also creates the record if no earlier PEIM did. The PPI and its descriptor
// are constants in the image, so they stay valid after this entry returns.
extern "C" EFI_STATUS EFIAPI VariableWriteRecorderPeiEntry(EFI_PEI_FILE_HANDLE,
                                                           const EFI_PEI_SERVICES **PeiServices) {
  Report R(PeiServices, "VariableWriteRecorderPei");
  if (R.Rec != NULL) R.Rec->RecorderPresent = 1;
  return (*PeiServices)->InstallPpi(PeiServices, &kRecorderList);
}
