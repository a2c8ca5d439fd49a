// Host simulation of the platform the CMOS PEIM runs on: an MC146818-style
// CMOS/RTC, MSR 0x1B and the local APIC timer, a PEI Foundation stand-in with a
// HOB list, a PPI database and a variable-write PPI, and one ordered log of
// every primitive and service call. Test and tool code only.
#ifndef SIM_PLATFORM_H_
#define SIM_PLATFORM_H_

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "CmosPiTypes.h"
#include "VariableWritePpi.h"

namespace sim {

enum class EventKind : uint8_t {
  PortRead,
  PortWrite,
  MsrRead,
  MmioRead,
  StoreServicesPointer,
  FetchServicesPointer,
  Service,  // a PEI service or WriteVariable; Name says which
};

struct Event {
  EventKind Kind;
  uint64_t Address;  // port, MSR index, MMIO address; first argument of a service
  uint64_t Value;    // byte read or written, MSR or MMIO value, pointer; second argument of a service
  std::string Name;  // service name for EventKind::Service

  bool operator==(const Event &Other) const {
    return Kind == Other.Kind && Address == Other.Address && Value == Other.Value &&
           Name == Other.Name;
  }
  bool operator!=(const Event &Other) const { return !(*this == Other); }
};

std::ostream &operator<<(std::ostream &Out, const Event &E);
std::string Describe(const Event &E);

// Expectation builders for ordered traffic comparisons.
inline Event In(uint16_t Port, uint8_t Value) { return {EventKind::PortRead, Port, Value, {}}; }
inline Event Out(uint16_t Port, uint8_t Value) { return {EventKind::PortWrite, Port, Value, {}}; }
inline Event Msr(uint32_t Index, uint64_t Value) { return {EventKind::MsrRead, Index, Value, {}}; }
inline Event Mmio(uint64_t Address, uint32_t Value) { return {EventKind::MmioRead, Address, Value, {}}; }
inline Event ServiceCall(const std::string &Name, uint64_t A = 0, uint64_t B = 0) {
  return {EventKind::Service, A, B, Name};
}

class Log {
 public:
  void Add(Event E) { Events.push_back(std::move(E)); }
  void Clear() { Events.clear(); }
  size_t Mark() const { return Events.size(); }
  const std::vector<Event> &All() const { return Events; }
  // Events of the given kinds from index From on, in order.
  std::vector<Event> Only(std::initializer_list<EventKind> Kinds, size_t From = 0) const;
  std::vector<Event> Ports(size_t From = 0) const {
    return Only({EventKind::PortRead, EventKind::PortWrite}, From);
  }
  std::vector<Event> Services(size_t From = 0) const { return Only({EventKind::Service}, From); }
  size_t Count(EventKind Kind, size_t From = 0) const;

 private:
  std::vector<Event> Events;
};

// MC146818-style RTC with 256 bytes of CMOS: offsets 0x00..0x7F behind ports
// 0x70/0x71 (bit 7 of the index byte is the NMI mask, as on a PC) and
// 0x80..0xFF behind 0x72/0x73 (the index byte is the whole offset; a byte below
// 0x80 reaches the lower bank, as chipsets alias it). Register A's UIP bit is
// scripted; the time registers do not tick.
class CmosDevice {
 public:
  enum class UipMode { Never, Always, NextPolls };

  CmosDevice();

  // Back door: the bytes as the device holds them, with no port traffic.
  uint8_t Peek(uint8_t Offset) const { return Ram[Offset]; }
  void Poke(uint8_t Offset, uint8_t Value) { Ram[Offset] = Value; }
  const uint8_t *Bytes() const { return Ram; }
  void Load(const uint8_t (&Image)[256]);
  void Load(const std::vector<uint8_t> &Image);
  std::vector<uint8_t> Snapshot() const { return std::vector<uint8_t>(Ram, Ram + 256); }

