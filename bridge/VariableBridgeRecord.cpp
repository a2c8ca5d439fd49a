#include "VariableBridgeRecord.h"

const EFI_GUID mVariableBridgeHobGuid = VARIABLE_BRIDGE_HOB_GUID;

namespace {

constexpr UINT32 kRecordOffset = sizeof(EFI_HOB_GUID_TYPE);
constexpr UINT32 kNameOffset = kRecordOffset + sizeof(VARIABLE_BRIDGE_RECORD);
constexpr UINT32 kMinNameSize = 4;  // one character and the NUL
constexpr UINT32 kMaxNameSize = 2 * VARIABLE_BRIDGE_MAX_NAME_CHARACTERS;

}  // namespace

// These byte loops must stay loops: the target links no memcpy or memcmp.
VOID BridgeCopy(VOID *Destination, const VOID *Source, UINTN Length) {
  UINT8 *To = static_cast<UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  for (UINTN Index = 0; Index < Length; ++Index) To[Index] = From[Index];
}

BOOLEAN BridgeEqual(const VOID *A, const VOID *B, UINTN Length) {
  const UINT8 *Left = static_cast<const UINT8 *>(A);
  const UINT8 *Right = static_cast<const UINT8 *>(B);
  for (UINTN Index = 0; Index < Length; ++Index) {
    if (Left[Index] != Right[Index]) return FALSE;
  }
  return TRUE;
}

UINT16 BridgeRead16(const UINT8 *Bytes) { return static_cast<UINT16>(Bytes[0] | (Bytes[1] << 8)); }

EFI_STATUS VariableBridgeCheckArguments(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 DataSize,
                                        const VOID *Data, VARIABLE_BRIDGE_SIZES *Sizes) {
  if (VariableName == NULL || VendorGuid == NULL || (DataSize != 0 && Data == NULL) || Sizes == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  // The name is read no further than the longest one accepted.
  UINT32 Characters = 0;
  while (Characters < VARIABLE_BRIDGE_MAX_NAME_CHARACTERS && VariableName[Characters] != 0) ++Characters;
  if (Characters == 0 || Characters == VARIABLE_BRIDGE_MAX_NAME_CHARACTERS) return EFI_INVALID_PARAMETER;
  const UINT32 NameSize = 2 * (Characters + 1);
  if (DataSize > VARIABLE_BRIDGE_MAX_HOB_LENGTH - kNameOffset - NameSize) return EFI_INVALID_PARAMETER;
  Sizes->NameSize = NameSize;
  Sizes->HobLength = kNameOffset + NameSize + DataSize;
  return EFI_SUCCESS;
}

VOID VariableBridgeFillHob(EFI_HOB_GUID_TYPE *Hob, const VARIABLE_BRIDGE_SIZES *Sizes, const CHAR16 *VariableName,
                           const EFI_GUID *VendorGuid, UINT32 Attributes, UINT32 DataSize, const VOID *Data) {
  BridgeCopy(&Hob->Name, &mVariableBridgeHobGuid, sizeof(EFI_GUID));
  VARIABLE_BRIDGE_RECORD Record;
  Record.Version = VARIABLE_BRIDGE_RECORD_VERSION;
  Record.HeaderSize = sizeof(VARIABLE_BRIDGE_RECORD);
  Record.Length = static_cast<UINT32>(sizeof(VARIABLE_BRIDGE_RECORD)) + Sizes->NameSize + DataSize;
  BridgeCopy(&Record.VendorGuid, VendorGuid, sizeof(EFI_GUID));
  Record.Attributes = Attributes;
  Record.NameSize = Sizes->NameSize;
  Record.DataSize = DataSize;
  Record.Reserved = 0;
  UINT8 *Bytes = reinterpret_cast<UINT8 *>(Hob);
  BridgeCopy(Bytes + kRecordOffset, &Record, sizeof(Record));
  BridgeCopy(Bytes + kNameOffset, VariableName, Sizes->NameSize);
  if (DataSize != 0) BridgeCopy(Bytes + kNameOffset + Sizes->NameSize, Data, DataSize);
}

BOOLEAN VariableBridgeNamed(const UINT8 *Hob) {
  // A HOB too short to hold a name is nobody's record.
  if (BridgeRead16(Hob + 2) < sizeof(EFI_HOB_GUID_TYPE)) return FALSE;
  return BridgeEqual(Hob + offsetof(EFI_HOB_GUID_TYPE, Name), &mVariableBridgeHobGuid, sizeof(EFI_GUID));
}

VARIABLE_BRIDGE_VERDICT VariableBridgeCheckHob(const UINT8 *Hob, VARIABLE_BRIDGE_VIEW *View) {
  if (BridgeRead16(Hob) != EFI_HOB_TYPE_GUID_EXTENSION) return VariableBridgeNotGuidHob;
  const UINT32 HobLength = BridgeRead16(Hob + 2);
  if (HobLength < kNameOffset) return VariableBridgeHobTooShort;
  VARIABLE_BRIDGE_RECORD &Record = View->Header;
  BridgeCopy(&Record, Hob + kRecordOffset, sizeof(Record));
  if (Record.Version != VARIABLE_BRIDGE_RECORD_VERSION) return VariableBridgeBadVersion;
  if (Record.HeaderSize != sizeof(VARIABLE_BRIDGE_RECORD)) return VariableBridgeBadHeaderSize;
  if (Record.NameSize < kMinNameSize || Record.NameSize > kMaxNameSize || Record.NameSize % 2 != 0) {
    return VariableBridgeBadNameSize;
  }
  // In 64 bits: no sum of 32-bit sizes wraps.
  const UINT64 Parts = static_cast<UINT64>(Record.HeaderSize) + Record.NameSize + Record.DataSize;
  if (Parts != Record.Length) return VariableBridgeBadLength;
  if (kRecordOffset + Parts > HobLength) return VariableBridgePastHob;
  const UINT8 *Name = Hob + kNameOffset;
  const UINT32 Last = Record.NameSize / 2 - 1;
  for (UINT32 Index = 0; Index <= Last; ++Index) {
    if ((BridgeRead16(Name + 2 * Index) == 0) != (Index == Last)) return VariableBridgeNameNotTerminated;
  }
  View->Name = Name;
  View->Data = Name + Record.NameSize;
  return VariableBridgeRecordGood;
}
