/*
 * Settles which of three places a command's image comes from and loads it into one ImageFile.
 * CheckSource has to run first: LoadSource takes the board before the saved variable, and that
 * before the file, without a complaint when several are named.
 */
#include "ImageSource.h"

#include "BoardCmos.h"
#include "BoardDevice.h"
#include "Output.h"

namespace cmosctl {

void CheckSource(const SourceArgs &Args, const char *Command, bool AllowSaved) {
  const std::string Name = Command;
  if (!Args.Live.Live && (!Args.Live.Device.empty() || Args.Live.PortIo)) {
    throw UsageError(std::string(Args.Live.PortIo ? "--port-io" : "--device") +
                     " names the board's CMOS device: give it with --live");
  }
  if (Args.Live.Force && !Args.Live.PortIo) {
    throw UsageError("--force is for --port-io: it overrides only the refusal of the ports while rtc-cmos is bound");
  }
  if (Args.Saved && !AllowSaved) {
    throw UsageError("--saved is not taken by " + Name);
  }
  // Presence counts, not content: --saved with an empty path is still one source. IMAGE together
  // with --live gives 1 + 1 + 0 = 2 and is refused below.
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
    // This path just reads, so it passes false where RunFixLive and RunWriteLive pass true.
    std::unique_ptr<BoardCmos> Board = OpenBoardCmos(Args.Live, false);
    ImageFile File;
    Board->ReadAll(File.Image);
    File.Path = BoardPath(Args.Live);
    File.Board = Board->Describe();
    return File;
  }
  if (Args.Saved) {
    SavedVariable Saved = LoadSavedVariable(*Args.Saved);
    Saved.File.Notes = Saved.Notes;
    return Saved.File;
  }
  return LoadImageFile(Args.Image);
}

}  // namespace cmosctl