  void SetUipNever() { Mode = UipMode::Never; }
  void SetUipAlways() { Mode = UipMode::Always; }
  // UIP reads as set for the next Polls reads of register A, then clear.
  void SetUipForNextPolls(uint32_t Polls) { Mode = UipMode::NextPolls; UipPolls = Polls; }

  // Data-port writes after the first Limit are dropped, as if power failed
  // there; a negative limit (the default) keeps every write.
  void SetWriteLimit(int64_t Limit) { WriteLimit = Limit; }
  uint64_t DataWrites() const { return DataWriteCount; }
  uint64_t RegisterAPolls() const { return RegisterAReads; }
  // Bytes ever written with bit 7 set to port 0x70.
  uint64_t NmiBitWrites() const { return NmiWrites; }

  uint8_t PortRead(uint16_t Port);
  void PortWrite(uint16_t Port, uint8_t Value);

  // Called after every port write has taken effect, for tests in which the
  // clock changes a register between two accesses of the module.
  std::function<void(uint16_t Port, uint8_t Value)> AfterPortWrite;

 private:
  uint8_t Ram[256];
  uint8_t Index[2] = {0, 0x80};
  UipMode Mode = UipMode::Never;
  uint32_t UipPolls = 0;
  int64_t WriteLimit = -1;
  uint64_t DataWriteCount = 0;
  uint64_t RegisterAReads = 0;
  uint64_t NmiWrites = 0;
};

// IA32_APIC_BASE and the local APIC timer. The Current Count Register returns
// its count and then steps down by Step on every ReadsPerStep-th read (every
// read by default), wrapping from 0 to 0xFFFFFFFF, or, in periodic mode,
// reloading the initial count after 0.
class ApicModel {
 public:
  uint64_t BaseMsr = 0xFEE00900;  // BSP, enabled, base 0xFEE00000
  uint32_t DivideConfiguration = 0x0B;
  uint32_t Count = 0xFFFFFFFF;
  uint32_t Step = 1;
  // Readings that return the same count before it steps: a slow timer.
  uint32_t ReadsPerStep = 1;
  // When nonzero, the program stops with a message once the count has been
  // read more often than this: a wait that never ends would otherwise fill
  // memory with its log before any time limit strikes.
  uint64_t ReadLimit = 0;
  bool Periodic = false;
  uint32_t InitialCount = 0xFFFFFFFF;

  uint32_t Base() const { return static_cast<uint32_t>(BaseMsr & 0xFFFFF000u); }
  void SetPeriodic(uint32_t Initial) { Periodic = true; InitialCount = Initial; Count = Initial; }
  uint32_t ReadCurrentCount();

 private:
  uint32_t ReadsAtCount = 0;
  uint64_t Reads = 0;
};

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
  void *Hob;
};

struct LocatePpiRecord {
  EFI_GUID Guid;
  UINTN Instance;
  bool DescriptorGiven;
  bool PpiWasNull;  // *Ppi was NULL when the call came in
  EFI_STATUS Status;
};

// A PEI Foundation stand-in: a services table laid out as PI defines it, with
// a HOB list and a PPI database behind the four services the module calls.
class PeiFoundation {
 public:
  PeiFoundation();
  PeiFoundation(const PeiFoundation &) = delete;
  PeiFoundation &operator=(const PeiFoundation &) = delete;

  // The pointer the PEI Foundation hands a PEIM's entry.
  const EFI_PEI_SERVICES **Services() { return &TablePointer; }

  // A fresh HOB list (a handoff HOB, then the end HOB) and PPI database, as a new boot has.
  void Restart();

  // Faults: a service that fails returns an error status and does nothing else.
  struct Faults {
    bool CreateHob = false;
    bool InstallPpi = false;
    bool LocatePpi = false;
    bool GetHobList = false;
    // A broken Foundation: success with a NULL pointer, and nothing located or created.
    bool LocatePpiReturnsNull = false;
    bool CreateHobReturnsNull = false;
  } Fail;

