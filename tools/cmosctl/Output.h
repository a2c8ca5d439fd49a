// Text and JSON output of cmosctl: status names, hex formatting, colour on a
// terminal, and the errors that end a run with a usage status.
#ifndef CMOSCTL_OUTPUT_H_
#define CMOSCTL_OUTPUT_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CmosPiTypes.h"
#include "ExitStatus.h"

namespace cmosctl {


// Bad arguments or input: the message names what is wrong; the run ends with kExitUsage.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string StatusName(EFI_STATUS Status);
std::string Hex(uint64_t Value, int Digits = 2);
std::string GuidText(const EFI_GUID &Guid);
// "0x0E..0x3F, 0x57, 0x78..0x7F": a sorted offset list with runs joined.
std::string OffsetList(const std::vector<uint8_t> &Offsets);
nlohmann::ordered_json HexArray(const std::vector<uint8_t> &Values);

// SGR colouring that is applied only when the output is a terminal.
class Style {
 public:
  explicit Style(bool Colour) : Colour_(Colour) {}
  bool Colour() const { return Colour_; }
  std::string Paint(const std::string &Text, const std::string &Sgr) const;

 private:
  bool Colour_;
};

// Colour when standard output is a terminal and NO_COLOR is not set.
bool StdoutWantsColour();

void PrintJson(const nlohmann::ordered_json &Document);

}  // namespace cmosctl

#endif
