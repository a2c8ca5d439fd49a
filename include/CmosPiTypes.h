/** @file
  The PI base types, status codes and PEI structures that the CMOS PEIM and
  the modules that call it share. Written for this module; C99 and C++.
**/
#ifndef CMOS_PI_TYPES_H_
#define CMOS_PI_TYPES_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t   UINT8;
typedef uint16_t  UINT16;
typedef uint32_t  UINT32;
typedef uint64_t  UINT64;
typedef int32_t   INT32;
typedef uintptr_t UINTN;
typedef UINT8     BOOLEAN;
typedef uint16_t  CHAR16;
typedef void      VOID;

#ifndef EFIAPI
/// The build's default calling convention: cdecl on IA32, System V on x86-64 hosts.
#define EFIAPI
#endif

#ifndef NULL
#define NULL ((VOID *)0)
#endif

#define TRUE   ((BOOLEAN)1)
#define FALSE  ((BOOLEAN)0)

/// A status; an error has the top bit of UINTN set.
typedef UINTN EFI_STATUS;

#define EFI_MAX_BIT             (((UINTN)1) << (sizeof (UINTN) * 8 - 1))
#define EFI_ERROR(Status)       (((EFI_STATUS)(Status) & EFI_MAX_BIT) != 0)
#define EFI_SUCCESS             ((EFI_STATUS)0)
#define EFI_INVALID_PARAMETER   ((EFI_STATUS)(EFI_MAX_BIT | 2))
#define EFI_UNSUPPORTED         ((EFI_STATUS)(EFI_MAX_BIT | 3))
#define EFI_OUT_OF_RESOURCES    ((EFI_STATUS)(EFI_MAX_BIT | 9))
#define EFI_NOT_FOUND           ((EFI_STATUS)(EFI_MAX_BIT | 14))
#define EFI_TIMEOUT             ((EFI_STATUS)(EFI_MAX_BIT | 0x12))
#define EFI_CRC_ERROR           ((EFI_STATUS)(EFI_MAX_BIT | 0x1B))

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} EFI_GUID;

typedef VOID *EFI_PEI_FILE_HANDLE;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

#define EFI_PEI_PPI_DESCRIPTOR_PPI              0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK  0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH  0x00000040
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES     0x00000060
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST   0x80000000

typedef struct {
  UINTN    Flags;
  EFI_GUID *Guid;
  VOID     *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

#define EFI_HOB_TYPE_HANDOFF           0x0001
#define EFI_HOB_TYPE_GUID_EXTENSION    0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST   0xFFFF

typedef struct {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
} EFI_HOB_GENERIC_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID               Name;
} EFI_HOB_GUID_TYPE;

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;

/// Installed by the PEI Foundation once it runs from permanent memory, with its
/// services table and the HOB list moved there.
#define EFI_PEI_MEMORY_DISCOVERED_PPI_GUID \
  { 0xF894643D, 0xC449, 0x42D1, { 0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE } }

typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

/**
  Called by the PEI Foundation when the PPI named in NotifyDescriptor is
  installed, or at once when it is installed already. PeiServices is the
  services pointer as it stands at that moment: after the move to permanent
  memory, the new one.

  @retval EFI_SUCCESS  The notification was handled; the Foundation does not look at the status.
**/
typedef EFI_STATUS (EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(
  const EFI_PEI_SERVICES    **PeiServices,
  EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
  VOID                      *Ppi
  );

/// One notification of a list that NotifyPpi registers.
struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  /// EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK or _NOTIFY_DISPATCH; _TERMINATE_LIST on the last of a list.
  UINTN                       Flags;
  /// The PPI whose installation is awaited.
  EFI_GUID                    *Guid;
  /// Called on that installation.
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

/**
  Installs the PPIs of a descriptor list that ends with the terminate flag.

  @retval EFI_SUCCESS            Every PPI of the list was installed.
  @retval EFI_INVALID_PARAMETER  The list is malformed.
  @retval EFI_OUT_OF_RESOURCES   The PPI database is full.
**/
typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PPI)(
  const EFI_PEI_SERVICES       **PeiServices,
  const EFI_PEI_PPI_DESCRIPTOR *PpiList
  );

/**
  Finds the Instance-th PPI installed under Guid.

  @retval EFI_SUCCESS    The PPI was found; *Ppi (and *PpiDescriptor if given) are set.
  @retval EFI_NOT_FOUND  No such PPI is installed.
**/
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOCATE_PPI)(
  const EFI_PEI_SERVICES **PeiServices,
  const EFI_GUID         *Guid,
  UINTN                  Instance,
  EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
  VOID                   **Ppi
  );

