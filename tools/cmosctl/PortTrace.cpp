/*
 * Turns the simulation's event log into CMOS accesses and prints them among the other events.
 * DecodeCmosAccesses follows the index ports to learn which offset a data-port event reaches, and
 * tags the access with its position in the log. PrintTrace walks the same range again and uses
 * those positions to place the accesses in order with service calls and timer stalls. OffsetName
 * and ServiceLine supply the wording.
 */
#include "PortTrace.h"

#include <iomanip>
#include <sstream>

#include "CmosLayout.h"
#include "VariableWritePpi.h"
#include "image/CmosImageMap.h"
#include "platform/CmosPort.h"
#include "platform/PeiServicesAccess.h"

namespace cmosctl {

std::vector<CmosAccess> DecodeCmosAccesses(const std::vector<sim::Event> &Events, size_t From,
                                           size_t To) {
  std::vector<CmosAccess> Accesses;
  // The device keeps the last index of each bank; port 0x70 ignores bit 7 (NMI mask).
  uint8_t LowerIndex = 0;
  // Both indexes hold their start values until the range itself shows an index write, so a range
  // that begins between an index write and its data access decodes that access with them.
  uint8_t UpperIndex = 0x80;
  for (size_t I = From; I < To && I < Events.size(); ++I) {
    const sim::Event &E = Events[I];
    const bool Read = E.Kind == sim::EventKind::PortRead;
    if (!Read && E.Kind != sim::EventKind::PortWrite) {
      continue;
    }
    const uint8_t Value = static_cast<uint8_t>(E.Value);
    switch (E.Address) {
      case CMOS_LOWER_INDEX_PORT:
        if (!Read) {
          // Writing 0x8A, register A with the NMI bit set, selects offset 0x0A.
          LowerIndex = Value & 0x7F;
        }
        break;
      case CMOS_UPPER_INDEX_PORT:
        if (!Read) {
          UpperIndex = Value;
        }
        break;
      case CMOS_LOWER_DATA_PORT:
        Accesses.push_back({I, !Read, LowerIndex, false, Value});
        break;
      case CMOS_UPPER_DATA_PORT:
        Accesses.push_back({I, !Read, UpperIndex, true, Value});
        break;
      default:
        break;
    }
  }
  return Accesses;
}

std::string OffsetName(uint8_t Offset) {
  static const char *const kRtc[] = {
      "seconds", "seconds alarm", "minutes", "minutes alarm", "hours", "hours alarm",
      "day of week", "day of month", "month", "year"};
  if (Offset <= RTC_LAST_GUARDED_OFFSET) {
    // The table has ten names, for offsets 0 to 9, so RTC_LAST_GUARDED_OFFSET must not exceed 9.
    return std::string("RTC ") + kRtc[Offset];
  }
  switch (Offset) {
    case RTC_REGISTER_A: return "register A";
    case RTC_REGISTER_B: return "register B";
    case RTC_REGISTER_B + 1: return "register C";
    case RTC_REGISTER_B + 2: return "register D";
    case CMOS_PAIRED_OFFSET: return "paired byte";
    case CMOS_PAIRED_COMPLEMENT_OFFSET: return "paired complement";
    case CMOS_LOW_CHECKSUM_OFFSET: return "low checksum, byte 0";
    case CMOS_LOW_CHECKSUM_OFFSET + 1: return "low checksum, byte 1";
    case CMOS_FULL_CHECKSUM_OFFSET: return "full checksum, high byte";
    case CMOS_FULL_CHECKSUM_OFFSET + 1: return "full checksum, low byte";
    default: return "storage";
  }
}

namespace {

std::string ServiceLine(const sim::Event &E) {
  std::string Line = "PEI service " + E.Name;
  if (E.Name == "LocatePpi") {
    // Only the first 32-bit field of the GUID is compared, so two GUIDs that share it get the same
    // name. LocatePpi events carry it in Address, NotifyPpi events in Value.
    Line += E.Address == gVariableWritePpiGuid.Data1 ? " (variable-write PPI)" : " (GUID " + Hex(E.Address, 8) + "...)";
  } else if (E.Name == "NotifyPpi") {
    Line += E.Value == gEfiPeiMemoryDiscoveredPpiGuid.Data1 ? " (memory-discovered PPI)" : " (GUID " + Hex(E.Value, 8) + "...)";
  } else if (E.Name == "CreateHob") {
    Line += " (type " + Hex(E.Address, 4) + ", length " + Hex(E.Value, 4) + ")";
  } else if (E.Name == "WriteVariable") {
    Line += " (attributes " + Hex(E.Address) + ", " + std::to_string(E.Value) + " bytes)";
  }
  return Line;
}

}  // namespace

void PrintTrace(std::ostream &Out, const std::vector<sim::Event> &Events, size_t From, size_t To,
                const Style &Look) {
  const std::vector<CmosAccess> Accesses = DecodeCmosAccesses(Events, From, To);
  size_t Next = 0;
  size_t TimerReads = 0;
  // Called before each printed line and once after the loop, so a stall appears where it happened
  // and one at the end of the range is not lost.
  auto FlushTimer = [&] {
    if (TimerReads > 0) {
      Out << "        " << Look.Paint("APIC timer stall: " + std::to_string(TimerReads) + " reads", "2")
          << "\n";
      TimerReads = 0;
    }
  };
  for (size_t I = From; I < To && I < Events.size(); ++I) {
    const sim::Event &E = Events[I];
    switch (E.Kind) {
      case sim::EventKind::MsrRead:
      case sim::EventKind::MmioRead:
        ++TimerReads;
        continue;
      case sim::EventKind::PortRead:
      case sim::EventKind::PortWrite:
        break;
      case sim::EventKind::Service:
        FlushTimer();
        Out << "        " << Look.Paint(ServiceLine(E), "36") << "\n";
        continue;
      case sim::EventKind::StoreServicesPointer:
      case sim::EventKind::FetchServicesPointer:
        continue;
    }
    // Accesses are in log order, so one cursor finds each by its event index. An index write
    // leaves here before FlushTimer, so timer reads on both sides of it fold into one line.
    if (Next >= Accesses.size() || Accesses[Next].Event != I) {
      continue;  // an index-port write; shown with the access it selects
    }
    FlushTimer();
    // Next now counts the accesses shown, so the number printed below starts at 1.
    const CmosAccess &A = Accesses[Next++];
    std::ostringstream Line;
    // The columns are padded before Paint adds its escape codes, which would otherwise count as
    // width.
    Line << std::setw(6) << std::left << (A.Write ? "write" : "read") << " " << Hex(A.Offset) << "  "
         << std::setw(25) << OffsetName(A.Offset) << " " << (A.UpperBank ? "upper" : "lower") << "  "
         << (A.Write ? "<- " : "-> ") << Hex(A.Value);
    if (A.Offset == RTC_REGISTER_A && !A.Write && (A.Value & RTC_REGISTER_A_UIP) != 0) {
      Line << "  (update in progress)";
    }
    Out << "  " << std::setw(5) << std::right << Next << " "
        << Look.Paint(Line.str(), A.Write ? "33" : "") << "\n";
  }
  FlushTimer();
}

}  // namespace cmosctl
