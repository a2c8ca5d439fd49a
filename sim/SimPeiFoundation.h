// The PEI Foundation stand-in: the services table, HOB list, PPI database,
// notifications and variable-write PPI a PEIM reaches, their failure
// switches, what each service call received, and the move to permanent
// memory. Uses the PI types, the page buffers, and the current Platform's log
// (its services are reached through the platform, as a PEIM reaches them).
#ifndef SIM_PEI_FOUNDATION_H_
#define SIM_PEI_FOUNDATION_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CmosPiTypes.h"
#include "SimPageBuffer.h"
#include "VariableWritePpi.h"

namespace sim {

struct VariableRecord {
  std::u16string Name;
  EFI_GUID Guid;
  uint32_t Attributes;
  std::vector<uint8_t> Data;
  const EFI_PEI_SERVICES **PeiServices;  // as WriteVariable received it
};

struct CreateHobRecord {
  uint16_t Type;
  uint16_t Length;  // as asked for, before rounding
  EFI_STATUS Status;
  void *Hob;         // as handed out; after a move the HOB is at Offset in the current list
  size_t Offset;     // from the start of the HOB list
};

struct LocatePpiRecord {
  EFI_GUID Guid;
  UINTN Instance;
  bool DescriptorGiven;
  bool PpiWasNull;  // *Ppi was NULL when the call came in
  EFI_STATUS Status;
};

// A PEI Foundation stand-in: a services table laid out as PI defines it, with
// a HOB list, a PPI database and notifications behind the services the module
// calls. It starts in temporary memory and moves to permanent memory when told,
// the way a PEI Foundation does once memory is installed: the HOB list and the
// services table are copied to new places, the memory-discovered PPI is
// installed and its notifications run with the new services pointer, and the
// old copies are poisoned so that any later use of them shows.
class PeiFoundation {
 public:
  enum class Memory : uint8_t { Temporary, Permanent };

  PeiFoundation();
  PeiFoundation(const PeiFoundation &) = delete;
  PeiFoundation &operator=(const PeiFoundation &) = delete;

  // The pointer the PEI Foundation hands a PEIM's entry: the one of the memory
  // it runs from now.
  const EFI_PEI_SERVICES **Services() { return ServicesIn(TableMemory); }
  // The services pointer kept in the given memory. After the move, the one in
  // temporary memory leads to a table whose every service stops the program.
  const EFI_PEI_SERVICES **ServicesIn(Memory M) { return &TablePointers[Index(M)]; }
  // Where the services table and the HOB list are now; both move with
  // MoveToPermanentMemory(), each in its own step.
  Memory ServicesMemory() const { return TableMemory; }
  Memory HobListMemory() const { return HobMemory; }
  bool Moved() const { return TableMemory == Memory::Permanent; }

  // A fresh HOB list (a handoff HOB, then the end HOB), PPI database and
  // notifications in temporary memory, as a new boot has.
  void Restart();

  // Faults: a service that fails returns an error status and does nothing else.
  struct Faults {
    bool CreateHob = false;
    bool InstallPpi = false;
    bool LocatePpi = false;
    bool GetHobList = false;
    bool NotifyPpi = false;
    // A broken Foundation: success with a NULL pointer, and nothing located or created.
    bool LocatePpiReturnsNull = false;
    bool CreateHobReturnsNull = false;
    // A Foundation that answers a warning (top bit clear, not 0) where it
    // succeeds: the service does all it does on success, then returns this
    // status in place of EFI_SUCCESS. EFI_SUCCESS for none; an error fault
    // above wins over it.
    EFI_STATUS CreateHobWarning = EFI_SUCCESS;
    EFI_STATUS LocatePpiWarning = EFI_SUCCESS;
    EFI_STATUS GetHobListWarning = EFI_SUCCESS;
    // The error a failing CreateHob or InstallPpi answers: a Foundation is
    // not bound to out of resources.
    EFI_STATUS CreateHobError = EFI_OUT_OF_RESOURCES;
    EFI_STATUS InstallPpiError = EFI_OUT_OF_RESOURCES;
  } Fail;

