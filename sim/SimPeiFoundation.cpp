#include "SimPeiFoundation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "SimPlatform.h"

namespace sim {

bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(A)) == 0; }

namespace {

// The services of a table left behind in temporary memory: any call through it
// is a use of memory that no longer exists on a board whose temporary RAM was
// cache-as-RAM, so it stops the program with a message a test can match.
[[noreturn]] void StaleService(const char *Name) {
  std::fprintf(stderr,
               "stale PEI services table: %s called through the services pointer of temporary memory "
               "after the move to permanent memory\n",
               Name);
  std::abort();
}

EFI_STATUS EFIAPI StaleInstallPpi(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *) {
  StaleService("InstallPpi");
}
EFI_STATUS EFIAPI StaleLocatePpi(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN, EFI_PEI_PPI_DESCRIPTOR **,
                                 VOID **) {
  StaleService("LocatePpi");
}
EFI_STATUS EFIAPI StaleNotifyPpi(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *) {
  StaleService("NotifyPpi");
}
EFI_STATUS EFIAPI StaleGetHobList(const EFI_PEI_SERVICES **, VOID **) { StaleService("GetHobList"); }
EFI_STATUS EFIAPI StaleCreateHob(const EFI_PEI_SERVICES **, UINT16, UINT16, VOID **) {
  StaleService("CreateHob");
}

EFI_STATUS DefaultInvokeNotification(const PeiFoundation::Notification &N, const EFI_PEI_SERVICES **PeiServices,
                                     VOID *Ppi) {
  auto *Descriptor = reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(static_cast<uintptr_t>(N.Descriptor));
  return Descriptor->Notify(const_cast<EFI_PEI_SERVICES **>(PeiServices), Descriptor, Ppi);
}

}  // namespace

PeiFoundation::PeiFoundation() : InvokeNotification(DefaultInvokeNotification) {
  VariablePpi.WriteVariable = WriteVariableService;
  VariableGuid = VARIABLE_WRITE_PPI_GUID;
  VariableDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  VariableDescriptor.Guid = &VariableGuid;
  VariableDescriptor.Ppi = &VariablePpi;
  MemoryDiscoveredGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;
  MemoryDiscoveredDescriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  MemoryDiscoveredDescriptor.Guid = &MemoryDiscoveredGuid;
  MemoryDiscoveredDescriptor.Ppi = &MemoryDiscoveredPpi;
  Restart();
}

void PeiFoundation::FillTable(EFI_PEI_SERVICES &Table) {
  std::memset(&Table, 0, sizeof(Table));
  Table.Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  Table.Hdr.HeaderSize = sizeof(Table.Hdr);
  Table.InstallPpi = InstallPpiService;
  Table.LocatePpi = LocatePpiService;
  Table.NotifyPpi = NotifyPpiService;
  Table.GetHobList = GetHobListService;
  Table.CreateHob = CreateHobService;
}

void PeiFoundation::AppendEnd() {
  // Copied in: after a HOB of odd length the end HOB is not aligned.
  const EFI_HOB_GENERIC_HEADER End = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(HobList() + EndOffset, &End, sizeof(End));
}

void PeiFoundation::Restart() {
  if (Hobs[0].NoAccess()) {
    Hobs[0].SetNoAccess(false);
  }
  TableMemory = HobMemory = Memory::Temporary;
  for (size_t M = 0; M < 2; ++M) {
    FillTable(Tables[M]);
    TablePointers[M] = &Tables[M];
    std::memset(Hobs[M].Data(), 0, Hobs[M].Size());
  }
  // A handoff HOB first, as a PI core's list begins.
  const EFI_HOB_GENERIC_HEADER Handoff = {EFI_HOB_TYPE_HANDOFF, 56, 0};
  std::memcpy(HobList(), &Handoff, sizeof(Handoff));
  EndOffset = 56;
  AppendEnd();
  Database.clear();
  if (VariablePresent) {
    Database.push_back(&VariableDescriptor);
  }
  CreateHobs.clear();
  Locates.clear();
  Installs.clear();
  NotifyLists.clear();
  Registered.clear();
  Notified.clear();
  Variables.clear();
  HobListCalls = 0;
  Callers.clear();
}

void PeiFoundation::SetVariableWritePpi(bool Present) {
  VariablePresent = Present;
  for (auto It = Database.begin(); It != Database.end(); ++It) {
    if (*It == &VariableDescriptor) {
      Database.erase(It);
      break;
    }
  }
  if (Present) {
    Database.insert(Database.begin(), &VariableDescriptor);
  }
}