  // Whether the variable-write PPI is in the database (installed by Restart()).
  void SetVariableWritePpi(bool Present);
  // Called inside LocatePpi before it answers, for tests that change the platform mid-call.
  std::function<void()> OnLocatePpi;

  // The HOB list, for reading HOBs straight from memory.
  uint8_t *HobList() { return Hobs; }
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

  const std::vector<CreateHobRecord> &CreateHobCalls() const { return CreateHobs; }
  const std::vector<LocatePpiRecord> &LocatePpiCalls() const { return Locates; }
  const std::vector<const EFI_PEI_PPI_DESCRIPTOR *> &InstallPpiCalls() const { return Installs; }
  const std::vector<VariableRecord> &VariableWrites() const { return Variables; }
  uint32_t GetHobListCalls() const { return HobListCalls; }
  // The services pointer each of the four services received as its first argument, in call order.
  const std::vector<const EFI_PEI_SERVICES **> &ServicesArguments() const { return Callers; }

  // The services behind the table, reached through the current platform.
  static EFI_STATUS EFIAPI InstallPpiService(const EFI_PEI_SERVICES **, const EFI_PEI_PPI_DESCRIPTOR *);
  static EFI_STATUS EFIAPI LocatePpiService(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN,
                                            EFI_PEI_PPI_DESCRIPTOR **, VOID **);
  static EFI_STATUS EFIAPI GetHobListService(const EFI_PEI_SERVICES **, VOID **);
  static EFI_STATUS EFIAPI CreateHobService(const EFI_PEI_SERVICES **, UINT16, UINT16, VOID **);
  static EFI_STATUS EFIAPI WriteVariableService(const EFI_PEI_SERVICES **, const CHAR16 *,
                                                const EFI_GUID *, UINT32, UINT32, const VOID *);

  static constexpr size_t kHobBytes = 8192;
  // Filled into new HOBs so that bytes the caller leaves alone stand out.
  static constexpr uint8_t kHobFill = 0xAF;

 private:
  EFI_STATUS Install(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS Locate(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi);
  EFI_STATUS Create(uint16_t Type, uint16_t Length, void **Hob);
  void AppendEnd();

  EFI_PEI_SERVICES Table;
  const EFI_PEI_SERVICES *TablePointer;
  alignas(8) uint8_t Hobs[kHobBytes];
  size_t EndOffset = 0;  // where the end HOB stands
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Database;
  VARIABLE_WRITE_PPI VariablePpi;
  EFI_PEI_PPI_DESCRIPTOR VariableDescriptor;
  EFI_GUID VariableGuid;
  bool VariablePresent = true;
  std::vector<CreateHobRecord> CreateHobs;
  std::vector<LocatePpiRecord> Locates;
  std::vector<const EFI_PEI_PPI_DESCRIPTOR *> Installs;
  std::vector<VariableRecord> Variables;
  uint32_t HobListCalls = 0;
  std::vector<const EFI_PEI_SERVICES **> Callers;
};

// One simulated machine. Constructing it makes it the platform that the six
// primitives reach; destroying it detaches it. One exists at a time.
class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  static Platform &Current();

  Log Trace;
  CmosDevice Cmos;
  ApicModel Apic;
  PeiFoundation Pei;
  // What StorePeiServicesPointer kept, as MM7 would on the target.
  const EFI_PEI_SERVICES **StoredServices = nullptr;
  // Whether service calls are written to the log (they always are recorded by the stand-in).
  bool LogServices = true;
  // Accesses the models do not implement (another MSR, another MMIO address).
  std::vector<std::string> Faults;

  // Runs the module's entry as the PEI Foundation would.
  EFI_STATUS Boot();
};

// Test helpers.
std::string Hex(uint64_t Value, int Digits = 2);
bool GuidEquals(const EFI_GUID &A, const EFI_GUID &B);

}  // namespace sim

#endif
