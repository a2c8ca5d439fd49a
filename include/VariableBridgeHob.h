/** @file
  The variable record HOB: one GUID HOB for each WriteVariable call that the
  variable-write bridge PEIM accepted, in the order of the calls. Its DXE
  driver sets each recorded variable through the runtime services once the
  variable services are up. Any later reader may find the records in the HOB
  list by their GUID; each must be checked (VARIABLE_BRIDGE_RECORD) before it
  is believed.

  Layout of one HOB: the EFI_HOB_GUID_TYPE header named gVariableBridgeHobGuid,
  the VARIABLE_BRIDGE_RECORD header, the name (NameSize bytes of UTF-16 that
  end with their only NUL), then the data (DataSize bytes). HobLength may be
  more than the record needs: a Foundation may round it up.
**/
#ifndef VARIABLE_BRIDGE_HOB_H_
#define VARIABLE_BRIDGE_HOB_H_

#include "CmosPiBase.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VARIABLE_BRIDGE_HOB_GUID \
  { 0x0E7AF00D, 0x281B, 0x4F21, { 0xA8, 0xE3, 0x52, 0x29, 0xF9, 0xCD, 0x49, 0x7E } }

/// The only record version written and accepted.
#define VARIABLE_BRIDGE_RECORD_VERSION  1

/// The longest name accepted, in UTF-16 characters, its terminating NUL included.
#define VARIABLE_BRIDGE_MAX_NAME_CHARACTERS  128

/// The longest HobLength asked of CreateHob: the largest multiple of 8 that a
/// 16-bit HobLength holds, so that a Foundation's rounding up to 8 still fits.
#define VARIABLE_BRIDGE_MAX_HOB_LENGTH  0xFFF8

/// The record header, right after the EFI_HOB_GUID_TYPE header. Its size is a
/// multiple of 8, so that the name starts 8-byte aligned in an aligned HOB.
typedef struct {
  /// VARIABLE_BRIDGE_RECORD_VERSION.
  UINT16   Version;
  /// sizeof (VARIABLE_BRIDGE_RECORD).
  UINT16   HeaderSize;
  /// HeaderSize + NameSize + DataSize: the bytes of the record in the HOB.
  UINT32   Length;
  /// The variable's vendor GUID.
  EFI_GUID VendorGuid;
  /// The attributes as WriteVariable received them.
  UINT32   Attributes;
  /// Bytes of the name, its NUL included: even, 4 to 2 * VARIABLE_BRIDGE_MAX_NAME_CHARACTERS.
  UINT32   NameSize;
  /// Bytes of data after the name; 0 when WriteVariable received none.
  UINT32   DataSize;
  /// Written as 0; not examined.
  UINT32   Reserved;
} VARIABLE_BRIDGE_RECORD;

CMOS_STATIC_ASSERT (sizeof (VARIABLE_BRIDGE_RECORD) == 40, "the record header is 40 bytes");

/// The shortest HobLength under this name that can hold a record: both headers and a one-character name.
#define VARIABLE_BRIDGE_HOB_MIN_LENGTH  (sizeof (EFI_HOB_GUID_TYPE) + sizeof (VARIABLE_BRIDGE_RECORD) + 4)

CMOS_EXTERN_GUID gVariableBridgeHobGuid;

#ifdef __cplusplus
}
#endif

#endif