EFI_STATUS PeiFoundation::Create(uint16_t Type, uint16_t Length, void **Hob) {
  const size_t Rounded = (static_cast<size_t>(Length) + 7) & ~static_cast<size_t>(7);
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER) || Rounded > 0xFFF8 ||
      EndOffset + Rounded + sizeof(EFI_HOB_GENERIC_HEADER) > kHobBytes) {
    return EFI_OUT_OF_RESOURCES;
  }
  uint8_t *New = HobList() + EndOffset;
  std::memset(New, kHobFill, Rounded);
  // Copied in: behind a planted HOB of odd length the new one is not aligned.
  const EFI_HOB_GENERIC_HEADER Header = {Type, static_cast<uint16_t>(Rounded), 0};
  std::memcpy(New, &Header, sizeof(Header));
  EndOffset += Rounded;
  AppendEnd();
  *Hob = New;
  return EFI_SUCCESS;
}

void *PeiFoundation::AddGuidHob(const EFI_GUID &Name, uint16_t DataLength, uint8_t Fill) {
  void *Hob = nullptr;
  if (EFI_ERROR(Create(EFI_HOB_TYPE_GUID_EXTENSION,
                       static_cast<uint16_t>(sizeof(EFI_HOB_GUID_TYPE) + DataLength), &Hob))) {
    throw std::runtime_error("the simulated HOB list is full");
  }
  auto *Bytes = static_cast<uint8_t *>(Hob);
  std::memcpy(Bytes + offsetof(EFI_HOB_GUID_TYPE, Name), &Name, sizeof(Name));
  std::memset(Bytes + sizeof(EFI_HOB_GUID_TYPE), Fill, DataLength);
  return Hob;
}

void *PeiFoundation::AddHob(uint16_t Type, uint16_t Length, size_t Room, uint8_t Fill) {
  Room = std::max(Room, sizeof(EFI_HOB_GENERIC_HEADER));
  if (EndOffset + Room + sizeof(EFI_HOB_GENERIC_HEADER) > kHobBytes) {
    throw std::runtime_error("the simulated HOB list is full");
  }
  uint8_t *New = HobList() + EndOffset;
  std::memset(New, Fill, Room);
  const EFI_HOB_GENERIC_HEADER Header = {Type, Length, 0};
  std::memcpy(New, &Header, sizeof(Header));
  EndOffset += Room;
  AppendEnd();
  return New;
}

void *PeiFoundation::AddGuidHobOfLength(const EFI_GUID &Name, uint16_t Length, uint8_t Fill) {
  if (Length < sizeof(EFI_HOB_GUID_TYPE)) {
    throw std::invalid_argument("a GUID HOB holds at least its 24-byte header");
  }
  auto *Hob = static_cast<uint8_t *>(AddHob(EFI_HOB_TYPE_GUID_EXTENSION, Length, Length, Fill));
  std::memcpy(Hob + offsetof(EFI_HOB_GUID_TYPE, Name), &Name, sizeof(Name));
  return Hob;
}

EFI_HOB_GUID_TYPE *PeiFoundation::FindGuidHob(const EFI_GUID &Name, uint16_t MinimumLength) {
  const size_t Needed = std::max<size_t>(MinimumLength, sizeof(EFI_HOB_GUID_TYPE));
  uint8_t *List = HobList();
  // Headers are copied out: a list that a test damaged need not keep them aligned.
  for (size_t At = 0; At + sizeof(EFI_HOB_GENERIC_HEADER) <= kHobBytes;) {
    EFI_HOB_GENERIC_HEADER Header;
    std::memcpy(&Header, List + At, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || Header.HobLength < sizeof(Header)) {
      return nullptr;
    }
    if (Header.HobType == EFI_HOB_TYPE_GUID_EXTENSION && Header.HobLength >= Needed &&
        At + sizeof(EFI_HOB_GUID_TYPE) <= kHobBytes) {
      EFI_GUID Found;
      std::memcpy(&Found, List + At + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(Found));
      if (GuidEquals(Found, Name)) {
        return reinterpret_cast<EFI_HOB_GUID_TYPE *>(List + At);
      }
    }
    At += Header.HobLength;
  }
  return nullptr;
}

