// The folder where capture keeps the saved CMOS images of past boots, one
// pair of files a boot: NAME.var (the variable file as efivarfs showed it)
// and NAME.json (what verify says of it), NAME being
// "rtcdata-SEQUENCE-YYYYMMDDTHHMMSSZ-BOOTID". The sequence number orders the
// captures for pruning, because the clock of a board whose CMOS was just
// reset may be wrong. Only files of that form are ever removed.
#ifndef CMOSCTL_CAPTURE_FOLDER_H_
#define CMOSCTL_CAPTURE_FOLDER_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace cmosctl {

constexpr const char *kCaptureDirectory = "/var/lib/cmosctl/saved";
constexpr unsigned kDefaultKeep = 20;

struct CaptureName {
  std::string Stem;  // the file name without .var or .json
  uint64_t Sequence = 0;
  std::string BootId;
};

// A boot id as /proc/sys/kernel/random/boot_id holds it: 36 characters,
// lower-case hex in groups of 8-4-4-4-12.
bool IsBootId(const std::string &Text);

// The capture a .var file name names, or nothing for any other file.
std::optional<CaptureName> ParseCaptureFile(const std::string &FileName);

// "rtcdata-000042-20270102T175430Z-<boot id>".
std::string CaptureStem(uint64_t Sequence, std::time_t When, const std::string &BootId);

// The folder, created (mode 0700) when missing and locked for this run, so a
// capture at boot and an operator's run never interleave.
class CaptureFolder {
 public:
  explicit CaptureFolder(const std::string &Path);
  ~CaptureFolder();
  CaptureFolder(const CaptureFolder &) = delete;
  CaptureFolder &operator=(const CaptureFolder &) = delete;

  const std::string &Path() const { return Path_; }
  std::string FileOf(const std::string &Stem, const char *Extension) const;
  bool Exists(const std::string &Stem, const char *Extension) const;

  // The captures here, oldest first.
  std::vector<CaptureName> Captures() const;
  // Writes Bytes as Stem + Extension through a temporary file, fsync and rename.
  void Store(const std::string &Stem, const char *Extension, const std::vector<uint8_t> &Bytes) const;
  // Removes all but the newest Keep captures (both files of each); returns
  // the removed .var paths.
  std::vector<std::string> Prune(unsigned Keep) const;

 private:
  std::string Path_;
  int Fd_ = -1;
};

}  // namespace cmosctl

#endif
