/** @file
  CmosConsumerPei: an example PEIM that uses the CMOS PEIM.

  It keeps a boot counter in a CMOS byte through CMOS_ACCESS_PPI, which keeps
  both CMOS checksums for it, and then finds the CMOS mirror HOB in the HOB
  list, where any later reader (a PEIM, the DXE phase) sees CMOS without
  touching the RTC's ports. Its file's dependency expression names
  CMOS_ACCESS_PPI, so the PEI Foundation dispatches it only once the CMOS PEIM
  has installed the PPI. It reports one line on QEMU's debug console (port
  0x402, the one OVMF uses); a board's PEIM would use its own debug output.

  In an EDK II build (CmosConsumerPei.inf) it takes the debug port write
  from IoLib (IoWrite8), the PPI lookup from PeiServicesLib
  (PeiServicesLocatePpi) and the walk of the HOB list from HobLib
  (GetFirstGuidHob, GetNextGuidHob); its entry point is the .inf's
  ENTRY_POINT, which the build's PeimEntryPoint library calls. Built outside
  EDK II it does the same by hand: the port write in GCC-form inline assembly
  (which GCC and clang take but not MSVC), the PPI lookup through the services
  table, its own walk of the HOB list; its entry point is the image's entry
  (the linker's -e).
**/
#include "CmosPei.h"

#if CMOS_PI_TYPES_EDK2
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#else
// Outside EDK II the module defines the GUIDs it uses; EDK II's build
// generates them from the package's .dec.
const EFI_GUID gCmosAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
const EFI_GUID gCmosMirrorHobGuid = CMOS_MIRROR_HOB_GUID;
#endif

/// A CMOS byte that a CMOS reset clears, so the counter starts again from 0 after one.
#define BOOT_COUNT_OFFSET  0x40

#define DEBUG_CONSOLE_PORT  0x402

EFI_STATUS
EFIAPI
CmosConsumerPeiEntry (
  EFI_PEI_FILE_HANDLE     FileHandle,
  const EFI_PEI_SERVICES  **PeiServices
  );

/// Each byte of Text to the debug port.
static void
DebugText (
  const char  *Text
  )
{
  for ( ; *Text != '\0'; Text++) {
 #if CMOS_PI_TYPES_EDK2
    IoWrite8 (DEBUG_CONSOLE_PORT, (UINT8)*Text);
 #else
    __asm__ __volatile__ ("outb %b0, %w1" : : "a" (*Text), "Nd" (DEBUG_CONSOLE_PORT));
 #endif
  }
}

static void
DebugHex (
  UINT32  Value,
  UINT32  Digits
  )
{
  char  Text[11];
  char  *At;

  At      = Text;
  *At++   = '0';
  *At++   = 'x';
  while (Digits-- > 0) {
    *At++ = "0123456789ABCDEF"[(Value >> (Digits * 4)) & 0xF];
  }

  *At = '\0';
  DebugText (Text);
}

/**
  The CMOS mirror: the data of the first GUID HOB named gCmosMirrorHobGuid
  that is long enough to hold it. A shorter HOB under that name is not the
  mirror, and the CMOS PEIM steps over it too.

  @retval NULL  The HOB list holds no mirror (the CMOS PEIM could not create it).
**/
static const CMOS_MIRROR *
FindCmosMirror (
  const EFI_PEI_SERVICES  **PeiServices
  )
{
 #if CMOS_PI_TYPES_EDK2
  VOID  *Hob;

  (void)PeiServices;
  for (Hob = GetFirstGuidHob (&gCmosMirrorHobGuid); Hob != NULL;
       Hob = GetNextGuidHob (&gCmosMirrorHobGuid, GET_NEXT_HOB (Hob)))
  {
    if (GET_HOB_LENGTH (Hob) >= CMOS_MIRROR_HOB_MIN_LENGTH) {
      return (const CMOS_MIRROR *)GET_GUID_HOB_DATA (Hob);
    }
  }

  return NULL;
 #else
  VOID                     *List;
  const EFI_HOB_GUID_TYPE  *Hob;
  const UINT8              *At;
  const UINT8              *Name;
  const UINT8              *Wanted;
  UINT32                   Index;

  List = NULL;
  if (EFI_ERROR ((*PeiServices)->GetHobList (PeiServices, &List)) || (List == NULL)) {
    return NULL;
  }

  Wanted = (const UINT8 *)&gCmosMirrorHobGuid;
  for (At = (const UINT8 *)List; ; At += Hob->Header.HobLength) {
    Hob = (const EFI_HOB_GUID_TYPE *)At;
    if ((Hob->Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) || (Hob->Header.HobLength < sizeof (Hob->Header))) {
      return NULL;
    }

    if ((Hob->Header.HobType != EFI_HOB_TYPE_GUID_EXTENSION) || (Hob->Header.HobLength < CMOS_MIRROR_HOB_MIN_LENGTH)) {
      continue;
    }

    Name = (const UINT8 *)&Hob->Name;
    for (Index = 0; Index < sizeof (EFI_GUID) && Name[Index] == Wanted[Index]; Index++) {
    }

    if (Index == sizeof (EFI_GUID)) {
      return (const CMOS_MIRROR *)(Hob + 1);
    }
  }
 #endif
}

EFI_STATUS
EFIAPI
CmosConsumerPeiEntry (
  EFI_PEI_FILE_HANDLE     FileHandle,
  const EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_STATUS         Status;
  CMOS_ACCESS_PPI    *Cmos;
  UINT8              Count;
  const CMOS_MIRROR  *Mirror;

  (void)FileHandle;
#if CMOS_PI_TYPES_EDK2
  Status = PeiServicesLocatePpi (&gCmosAccessPpiGuid, 0, NULL, (VOID **)&Cmos);
#else
  Status = (*PeiServices)->LocatePpi (PeiServices, &gCmosAccessPpiGuid, 0, NULL, (VOID **)&Cmos);
#endif
  if (EFI_ERROR (Status)) {
    DebugText ("CmosConsumerPei: CMOS_ACCESS_PPI not found\n");
    return Status;
  }

  // Read and Write take PeiServices and the PPI itself first, like other PPIs;
  // the CMOS PEIM does not need them.
  Status = Cmos->Read (PeiServices, Cmos, &Count, 1, BOOT_COUNT_OFFSET);
  if (EFI_ERROR (Status)) {
    DebugText ("CmosConsumerPei: CMOS read failed\n");
    return Status;
  }

  Count++;
  Status = Cmos->Write (PeiServices, Cmos, &Count, 1, BOOT_COUNT_OFFSET);
  if (EFI_ERROR (Status)) {
    DebugText ("CmosConsumerPei: CMOS write failed\n");
    return Status;
  }

  DebugText ("CmosConsumerPei: boot count ");
  DebugHex (Count, 2);
  DebugText (" stored in CMOS byte 0x40 of ");
  DebugHex (Cmos->GetSize (PeiServices, Cmos), 3);
  Mirror = FindCmosMirror (PeiServices);
  if (Mirror == NULL) {
    DebugText ("; no CMOS mirror HOB\n");
    return EFI_SUCCESS;
  }

  DebugText ("; mirror HOB valid ");
  DebugHex (Mirror->Valid, 2);
  DebugText (", mirror byte 0x40 ");
  DebugHex (Mirror->Image[BOOT_COUNT_OFFSET], 2);
  DebugText ("\n");
  return EFI_SUCCESS;
}
