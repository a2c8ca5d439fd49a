#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <iostream>

#include "BootReport.h"
#include "Commands.h"
#include "ImageFile.h"
#include "Output.h"
#include "PortTrace.h"
#include "Probes.h"

namespace cmosctl {

void CheckWritable(const std::string &Given) {
  const std::string Path = WriteTarget(Given);
  const std::string Directory = DirectoryOf(Path);
  if (access(Directory.c_str(), W_OK) != 0) {
    throw UsageError("cannot write " + Given + ": directory " + Directory + " is missing or not writable");
  }
  // Replacing goes through a rename, which a read-only file would not stop:
  // refuse it here. The mode bits decide, not access(W_OK), which root always
  // passes: a file without any write bit was made read-only on purpose.
  struct stat Info;
  if (stat(Path.c_str(), &Info) == 0 &&
      (access(Path.c_str(), W_OK) != 0 || (Info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)) {
    char Mode[8];
    std::snprintf(Mode, sizeof(Mode), "%04o", static_cast<unsigned>(Info.st_mode & 07777));
    throw UsageError("cannot write " + Given + ": the file is read-only (mode " + Mode + ")");
  }
}

int RunBoot(const BootArgs &Args) {
  // Everything that can be refused is checked before the boot, so that a bad
  // input writes nothing.
  CmosImage Image;
  std::string Source;
  if (Args.Image.empty()) {
    Image = DefaultImage();
    Source = "embedded default";
  } else {
    const ImageFile File = LoadImageFile(Args.Image);
    Image = File.Image;
    Source = File.IsVariable ? Args.Image + " (variable file, attributes " + Hex(File.Attributes, 8) + ")"
                             : Args.Image;
  }
  for (const std::string *Path : {&Args.Out, &Args.Saved}) {
    if (!Path->empty()) {
      CheckWritable(*Path);
    }
  }

  SimBoot Boot(Image, Args.Faults);
  const BootObservation &Seen = Boot.Seen;

  std::optional<TimeRead> Time;
  if (Args.ReadTime) {
    TimeRead T;
    const CMOS_ACCESS_PPI *Ppi = Boot.Ppi();
    T.PpiPresent = Ppi != nullptr;
    if (Ppi != nullptr) {
      uint8_t Bytes[10] = {};
      const uint64_t PollsBefore = Boot.P.Cmos.RegisterAPolls();
      // Called as another PEI module would: its services pointer and the PPI itself lead.
      T.Status = Ppi->Read(Boot.P.Pei.Services(), Ppi, Bytes, sizeof(Bytes), 0);
      T.Polls = Boot.P.Cmos.RegisterAPolls() - PollsBefore;
      if (!EFI_ERROR(T.Status)) {
        T.Bytes.assign(Bytes, Bytes + sizeof(Bytes));
      }
      // Register B bit 2 selects binary rather than BCD time.
      T.Bcd = (Boot.P.Cmos.Peek(0x0B) & 0x04) == 0;
    }
    Time = T;
  }

  if (Args.Json) {
    PrintJson(BootJson(Source, Seen, Time));
  } else {
    const Style Look(StdoutWantsColour());
    if (Args.Trace) {
      std::cout << "port traffic of the boot:\n";
      PrintTrace(std::cout, Boot.P.Trace.All(), 0, Boot.BootEvents, Look);
      if (Args.ReadTime) {
        std::cout << "port traffic of the PPI Read:\n";
        PrintTrace(std::cout, Boot.P.Trace.All(), Boot.BootEvents, Boot.P.Trace.Mark(), Look);
      }
    }
    PrintBootReport(std::cout, Source, Seen, Time, Look);
  }

  if (!Args.Out.empty()) {
    ReplaceFileAtomically(Args.Out, std::vector<uint8_t>(Seen.After.begin(), Seen.After.end()));
    if (!Args.Json) {
      std::cout << "CMOS written to " << Args.Out << "\n";
    }
  }
  if (!Args.Saved.empty()) {
    if (Seen.Saved) {
      ReplaceFileAtomically(Args.Saved, Seen.Saved->Data);
      if (!Args.Json) {
        std::cout << "saved variable's data written to " << Args.Saved << "\n";
      }
    } else if (!Args.Json) {
      std::cout << "no variable was saved; " << Args.Saved << " not written\n";
    }
  }

  const bool Failed = EFI_ERROR(Seen.EntryStatus) || (Time && (!Time->PpiPresent || EFI_ERROR(Time->Status)));
  return Failed ? kExitResets : ExitForVerdict(Seen.Outcome);
}

}  // namespace cmosctl
