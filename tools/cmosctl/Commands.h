// The subcommands of cmosctl, each given its parsed arguments and returning
// the exit status.
#ifndef CMOSCTL_COMMANDS_H_
#define CMOSCTL_COMMANDS_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ImageSource.h"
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
  SourceArgs Source;
  bool Json = false;
};

int RunVerify(const VerifyArgs &Args);

struct FixArgs {
  std::string Image;
  LiveArgs Live;
  std::string Out;  // empty: replace Image
  bool Json = false;
};

int RunFix(const FixArgs &Args);
int RunFixLive(const FixArgs &Args);

struct ShowArgs {
  SourceArgs Source;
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
  LiveArgs Live;
  uint32_t Offset = 0;
  std::vector<uint8_t> Bytes;
  bool AllowReset = false;
  bool Derive = false;  // live: recompute the derived bytes in the range, ignoring the values given
  bool Json = false;
};

int RunWrite(const WriteArgs &Args);
int RunWriteLive(const WriteArgs &Args);

struct DumpArgs {
  SourceArgs Source;
  std::string Out;  // empty: print the bytes
  bool Json = false;
};

int RunDump(const DumpArgs &Args);

struct ResetArgs {
  std::string Image;
  bool AllowReset = false;
  bool Json = false;
};

int RunReset(const ResetArgs &Args);

struct PairState;
struct ChecksumAnalysis;
// The verdict in a sentence: "healthy: the boot would keep this image as it is", or what it would do.
std::string VerdictText(const ChecksumAnalysis &A);
// "0x30 = 0x3C, 0x31 = 0xC3: 0x31 holds the complement", or why it does not.
std::string PairText(const PairState &Pair);

// How the output names an image's form: "raw CMOS image", a variable file, or the live board.
std::string FormText(const ImageFile &File);
// For an image read from the board whose 0x80..0xFF all read 0xFF: a line that
// says the board may have no upper bank; empty otherwise.
std::string UpperBankNote(const ImageFile &File);
// The file's notes (Notes), as "note: ..." lines and as the JSON key "notes" when there are any.
void PrintNotes(std::ostream &Out, const ImageFile &File);
void AddNotesJson(nlohmann::ordered_json &J, const ImageFile &File);
// Sixteen rows of sixteen bytes, "56 00 34 ...".
std::vector<std::string> HexRows16(const CmosImage &Image);

// Fails with UsageError when a file could not be written to Path: a missing
// directory or one without write permission.
void CheckWritable(const std::string &Path);

}  // namespace cmosctl

#endif