  // Whether the variable-write PPI is in the database (installed by Restart()).
  void SetVariableWritePpi(bool Present);
  // Called inside LocatePpi before it answers, for tests that change the platform mid-call.
  std::function<void()> OnLocatePpi;

  // The HOB list the services hand out now, for reading HOBs straight from memory.
  uint8_t *HobList() { return HobListIn(HobMemory); }
  // The HOB list's buffer in the given memory: page aligned, kHobBytes long,
  // both allocated for the stand-in's whole life, so that an emulator can map
  // them into guest memory once. The permanent one is zero until the move.
  uint8_t *HobListIn(Memory M) { return Hobs[Index(M)].Data(); }
  const PageBuffer &HobPages(Memory M) const { return Hobs[Index(M)]; }
  // The HOB at Offset in the current list (offsets survive the move).
  uint8_t *HobAt(size_t Offset) { return HobList() + Offset; }
  // Where the end HOB stands in the current list.
  size_t EndOfHobList() const { return EndOffset; }

  // Appends a GUID HOB of the given data length (used to plant a HOB before the module's).
  void *AddGuidHob(const EFI_GUID &Name, uint16_t DataLength, uint8_t Fill = 0);
  // Appends a GUID HOB whose HobLength is exactly Length (at least 24), not
  // rounded as CreateHob rounds; the data bytes hold Fill.
  void *AddGuidHobOfLength(const EFI_GUID &Name, uint16_t Length, uint8_t Fill = 0);
  // Appends a HOB whose header holds Type and Length and which occupies Room
  // bytes (at least 8), Fill after the header. A Length below 8 or other than
  // Room makes a damaged list; the stand-in's own appending goes on after Room.
  void *AddHob(uint16_t Type, uint16_t Length, size_t Room, uint8_t Fill = kHobFill);
  // The first GUID HOB with that Name and a HobLength of at least MinimumLength,
  // found by our own walk, or nullptr. The walk ends at the end HOB, at a HOB
  // shorter than its header and at the end of the buffer; the HOB may be unaligned.
  EFI_HOB_GUID_TYPE *FindGuidHob(const EFI_GUID &Name, uint16_t MinimumLength = 0);

  // The PPI installed under Guid (instance 0), or nullptr.
  const void *FindPpi(const EFI_GUID &Guid, UINTN Instance = 0) const;

  // The move to permanent memory, as one call or step by step. Each step is
  // public so that a runner that keeps a copy of this memory elsewhere (an
  // emulator's guest memory) can run the steps itself and mirror each one;
  // AfterMoveStep is called after each step that MoveToPermanentMemory runs.
  enum class MoveStep : uint8_t { CopyHobList, SwitchServicesTable, RunNotifications, PoisonOldCopies };
  void MoveToPermanentMemory();
  // The whole HOB buffer copied to permanent memory, which the services hand out from now on.
  void CopyHobListToPermanentMemory();
  // The services table copied to permanent memory: Services() is the new pointer from now on.
  void SwitchServicesTable();
  // The memory-discovered PPI installed, and every notification registered for
  // it called, in registration order, with Services().
  void RunMemoryDiscoveredNotifications();
  // The temporary HOB buffer filled with kPoison and, while ProtectStaleMemory
  // holds, made inaccessible; every service of the temporary table replaced by
  // one that reports the stale use and stops the program.
  void PoisonTemporaryMemory();
  std::function<void(MoveStep)> AfterMoveStep;
  bool ProtectStaleMemory = true;
  static constexpr uint8_t kPoison = 0xDB;

  // One registered notification. Descriptor names it to whoever calls it: on
  // the host, the address of the EFI_PEI_NOTIFY_DESCRIPTOR that NotifyPpi
  // received; an emulator may keep a guest address there.
  struct Notification {
    UINTN Flags;
    EFI_GUID Guid;
    uint64_t Descriptor;
  };
  // Registers notifications as NotifyPpi does once it has read its list: the
  // whole list is refused when one entry has no notify type; each one whose
  // PPI is installed already is called at once.
  EFI_STATUS RegisterNotifications(const std::vector<Notification> &List);
  // How a notification is called; the default calls the descriptor's Notify
  // through its host address. An emulator replaces it to run guest code.
  std::function<EFI_STATUS(const Notification &, const EFI_PEI_SERVICES **PeiServices, VOID *Ppi)>
      InvokeNotification;
  struct NotificationCall {
    uint64_t Descriptor;
    const EFI_PEI_SERVICES **PeiServices;  // as the notification received it
    EFI_STATUS Status;
  };

