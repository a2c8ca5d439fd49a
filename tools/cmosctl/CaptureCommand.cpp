/*
 * Reads the id of the running boot, finds the variable the firmware saved, stores a copy named
 * after that boot and runs verify on the copy. Capture does this work and returns its findings as
 * an Outcome; RunCapture then delivers them to the journal, as JSON or as a line of text. The boot
 * id is the key that ties a capture to its boot, so a second run in the same boot finds the first
 * one's files instead of adding more. The folder's lock is held from its construction until
 * Capture returns, which covers listing, storing, verifying and pruning.
 */
#include "CaptureCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "Commands.h"
#include "Efivarfs.h"
#include "ExitStatus.h"
#include "Journal.h"
#include "Output.h"

namespace cmosctl {

namespace {

constexpr const char *kBootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr size_t kLargestFile = 64 * 1024;  // far above the 260 bytes of the variable

// Reads to the end of the file or until the buffer is full. The buffer is one byte larger than
// kLargestFile, so an oversized file comes back as 65537 bytes, not as an error, and the callers'
// own length checks turn it down. O_NONBLOCK keeps the open from hanging on a FIFO that has no
// writer.
std::vector<uint8_t> ReadSmallFile(const std::string &Path, const std::string &What) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) {
    throw UsageError("cannot read " + What + " " + Path + ": " + std::strerror(errno));
  }
  std::vector<uint8_t> Bytes(kLargestFile + 1);
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = read(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) {
      continue;
    }
    if (N < 0) {
      // The text is built before close, which may change errno.
      const std::string Message = "cannot read " + What + " " + Path + ": " + std::strerror(errno);
      close(Fd);
      throw UsageError(Message);
    }
    if (N == 0) {
      break;
    }
    Done += static_cast<size_t>(N);
  }
  close(Fd);
  Bytes.resize(Done);
  return Bytes;
}

// The id becomes part of a file name and the key for finding this boot's capture, so its form is
// checked once the trailing newline is off.
std::string ReadBootId() {
  const std::vector<uint8_t> Bytes = ReadSmallFile(kBootIdFile, "the boot id from");
  std::string Id(Bytes.begin(), Bytes.end());
  while (!Id.empty() && (Id.back() == '\n' || Id.back() == ' ')) {
    Id.pop_back();
  }
  if (!IsBootId(Id)) {
    throw UsageError(std::string(kBootIdFile) + " holds '" + Id + "', not a boot id");
  }
  return Id;
}

// verify --saved FILE --json, as that command prints it, and its exit status.
struct VerifyReport {
  // Kept exactly as verify printed it, since these bytes become the .json file; Document is the
  // same text parsed, for picking out single values.
  std::string Text;
  nlohmann::json Document;
  int Exit = kExitOk;
};

// Runs verify in this process and collects what it prints by giving std::cout another buffer for
// the duration of the call. All that reaches std::cout meanwhile lands in Out, so it has to be one
// JSON document or the parse throws.
VerifyReport VerifyCapture(const std::string &Path) {
  VerifyArgs Verify;
  Verify.Source.Saved = Path;
  Verify.Json = true;
  std::ostringstream Out;
  std::streambuf *const Stdout = std::cout.rdbuf(Out.rdbuf());
  VerifyReport Report;
  try {
    Report.Exit = RunVerify(Verify);
  } catch (...) {
    // Out is destroyed as the exception leaves, so std::cout must get its own buffer back first or
    // later output would go to a dead one.
    std::cout.rdbuf(Stdout);
    throw;
  }
  std::cout.rdbuf(Stdout);
  Report.Text = Out.str();
  Report.Document = nlohmann::json::parse(Report.Text);
  return Report;
}

// "full checksum wrong (stored 0x35FF, computed 0x338A)", and the low one when wrong.
std::string WhatWasWrong(const nlohmann::json &Verify) {
  // With both sums wrong the two parts are joined by ", ", full first. Any notes from verify
  // follow, each after "; ".
  std::string Text;
  for (const char *Key : {"full_checksum", "low_checksum"}) {
    const nlohmann::json &Sum = Verify.at(Key);
    if (!Sum.at("right").get<bool>()) {
      Text += std::string(Text.empty() ? "" : ", ") + (Key[0] == 'f' ? "full" : "low") + " checksum wrong (stored " +
              Sum.at("stored").get<std::string>() + ", computed " + Sum.at("computed").get<std::string>() + ")";
    }
  }
  if (Text.empty()) {
    Text = "both checksums right: verify finds nothing wrong with the saved image";
  }
  if (Verify.contains("notes")) {
    for (const auto &Note : Verify.at("notes")) {
      Text += "; " + Note.get<std::string>();
    }
  }
  return Text;
}

// What a run found, filled by Capture and delivered by RunCapture. The default priority suits a
// boot with nothing saved; a capture raises it to a warning.
struct Outcome {
  int Priority = kPriorityInfo;
  std::string Message;
  JournalFields Fields;
  nlohmann::ordered_json Json;
};

