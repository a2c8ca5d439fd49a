// Runs after the CMOS PEIM with the variable-write bridge PEIM in place: finds
// the bridge's record HOBs by its own walk of the HOB list and checks that the
// recovery left exactly one, for "RtcData0000" with the vendor GUID,
// attributes 6 and 256 bytes of the CMOS that CmosRecordPei read before the
// module (with the module's boot rules applied). It dumps the recorded data,
// so that the boot test can compare it with what the UEFI shell shows of the
// variable the bridge's DXE driver set.
#include "../qemu/CmosExpectation.h"
#include "../qemu/KernelSupport.h"
#include "TestPeim.h"
#include "VariableBridgeHob.h"
#include "VariableWritePpi.h"

namespace {

using ovmftest::Report;

const EFI_GUID kRecordGuid = VARIABLE_BRIDGE_HOB_GUID;
const EFI_GUID kRtcDataVariableGuid = RTC_DATA_VARIABLE_GUID;
const CHAR16 kExpectedName[] = {'R', 't', 'c', 'D', 'a', 't', 'a', '0', '0', '0', '0', 0};

}  // namespace

extern "C" EFI_STATUS EFIAPI BridgeRecordCheckPeiEntry(EFI_PEI_FILE_HANDLE, const EFI_PEI_SERVICES **PeiServices) {
  Report R(PeiServices, "BridgeRecordCheckPei");
  UINT32 Count = 0;
  const auto *Hob = reinterpret_cast<const UINT8 *>(ovmftest::FindGuidHob(PeiServices, kRecordGuid, &Count));
  if (!R.Check(Count == 1 && Hob != NULL, "the bridge recorded one WriteVariable call")) return EFI_SUCCESS;
  VARIABLE_BRIDGE_RECORD Record;
  kernel::BytesCopy(&Record, Hob + sizeof(EFI_HOB_GUID_TYPE), sizeof(Record));
  const UINT32 HobLength = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Hob)->HobLength;
  const UINT8 *Name = Hob + sizeof(EFI_HOB_GUID_TYPE) + sizeof(Record);
  R.Check(Record.Version == 1 && Record.HeaderSize == sizeof(Record) && Record.NameSize == sizeof(kExpectedName) &&
              Record.DataSize == 256 && Record.Length == sizeof(Record) + sizeof(kExpectedName) + 256 &&
              sizeof(EFI_HOB_GUID_TYPE) + Record.Length <= HobLength,
          "record header: version 1, name of 24 bytes, 256 bytes of data, inside its HOB");
  if (Record.NameSize != sizeof(kExpectedName) || Record.DataSize != 256 ||
      sizeof(EFI_HOB_GUID_TYPE) + sizeof(Record) + sizeof(kExpectedName) + 256 > HobLength) {
    return EFI_SUCCESS;
  }
  R.Check(kernel::BytesEqual(Name, kExpectedName, sizeof(kExpectedName)), "record name is \"RtcData0000\"");
  R.Check(kernel::BytesEqual(&Record.VendorGuid, &kRtcDataVariableGuid, sizeof(EFI_GUID)),
          "record vendor GUID is the RtcData variable GUID");
  R.Check(Record.Attributes == (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS),
          "record attributes are 6");
  const UINT8 *Data = Name + sizeof(kExpectedName);
  R.Dump("RtcData0000 record", Data);
  if (R.Check(R.Rec != NULL && R.Rec->RawValid, "CmosRecordPei read CMOS before the module")) {
    kernel::BootOutcome Outcome;
    kernel::PredictBoot(R.Rec->Raw, Outcome);
    R.Check(Outcome.Recovery, "the CMOS read before the module fails the full checksum");
    R.Check(R.Differences(Data, Outcome.BootImage, 0x0E, 0xFF) == 0,
            "record data 0x0E..0xFF is the CMOS read before the module (0x30 rule and low checksum repair applied)");
  }
  return EFI_SUCCESS;
}
