/* A stand-in for an EDK II tree's <PiPei.h>, written here with the names the
   PI and UEFI standards give the types, so that the public headers' EDK II mode
   can be compiled where no EDK II tree exists. It defines the PI types the
   way a real tree's headers do their own (other spellings of the same
   values included), never CmosPiTypes.h's include guard. */
#ifndef EDK2_STANDIN_PI_PEI_H_
#define EDK2_STANDIN_PI_PEI_H_

typedef unsigned char       UINT8;
typedef unsigned short      UINT16;
typedef unsigned int        UINT32;
typedef unsigned long long  UINT64;
typedef unsigned long       UINTN;
typedef unsigned char       BOOLEAN;
typedef unsigned short      CHAR16;
typedef void                VOID;
#define CONST   const
#define EFIAPI
#define NULL    ((VOID *) 0)

typedef UINTN EFI_STATUS;
#define EFI_ERROR(StatusCode)  (((long)(StatusCode)) < 0)
#define EFI_SUCCESS            0
#define EFI_INVALID_PARAMETER  ((((UINTN) 1) << (sizeof (UINTN) * 8 - 1)) | 2)

typedef struct {
  UINT32  Data1;
  UINT16  Data2;
  UINT16  Data3;
  UINT8   Data4[8];
} EFI_GUID;

typedef VOID  *EFI_PEI_FILE_HANDLE;

#define EFI_VARIABLE_NON_VOLATILE        0x1
#define EFI_VARIABLE_BOOTSERVICE_ACCESS  0x2
#define EFI_VARIABLE_RUNTIME_ACCESS      0x4

#define EFI_PEI_PPI_DESCRIPTOR_PPI                    0x00000010
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK        0x00000020
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH        0x00000040
#define EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES           0x00000060
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST         0x80000000

typedef struct {
  UINTN     Flags;
  EFI_GUID  *Guid;
  VOID      *Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

#define EFI_HOB_TYPE_GUID_EXTENSION   0x0004
#define EFI_HOB_TYPE_END_OF_HOB_LIST  0xFFFF

typedef struct {
  UINT16  HobType;
  UINT16  HobLength;
  UINT32  Reserved;
} EFI_HOB_GENERIC_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER  Header;
  EFI_GUID                Name;
} EFI_HOB_GUID_TYPE;

/* The HOB accessors that come with the HOB types. */
#define GET_HOB_LENGTH(HobStart)     (((EFI_HOB_GENERIC_HEADER *)(HobStart))->HobLength)
#define GET_NEXT_HOB(HobStart)       ((VOID *)((UINT8 *)(HobStart) + GET_HOB_LENGTH (HobStart)))
#define GET_GUID_HOB_DATA(HobStart)  ((VOID *)((UINT8 *)(HobStart) + sizeof (EFI_HOB_GUID_TYPE)))

typedef struct {
  UINT64  Signature;
  UINT32  Revision;
  UINT32  HeaderSize;
  UINT32  CRC32;
  UINT32  Reserved;
} EFI_TABLE_HEADER;

typedef struct _EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef struct _EFI_PEI_NOTIFY_DESCRIPTOR EFI_PEI_NOTIFY_DESCRIPTOR;

/* A notification takes the services pointer without CONST, unlike the services. */
typedef EFI_STATUS (EFIAPI *EFI_PEIM_NOTIFY_ENTRY_POINT)(EFI_PEI_SERVICES **PeiServices,
                                                         EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, VOID *Ppi);

struct _EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN                        Flags;
  EFI_GUID                     *Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT  Notify;
};

typedef EFI_STATUS (EFIAPI *EFI_PEI_INSTALL_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                 CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_LOCATE_PPI)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Guid,
                                                UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor,
                                                VOID **Ppi);
typedef EFI_STATUS (EFIAPI *EFI_PEI_NOTIFY_PPI)(CONST EFI_PEI_SERVICES **PeiServices,
                                                CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GET_HOB_LIST)(CONST EFI_PEI_SERVICES **PeiServices, VOID **HobList);

struct _EFI_PEI_SERVICES {
  EFI_TABLE_HEADER      Hdr;
  EFI_PEI_INSTALL_PPI   InstallPpi;
  VOID                  *ReInstallPpi;
  EFI_PEI_LOCATE_PPI    LocatePpi;
  EFI_PEI_NOTIFY_PPI    NotifyPpi;
  VOID                  *GetBootMode;
  VOID                  *SetBootMode;
  EFI_PEI_GET_HOB_LIST  GetHobList;
  VOID                  *CreateHob;
};

#endif
