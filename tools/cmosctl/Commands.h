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

struct VerifyArgs {
  std::string Image;
  bool Json = false;
};

int RunVerify(const VerifyArgs &Args);

struct FixArgs {
  std::string Image;
  std::string Out;  // empty: replace Image
  bool Json = false;
};

int RunFix(const FixArgs &Args);

struct ShowArgs {
  std::string Image;
  std::string Diff;  // empty: no comparison
  bool Json = false;
};

int RunShow(const ShowArgs &Args);

struct ReadArgs {
  std::string Image;
  uint32_t Offset = 0;
  uint32_t Count = 1;
  bool Json = false;
};

int RunRead(const ReadArgs &Args);

struct WriteArgs {
  std::string Image;
  uint32_t Offset = 0;
  std::vector<uint8_t> Bytes;
  bool AllowReset = false;
  bool Json = false;
};

int RunWrite(const WriteArgs &Args);

struct ResetArgs {
  std::string Image;
  bool AllowReset = false;
  bool Json = false;
};

int RunReset(const ResetArgs &Args);

struct PairState;
// "0x30 = 0x3C, 0x31 = 0xC3: 0x31 holds the complement", or why it does not.
std::string PairText(const PairState &Pair);

// Fails with UsageError when a file could not be written to Path: a missing
// directory or one without write permission.
void CheckWritable(const std::string &Path);

}  // namespace cmosctl

#endif
