// The subcommands of cmosctl, each given its parsed arguments and returning
// the exit status.
#ifndef CMOSCTL_COMMANDS_H_
#define CMOSCTL_COMMANDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "SimSession.h"

namespace cmosctl {

struct BootArgs {
  std::string Image;  // empty: the embedded default image
  bool Trace = false;
  bool Json = false;
  bool ReadTime = false;
  std::string Out;
  std::string Saved;
  PlatformFaults Faults;
};

int RunBoot(const BootArgs &Args);

// Fails with UsageError when a file could not be written to Path: a missing
// directory or one without write permission.
void CheckWritable(const std::string &Path);

}  // namespace cmosctl

#endif
