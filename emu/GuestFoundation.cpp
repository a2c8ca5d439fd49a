// The PEI Foundation as the guest sees it: the Foundation's page, pointers
// translated between guest and host, the services, notifications and the
// move to permanent memory followed.
#include "GuestFoundation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VariableWritePpi.h"

namespace emu {

using namespace layout;

namespace {

const char *const kServiceNames[kServiceSlots + 1] = {
    "InstallPpi", "ReInstallPpi", "LocatePpi", "NotifyPpi", "GetBootMode", "SetBootMode",
    "GetHobList", "CreateHob", "FfsFindNextVolume", "FfsFindNextFile", "FfsFindSectionData",
    "InstallPeiMemory", "AllocatePages", "AllocatePool", "CopyMem", "SetMem", "ReportStatusCode",
    "ResetSystem", "CpuIo", "PciCfg", "FfsFindFileByName", "FfsGetFileInfo", "FfsGetVolumeInfo",
    "RegisterForShadow", "FindSectionData3", "FfsGetFileInfo2", "ResetSystem2", "FreePages",
    "WriteVariable"};

static_assert(sizeof(EFI_PEI_SERVICES) == sizeof(EFI_TABLE_HEADER) + kServiceSlots * sizeof(void *),
              "the services table is its header and one pointer per service");

const EFI_GUID kAccessPpiGuid = CMOS_ACCESS_PPI_GUID;
const EFI_GUID kVariableWriteGuid = VARIABLE_WRITE_PPI_GUID;
const EFI_GUID kMemoryDiscoveredGuid = EFI_PEI_MEMORY_DISCOVERED_PPI_GUID;

// The host CMOS_ACCESS_PPI that stands in the stand-in's database for the
// image's own table: each function calls the image's function in the slot.
UINT32 EFIAPI ProxyGetSize(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This) {
  return ImageRunner::Current().CallGetSize(S, This);
}
EFI_STATUS EFIAPI ProxyRead(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This, UINT8 *Buffer,
                            UINT32 Count, UINT32 Offset) {
  return ImageRunner::Current().CallRead(S, This, Buffer, Count, Offset);
}
EFI_STATUS EFIAPI ProxyWrite(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This, const UINT8 *Buffer,
                             UINT32 Count, UINT32 Offset) {
  return ImageRunner::Current().CallWrite(S, This, Buffer, Count, Offset);
}
EFI_STATUS EFIAPI ProxyReset(const EFI_PEI_SERVICES **S, const CMOS_ACCESS_PPI *This) {
  return ImageRunner::Current().CallReset(S, This);
}
const CMOS_ACCESS_PPI kProxyPpi = {ProxyGetSize, ProxyRead, ProxyWrite, ProxyReset};

// A notification of the image is run in the guest by the runner that reads
// it; its host copy is never to be called directly.
EFI_STATUS EFIAPI UnreachableNotify(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  std::fputs("a notification of the shipped image was called with no emulator attached\n", stderr);
  std::abort();
}

bool Foreign(const void *Host) {
  return (reinterpret_cast<uintptr_t>(Host) & ~uintptr_t{0xFFFFFFFF}) == kForeignHost;
}

}  // namespace

void ImageRunner::BuildFoundationPage() {
  // The Foundation's page: a trampoline per service, the variable-write PPI
  // and the stubs.
  uint8_t *F = E->Foundation.data();
  for (unsigned Slot = 0; Slot <= kWriteVariableSlot; ++Slot) {
    F[kTrampolines + Slot * kTrampolineSize - kFoundation] = 0xC3;  // ret: the service itself runs on the host
  }
  Put32(F + (kVariablePpi - kFoundation), kTrampolines + kWriteVariableSlot * kTrampolineSize);
  Put32(F + (kVariableDescriptor - kFoundation), EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST);
  Put32(F + (kVariableDescriptor - kFoundation) + 4, kVariableGuid);
  Put32(F + (kVariableDescriptor - kFoundation) + 8, kVariablePpi);
  std::memcpy(F + (kVariableGuid - kFoundation), &kVariableWriteGuid, sizeof(EFI_GUID));
  F[kStop - kFoundation] = 0xF4;
  const uint8_t Store[] = {0x0F, 0x6E, 0xF9};  // movd mm7, ecx
  std::memcpy(F + (kStoreMm7 - kFoundation), Store, 3);
  F[kStoreMm7 - kFoundation + 3] = 0xF4;
  std::memcpy(F + (kStoreMm7AndReturn - kFoundation), Store, 3);
  F[kStoreMm7AndReturn - kFoundation + 3] = 0xC3;
  // Each memory's services pointer designates the table beside it.
  for (Memory M : kMemories) {
    Put32(E->ServicesPage(M).data() + kServicesPointer, MemoryBase(M) + kServicesTable);
  }
}

const EFI_PEI_SERVICES **ImageRunner::HostServices(uint32_t Guest) {
  if (Guest == 0) {
    return nullptr;
  }
  for (const auto &Cell : ServicesCells) {
    if (Cell.first == Guest) return Cell.second;
  }
  return reinterpret_cast<const EFI_PEI_SERVICES **>(kForeignHost | Guest);
}

uint32_t ImageRunner::GuestArgument(const void *Host) {
  const auto Value = reinterpret_cast<uintptr_t>(Host);
  if (Host == nullptr) return 0;
  for (const auto &Cell : ServicesCells) {
    if (Cell.second == Host) return Cell.first;
  }
  if (Host == &kProxyPpi) return GuestAccessPpi;
  if ((Value >> 32) == 0) return static_cast<uint32_t>(Value);  // a small number stands for itself
  if (Foreign(Host)) return static_cast<uint32_t>(Value);
  return kForeign | static_cast<uint32_t>(Value & 0x0FFFFFFC);
}

void *ImageRunner::HostData(uint32_t Guest) {
  if (Guest == 0) return nullptr;
  for (Memory M : kMemories) {
    const uint32_t Offset = Guest - (MemoryBase(M) + kHobList);
    if (Offset < sim::PeiFoundation::kHobBytes) return P->Pei.HobListIn(M) + Offset;
  }
  return reinterpret_cast<void *>(kForeignHost | Guest);
}

bool ImageRunner::GuestData(const void *Host, uint32_t &Guest) {
  const auto Value = reinterpret_cast<uintptr_t>(Host);
  if (Host == nullptr) {
    Guest = 0;
    return true;
  }
  for (Memory M : kMemories) {
    const uintptr_t Offset = Value - reinterpret_cast<uintptr_t>(P->Pei.HobListIn(M));
    if (Offset < sim::PeiFoundation::kHobBytes) {
      Guest = MemoryBase(M) + kHobList + static_cast<uint32_t>(Offset);
      return true;
    }
  }
  if (Foreign(Host)) {
    Guest = static_cast<uint32_t>(Value);
    return true;
  }
  return false;
}

bool ImageRunner::GuestPpi(const void *Host, uint32_t &Guest, uint32_t *Descriptor) {
  uint32_t GuestDescriptor = 0;
  Guest = 0;
  if (Host == nullptr) {
    // Nothing to translate.
  } else if (Host == P->Pei.FindPpi(kVariableWriteGuid)) {
    Guest = kVariablePpi;
    GuestDescriptor = kVariableDescriptor;
  } else if (Host == P->Pei.FindPpi(kMemoryDiscoveredGuid)) {
    Guest = kMemoryDiscoveredPpi;
  } else {
    // One that the image installed.
    for (const auto &Entry : Shadows) {
      for (size_t K = 0; K < Entry.second->Count; ++K) {
        if (Host == Entry.second->Descriptors[K].Ppi) {
          Guest = Entry.second->Targets[K];
          GuestDescriptor = Entry.second->GuestDescriptors[K];
        }
      }
    }
    if (Guest == 0) {
      return false;
    }
  }
  if (Descriptor != nullptr) {
    *Descriptor = GuestDescriptor;
  }
  return true;
}

void ImageRunner::Service(unsigned Slot) {
  uint32_t A[6] = {};
  if (!ReadGuest(Register(UC_X86_REG_ESP) + 4, A, sizeof(A))) {
    return;
  }
  // The Foundation finds its table by the services pointer it is called
  // with, as a PEI core finds its instance: after the move, the pointer of
  // temporary memory leads to the table the stand-in has poisoned.
  const EFI_PEI_SERVICES **Services = HostServices(A[0]);
  if (Slot != kWriteVariableSlot && (Services == nullptr || Foreign(Services))) {
    Fault(std::string("the image called the PEI service ") + kServiceNames[Slot] + " with " + sim::Hex(A[0], 8) +
          ", which designates no services table");
    return;
  }
  switch (Slot) {
    case 0: ServiceInstallPpi(Services, A[1]); break;
    case 2: ServiceLocatePpi(Services, A[1], A[2], A[3], A[4]); break;
    case 3: ServiceNotifyPpi(Services, A[1]); break;
    case 6: ServiceGetHobList(Services, A[1]); break;
    case 7: ServiceCreateHob(Services, A[1], A[2], A[3]); break;
    case kWriteVariableSlot: ServiceWriteVariable(Services, A[1], A[2], A[3], A[4], A[5]); break;
    default:
      Fault(std::string("the image called the PEI service ") + kServiceNames[Slot] +
            ", which the stand-in does not provide");
      return;
  }
  Cpu &C = Now();
  if (C.PendingStore && !C.Stopped) {
    // MM7 was stored into while the service ran, by another agent or by a
    // notification on the other processor: the Foundation's own MOVD does it
    // on the way back (ECX is the callee's to clobber).
    SetRegister(UC_X86_REG_ECX, C.PendingValue);
    SetRegister(UC_X86_REG_EIP, kStoreMm7AndReturn);
    C.PendingStore = false;
  }
}

template <class HostDescriptor>
ImageRunner::Shadow<HostDescriptor> *ImageRunner::ReadDescriptorList(
    const char *Service, uint32_t List, std::map<uint32_t, std::unique_ptr<Shadow<HostDescriptor>>> &Lists) {
  std::unique_ptr<Shadow<HostDescriptor>> &S = Lists[List];
  if (!S) S.reset(new Shadow<HostDescriptor>);
  for (size_t K = 0;; ++K) {
    if (K == kMaxDescriptors) {
      Fault(std::string(Service) + " was handed more than " + std::to_string(kMaxDescriptors) +
            " descriptors without the terminating flag");
      return nullptr;
    }
    const uint32_t At = List + 12 * static_cast<uint32_t>(K);
    uint32_t D[3];
    if (!ReadGuest(At, D, sizeof(D)) || !ReadGuest(D[1], &S->Guids[K], sizeof(EFI_GUID))) {
      return nullptr;
    }
    S->Descriptors[K].Flags = D[0];
    S->Descriptors[K].Guid = &S->Guids[K];
    S->GuestDescriptors[K] = At;
    S->Targets[K] = D[2];
    S->Count = K + 1;
    if (D[0] & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) {
      return S.get();
    }
  }
}

void ImageRunner::ServiceInstallPpi(const EFI_PEI_SERVICES **Services, uint32_t List) {
  const EFI_PEI_PPI_DESCRIPTOR *HostList = nullptr;
  if (List != 0) {
    Shadow<EFI_PEI_PPI_DESCRIPTOR> *S = ReadDescriptorList("InstallPpi", List, Shadows);
    if (S == nullptr) {
      return;
    }
    for (size_t K = 0; K < S->Count; ++K) {
      if (sim::GuidEquals(S->Guids[K], kAccessPpiGuid)) {
        S->Descriptors[K].Ppi = const_cast<CMOS_ACCESS_PPI *>(&kProxyPpi);
        GuestAccessPpi = S->Targets[K];
      } else {
        S->Descriptors[K].Ppi = &S->Tokens[K];
      }
    }
    HostList = S->Descriptors;
  }
  const EFI_STATUS Status = (*Services)->InstallPpi(Services, HostList);
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceLocatePpi(const EFI_PEI_SERVICES **Services, uint32_t Guid, uint32_t Instance,
                                   uint32_t Descriptor, uint32_t Ppi) {
  EFI_GUID Name;
  uint32_t Current = 0;
  if (!ReadGuest(Guid, &Name, sizeof(Name)) || !ReadGuest32(Ppi, Current)) {
    return;
  }
  EFI_PEI_PPI_DESCRIPTOR *HostDescriptor = nullptr;
  VOID *HostPpi = HostData(Current);
  VOID *const Before = HostPpi;
  const EFI_STATUS Status =
      (*Services)->LocatePpi(Services, &Name, Instance, Descriptor != 0 ? &HostDescriptor : nullptr, &HostPpi);
  if (!EFI_ERROR(Status) || HostPpi != Before) {
    // The stand-in answers with a PPI of its database (one of the image's
    // own, or one of the Foundation's), or, broken, with NULL.
    uint32_t GuestAnswer = 0, GuestDescriptor = 0;
    if (!GuestPpi(HostPpi, GuestAnswer, &GuestDescriptor)) {
      Fault("LocatePpi found a PPI that has no counterpart in guest memory");
      return;
    }
    if (!WriteGuest32(Ppi, GuestAnswer) ||
        (Descriptor != 0 && !EFI_ERROR(Status) && !WriteGuest32(Descriptor, GuestDescriptor))) {
      return;
    }
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceNotifyPpi(const EFI_PEI_SERVICES **Services, uint32_t List) {
  const EFI_PEI_NOTIFY_DESCRIPTOR *HostList = nullptr;
  if (List != 0) {
    Shadow<EFI_PEI_NOTIFY_DESCRIPTOR> *S = ReadDescriptorList("NotifyPpi", List, NotifyShadows);
    if (S == nullptr) {
      return;
    }
    for (size_t K = 0; K < S->Count; ++K) {
      S->Descriptors[K].Notify = UnreachableNotify;
    }
    HostList = S->Descriptors;
  }
  // A PPI installed already is notified before the service returns.
  const EFI_STATUS Status = (*Services)->NotifyPpi(Services, HostList);
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceGetHobList(const EFI_PEI_SERVICES **Services, uint32_t HobList) {
  uint32_t Current = 0;
  if (!ReadGuest32(HobList, Current)) return;
  VOID *Host = HostData(Current);
  VOID *const Before = Host;
  const EFI_STATUS Status = (*Services)->GetHobList(Services, &Host);
  uint32_t Guest = 0;
  if (Host != Before && (!GuestData(Host, Guest) || !WriteGuest32(HobList, Guest))) {
    Fault("GetHobList answered a pointer outside the HOB list");
    return;
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceCreateHob(const EFI_PEI_SERVICES **Services, uint32_t Type, uint32_t Length,
                                   uint32_t Hob) {
  uint32_t Current = 0;
  if (!ReadGuest32(Hob, Current)) return;
  VOID *Host = HostData(Current);
  VOID *const Before = Host;
  // Type and Length are 16-bit arguments in 32-bit stack slots.
  const EFI_STATUS Status =
      (*Services)->CreateHob(Services, static_cast<UINT16>(Type), static_cast<UINT16>(Length), &Host);
  uint32_t Guest = 0;
  if (Host != Before && (!GuestData(Host, Guest) || !WriteGuest32(Hob, Guest))) {
    Fault("CreateHob answered a pointer outside the HOB list");
    return;
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(Status));
}

void ImageRunner::ServiceWriteVariable(const EFI_PEI_SERVICES **Services, uint32_t Name, uint32_t Guid,
                                       uint32_t Attributes, uint32_t DataSize, uint32_t Data) {
  std::vector<CHAR16> HostName;
  for (uint32_t At = Name;; At += 2) {
    uint16_t C = 0;
    if (!ReadGuest(At, &C, 2)) return;
    HostName.push_back(C);
    if (C == 0) break;
    if (HostName.size() > 256) {
      Fault("WriteVariable was handed a name of more than 256 characters");
      return;
    }
  }
  EFI_GUID Vendor;
  if (DataSize > 0x10000) {
    Fault("WriteVariable was handed " + std::to_string(DataSize) + " bytes of data");
    return;
  }
  std::vector<uint8_t> Bytes(DataSize);
  if (!ReadGuest(Guid, &Vendor, sizeof(Vendor)) || (DataSize != 0 && !ReadGuest(Data, Bytes.data(), DataSize))) {
    return;
  }
  SetRegister(UC_X86_REG_EAX, GuestStatus(sim::PeiFoundation::WriteVariableService(
                                  Services, HostName.data(), &Vendor, Attributes, DataSize,
                                  Data == 0 ? nullptr : Bytes.data())));
}

EFI_STATUS ImageRunner::Notify(const sim::PeiFoundation::Notification &N, const EFI_PEI_SERVICES **PeiServices,
                               VOID *Ppi) {
  for (const auto &Entry : NotifyShadows) {
    const Shadow<EFI_PEI_NOTIFY_DESCRIPTOR> &L = *Entry.second;
    for (size_t K = 0; K < L.Count; ++K) {
      if (N.Descriptor != reinterpret_cast<uintptr_t>(&L.Descriptors[K])) {
        continue;
      }
      uint32_t GuestAnswer = 0;
      if (!GuestPpi(Ppi, GuestAnswer)) {
        Fault("a notification of a PPI that has no counterpart in guest memory");
        return HostStatus(kAborted);
      }
      // The guest's callback, with the services pointer of now and the PPI.
      return HostStatus(Call(L.Targets[K], {GuestArgument(PeiServices), L.GuestDescriptors[K], GuestAnswer}));
    }
  }
  return HostNotify(N, PeiServices, Ppi);  // one registered by host code
}

void ImageRunner::FollowMove(sim::PeiFoundation::MoveStep Step) {
  switch (Step) {
    case sim::PeiFoundation::MoveStep::CopyHobList:
      // Both HOB lists are the stand-in's buffers, mapped as they stand. A
      // move begins only on a boot in temporary memory, which has it back.
      if (TemporaryGone) {
        SetTemporaryMemoryGone(false);
      }
      break;
    case sim::PeiFoundation::MoveStep::SwitchServicesTable:
      WriteTable(Memory::Permanent);
      break;
    case sim::PeiFoundation::MoveStep::RunNotifications:
      break;  // each one reaches Notify
    case sim::PeiFoundation::MoveStep::PoisonOldCopies:
      WriteTable(Memory::Temporary);
      SetTemporaryMemoryGone(true);
      break;
  }
  if (HostMoveStep) {
    HostMoveStep(Step);
  }
}

void ImageRunner::SyncFoundation() {
  // A new boot (the stand-in restarted) brings temporary memory back.
  if (TemporaryGone && P->Pei.HobListMemory() == Memory::Temporary) {
    SetTemporaryMemoryGone(false);
  }
  for (Memory M : kMemories) {
    WriteTable(M);
  }
}

void ImageRunner::WriteTable(Memory M) {
  // The guest's table as the stand-in's stands: its header, a trampoline for
  // each service, and poison where the stand-in has poisoned a slot.
  const auto *Host = reinterpret_cast<const uint8_t *>(*P->Pei.ServicesIn(M));
  uint8_t *Table = E->ServicesPage(M).data() + kServicesTable;
  std::memcpy(Table, Host, sizeof(EFI_TABLE_HEADER));
  for (unsigned Slot = 0; Slot < kServiceSlots; ++Slot) {
    const uint8_t *Pointer = Host + sizeof(EFI_TABLE_HEADER) + Slot * sizeof(void *);
    const bool Poisoned = std::all_of(Pointer, Pointer + sizeof(void *),
                                      [](uint8_t B) { return B == sim::PeiFoundation::kPoison; });
    Put32(Table + sizeof(EFI_TABLE_HEADER) + 4 * Slot,
          Poisoned ? 0x01010101u * sim::PeiFoundation::kPoison : kTrampolines + Slot * kTrampolineSize);
  }
}

void ImageRunner::SetTemporaryMemoryGone(bool Gone) {
  if (Gone == TemporaryGone) {
    return;
  }
  for (Cpu &C : E->Cpus) {
    uc_mem_protect(C.Uc, kTemporaryMemory + kHobList, sim::PeiFoundation::kHobBytes,
                   Gone ? UC_PROT_NONE : UC_PROT_READ | UC_PROT_WRITE);
  }
  TemporaryGone = Gone;
}

void ImageRunner::StoreServicesPointer(const EFI_PEI_SERVICES **PeiServices) {
  uint32_t Guest = 0;
  for (const auto &Cell : ServicesCells) {
    if (Cell.second == PeiServices) Guest = Cell.first;
  }
  if (Guest == 0 && PeiServices != nullptr) {
    // Another cell that leads to one of the stand-in's tables: one more in the Foundation's page.
    uint32_t Table = 0;
    for (Memory M : kMemories) {
      if (*PeiServices == *P->Pei.ServicesIn(M)) Table = MemoryBase(M) + kServicesTable;
    }
    const size_t Extra = ServicesCells.size() - std::size(kMemories);
    if (Table == 0 || Extra == kMaxCells) {
      P->Faults.push_back("shipped image: a services pointer with no counterpart in guest memory");
      return;
    }
    Guest = kFoundation + 4 * static_cast<uint32_t>(Extra);
    Put32(&E->Foundation[Guest - kFoundation], Table);
    ServicesCells.emplace_back(Guest, PeiServices);
  }
  P->StoredServices = PeiServices;
  Cpu &C = Now();
  if (C.Running) {
    C.PendingStore = true;  // done by the Foundation when the running service returns
    C.PendingValue = Guest;
  } else {
    WriteMm7(C, Guest);
  }
}

}  // namespace emu
