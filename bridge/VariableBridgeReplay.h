// The DXE side of the bridge: finds the HOB list in the system table's
// configuration table, checks every variable record HOB, and sets each good
// record's variable through the runtime services' SetVariable, in HOB list
// order (the order of the WriteVariable calls), with one report line each.
#ifndef VARIABLE_BRIDGE_REPLAY_H_
#define VARIABLE_BRIDGE_REPLAY_H_

#include "BridgeText.h"
#include "UefiDxeTypes.h"

struct VARIABLE_BRIDGE_TALLY {
  UINT32 Records;  // HOBs under the record GUID
  UINT32 Set;      // SetVariable returned success
  UINT32 Failed;   // SetVariable returned an error or a warning
  UINT32 Skipped;  // records that failed their check, never handed to SetVariable
};

// Lines, each beginning "VariableBridgeDxe: ":
//   record N "NAME" GUID attributes 0xXXXXXXXX size N: SetVariable STATUS
//   record N at offset 0xXXXX skipped: REASON
//   HOB list damaged at offset 0xXXXX (type 0xXXXX, length N): walk stopped
//   no HOB list in the configuration table / no SetVariable in the runtime services
//   N records: N set, N failed, N skipped
// Offsets count from the start of the HOB list, in four hexadecimal digits
// or as many more as they need.
VARIABLE_BRIDGE_TALLY VariableBridgeReplay(const EFI_SYSTEM_TABLE *SystemTable, BRIDGE_PRINT Print);

extern const EFI_GUID mVariableBridgeHobListGuid;

#endif
