#include "ImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "Output.h"

namespace cmosctl {

namespace {

constexpr size_t kAttributeBytes = 4;
constexpr size_t kRawSize = std::tuple_size<CmosImage>::value;
constexpr size_t kVariableSize = kAttributeBytes + kRawSize;

std::string SystemError(const std::string &What, const std::string &Path) {
  return What + " " + Path + ": " + std::strerror(errno);
}

}  // namespace

ImageFile LoadImageFile(const std::string &Path) {
  struct stat Info;
  if (stat(Path.c_str(), &Info) != 0) {
    throw UsageError(SystemError("cannot read", Path));
  }
  if (!S_ISREG(Info.st_mode)) {
    throw UsageError("cannot read " + Path + ": not a regular file");
  }
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    throw UsageError(SystemError("cannot read", Path));
  }
  // Stream-buffer iterators skip no whitespace, so bytes such as 0x0A and 0x20 arrive unchanged.
  const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  if (In.bad()) {
    throw UsageError(SystemError("cannot read", Path));
  }

  ImageFile File;
  File.Path = Path;
  if (Bytes.size() == kRawSize) {
    std::memcpy(File.Image.data(), Bytes.data(), kRawSize);
  } else if (Bytes.size() == kVariableSize) {
    File.IsVariable = true;
    // efivarfs puts the attributes first, little-endian as the firmware keeps them.
    File.Attributes = static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
                      static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
    std::memcpy(File.Image.data(), Bytes.data() + kAttributeBytes, kRawSize);
  } else {
    throw UsageError(Path + " holds " + std::to_string(Bytes.size()) +
                     " bytes: a CMOS image is 256 bytes, or 260 as a variable file "
                     "(4 bytes of attributes, then the data)");
  }
  return File;
}

std::vector<uint8_t> EncodeImageFile(const ImageFile &Form, const CmosImage &Image) {
  // Sized once: growing the vector byte by byte trips GCC 12's overflow
  // warnings in optimised builds.
  const size_t Header = Form.IsVariable ? kAttributeBytes : 0;
  std::vector<uint8_t> Bytes(Header + Image.size());
  for (size_t I = 0; I < Header; ++I) {
    Bytes[I] = static_cast<uint8_t>(Form.Attributes >> (8 * I));
  }
  std::copy(Image.begin(), Image.end(), Bytes.begin() + static_cast<std::ptrdiff_t>(Header));
  return Bytes;
}

std::string DirectoryOf(const std::string &Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Path.substr(0, Slash);
}

std::string WriteTarget(const std::string &Path) {
  struct stat Link;
  if (lstat(Path.c_str(), &Link) != 0 || !S_ISLNK(Link.st_mode)) {
    return Path;
  }
  char *Resolved = realpath(Path.c_str(), nullptr);
  if (Resolved == nullptr) {
    throw UsageError(SystemError("cannot write through the link", Path));
  }
  const std::string Target = Resolved;
  std::free(Resolved);
  return Target;
}

void ReplaceFileAtomically(const std::string &Given, const std::vector<uint8_t> &Bytes) {
  // Through a link the file it names is replaced, and the link stays a link.
  const std::string Path = WriteTarget(Given);
  std::string Temporary = Path + ".cmosctl-XXXXXX";
  const int Fd = mkstemp(&Temporary[0]);
  if (Fd < 0) {
    throw UsageError(SystemError("cannot write", Path));
  }
  // A replaced file keeps its permissions; a new one gets the usual 0666 less umask.
  struct stat Old;
  mode_t Mode;
  if (stat(Path.c_str(), &Old) == 0) {
    Mode = Old.st_mode & 07777;
  } else {
    const mode_t Mask = umask(0);
    umask(Mask);
    Mode = 0666 & ~Mask;
  }
  bool Ok = fchmod(Fd, Mode) == 0;
  size_t Done = 0;
  while (Ok && Done < Bytes.size()) {
    const ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    if (N < 0 && errno == EINTR) {
      continue;
    }
    Ok = N > 0;
    Done += Ok ? static_cast<size_t>(N) : 0;
  }
  Ok = Ok && fsync(Fd) == 0;
  const int SavedErrno = errno;
  Ok = (close(Fd) == 0) && Ok;
  if (!Ok || rename(Temporary.c_str(), Path.c_str()) != 0) {
    const int Error = Ok ? errno : SavedErrno;
    unlink(Temporary.c_str());
    errno = Error;
    throw UsageError(SystemError("cannot write", Given));
  }
}

}  // namespace cmosctl
