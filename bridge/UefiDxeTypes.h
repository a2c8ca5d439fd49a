/** @file
  The UEFI types that the variable bridge's DXE driver uses: the system table,
  the runtime services table (only SetVariable is typed) and the configuration
  table, laid out as UEFI defines them. Written for this driver; C99 and C++.
**/
#ifndef UEFI_DXE_TYPES_H_
#define UEFI_DXE_TYPES_H_

#include "CmosPiTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef VOID *EFI_HANDLE;

/// The configuration table entry that holds the HOB list the PEI phase handed over.
#define EFI_HOB_LIST_GUID \
  { 0x7739F24C, 0x93D7, 0x11D4, { 0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D } }

/// Installed by the DXE driver that provides the variable services.
#define EFI_VARIABLE_ARCH_PROTOCOL_GUID \
  { 0x1E5668E2, 0x8481, 0x11D4, { 0xBC, 0xF1, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81 } }

/// Installed once SetVariable can write.
#define EFI_VARIABLE_WRITE_ARCH_PROTOCOL_GUID \
  { 0x6441F818, 0x6362, 0x4E44, { 0xB5, 0x70, 0x7D, 0xBA, 0x31, 0xDD, 0x24, 0x53 } }

/**
  Sets, changes or deletes a variable.

  @retval EFI_SUCCESS            The variable was stored (or deleted).
  @retval EFI_INVALID_PARAMETER  The attributes, name or size are not allowed.
  @retval EFI_OUT_OF_RESOURCES   No room is left to store it.
  @retval EFI_WRITE_PROTECTED    The variable cannot be written.
  @retval EFI_SECURITY_VIOLATION An authenticated write failed its check.
  @retval EFI_NOT_FOUND          A variable to delete does not exist.
**/
typedef EFI_STATUS (EFIAPI *EFI_SET_VARIABLE)(
  CHAR16   *VariableName,
  EFI_GUID *VendorGuid,
  UINT32   Attributes,
  UINTN    DataSize,
  VOID     *Data
  );

/// A service of a table that this driver never calls.
typedef VOID *EFI_UNUSED_SERVICE;

/// The runtime services table in UEFI order; only SetVariable is typed.
typedef struct {
  EFI_TABLE_HEADER   Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_UNUSED_SERVICE ConvertPointer;
  EFI_UNUSED_SERVICE GetVariable;
  EFI_UNUSED_SERVICE GetNextVariableName;
  EFI_SET_VARIABLE   SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_UNUSED_SERVICE ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
} EFI_RUNTIME_SERVICES;

/// One entry of the system table's configuration table.
typedef struct {
  /// What the table is.
  EFI_GUID VendorGuid;
  /// Where it is.
  VOID     *VendorTable;
} EFI_CONFIGURATION_TABLE;

/// The system table a DXE driver's entry receives; the console and boot
/// services members are not used here and left untyped.
typedef struct {
  EFI_TABLE_HEADER        Hdr;
  CHAR16                  *FirmwareVendor;
  UINT32                  FirmwareRevision;
  EFI_HANDLE              ConsoleInHandle;
  VOID                    *ConIn;
  EFI_HANDLE              ConsoleOutHandle;
  VOID                    *ConOut;
  EFI_HANDLE              StandardErrorHandle;
  VOID                    *StdErr;
  EFI_RUNTIME_SERVICES    *RuntimeServices;
  VOID                    *BootServices;
  UINTN                   NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;

#if UINTPTR_MAX == 0xFFFFFFFFu
CMOS_STATIC_ASSERT (offsetof (EFI_RUNTIME_SERVICES, SetVariable) == 0x38, "SetVariable at 0x38 on IA32");
CMOS_STATIC_ASSERT (offsetof (EFI_SYSTEM_TABLE, RuntimeServices) == 0x38, "RuntimeServices at 0x38 on IA32");
CMOS_STATIC_ASSERT (offsetof (EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44, "ConfigurationTable at 0x44 on IA32");
CMOS_STATIC_ASSERT (sizeof (EFI_CONFIGURATION_TABLE) == 20, "a configuration table entry is 20 bytes on IA32");
#else
CMOS_STATIC_ASSERT (offsetof (EFI_RUNTIME_SERVICES, SetVariable) == 0x58, "SetVariable at 0x58 on X64");
CMOS_STATIC_ASSERT (offsetof (EFI_SYSTEM_TABLE, RuntimeServices) == 0x58, "RuntimeServices at 0x58 on X64");
CMOS_STATIC_ASSERT (offsetof (EFI_SYSTEM_TABLE, ConfigurationTable) == 0x70, "ConfigurationTable at 0x70 on X64");
#endif

#ifdef __cplusplus
}
#endif

#endif
