#include "SimLog.h"

#include <cstdio>

namespace sim {

std::string Hex(uint64_t Value, int Digits) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

std::string Describe(const Event &E) {
  switch (E.Kind) {
    case EventKind::PortRead:
      return "in  port " + Hex(E.Address) + " -> " + Hex(E.Value);
    case EventKind::PortWrite:
      return "out port " + Hex(E.Address) + " <- " + Hex(E.Value);
    case EventKind::MsrRead:
      return "rdmsr " + Hex(E.Address) + " -> " + Hex(E.Value, 16);
    case EventKind::MmioRead:
      return "mmio " + Hex(E.Address, 8) + " -> " + Hex(E.Value, 8);
    case EventKind::StoreServicesPointer:
      return "store services pointer " + Hex(E.Value, 8);
    case EventKind::FetchServicesPointer:
      return "fetch services pointer " + Hex(E.Value, 8);
    case EventKind::Service:
      return E.Name + "(" + Hex(E.Address) + ", " + Hex(E.Value) + ")";
  }
  return "?";
}

std::ostream &operator<<(std::ostream &Out, const Event &E) { return Out << Describe(E); }

std::vector<Event> Log::Only(std::initializer_list<EventKind> Kinds, size_t From) const {
  std::vector<Event> Result;
  for (size_t I = From; I < Events.size(); ++I) {
    for (EventKind K : Kinds) {
      if (Events[I].Kind == K) {
        Result.push_back(Events[I]);
        break;
      }
    }
  }
  return Result;
}

size_t Log::Count(EventKind Kind, size_t From) const {
  size_t N = 0;
  for (size_t I = From; I < Events.size(); ++I) {
    N += Events[I].Kind == Kind;
  }
  return N;
}

}  // namespace sim
