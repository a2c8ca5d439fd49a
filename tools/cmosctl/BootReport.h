// The report of a simulated boot, in text and as JSON, built only from what the
// boot was seen to do.
#ifndef CMOSCTL_BOOT_REPORT_H_
#define CMOSCTL_BOOT_REPORT_H_

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Output.h"
#include "SimSession.h"

namespace cmosctl {

// One PPI Read of the RTC's time and date registers after the boot.
struct TimeRead {
  bool PpiPresent = false;
  EFI_STATUS Status = EFI_SUCCESS;
  std::vector<uint8_t> Bytes;  // 0x00..0x09 when the read succeeded
  uint64_t Polls = 0;          // reads of register A during the call
  bool Bcd = true;             // register B's data-mode bit clear
};

// What happened to the checksums, in one sentence.
std::string VerdictSentence(const BootObservation &Seen);

void PrintBootReport(std::ostream &Out, const std::string &Source, const BootObservation &Seen,
                     const std::optional<TimeRead> &Time, const Style &Look);

nlohmann::ordered_json BootVerdictJson(const BootObservation &Seen);
nlohmann::ordered_json BootJson(const std::string &Source, const BootObservation &Seen,
                        const std::optional<TimeRead> &Time);

}  // namespace cmosctl

#endif
