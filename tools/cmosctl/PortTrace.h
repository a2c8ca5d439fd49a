// Reading the simulation's ordered log as CMOS traffic: each index-port write
// and the data-port access after it become one CMOS access with its offset and
// bank, and the log can be printed with the offsets named.
#ifndef CMOSCTL_PORT_TRACE_H_
#define CMOSCTL_PORT_TRACE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Output.h"
#include "SimPlatform.h"

namespace cmosctl {

struct CmosAccess {
  size_t Event;  // index of the data-port event in the log
  bool Write;
  uint8_t Offset;
  bool UpperBank;  // reached through ports 0x72/0x73
  uint8_t Value;
};

// The CMOS accesses among Events[From..To).
std::vector<CmosAccess> DecodeCmosAccesses(const std::vector<sim::Event> &Events, size_t From,
                                           size_t To);

// What the byte at Offset is: "register A", "low checksum, byte 0", "storage", ...
std::string OffsetName(uint8_t Offset);

// Events[From..To) in readable form: CMOS accesses with names and banks, PEI
// service calls, and runs of APIC timer reads folded into one line per stall.
void PrintTrace(std::ostream &Out, const std::vector<sim::Event> &Events, size_t From, size_t To,
                const Style &Look);

}  // namespace cmosctl

#endif
