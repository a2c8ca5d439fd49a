// capture: keeps the image that the firmware saved to "RtcData0000" this boot
// (a volatile variable, gone at the next reset) in the capture folder, with
// what verify says of it, and says in one line, to the journal when run by
// systemd, whether CMOS was reset this boot.
#ifndef CMOSCTL_CAPTURE_COMMAND_H_
#define CMOSCTL_CAPTURE_COMMAND_H_

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "CaptureFolder.h"

namespace cmosctl {

struct CaptureArgs {
  std::string Dir = kCaptureDirectory;
  std::optional<std::string> Saved;  // a variable file instead of the efivarfs one
  unsigned Keep = kDefaultKeep;
  bool Json = false;
};

CLI::App *AddCaptureCommand(CLI::App &App, CaptureArgs &Args);

// Exit kExitOk when the image was kept or nothing was saved this boot;
// kExitUsage on an error (efivarfs not mounted, folder not writable, disk full).
int RunCapture(const CaptureArgs &Args);

}  // namespace cmosctl

#endif
