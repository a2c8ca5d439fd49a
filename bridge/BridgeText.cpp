/*
 * Turns numbers, GUIDs, UTF-16 names and statuses into text, handed piece by piece to the caller's
 * print function. No state is kept between calls, and digits are built on the stack or sent
 * singly, so one value can take many Print calls. Statuses missing from the name table fall back
 * on the decimal printer.
 */
#include "BridgeText.h"

#include "VariableBridgeRecord.h"

namespace {

struct STATUS_NAME {
  UINT32 Code;  // without the error bit
  const char *Name;
};

constexpr STATUS_NAME kErrorNames[] = {
    {1, "EFI_LOAD_ERROR"},       {2, "EFI_INVALID_PARAMETER"}, {3, "EFI_UNSUPPORTED"},
    {4, "EFI_BAD_BUFFER_SIZE"},  {5, "EFI_BUFFER_TOO_SMALL"},  {6, "EFI_NOT_READY"},
    {7, "EFI_DEVICE_ERROR"},     {8, "EFI_WRITE_PROTECTED"},   {9, "EFI_OUT_OF_RESOURCES"},
    {14, "EFI_NOT_FOUND"},       {15, "EFI_ACCESS_DENIED"},    {26, "EFI_SECURITY_VIOLATION"},
};

}  // namespace

VOID BridgePrintChar(BRIDGE_PRINT Print, char Character) {
  const char Text[2] = {Character, 0};
  Print(Text);
}

VOID BridgePrintHex(BRIDGE_PRINT Print, UINT32 Value, UINT32 Digits) {
  Print("0x");
  // More digits than asked for when the value needs them: nothing is cut off.
  while (Digits < 8 && (Value >> (Digits * 4)) != 0) ++Digits;
  // Shift - 4 runs from the top digit down to 0, so eight digits shift by 28 at most. Value 0x1234
  // with Digits 2 widens to 4 and prints 0x1234.
  for (UINT32 Shift = Digits * 4; Shift != 0; Shift -= 4) {
    BridgePrintChar(Print, "0123456789ABCDEF"[(Value >> (Shift - 4)) & 0xF]);
  }
}

VOID BridgePrintDec(BRIDGE_PRINT Print, UINT32 Value) {
  // Ten digits for 4294967295 plus the NUL; filled from the end, since the lowest digit comes
  // first.
  char Text[11];
  UINT32 At = sizeof(Text) - 1;
  Text[At] = 0;
  do {
    Text[--At] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  Print(Text + At);
}

VOID BridgePrintGuid(BRIDGE_PRINT Print, const EFI_GUID *Guid) {
  EFI_GUID Copy;
  BridgeCopy(&Copy, Guid, sizeof(Copy));
  const UINT32 Fields[] = {Copy.Data1, Copy.Data2, Copy.Data3};
  const UINT32 Widths[] = {8, 4, 4};
  // Not BridgePrintHex, which would put 0x before each field.
  for (UINT32 Index = 0; Index < 3; ++Index) {
    for (UINT32 Shift = Widths[Index] * 4; Shift != 0; Shift -= 4) {
      BridgePrintChar(Print, "0123456789ABCDEF"[(Fields[Index] >> (Shift - 4)) & 0xF]);
    }
    BridgePrintChar(Print, '-');
  }
  for (UINT32 Index = 0; Index < 8; ++Index) {
    if (Index == 2) BridgePrintChar(Print, '-');
    BridgePrintChar(Print, "0123456789ABCDEF"[Copy.Data4[Index] >> 4]);
    BridgePrintChar(Print, "0123456789ABCDEF"[Copy.Data4[Index] & 0xF]);
  }
}

VOID BridgePrintName(BRIDGE_PRINT Print, const UINT8 *Name, UINT32 Characters) {
  for (UINT32 Index = 0; Index < Characters; ++Index) {
    const UINT16 Character = BridgeRead16(Name + 2 * Index);
    if (Character >= 0x20 && Character < 0x7F && Character != '\\' && Character != '"') {
      BridgePrintChar(Print, static_cast<char>(Character));
    } else {
      Print("\\u");
      for (UINT32 Shift = 16; Shift != 0; Shift -= 4) {
        BridgePrintChar(Print, "0123456789abcdef"[(Character >> (Shift - 4)) & 0xF]);
      }
    }
  }
}

VOID BridgePrintStatus(BRIDGE_PRINT Print, EFI_STATUS Status) {
  if (Status == EFI_SUCCESS) {
    Print("EFI_SUCCESS");
    return;
  }
  const UINT32 Code = static_cast<UINT32>(Status & ~EFI_MAX_BIT);
  // Warnings skip the table because their codes overlap: warning 2 must not print as
  // EFI_INVALID_PARAMETER.
  if (EFI_ERROR(Status)) {
    for (const STATUS_NAME &Entry : kErrorNames) {
      if (Entry.Code == Code) {
        Print(Entry.Name);
        return;
      }
    }
  }
  Print(EFI_ERROR(Status) ? "error " : "warning ");
  BridgePrintDec(Print, Code);
}
