// Where a command's image comes from: an image file, the live board (--live,
// with --device and --port-io), or the variable "RtcData0000" as efivarfs
// shows it (--saved [PATH]).
#ifndef CMOSCTL_IMAGE_SOURCE_H_
#define CMOSCTL_IMAGE_SOURCE_H_

#include <optional>
#include <stdexcept>
#include <string>

#include "BoardLock.h"
#include "Efivarfs.h"
#include "OwnedBytes.h"
#include "ImageFile.h"

namespace cmosctl {

struct LiveArgs {
  bool Live = false;
  std::string Device;   // empty: the rtc-cmos nvmem device (or /dev/port with PortIo)
  bool PortIo = false;  // reach CMOS through the port device's index/data ports
  bool Force = false;   // the port path even while the kernel's RTC driver is bound
  double Wait = kDefaultLockWait;  // seconds to wait for another run's lock
  std::string FadtPath = kFadtPath;  // where the century byte's offset is read (tests name fixtures)
};

struct SourceArgs {
  std::string Image;                 // an image file, when neither Live nor Saved
  LiveArgs Live;
  std::optional<std::string> Saved;  // --saved given; empty: the efivarfs file
};

// Fails with UsageError unless exactly one source is named, or --device or
// --port-io is given without --live.
void CheckSource(const SourceArgs &Args, const char *Command, bool AllowSaved);

// Reads the image: File.Path names it for the output (the device's path for
// the board, whose 0x00..0x0D are 0), File.Board says how a live one was read.
// UsageError for bad input, NoSavedImage for a missing saved variable.
ImageFile LoadSource(const SourceArgs &Args);

}  // namespace cmosctl

#endif
