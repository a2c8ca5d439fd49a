// read, write and reset: boot the simulated platform on an image and call the
// installed CMOS_ACCESS_PPI as another PEI module would; write and reset store
// what CMOS then holds back into the file, in the file's own form.
#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "BootReport.h"
#include "Commands.h"
#include "ImageFile.h"
#include "Output.h"
#include "SimSession.h"

namespace cmosctl {

namespace {

// The PPI as found after a boot with no faults; the entry always installs it then.
const CMOS_ACCESS_PPI &InstalledPpi(const SimBoot &Boot) {
  const CMOS_ACCESS_PPI *Ppi = Boot.Ppi();
  // Checked although a boot without faults installs the PPI, because the callers call through the
  // reference at once; the entry status in the message tells why it is absent.
  if (Ppi == nullptr) {
    throw std::runtime_error("the boot installed no CMOS_ACCESS_PPI (entry returned " +
                             StatusName(Boot.Seen.EntryStatus) + ")");
  }
  return *Ppi;
}

std::string Bytes(size_t Count) { return std::to_string(Count) + (Count == 1 ? " byte" : " bytes"); }

std::string BootLine(const BootObservation &Seen) { return "boot: " + VerdictSentence(Seen); }

// Exit status of a PPI call: its refusal of the arguments is a usage error.
int CallExit(EFI_STATUS Status, const BootObservation &Seen) {
  // Tested before EFI_ERROR, which this status also satisfies; otherwise bad arguments would be
  // reported as a fault.
  if (Status == EFI_INVALID_PARAMETER) {
    return kExitUsage;
  }
  // A successful call is not enough for kExitOk: the boot must have found the image healthy. A
  // write stored with --allow-reset after a full reset therefore still ends with kExitFault.
  return EFI_ERROR(Status) || Seen.Outcome != Verdict::Healthy ? kExitFault : kExitOk;
}

// Rows start at Offset itself and are not aligned to 16: 18 bytes at 0x1E give a row "0x1E:" with
// 16 bytes and a row "0x2E:" with 2.
std::string HexRows(uint32_t Offset, const std::vector<uint8_t> &Bytes) {
  std::string Text;
  for (size_t I = 0; I < Bytes.size(); ++I) {
    if (I % 16 == 0) {
      Text += (I ? "\n" : "") + Hex(Offset + I) + ":";
    }
    // substr(2) drops the "0x", so the bytes appear as bare pairs of digits.
    Text += " " + Hex(Bytes[I]).substr(2);
  }
  return Text + "\n";
}

// The default value also stands for a PPI call that failed: nothing stored, nothing refused, no
// changes. Stored and Refused are not both true.
struct StoreResult {
  bool Stored = false;
  bool Refused = false;  // the boot reset the image and --allow-reset was not given
  std::vector<uint8_t> Changed;
};

// Stores CMOS back into the file unless the boot replaced the engineer's image by a reset.
StoreResult StoreCmos(const ImageFile &File, const SimBoot &Boot, bool AllowReset) {
  StoreResult R;
  CmosImage Now;
  const std::vector<uint8_t> Bytes = Boot.P.Cmos.Snapshot();
  std::copy(Bytes.begin(), Bytes.end(), Now.begin());
  // Compares with the file's image, not with CMOS after the boot, so bytes that the boot itself
  // changed are listed along with those of the PPI call.
  for (size_t Offset = 0; Offset < Now.size(); ++Offset) {
    if (Now[Offset] != File.Image[Offset]) {
      R.Changed.push_back(static_cast<uint8_t>(Offset));
    }
  }
  // Decided after the comparison, so a refused result still shows what would have changed. Without
  // this stop the defaults of the reset would replace the image in the file.
  if (Boot.Seen.Outcome == Verdict::FullReset && !AllowReset) {
    R.Refused = true;
    return R;
  }
  // File supplies the form and Now the bytes, so a variable file stays a variable file with its
  // attributes.
  ReplaceFileAtomically(File.Path, EncodeImageFile(File, Now));
  R.Stored = true;
  return R;
}

// The new values are read from Boot at this moment, so R must come from StoreCmos on the same
// Boot, with no later access that changes CMOS.
nlohmann::ordered_json ChangesJson(const ImageFile &File, const SimBoot &Boot, const StoreResult &R) {
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (uint8_t Offset : R.Changed) {
    List.push_back({{"offset", Hex(Offset)}, {"before", Hex(File.Image[Offset])}, {"after", Hex(Boot.P.Cmos.Peek(Offset))}});
  }
  return List;
}

void PrintStore(const ImageFile &File, const SimBoot &Boot, const StoreResult &R) {
  std::cout << "CMOS now differs from " << File.Path << " in " << Bytes(R.Changed.size())
            << (R.Changed.empty() ? "\n" : ":\n");
  for (uint8_t Offset : R.Changed) {
    std::cout << "  " << Hex(Offset) << "  " << Hex(File.Image[Offset]) << " -> " << Hex(Boot.P.Cmos.Peek(Offset)) << "\n";
  }
  // Nothing is said here when the store was refused; the caller reports that through ReportRefusal
  // on standard error.
  if (R.Stored) {
    std::cout << "stored in " << File.Path << (File.IsVariable ? " (variable file, attributes kept)" : "") << "\n";
  }
}

void ReportRefusal(const ImageFile &File) {
  std::cerr << "cmosctl: the boot reset this image (full checksum wrong), so " << File.Path
            << " was left as it was; --allow-reset stores the result\n";
}

}  // namespace

int RunRead(const ReadArgs &Args) {
  const ImageFile File = LoadImageFile(Args.Image);
  // The PPI exists only after a boot, and that boot may repair or reset the image. The bytes read
  // are thus what a module would see then, which can differ from the file; the boot line shows the
  // verdict.
  SimBoot Boot(File.Image, PlatformFaults{});
  const CMOS_ACCESS_PPI &Ppi = InstalledPpi(Boot);
  // Offset + Count never exceeds 256 when the PPI accepts them.
  std::vector<uint8_t> Buffer(256, 0);
  const EFI_STATUS Status = Ppi.Read(Boot.P.Pei.Services(), &Ppi, Buffer.data(), Args.Count, Args.Offset);
  // After an error the buffer is emptied, so its initial zeros are not printed as if they had been
  // read.
  Buffer.resize(EFI_ERROR(Status) ? 0 : Args.Count);

  if (Args.Json) {
    nlohmann::ordered_json J = {{"command", "read"}, {"image", Args.Image}, {"boot", BootVerdictJson(Boot.Seen)},
                        {"offset", Hex(Args.Offset)}, {"count", Args.Count}, {"status", StatusName(Status)}};
    J["bytes"] = HexArray(Buffer);
    if (Status == EFI_INVALID_PARAMETER) {
      J["error"] = "the PPI refused the read: EFI_INVALID_PARAMETER";
      J["exit"] = kExitUsage;
    }
    PrintJson(J);
  } else {
    std::cout << BootLine(Boot.Seen) << "\n"
              << "PPI Read of " << Bytes(Args.Count) << " at " << Hex(Args.Offset)
              << ": " << StatusName(Status) << "\n";
    if (!Buffer.empty()) {
      std::cout << HexRows(Args.Offset, Buffer);
    }
  }
  // Goes to standard error in both output forms, beside the status in the normal output.
  if (Status == EFI_INVALID_PARAMETER) {
    std::cerr << "cmosctl: the PPI refused a read of " << Bytes(Args.Count) << " at " << Hex(Args.Offset)
              << ": EFI_INVALID_PARAMETER (offset plus count must lie within 256 bytes, count at least 1)\n";
  }
  return CallExit(Status, Boot.Seen);
}

int RunWrite(const WriteArgs &Args) {
  const ImageFile File = LoadImageFile(Args.Image);
  // Checked before the boot and the write, so that an unwritable file is met before the work is
  // done.
  CheckWritable(File.Path);
  SimBoot Boot(File.Image, PlatformFaults{});
  const CMOS_ACCESS_PPI &Ppi = InstalledPpi(Boot);
  const EFI_STATUS Status = Ppi.Write(Boot.P.Pei.Services(), &Ppi, Args.Bytes.data(),
                                      static_cast<uint32_t>(Args.Bytes.size()), Args.Offset);
  StoreResult R;
  // After an error the file is not touched, and R keeps its defaults for the report.
  if (!EFI_ERROR(Status)) {
    R = StoreCmos(File, Boot, Args.AllowReset);
  }
  if (Args.Json) {
    nlohmann::ordered_json J = {{"command", "write"}, {"image", Args.Image}, {"boot", BootVerdictJson(Boot.Seen)},
                                {"offset", Hex(Args.Offset)}, {"bytes", HexArray(Args.Bytes)},
                                {"status", StatusName(Status)}, {"changed", ChangesJson(File, Boot, R)},
                                {"stored", R.Stored}};
    if (Status == EFI_INVALID_PARAMETER) {
      J["error"] = "the PPI refused the write: EFI_INVALID_PARAMETER; " + File.Path + " left as it was";
      J["exit"] = kExitUsage;
    }
    PrintJson(J);
  } else {
    std::cout << BootLine(Boot.Seen) << "\n"
              << "PPI Write of " << Bytes(Args.Bytes.size()) << " at "
              << Hex(Args.Offset) << ": " << StatusName(Status) << "\n";
    if (!EFI_ERROR(Status)) {
      PrintStore(File, Boot, R);
    }
  }
  if (Status == EFI_INVALID_PARAMETER) {
    std::cerr << "cmosctl: the PPI refused a write of " << Bytes(Args.Bytes.size()) << " at " << Hex(Args.Offset)
              << ": EFI_INVALID_PARAMETER (writes start at 0x0E or above and end within 256 bytes); "
              << File.Path << " left as it was\n";
  }
  // Comes after the normal output in both forms; in the JSON document a refusal shows as "stored":
  // false with the changes still listed.
  if (R.Refused) {
    ReportRefusal(File);
  }
  return CallExit(Status, Boot.Seen);
}

int RunReset(const ResetArgs &Args) {
  const ImageFile File = LoadImageFile(Args.Image);
  CheckWritable(File.Path);
  SimBoot Boot(File.Image, PlatformFaults{});
  const CMOS_ACCESS_PPI &Ppi = InstalledPpi(Boot);
  // This is the reset asked for by the user, distinct from one made by the boot. If the boot reset
  // the image first, storing still needs --allow-reset, even though the command is itself a reset.
  const EFI_STATUS Status = Ppi.ResetToDefaults(Boot.P.Pei.Services(), &Ppi);
  StoreResult R;
  if (!EFI_ERROR(Status)) {
    R = StoreCmos(File, Boot, Args.AllowReset);
  }
  if (Args.Json) {
    PrintJson({{"command", "reset"}, {"image", Args.Image}, {"boot", BootVerdictJson(Boot.Seen)},
               {"status", StatusName(Status)}, {"changed", ChangesJson(File, Boot, R)}, {"stored", R.Stored}});
  } else {
    std::cout << BootLine(Boot.Seen) << "\n" << "PPI ResetToDefaults: " << StatusName(Status) << "\n";
    if (!EFI_ERROR(Status)) {
      PrintStore(File, Boot, R);
    }
  }
  if (R.Refused) {
    ReportRefusal(File);
  }
  // Judges the boot as well as the call: resetting an image that did not boot healthy ends with
  // kExitFault even when the defaults were stored.
  return CallExit(Status, Boot.Seen);
}

}  // namespace cmosctl
