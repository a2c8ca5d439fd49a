#include "ImageSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "BoardCmos.h"
#include "Output.h"
#include "VariableWritePpi.h"

namespace cmosctl {

std::string SavedVariablePath() {
  std::string Guid = GuidText(gRtcDataVariableGuid);
  std::transform(Guid.begin(), Guid.end(), Guid.begin(), [](unsigned char C) { return std::tolower(C); });
  return "/sys/firmware/efi/efivars/RtcData0000-" + Guid;
}

void CheckSource(const SourceArgs &Args, const char *Command, bool AllowSaved) {
  const std::string Name = Command;
  if (!Args.Live.Live && (!Args.Live.Device.empty() || Args.Live.PortIo)) {
    throw UsageError(std::string(Args.Live.PortIo ? "--port-io" : "--device") +
                     " names the board's CMOS device: give it with --live");
  }
  if (Args.Saved && !AllowSaved) {
    throw UsageError("--saved is not taken by " + Name);
  }
  const int Sources = !Args.Image.empty() + Args.Live.Live + Args.Saved.has_value();
  if (Sources == 0) {
    throw UsageError(Name + ": IMAGE is required (or --live for the board" + (AllowSaved ? ", --saved for the saved variable" : "") + ")");
  }
  if (Sources > 1) {
    throw UsageError(Name + ": name one of IMAGE, --live" + std::string(AllowSaved ? ", --saved" : "") +
                     ", not several");
  }
}

ImageFile LoadSource(const SourceArgs &Args) {
  if (Args.Live.Live) {
    std::unique_ptr<BoardCmos> Board = OpenBoardCmos(Args.Live.Device, Args.Live.PortIo, false);
    ImageFile File;
    Board->ReadAll(File.Image);
    File.Path = !Args.Live.Device.empty() ? Args.Live.Device : Args.Live.PortIo ? kPortDevice : kNvmemDevice;
    File.Board = Board->Describe();
    return File;
  }
  if (Args.Saved) {
    const std::string Path = Args.Saved->empty() ? SavedVariablePath() : *Args.Saved;
    struct stat Info;
    if (stat(Path.c_str(), &Info) != 0 && errno == ENOENT) {
      const size_t Slash = Path.find_last_of('/');
      const std::string Directory = Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
      if (stat(Directory.c_str(), &Info) != 0) {
        throw UsageError("cannot read " + Path + ": directory " + Directory + " is missing" +
                         (Args.Saved->empty() ? " (efivarfs not mounted, or a boot without UEFI: mount -t efivarfs "
                                                "efivarfs /sys/firmware/efi/efivars)"
                                              : ""));
      }
      throw NoSavedImage("no saved image: " + Path +
                         " does not exist: this boot saved no damaged CMOS to \"RtcData0000\" (the variable is "
                         "volatile and lives until the next reset)");
    }
    return LoadImageFile(Path);
  }
  return LoadImageFile(Args.Image);
}

}  // namespace cmosctl