/**
  Registers the notifications of a descriptor list that ends with the terminate flag.

  @retval EFI_SUCCESS            Every notification of the list was registered.
  @retval EFI_INVALID_PARAMETER  A descriptor carries no notify type.
  @retval EFI_OUT_OF_RESOURCES   The Foundation has no room for another notification.
**/
typedef EFI_STATUS (EFIAPI *EFI_PEI_NOTIFY_PPI)(
  const EFI_PEI_SERVICES          **PeiServices,
  const EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList
  );

/**
  Returns the start of the HOB list.

  @retval EFI_SUCCESS            *HobList holds the first HOB.
  @retval EFI_NOT_AVAILABLE_YET  The HOB list does not exist yet.
**/
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_HOB_LIST)(
  const EFI_PEI_SERVICES **PeiServices,
  VOID                   **HobList
  );

/**
  Appends a HOB of Type and Length to the HOB list and fills its generic header.

  @retval EFI_SUCCESS           *Hob designates the new HOB.
  @retval EFI_OUT_OF_RESOURCES  The HOB list has no room left.
**/
typedef EFI_STATUS (EFIAPI *EFI_PEI_CREATE_HOB)(
  const EFI_PEI_SERVICES **PeiServices,
  UINT16                 Type,
  UINT16                 Length,
  VOID                   **Hob
  );

/// A service of the table that this module never calls.
typedef VOID *EFI_PEI_UNUSED_SERVICE;

/// The PEI services table in PI order; only the services this module calls are typed.
struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER       Hdr;
  EFI_PEI_INSTALL_PPI    InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_LOCATE_PPI     LocatePpi;
  EFI_PEI_NOTIFY_PPI     NotifyPpi;
  EFI_PEI_UNUSED_SERVICE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_GET_HOB_LIST   GetHobList;
  EFI_PEI_CREATE_HOB     CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_UNUSED_SERVICE AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  EFI_PEI_UNUSED_SERVICE CpuIo;
  EFI_PEI_UNUSED_SERVICE PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
  EFI_PEI_UNUSED_SERVICE FreePages;
};

#if defined (__cplusplus) && __cplusplus >= 201103L
#define CMOS_STATIC_ASSERT(Expression, Message)  static_assert (Expression, Message)
#else
// C99 has no _Static_assert: a negative array size stops the build instead.
#define CMOS_STATIC_ASSERT_JOIN2(A, B)  A##B
#define CMOS_STATIC_ASSERT_JOIN(A, B)   CMOS_STATIC_ASSERT_JOIN2 (A, B)
#define CMOS_STATIC_ASSERT(Expression, Message) \
  typedef char CMOS_STATIC_ASSERT_JOIN (CmosStaticAssert, __LINE__)[(Expression) ? 1 : -1]
#endif

CMOS_STATIC_ASSERT (sizeof (EFI_GUID) == 16, "EFI_GUID is 16 bytes");
CMOS_STATIC_ASSERT (sizeof (EFI_TABLE_HEADER) == 24, "the table header is 24 bytes");
CMOS_STATIC_ASSERT (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "the HOB header is 8 bytes");
CMOS_STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 24, "the GUID HOB header is 24 bytes");
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_SERVICES, InstallPpi) == 24, "InstallPpi follows the header");
#if UINTPTR_MAX == 0xFFFFFFFFu
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_SERVICES, InstallPpi) == 0x18, "InstallPpi at 0x18");
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_SERVICES, LocatePpi)  == 0x20, "LocatePpi at 0x20");
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_SERVICES, NotifyPpi)  == 0x24, "NotifyPpi at 0x24");
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_SERVICES, GetHobList) == 0x30, "GetHobList at 0x30");
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_SERVICES, CreateHob)  == 0x34, "CreateHob at 0x34");
CMOS_STATIC_ASSERT (sizeof (EFI_PEI_PPI_DESCRIPTOR) == 12, "a PPI descriptor is 12 bytes on IA32");
CMOS_STATIC_ASSERT (sizeof (EFI_PEI_NOTIFY_DESCRIPTOR) == 12, "a notify descriptor is 12 bytes on IA32");
CMOS_STATIC_ASSERT (offsetof (EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 8, "Notify follows Flags and Guid");
#endif

#ifdef __cplusplus
}
#endif

#endif
