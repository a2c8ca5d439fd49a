/*
 * Stands in for a PEI core so that a module's use of its services can be driven and observed.
 * PeiFoundationInit builds the services table and a first HOB list; a module handed the pointer
 * from PeiServicesOf calls through the table, and each live service derives its PeiFoundation from
 * that pointer and logs the call there. MoveToPermanentMemory copies this state into a second
 * PeiFoundation, runs the waiting notifications and then turns the first into a trap. Variable
 * writes and calls to the trapped table are recorded in globals instead, outside either
 * foundation.
 */
#include "KernelPei.h"

#include "KernelSupport.h"

namespace kernel {

const EFI_GUID kVariableWritePpiGuid = VARIABLE_WRITE_PPI_GUID;
const EFI_GUID kRtcDataVariableGuid = RTC_DATA_VARIABLE_GUID;
const EFI_GUID kMemoryDiscoveredPpiGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;
VariableWriteCall gVariableWrites[4];
UINT32 gVariableWriteCount = 0;
// PeiFoundationInit does not reset this, unlike gVariableWriteCount, so it adds up across
// foundations unless a caller clears it.
UINT32 gStaleCalls = 0;

namespace {

// The services table is the first member, so a services pointer leads back to its foundation.
PeiFoundation &FoundationOf(const EFI_PEI_SERVICES **PeiServices) {
  // Only the table address is used, so a caller with its own pointer variable still reaches the
  // right foundation. The table must be the one inside a PeiFoundation, not a separate copy.
  return *reinterpret_cast<PeiFoundation *>(const_cast<EFI_PEI_SERVICES *>(*PeiServices));
}

void NoteCaller(PeiFoundation &Pei, const EFI_PEI_SERVICES **PeiServices) {
  Pei.LastServicesArgument = PeiServices;
  // The address of the pointer variable is compared, not the table it points to: a caller passing
  // its own copy of the pointer is served normally but noted. The flag stays set across later
  // calls and is carried over by the move.
  if (PeiServices != &Pei.ServicesPointer) Pei.ForeignServicesArgument = true;
}

EFI_STATUS EFIAPI InstallPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_PPI_DESCRIPTOR *List) {
  PeiFoundation &Pei = FoundationOf(PeiServices);
  NoteCaller(Pei, PeiServices);
  ++Pei.InstallCalls;
  for (;; ++List) {
    if ((List->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) return EFI_INVALID_PARAMETER;
    if (Pei.PpiCount == MAX_PPIS) return EFI_OUT_OF_RESOURCES;
    // Only the pointer is stored, so the descriptor, its GUID and its PPI must outlive the
    // database. Entries are added as the walk goes: an error on a later descriptor leaves the
    // earlier ones installed.
    Pei.Ppis[Pei.PpiCount++] = List;
    if (List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI LocatePpi(const EFI_PEI_SERVICES **PeiServices, const EFI_GUID *Guid, UINTN Instance,
                            EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  PeiFoundation &Pei = FoundationOf(PeiServices);
  NoteCaller(Pei, PeiServices);
  ++Pei.LocateCalls;
  BytesCopy(&Pei.LastLocateGuid, Guid, sizeof(EFI_GUID));
  for (UINT32 Index = 0; Index < Pei.PpiCount; ++Index) {
    // Instance drops only on a GUID match, because && skips the decrement otherwise. With Instance
    // 1, the first match lowers it to 0 and the second match is returned.
    if (BytesEqual(Pei.Ppis[Index]->Guid, Guid, sizeof(EFI_GUID)) && Instance-- == 0) {
      if (Descriptor != NULL) *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(Pei.Ppis[Index]);
      *Ppi = Pei.Ppis[Index]->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// The memory-discovered PPI has no members; what is installed is its address.
const UINT8 mMemoryDiscoveredPpi = 0;
const EFI_PEI_PPI_DESCRIPTOR mMemoryDiscoveredPpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&kMemoryDiscoveredPpiGuid), const_cast<UINT8 *>(&mMemoryDiscoveredPpi)};

void RunNotification(PeiFoundation &Pei, const EFI_PEI_NOTIFY_DESCRIPTOR *Notification) {
  // The notification gets the address of Pei's own pointer, so passing it back into a service does
  // not count as foreign.
  const EFI_PEI_SERVICES **Services = PeiServicesOf(Pei);
  Pei.LastNotificationStatus =
      Notification->Notify(const_cast<EFI_PEI_SERVICES **>(Services), const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Notification),
                           const_cast<UINT8 *>(&mMemoryDiscoveredPpi));
  Pei.LastNotificationServices = Services;
  ++Pei.NotificationsRun;
}

bool AwaitsMemory(const EFI_PEI_NOTIFY_DESCRIPTOR *Notification) {
  return BytesEqual(Notification->Guid, &kMemoryDiscoveredPpiGuid, sizeof(EFI_GUID));
}

// Registered in order; one for the memory-discovered PPI runs at once when
// the Foundation is in permanent memory already.
EFI_STATUS EFIAPI NotifyPpi(const EFI_PEI_SERVICES **PeiServices, const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  PeiFoundation &Pei = FoundationOf(PeiServices);
  NoteCaller(Pei, PeiServices);
  ++Pei.NotifyCalls;
  for (;; ++List) {
    if ((List->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0) return EFI_INVALID_PARAMETER;
    if (Pei.NotificationCount == MAX_NOTIFICATIONS) return EFI_OUT_OF_RESOURCES;
    // Notifications for other GUIDs are kept here but not run, even if InstallPpi adds their PPI
    // later. Before the move, one for the memory-discovered PPI waits for MoveToPermanentMemory.
    Pei.Notifications[Pei.NotificationCount++] = List;
    if (Pei.Permanent && AwaitsMemory(List)) RunNotification(Pei, List);
    if (List->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) return EFI_SUCCESS;
  }
}

EFI_STATUS EFIAPI GetHobList(const EFI_PEI_SERVICES **PeiServices, VOID **HobList) {
  PeiFoundation &Pei = FoundationOf(PeiServices);
  NoteCaller(Pei, PeiServices);
  ++Pei.GetHobListCalls;
  *HobList = Pei.HobList;
  return EFI_SUCCESS;
}

void PutHeader(UINT8 *At, UINT16 Type, UINT16 Length) {
  auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(At);
  Header->HobType = Type;
  Header->HobLength = Length;
  Header->Reserved = 0;
}

// The new HOB takes the end HOB's place with the length asked for; the end HOB follows it.
EFI_STATUS EFIAPI CreateHob(const EFI_PEI_SERVICES **PeiServices, UINT16 Type, UINT16 Length, VOID **Hob) {
  PeiFoundation &Pei = FoundationOf(PeiServices);
  NoteCaller(Pei, PeiServices);
  ++Pei.CreateHobCalls;
  Pei.LastCreateType = Type;
  Pei.LastCreateLength = Length;
  // Room for the end HOB is part of the test, and a refusal leaves the list untouched. Right after
  // PeiFoundationInit, HobEnd is 88, so the longest HOB that fits is 4096 - 88 - 8 = 4000 bytes.
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) ||
      Pei.HobEnd + Length + sizeof(EFI_HOB_GENERIC_HEADER) > HOB_LIST_BYTES) {
    return EFI_OUT_OF_RESOURCES;
  }
  UINT8 *At = Pei.HobList + Pei.HobEnd;
  // Fresh HOB memory is not zero on a real platform either.
  for (UINT32 Index = 0; Index < Length; ++Index) At[Index] = 0xCC;
  PutHeader(At, Type, Length);
  Pei.HobEnd += Length;
  // The new HOB has overwritten the old end HOB, so the list needs a fresh one at the advanced
  // offset.
  PutHeader(Pei.HobList + Pei.HobEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));
  *Hob = At;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI WriteVariable(const EFI_PEI_SERVICES **PeiServices, const CHAR16 *Name, const EFI_GUID *Vendor,
                                UINT32 Attributes, UINT32 DataSize, const VOID *Data) {
  // Only the first four calls are stored, but the count goes on past them, so a reader must limit
  // its index to the array and not to the count.
  if (gVariableWriteCount < 4) {
    VariableWriteCall &Call = gVariableWrites[gVariableWriteCount];
    BytesZero(&Call, sizeof(Call));
    Call.PeiServices = PeiServices;
    // Stopping at 31 characters keeps the last zeroed element of Name as its terminator.
    for (UINT32 Index = 0; Index < 31 && Name[Index] != 0; ++Index) Call.Name[Index] = Name[Index];
    BytesCopy(&Call.VendorGuid, Vendor, sizeof(EFI_GUID));
    Call.Attributes = Attributes;
    Call.DataSize = DataSize;
    // DataSize keeps the size asked for even when Data is cut: a 300-byte write records 300 and
    // the first 256 bytes.
    BytesCopy(Call.Data, Data, DataSize < 256 ? DataSize : 256);
  }
  ++gVariableWriteCount;
  return EFI_SUCCESS;
}

const VARIABLE_WRITE_PPI mVariableWritePpi = {WriteVariable};
const EFI_PEI_PPI_DESCRIPTOR mVariableWritePpiList = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&kVariableWritePpiGuid), const_cast<VARIABLE_WRITE_PPI *>(&mVariableWritePpi)};

// The services of a table left behind in temporary memory: a use is a failed
// check of its own, counted, and gets an error and nothing else.
void StaleUse(const char *What) {
  ++gStaleCalls;
  Check(false, What);
}
EFI_STATUS EFIAPI StaleInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *) {
  StaleUse("no InstallPpi through the services table left in temporary memory");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StaleLocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN, EFI_PEI_PPI_DESCRIPTOR **, VOID **) {
  StaleUse("no LocatePpi through the services table left in temporary memory");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StaleNotifyPpi(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *) {
  StaleUse("no NotifyPpi through the services table left in temporary memory");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StaleGetHobList(const EFI_PEI_SERVICES **, VOID **) {
  StaleUse("no GetHobList through the services table left in temporary memory");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StaleCreateHob(const EFI_PEI_SERVICES **, UINT16, UINT16, VOID **) {
  StaleUse("no CreateHob through the services table left in temporary memory");
  return EFI_UNSUPPORTED;
}

// A GUID HOB of some other module, so that the mirror is not the list's only GUID HOB.
constexpr EFI_GUID mPlatformHobGuid = {0x2A4E7F10, 0x1B3C, 0x4D5E, {0x8F, 0x90, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}};

}  // namespace

void PeiFoundationInit(PeiFoundation &Pei, bool Permanent) {
  // Clears the counters and flags of an earlier use, and leaves every service not assigned below
  // as a null pointer.
  BytesZero(&Pei, sizeof(Pei));
  Pei.Services.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  Pei.Services.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  Pei.Services.InstallPpi = InstallPpi;
  Pei.Services.LocatePpi = LocatePpi;
  Pei.Services.NotifyPpi = NotifyPpi;
  Pei.Services.GetHobList = GetHobList;
  Pei.Services.CreateHob = CreateHob;
  Pei.ServicesPointer = &Pei.Services;

  constexpr UINT16 HANDOFF_LENGTH = 56;
  // Only the header of the handoff HOB is filled in; the rest of its 56 bytes stay zero.
  PutHeader(Pei.HobList, EFI_HOB_TYPE_HANDOFF, HANDOFF_LENGTH);
  UINT8 *Platform = Pei.HobList + HANDOFF_LENGTH;
  // The 32 bytes are an 8-byte header, the 16-byte GUID and 8 bytes of zero payload.
  PutHeader(Platform, EFI_HOB_TYPE_GUID_EXTENSION, 32);
  BytesCopy(Platform + 8, &mPlatformHobGuid, sizeof(EFI_GUID));
  Pei.HobEnd = HANDOFF_LENGTH + 32;
  PutHeader(Pei.HobList + Pei.HobEnd, EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER));

  Pei.Ppis[Pei.PpiCount++] = &mVariableWritePpiList;
  if (Permanent) {
    Pei.Permanent = true;
    Pei.Ppis[Pei.PpiCount++] = &mMemoryDiscoveredPpiList;
  }
  // The log restarts with each init but not with a move, so writes made before and after the move
  // are counted together.
  gVariableWriteCount = 0;
}

void MoveToPermanentMemory(PeiFoundation &From, PeiFoundation &To) {
  BytesCopy(&To, &From, sizeof(To));
  // The copied pointer still leads to From's table; left so, calls made through To would act on
  // From. HobEnd needs no such repair because it is an offset.
  To.ServicesPointer = &To.Services;
  To.Permanent = true;
  // Installed before the notifications run, so that one of them can already locate the PPI.
  To.Ppis[To.PpiCount++] = &mMemoryDiscoveredPpiList;
  for (UINT32 Index = 0; Index < To.NotificationCount; ++Index) {
    if (AwaitsMemory(To.Notifications[Index])) RunNotification(To, To.Notifications[Index]);
  }
  // Poisoning comes last: the copy needs the list intact, and From's table stays live while the
  // notifications run. From.ServicesPointer is left alone, so a module that kept the old pointer
  // lands in the Stale functions.
  for (UINT32 Index = 0; Index < HOB_LIST_BYTES; ++Index) From.HobList[Index] = STALE_POISON;
  From.Services.InstallPpi = StaleInstallPpi;
  From.Services.LocatePpi = StaleLocatePpi;
  From.Services.NotifyPpi = StaleNotifyPpi;
  From.Services.GetHobList = StaleGetHobList;
  From.Services.CreateHob = StaleCreateHob;
}

// A write through a HOB pointer kept from before the move shows up as a changed byte, unless it
// stored the poison value itself.
bool StillPoisoned(const PeiFoundation &Pei) {
  for (UINT32 Index = 0; Index < HOB_LIST_BYTES; ++Index) {
    if (Pei.HobList[Index] != STALE_POISON) return false;
  }
  return true;
}

const EFI_PEI_SERVICES **PeiServicesOf(PeiFoundation &Pei) { return &Pei.ServicesPointer; }

const EFI_HOB_GUID_TYPE *FindHob(const PeiFoundation &Pei, const EFI_GUID &Name, UINT32 *Count) {
  return FindGuidHob(Pei.HobList, Pei.HobList + Pei.HobEnd, Name, Count);
}

// Searches the database directly, so a check can look up a PPI without changing LocateCalls or
// LastLocateGuid. The first match wins, as with LocatePpi at Instance 0.
const VOID *FindPpi(const PeiFoundation &Pei, const EFI_GUID &Guid) {
  for (UINT32 Index = 0; Index < Pei.PpiCount; ++Index) {
    if (BytesEqual(Pei.Ppis[Index]->Guid, &Guid, sizeof(EFI_GUID))) return Pei.Ppis[Index]->Ppi;
  }
  return NULL;
}

}  // namespace kernel