// Prints nothing itself. The variable is read and its size checked before the folder is created or
// locked, so input that is turned down leaves the folder untouched.
Outcome Capture(const CaptureArgs &Args) {
  const std::string BootId = ReadBootId();
  Outcome Result;
  Result.Fields = {{"CMOSCTL_BOOT_ID", BootId}};
  Result.Json = {{"command", "capture"}, {"boot_id", BootId}};

  std::string Source;
  try {
    Source = LocateSavedVariable(Args.Saved.value_or(""));
  } catch (const NoSavedImage &) {
    // Nothing saved is a normal result, not an error: the run ends here, before the folder is
    // created.
    Source = Args.Saved.value_or(SavedVariablePath());
    Result.Message = "no CMOS image was saved this boot: " + Source + " does not exist, nothing captured";
    Result.Fields.push_back({"MESSAGE_ID", kMessageIdNothingSaved});
    Result.Json.update({{"saved", false}, {"source", Source}, {"capture", nullptr}});
    return Result;
  }
  const std::vector<uint8_t> Bytes = ReadSmallFile(Source, "the saved variable");
  // 260 is the efivarfs form, 256 the data alone. The bytes are stored as read, in either form.
  if (Bytes.size() != 260 && Bytes.size() != 256) {
    throw UsageError("the saved variable " + Source + " holds " + std::to_string(Bytes.size()) +
                     " bytes, not a CMOS image (260 bytes: 4 of attributes, then 256 of data): not captured");
  }

  const CaptureFolder Folder(Args.Dir);
  const std::vector<CaptureName> Captures = Folder.Captures();
  std::string Stem;
  for (const CaptureName &Name : Captures) {
    // A match means an earlier run of this boot already stored the image; its stem is reused and
    // the .var file is not written again.
    if (Name.BootId == BootId) {
      Stem = Name.Stem;
    }
  }
  const bool New = Stem.empty();
  std::vector<std::string> Removed;
  if (New) {
    // Captures is sorted by sequence, so the last entry has the highest number: after 000041 comes
    // 000042, and an empty folder starts at 1.
    Stem = CaptureStem(Captures.empty() ? 1 : Captures.back().Sequence + 1, std::time(nullptr), BootId);
    Folder.Store(Stem, ".var", Bytes);
  }
  const std::string File = Folder.FileOf(Stem, ".var");
  const VerifyReport Verify = VerifyCapture(File);
  // The .var file goes first because it alone makes a capture visible to Captures. If a run stops
  // between the two files, the next run of the same boot finds the stem and adds the .json file
  // here; one that exists is left as it is.
  if (New || !Folder.Exists(Stem, ".json")) {
    Folder.Store(Stem, ".json", std::vector<uint8_t>(Verify.Text.begin(), Verify.Text.end()));
  }
  // The number of captures grows only when one is added, so there is nothing to prune otherwise.
  // The new one has the highest number and is the last that Prune would reach.
  if (New) {
    Removed = Folder.Prune(Args.Keep);
  }

  Result.Priority = kPriorityWarning;
  Result.Message = "CMOS was reset this boot: the firmware saved the damaged image to \"RtcData0000\", " +
                   std::string(New ? "kept as " : "already kept as ") + File + ": " + WhatWasWrong(Verify.Document);
  Result.Fields.insert(Result.Fields.end(), {{"MESSAGE_ID", kMessageIdCmosReset},
                                             {"CMOSCTL_CAPTURE", File},
                                             {"CMOSCTL_VERDICT", Verify.Document.at("verdict").get<std::string>()}});
  Result.Json.update({{"saved", true},
                      {"source", Source},
                      {"capture", File},
                      {"verify", Folder.FileOf(Stem, ".json")},
                      {"new", New},
                      {"verdict", Verify.Document.at("verdict")},
                      {"removed", Removed}});
  return Result;
}

}  // namespace

// The options write straight into Args, which must therefore outlive the parse. The lower bound of
// 1 on --keep matters: with 0, Prune would remove the capture just stored.
CLI::App *AddCaptureCommand(CLI::App &App, CaptureArgs &Args) {
  CLI::App *Command = App.add_subcommand(
      "capture", "Keep the image the firmware saved to \"RtcData0000\" this boot in a folder, with verify's JSON beside "
                 "it, and log one line (run at boot by cmosctl-capture.service)");
  Command->add_option("--dir", Args.Dir, std::string("The capture folder (default ") + kCaptureDirectory + ")");
  Command->add_option("--keep", Args.Keep,
                      "Captures to keep, the newest; older ones are removed (default " + std::to_string(kDefaultKeep) +
                          ")")
      ->check(CLI::Range(1u, 100000u));
  Command->add_option("--saved", Args.Saved,
                      "Capture this variable file instead of the efivarfs one (" + SavedVariablePath() + ")");
  Command->add_flag("--json", Args.Json, "Print the result as JSON");
  return Command;
}

int RunCapture(const CaptureArgs &Args) {
  const bool ToJournal = OutputGoesToJournal();
  Outcome Result;
  try {
    Result = Capture(Args);
  } catch (const UsageError &E) {
    // Without the journal the error goes on to the caller. With it, the error is logged here, and
    // --json still gets its object on standard output.
    if (!ToJournal) {
      throw;
    }
    SendToJournal(kPriorityError, std::string("cmosctl: capture failed: ") + E.what(), {});
    if (Args.Json) {
      PrintJson({{"error", E.what()}, {"exit", kExitUsage}});
    }
    return kExitUsage;
  }
  // Added last, so that the journal line, the JSON and the plain text all carry the same sentence.
  Result.Json["message"] = Result.Message;
  if (ToJournal) {
    SendToJournal(Result.Priority, Result.Message, Result.Fields);
  }
  if (Args.Json) {
    PrintJson(Result.Json);
  } else if (!ToJournal) {
    std::cout << Result.Message << "\n";
  }
  return kExitOk;
}

}  // namespace cmosctl