  const std::vector<CreateHobRecord> &CreateHobCalls() const { return CreateHobs; }
  const std::vector<LocatePpiRecord> &LocatePpiCalls() const { return Locates; }
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> &InstallPpiCalls() const { return Installs; }
  const std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> &NotifyPpiCalls() const { return NotifyLists; }
  const std::vector<Notification> &Notifications() const { return Registered; }
  const std::vector<NotificationCall> &NotificationCalls() const { return Notified; }
  const std::vector<VariableRecord> &VariableWrites() const { return Variables; }
  uint32_t GetHobListCalls() const { return HobListCalls; }
  // The services pointer each of the five services received as its first argument, in call order.
  const std::vector<const EFI_PEI_SERVICES **> &ServicesArguments() const { return Callers; }

  // The services behind the table, reached through the current platform.
  static EFI_STATUS EFIAPI InstallPpiService(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *);
  static EFI_STATUS EFIAPI LocatePpiService(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN,
                                            EFI_PEI_PPI_DESCRIPTOR **, VOID **);
  static EFI_STATUS EFIAPI NotifyPpiService(const EFI_PEI_SERVICES **, const EFI_PEI_NOTIFY_DESCRIPTOR *);
  static EFI_STATUS EFIAPI GetHobListService(const EFI_PEI_SERVICES **, VOID **);
  static EFI_STATUS EFIAPI CreateHobService(const EFI_PEI_SERVICES **, UINT16, UINT16, VOID **);
  static EFI_STATUS EFIAPI WriteVariableService(const EFI_PEI_SERVICES **, const CHAR16 *,
                                                const EFI_GUID *, UINT32, UINT32, const VOID *);

  static constexpr size_t kHobBytes = 2 * PageBuffer::kPageBytes;
  // Filled into new HOBs so that bytes the caller leaves alone stand out.
  static constexpr uint8_t kHobFill = 0xAF;

 private:
  static size_t Index(Memory M) { return M == Memory::Temporary ? 0 : 1; }
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS Locate(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi);
  EFI_STATUS Create(uint16_t Type, uint16_t Length, void **Hob);
  void AppendEnd();
  void FillTable(EFI_PEI_SERVICES &Table);
  // Calls the notifications registered for Guid, in registration order.
  void Dispatch(const EFI_GUID &Guid, VOID *Ppi);

  EFI_PEI_SERVICES Tables[2];
  const EFI_PEI_SERVICES *TablePointers[2];
  PageBuffer Hobs[2] = {PageBuffer(kHobBytes), PageBuffer(kHobBytes)};
  Memory TableMemory = Memory::Temporary;
  Memory HobMemory = Memory::Temporary;
  size_t EndOffset = 0;  // where the end HOB stands
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Database;
  VARIABLE_WRITE_PPI VariablePpi;
  EFI_PEI_PPI_DESCRIPTOR VariableDescriptor;
  EFI_GUID VariableGuid;
  bool VariablePresent = true;
  EFI_PEI_PPI_DESCRIPTOR MemoryDiscoveredDescriptor;
  EFI_GUID MemoryDiscoveredGuid;
  uint8_t MemoryDiscoveredPpi = 0;  // the PPI has no members; its address is what is installed
  std::vector<CreateHobRecord> CreateHobs;
  std::vector<LocatePpiRecord> Locates;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Installs;
  std::vector<const EFI_PEI_NOTIFY_DESCRIPTOR *> NotifyLists;
  std::vector<Notification> Registered;
  std::vector<NotificationCall> Notified;
  std::vector<VariableRecord> Variables;
  uint32_t HobListCalls = 0;
  std::vector<const EFI_PEI_SERVICES **> Callers;
};

// Test helper: whether two GUIDs hold the same bytes.
bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B);

}  // namespace sim

#endif