EFI_STATUS PeiFoundation::Install(const EFI_PEI_PPI_DESCRIPTOR *List) {
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (const EFI_PEI_PPI_DESCRIPTOR *D = List;; ++D) {
    if ((D->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    Database.push_back(D);
    Dispatch(*D->Guid, D->Ppi);
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      return EFI_SUCCESS;
    }
  }
}

EFI_STATUS PeiFoundation::Locate(const EFI_GUID *Guid, UINTN Instance,
                                 EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  UINTN Seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *D : Database) {
    if (GuidEquals(*D->Guid, *Guid) && Seen++ == Instance) {
      if (Descriptor != nullptr) {
        *Descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(D);
      }
      *Ppi = D->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

const void *PeiFoundation::FindPpi(const EFI_GUID &Guid, UINTN Instance) const {
  UINTN Seen = 0;
  for (const EFI_PEI_PPI_DESCRIPTOR *D : Database) {
    if (GuidEquals(*D->Guid, Guid) && Seen++ == Instance) {
      return D->Ppi;
    }
  }
  return nullptr;
}

void PeiFoundation::Dispatch(const EFI_GUID &Guid, VOID *Ppi) {
  // By index: a notification may register another one.
  for (size_t I = 0; I < Registered.size(); ++I) {
    const Notification N = Registered[I];
    if (GuidEquals(N.Guid, Guid)) {
      const EFI_PEI_SERVICES **Pointer = Services();
      const EFI_STATUS Status = InvokeNotification(N, Pointer, Ppi);
      Notified.push_back({N.Descriptor, Pointer, Status});
    }
  }
}

EFI_STATUS PeiFoundation::RegisterNotifications(const std::vector<Notification> &List) {
  for (const Notification &N : List) {
    if ((N.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (const Notification &N : List) {
    Registered.push_back(N);
    // A PPI installed already is notified at once, with the services pointer of now.
    for (const EFI_PEI_PPI_DESCRIPTOR *D : Database) {
      if (GuidEquals(*D->Guid, N.Guid)) {
        const EFI_PEI_SERVICES **Pointer = Services();
        const EFI_STATUS Status = InvokeNotification(N, Pointer, D->Ppi);
        Notified.push_back({N.Descriptor, Pointer, Status});
        break;
      }
    }
  }
  return EFI_SUCCESS;
}

void PeiFoundation::CopyHobListToPermanentMemory() {
  std::memcpy(Hobs[1].Data(), Hobs[0].Data(), kHobBytes);
  HobMemory = Memory::Permanent;
}

void PeiFoundation::SwitchServicesTable() {
  Tables[1] = Tables[0];
  TablePointers[1] = &Tables[1];
  TableMemory = Memory::Permanent;
}

void PeiFoundation::RunMemoryDiscoveredNotifications() {
  Database.push_back(&MemoryDiscoveredDescriptor);
  Dispatch(MemoryDiscoveredGuid, MemoryDiscoveredDescriptor.Ppi);
}

void PeiFoundation::PoisonTemporaryMemory() {
  std::memset(Hobs[0].Data(), kPoison, kHobBytes);
  if (ProtectStaleMemory) {
    Hobs[0].SetNoAccess(true);
  }
  EFI_PEI_SERVICES &Stale = Tables[0];
  std::memset(&Stale, kPoison, sizeof(Stale));
  Stale.InstallPpi = StaleInstallPpi;
  Stale.LocatePpi = StaleLocatePpi;
  Stale.NotifyPpi = StaleNotifyPpi;
  Stale.GetHobList = StaleGetHobList;
  Stale.CreateHob = StaleCreateHob;
}

void PeiFoundation::MoveToPermanentMemory() {
  if (TableMemory == Memory::Permanent || HobMemory == Memory::Permanent) {
    throw std::logic_error("the PEI Foundation runs from permanent memory already");
  }
  const std::pair<MoveStep, void (PeiFoundation::*)()> Steps[] = {
      {MoveStep::CopyHobList, &PeiFoundation::CopyHobListToPermanentMemory},
      {MoveStep::SwitchServicesTable, &PeiFoundation::SwitchServicesTable},
      {MoveStep::RunNotifications, &PeiFoundation::RunMemoryDiscoveredNotifications},
      {MoveStep::PoisonOldCopies, &PeiFoundation::PoisonTemporaryMemory},
  };
  for (const auto &Step : Steps) {
    (this->*Step.second)();
    if (AfterMoveStep) {
      AfterMoveStep(Step.first);
    }
  }
}

// A service's status with its warning switch applied: a success becomes the warning.
static EFI_STATUS WarnedStatus(EFI_STATUS Status, EFI_STATUS Warning) {
  return Status == EFI_SUCCESS ? Warning : Status;
}

static void LogService(const std::string &Name, uint64_t A, uint64_t B) {
  Platform &P = Platform::Current();
  if (P.LogServices) {
    P.Trace.Add(ServiceCall(Name, A, B));
  }
}

EFI_STATUS EFIAPI PeiFoundation::InstallPpiService(const EFI_PEI_SERVICES **PeiServices,
                                                   const EFI_PEI_PPI_DESCRIPTOR *List) {
  PeiFoundation &F = Platform::Current().Pei;
  F.Callers.push_back(PeiServices);
  LogService("InstallPpi", reinterpret_cast<uintptr_t>(List), 0);
  F.Installs.push_back(List);
  if (F.Fail.InstallPpi) {
    return F.Fail.InstallPpiError;
  }
  return F.Install(List);
}

EFI_STATUS EFIAPI PeiFoundation::LocatePpiService(const EFI_PEI_SERVICES **PeiServices,
                                                  const EFI_GUID *Guid, UINTN Instance,
                                                  EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  PeiFoundation &F = Platform::Current().Pei;
  F.Callers.push_back(PeiServices);
  LogService("LocatePpi", Guid->Data1, Instance);
  if (F.OnLocatePpi) {
    F.OnLocatePpi();
  }
  LocatePpiRecord R{*Guid, Instance, Descriptor != nullptr, *Ppi == nullptr, EFI_SUCCESS};
  if (F.Fail.LocatePpiReturnsNull) {
    *Ppi = nullptr;
  } else {
    R.Status = F.Fail.LocatePpi ? EFI_NOT_FOUND : F.Locate(Guid, Instance, Descriptor, Ppi);
    R.Status = WarnedStatus(R.Status, F.Fail.LocatePpiWarning);
  }
  F.Locates.push_back(R);
  return R.Status;
}

EFI_STATUS EFIAPI PeiFoundation::NotifyPpiService(const EFI_PEI_SERVICES **PeiServices,
                                                  const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  PeiFoundation &F = Platform::Current().Pei;
  F.Callers.push_back(PeiServices);
  LogService("NotifyPpi", reinterpret_cast<uintptr_t>(List), List == nullptr ? 0 : List->Guid->Data1);
  F.NotifyLists.push_back(List);
  if (F.Fail.NotifyPpi) {
    return EFI_OUT_OF_RESOURCES;
  }
  if (List == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<Notification> Read;
  for (const EFI_PEI_NOTIFY_DESCRIPTOR *D = List;; ++D) {
    Read.push_back({D->Flags, *D->Guid, reinterpret_cast<uintptr_t>(D)});
    if (D->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      break;
    }
  }
  return F.RegisterNotifications(Read);
}

EFI_STATUS EFIAPI PeiFoundation::GetHobListService(const EFI_PEI_SERVICES **PeiServices,
                                                   VOID **HobList) {
  PeiFoundation &F = Platform::Current().Pei;
  F.Callers.push_back(PeiServices);
  LogService("GetHobList", 0, 0);
  ++F.HobListCalls;
  if (F.Fail.GetHobList) {
    return EFI_NOT_FOUND;
  }
  *HobList = F.HobList();
  return WarnedStatus(EFI_SUCCESS, F.Fail.GetHobListWarning);
}

EFI_STATUS EFIAPI PeiFoundation::CreateHobService(const EFI_PEI_SERVICES **PeiServices,
                                                  UINT16 Type, UINT16 Length, VOID **Hob) {
  PeiFoundation &F = Platform::Current().Pei;
  F.Callers.push_back(PeiServices);
  LogService("CreateHob", Type, Length);
  CreateHobRecord R{Type, Length, EFI_SUCCESS, nullptr, 0};
  if (F.Fail.CreateHobReturnsNull) {
    *Hob = nullptr;
  } else {
    R.Status = F.Fail.CreateHob ? F.Fail.CreateHobError : F.Create(Type, Length, Hob);
    R.Status = WarnedStatus(R.Status, F.Fail.CreateHobWarning);
  }
  if (!EFI_ERROR(R.Status)) {
    R.Hob = *Hob;
    R.Offset = R.Hob == nullptr ? 0 : static_cast<size_t>(static_cast<uint8_t *>(R.Hob) - F.HobList());
  }
  F.CreateHobs.push_back(R);
  return R.Status;
}

EFI_STATUS EFIAPI PeiFoundation::WriteVariableService(const EFI_PEI_SERVICES **PeiServices,
                                                      const CHAR16 *Name, const EFI_GUID *Guid,
                                                      UINT32 Attributes, UINT32 DataSize,
                                                      const VOID *Data) {
  PeiFoundation &F = Platform::Current().Pei;
  LogService("WriteVariable", Attributes, DataSize);
  VariableRecord R;
  for (const CHAR16 *C = Name; *C != 0; ++C) {
    R.Name.push_back(static_cast<char16_t>(*C));
  }
  R.Guid = *Guid;
  R.Attributes = Attributes;
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  R.Data.assign(Bytes, Bytes + DataSize);
  R.PeiServices = PeiServices;
  F.Variables.push_back(std::move(R));
  return EFI_SUCCESS;
}

}  // namespace sim
