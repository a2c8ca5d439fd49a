// The variable record of the bridge: the argument check of WriteVariable, the
// record it writes into its HOB, and the check of a HOB under the record's
// name before the DXE driver believes it. Freestanding, shared by the PEIM,
// the DXE driver and their host tests.
#ifndef VARIABLE_BRIDGE_RECORD_H_
#define VARIABLE_BRIDGE_RECORD_H_

#include "VariableBridgeHob.h"

// What WriteVariable will record, once its arguments passed the check.
struct VARIABLE_BRIDGE_SIZES {
  UINT32 NameSize;   // bytes of the name, its NUL included
  UINT32 HobLength;  // the HobLength to ask CreateHob for
};

// EFI_SUCCESS and the sizes of the record when the arguments may be recorded;
// EFI_INVALID_PARAMETER when the name is NULL, empty or without a NUL within
// VARIABLE_BRIDGE_MAX_NAME_CHARACTERS, the GUID is NULL, the data is NULL with
// a size other than 0, or the record would not fit a HOB.
EFI_STATUS VariableBridgeCheckArguments(const CHAR16 *VariableName, const EFI_GUID *VendorGuid, UINT32 DataSize,
                                        const VOID *Data, VARIABLE_BRIDGE_SIZES *Sizes);

// Fills a HOB of Sizes.HobLength bytes or more that CreateHob returned: its
// name, the record header, the name and the data. The generic header is the
// Foundation's and stays as it is.
VOID VariableBridgeFillHob(EFI_HOB_GUID_TYPE *Hob, const VARIABLE_BRIDGE_SIZES *Sizes, const CHAR16 *VariableName,
                           const EFI_GUID *VendorGuid, UINT32 Attributes, UINT32 DataSize, const VOID *Data);

// What a HOB under the record's name holds.
enum VARIABLE_BRIDGE_VERDICT : UINT8 {
  VariableBridgeRecordGood,
  VariableBridgeNotGuidHob,        // a HOB of another type with the record GUID where a GUID HOB's name is
  VariableBridgeHobTooShort,       // HobLength cannot hold both headers
  VariableBridgeBadVersion,
  VariableBridgeBadHeaderSize,
  VariableBridgeBadNameSize,       // odd, or outside 4..2 * VARIABLE_BRIDGE_MAX_NAME_CHARACTERS
  VariableBridgeBadLength,         // Length is not HeaderSize + NameSize + DataSize
  VariableBridgePastHob,           // the record runs past HobLength: a truncated HOB or too much data
  VariableBridgeNameNotTerminated, // the last character is not NUL, or an earlier one is
};

// A good record as found in its HOB; Name and Data point into the HOB.
struct VARIABLE_BRIDGE_VIEW {
  VARIABLE_BRIDGE_RECORD Header;  // copied out of the HOB, which need not be aligned
  const UINT8 *Name;              // Header.NameSize bytes of UTF-16, little-endian
  const UINT8 *Data;              // Header.DataSize bytes
};

// Checks the HOB at Hob, whose generic header says HobLength bytes (at least
// 8) and whose bytes 8..23 name the record GUID; fills View when it is good.
// Nothing outside the HOB's HobLength bytes is read.
VARIABLE_BRIDGE_VERDICT VariableBridgeCheckHob(const UINT8 *Hob, VARIABLE_BRIDGE_VIEW *View);

// Whether the HOB at Hob (HobLength of at least 8) is named by the record
// GUID: a GUID HOB of that name, or a HOB of another type long enough to
// hold a name whose bytes 8..23 are that GUID.
BOOLEAN VariableBridgeNamed(const UINT8 *Hob);

extern const EFI_GUID mVariableBridgeHobGuid;

// Byte operations that need no alignment and no library.
VOID BridgeCopy(VOID *Destination, const VOID *Source, UINTN Length);
BOOLEAN BridgeEqual(const VOID *A, const VOID *B, UINTN Length);
UINT16 BridgeRead16(const UINT8 *Bytes);

#endif
