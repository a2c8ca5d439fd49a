#include "VariableBridgeReplay.h"

#include "VariableBridgeRecord.h"

const EFI_GUID mVariableBridgeHobListGuid = EFI_HOB_LIST_GUID;

namespace {

const UINT8 *FindHobList(const EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == NULL || SystemTable->ConfigurationTable == NULL) return NULL;
  for (UINTN Index = 0; Index < SystemTable->NumberOfTableEntries; ++Index) {
    const EFI_CONFIGURATION_TABLE &Entry = SystemTable->ConfigurationTable[Index];
    if (BridgeEqual(&Entry.VendorGuid, &mVariableBridgeHobListGuid, sizeof(EFI_GUID))) {
      return static_cast<const UINT8 *>(Entry.VendorTable);
    }
  }
  return NULL;
}

VOID Begin(BRIDGE_PRINT Print) { Print("VariableBridgeDxe: "); }

VOID PrintReason(BRIDGE_PRINT Print, VARIABLE_BRIDGE_VERDICT Verdict, const UINT8 *Hob,
                 const VARIABLE_BRIDGE_RECORD &Record) {
  switch (Verdict) {
    case VariableBridgeNotGuidHob:
      Print("a HOB of type ");
      BridgePrintHex(Print, BridgeRead16(Hob), 4);
      Print(", not a GUID HOB");
      break;
    case VariableBridgeHobTooShort:
      Print("HobLength ");
      BridgePrintDec(Print, BridgeRead16(Hob + 2));
      Print(" holds no record header");
      break;
    case VariableBridgeBadVersion:
      Print("version ");
      BridgePrintDec(Print, Record.Version);
      Print(", not ");
      BridgePrintDec(Print, VARIABLE_BRIDGE_RECORD_VERSION);
      break;
    case VariableBridgeBadHeaderSize:
      Print("header size ");
      BridgePrintDec(Print, Record.HeaderSize);
      Print(", not ");
      BridgePrintDec(Print, sizeof(VARIABLE_BRIDGE_RECORD));
      break;
    case VariableBridgeBadNameSize:
      Print("name size ");
      BridgePrintDec(Print, Record.NameSize);
      break;
    case VariableBridgeBadLength:
      Print("length ");
      BridgePrintDec(Print, Record.Length);
      Print(" is not header ");
      BridgePrintDec(Print, Record.HeaderSize);
      Print(" + name ");
      BridgePrintDec(Print, Record.NameSize);
      Print(" + data ");
      BridgePrintDec(Print, Record.DataSize);
      break;
    case VariableBridgePastHob:
      Print("a record of ");
      BridgePrintDec(Print, Record.Length);
      Print(" bytes runs past the HobLength of ");
      BridgePrintDec(Print, BridgeRead16(Hob + 2));
      break;
    case VariableBridgeNameNotTerminated:
      Print("the name does not end with its only NUL");
      break;
    case VariableBridgeRecordGood:
      break;
  }
}

// Sets the variable of a good record and reports it; true when SetVariable succeeded.
bool SetRecord(const EFI_SYSTEM_TABLE *SystemTable, BRIDGE_PRINT Print, UINT32 Number,
               const VARIABLE_BRIDGE_VIEW &View) {
  // Copied out of the HOB: the name SetVariable reads is the one checked, on
  // CHAR16 alignment whatever the HOB's.
  CHAR16 Name[VARIABLE_BRIDGE_MAX_NAME_CHARACTERS];
  BridgeCopy(Name, View.Name, View.Header.NameSize);
  EFI_GUID Vendor;
  BridgeCopy(&Vendor, &View.Header.VendorGuid, sizeof(Vendor));
  const EFI_STATUS Status = SystemTable->RuntimeServices->SetVariable(
      Name, &Vendor, View.Header.Attributes, View.Header.DataSize, const_cast<UINT8 *>(View.Data));
  Begin(Print);
  Print("record ");
  BridgePrintDec(Print, Number);
  Print(" \"");
  BridgePrintName(Print, View.Name, View.Header.NameSize / 2 - 1);
  Print("\" ");
  BridgePrintGuid(Print, &Vendor);
  Print(" attributes ");
  BridgePrintHex(Print, View.Header.Attributes, 8);
  Print(" size ");
  BridgePrintDec(Print, View.Header.DataSize);
  Print(": SetVariable ");
  BridgePrintStatus(Print, Status);
  Print("\n");
  return Status == EFI_SUCCESS;
}

}  // namespace

VARIABLE_BRIDGE_TALLY VariableBridgeReplay(const EFI_SYSTEM_TABLE *SystemTable, BRIDGE_PRINT Print) {
  VARIABLE_BRIDGE_TALLY Tally = {0, 0, 0, 0};
  const UINT8 *List = FindHobList(SystemTable);
  if (List == NULL) {
    Begin(Print);
    Print("no HOB list in the configuration table\n");
    return Tally;
  }
  if (SystemTable->RuntimeServices == NULL || SystemTable->RuntimeServices->SetVariable == NULL) {
    Begin(Print);
    Print("no SetVariable in the runtime services\n");
    return Tally;
  }
  for (const UINT8 *Hob = List;;) {
    const UINT16 Type = BridgeRead16(Hob);
    const UINT16 Length = BridgeRead16(Hob + 2);
    if (Type == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) {
      // The next HOB cannot be found: nothing after this one is read.
      Begin(Print);
      Print("HOB list damaged at offset ");
      BridgePrintHex(Print, static_cast<UINT32>(Hob - List), 4);
      Print(" (type ");
      BridgePrintHex(Print, Type, 4);
      Print(", length ");
      BridgePrintDec(Print, Length);
      Print("): walk stopped\n");
      break;
    }
    if (VariableBridgeNamed(Hob)) {
      ++Tally.Records;
      VARIABLE_BRIDGE_VIEW View;
      const VARIABLE_BRIDGE_VERDICT Verdict = VariableBridgeCheckHob(Hob, &View);
      if (Verdict == VariableBridgeRecordGood) {
        ++(SetRecord(SystemTable, Print, Tally.Records, View) ? Tally.Set : Tally.Failed);
      } else {
        ++Tally.Skipped;
        Begin(Print);
        Print("record ");
        BridgePrintDec(Print, Tally.Records);
        Print(" at offset ");
        BridgePrintHex(Print, static_cast<UINT32>(Hob - List), 4);
        Print(" skipped: ");
        PrintReason(Print, Verdict, Hob, View.Header);
        Print("\n");
      }
    }
    Hob += Length;
  }
  Begin(Print);
  BridgePrintDec(Print, Tally.Records);
  Print(Tally.Records == 1 ? " record: " : " records: ");
  BridgePrintDec(Print, Tally.Set);
  Print(" set, ");
  BridgePrintDec(Print, Tally.Failed);
  Print(" failed, ");
  BridgePrintDec(Print, Tally.Skipped);
  Print(" skipped\n");
  return Tally;
}
