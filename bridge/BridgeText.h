// Text lines of the bridge's DXE driver, written through a print function
// that the build chooses (the debug port on the target, a string in tests).
// Freestanding: no formatting library.
#ifndef BRIDGE_TEXT_H_
#define BRIDGE_TEXT_H_

#include "CmosPiTypes.h"

// Writes a NUL-terminated piece of a line; lines end with '\n'.
typedef VOID (*BRIDGE_PRINT)(const char *Text);

VOID BridgePrintChar(BRIDGE_PRINT Print, char Character);
// "0x" and at least Digits hexadecimal digits (up to 8), as many as Value needs.
VOID BridgePrintHex(BRIDGE_PRINT Print, UINT32 Value, UINT32 Digits);
VOID BridgePrintDec(BRIDGE_PRINT Print, UINT32 Value);
// The registry form, upper case: 5B0A9C37-71E2-4F08-B6D4-2E93A7C1F560.
VOID BridgePrintGuid(BRIDGE_PRINT Print, const EFI_GUID *Guid);
// A UTF-16 name of Characters characters, little-endian bytes: printable
// ASCII as it is, anything else as \uXXXX.
VOID BridgePrintName(BRIDGE_PRINT Print, const UINT8 *Name, UINT32 Characters);
// The status's name (EFI_SUCCESS, EFI_INVALID_PARAMETER, ...), or "error N" /
// "warning N" for one without a name here; the same text on 32 and 64 bits.
VOID BridgePrintStatus(BRIDGE_PRINT Print, EFI_STATUS Status);

#endif
