/*
 * Creates, locks, lists, fills and prunes a folder whose file names carry all the bookkeeping:
 * there is no index, and the order and boot of each capture are read back from its name.
 * CaptureStem writes names that ParseCaptureFile must accept, so the two and the length constants
 * have to change together. One descriptor of the folder, opened by the constructor, holds the lock
 * and is also what fsync is called on. Failed system calls mostly surface as UsageError with the
 * text of errno.
 */
#include "CaptureFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ImageFile.h"
#include "Output.h"

namespace cmosctl {

namespace {

constexpr const char *kPrefix = "rtcdata-";
// Must agree with the "%06llu" and the modulo in CaptureStem.
constexpr size_t kSequenceDigits = 6;
constexpr size_t kTimeLength = 16;  // 20270102T175430Z
constexpr size_t kBootIdLength = 36;
constexpr int kLockTries = 100;  // 10 s in steps of 0.1 s

// Reads errno, so it has to be called before anything else can change it.
std::string Failure(const std::string &What, const std::string &Path) {
  return What + " " + Path + ": " + std::strerror(errno);
}

bool AllDigits(const std::string &Text) {
  return !Text.empty() && Text.find_first_not_of("0123456789") == std::string::npos;
}

// mkdir -p, the folders made private: captures hold CMOS bytes, which on some
// boards include setup passwords.
void MakeFolders(const std::string &Path) {
  // The search starts at 1 to step over a leading slash. "/var/lib/cmosctl/saved" gives /var,
  // /var/lib, /var/lib/cmosctl and, when no slash is left, the whole path. Folders that exist are
  // accepted and keep their mode.
  for (size_t Slash = Path.find('/', 1); ; Slash = Path.find('/', Slash + 1)) {
    const std::string Part = Path.substr(0, Slash);
    if (!Part.empty() && mkdir(Part.c_str(), 0700) != 0 && errno != EEXIST) {
      throw UsageError(Failure("cannot create the capture folder", Part));
    }
    if (Slash == std::string::npos) {
      return;
    }
  }
}

}  // namespace

bool IsBootId(const std::string &Text) {
  if (Text.size() != kBootIdLength) {
    return false;
  }
  for (size_t I = 0; I < Text.size(); ++I) {
    const bool Dash = I == 8 || I == 13 || I == 18 || I == 23;
    // strchr also finds the terminating zero of its string, so a zero byte in Text would pass as a
    // hex digit without the last test.
    if (Dash ? Text[I] != '-' : std::strchr("0123456789abcdef", Text[I]) == nullptr || Text[I] == '\0') {
      return false;
    }
  }
  return true;
}

std::optional<CaptureName> ParseCaptureFile(const std::string &FileName) {
  const std::string Prefix = kPrefix;
  const std::string Suffix = ".var";
  // 8 + 6 + 1 + 16 + 1 + 36 + 4 = 72 characters. Checking the length first keeps every index below
  // in range: sequence at 8, dash at 14, time at 15, dash at 31, boot id at 32, suffix at 68.
  const size_t Length = Prefix.size() + kSequenceDigits + 1 + kTimeLength + 1 + kBootIdLength + Suffix.size();
  if (FileName.size() != Length || FileName.compare(0, Prefix.size(), Prefix) != 0 ||
      FileName.compare(FileName.size() - Suffix.size(), Suffix.size(), Suffix) != 0) {
    return std::nullopt;
  }
  size_t At = Prefix.size();
  const std::string Sequence = FileName.substr(At, kSequenceDigits);
  At += kSequenceDigits;
  const std::string Time = FileName.substr(At + 1, kTimeLength);
  const std::string BootId = FileName.substr(At + 1 + kTimeLength + 1, kBootIdLength);
  // The time is checked for its shape, not as a real date, and is not returned. Six digits cannot
  // overflow stoull.
  if (!AllDigits(Sequence) || FileName[At] != '-' || FileName[At + 1 + kTimeLength] != '-' ||
      !AllDigits(Time.substr(0, 8)) || Time[8] != 'T' || !AllDigits(Time.substr(9, 6)) || Time[15] != 'Z' ||
      !IsBootId(BootId)) {
    return std::nullopt;
  }
  return CaptureName{FileName.substr(0, FileName.size() - Suffix.size()), std::stoull(Sequence), BootId};
}

std::string CaptureStem(uint64_t Sequence, std::time_t When, const std::string &BootId) {
  std::tm Utc{};
  gmtime_r(&When, &Utc);
  char Time[32];
  std::strftime(Time, sizeof Time, "%Y%m%dT%H%M%SZ", &Utc);
  char Number[32];
  // The modulo holds the number to six digits, as a longer one would fail the length check in
  // ParseCaptureFile. 42 becomes "000042".
  std::snprintf(Number, sizeof Number, "%06llu", static_cast<unsigned long long>(Sequence % 1000000));
  return std::string(kPrefix) + Number + "-" + Time + "-" + BootId;
}

CaptureFolder::CaptureFolder(const std::string &Path) : Path_(Path) {
  // "/" itself is kept; other trailing slashes go, so that FileOf does not double them.
  while (Path_.size() > 1 && Path_.back() == '/') {
    Path_.pop_back();
  }
  MakeFolders(Path_);
  // flock belongs to the open file, so a program started from here could keep the lock alive
  // through an inherited descriptor; O_CLOEXEC prevents that.
  Fd_ = open(Path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd_ < 0) {
    throw UsageError(Failure("cannot open the capture folder", Path_));
  }
  // Another capture holds the folder for a moment at most; one that never
  // lets go is named rather than waited for without end.
  int Tries = 0;
  while (flock(Fd_, LOCK_EX | LOCK_NB) != 0) {
    // Interrupted calls count as tries too. The hundredth failure throws without another sleep.
    if ((errno != EWOULDBLOCK && errno != EINTR) || ++Tries == kLockTries) {
      const std::string Message =
          errno == EWOULDBLOCK ? "another cmosctl capture has held the capture folder " + Path_ + " for " +
                                     std::to_string(kLockTries / 10) + " s: not captured"
                               : Failure("cannot lock the capture folder", Path_);
      // The destructor does not run when the constructor throws, so the descriptor is closed here,
      // after the message has used errno.
      close(Fd_);
      throw UsageError(Message);
    }
    usleep(100 * 1000);
  }
}

// Closing the descriptor also releases the lock.
CaptureFolder::~CaptureFolder() { close(Fd_); }

std::string CaptureFolder::FileOf(const std::string &Stem, const char *Extension) const {
  return Path_ + "/" + Stem + Extension;
}

bool CaptureFolder::Exists(const std::string &Stem, const char *Extension) const {
  struct stat Info;
  return stat(FileOf(Stem, Extension).c_str(), &Info) == 0;
}

std::vector<CaptureName> CaptureFolder::Captures() const {
  DIR *Listing = opendir(Path_.c_str());
  if (Listing == nullptr) {
    throw UsageError(Failure("cannot list the capture folder", Path_));
  }
  std::vector<CaptureName> Found;
  while (const dirent *Entry = readdir(Listing)) {
    // Matches .var names alone; .json files, temporary files and strangers are passed over, and so
    // stay out of Prune's reach.
    if (std::optional<CaptureName> Name = ParseCaptureFile(Entry->d_name)) {
      Found.push_back(*Name);
    }
  }
  closedir(Listing);
  // readdir gives no particular order. Equal sequence numbers fall back to the stem, which keeps
  // the result the same from run to run.
  std::sort(Found.begin(), Found.end(), [](const CaptureName &A, const CaptureName &B) {
    return A.Sequence != B.Sequence ? A.Sequence < B.Sequence : A.Stem < B.Stem;
  });
  return Found;
}

void CaptureFolder::Store(const std::string &Stem, const char *Extension, const std::vector<uint8_t> &Bytes) const {
  ReplaceFileAtomically(FileOf(Stem, Extension), Bytes);
  // The rename itself reaches the disk only with the folder.
  if (fsync(Fd_) != 0) {
    throw UsageError(Failure("cannot write", FileOf(Stem, Extension)));
  }
}

std::vector<std::string> CaptureFolder::Prune(unsigned Keep) const {
  const std::vector<CaptureName> Found = Captures();
  std::vector<std::string> Removed;
  // Written as a sum because Found.size() - Keep would wrap around when there are fewer captures
  // than Keep. With 22 found and Keep 20, entries 0 and 1 go; with 5 found, none.
  for (size_t I = 0; I + Keep < Found.size(); ++I) {
    const std::string Var = FileOf(Found[I].Stem, ".var");
    if (unlink(Var.c_str()) != 0) {
      throw UsageError(Failure("cannot remove the old capture", Var));
    }
    // The result is not checked, since a capture may have no .json file.
    unlink(FileOf(Found[I].Stem, ".json").c_str());
    Removed.push_back(Var);
  }
  if (!Removed.empty()) {
    fsync(Fd_);
  }
  return Removed;
}

}  // namespace cmosctl
