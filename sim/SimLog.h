// The ordered log of the simulated platform: one event per primitive and
// service call, the builders of expected events, and how events read as text.
// Uses the standard library alone.
#ifndef SIM_LOG_H_
#define SIM_LOG_H_

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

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

// Test helper: Value as 0x and at least Digits upper-case hex digits.
std::string Hex(uint64_t Value, int Digits = 2);

}  // namespace sim

#endif
