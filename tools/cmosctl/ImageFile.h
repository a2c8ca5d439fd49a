// CMOS image files: a raw 256-byte dump, or a UEFI variable file as efivarfs
// shows it (4 bytes of attributes, then the 256 data bytes). What is written
// back keeps the form it was read in, and every file is replaced atomically.
#ifndef CMOSCTL_IMAGE_FILE_H_
#define CMOSCTL_IMAGE_FILE_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace cmosctl {

using CmosImage = std::array<uint8_t, 256>;

struct ImageFile {
  std::string Path;
  CmosImage Image{};
  bool IsVariable = false;  // efivarfs form: attributes, then data
  uint32_t Attributes = 0;  // as the variable file held them
  std::string Board;        // read from the live board: how (empty for a file)
  std::vector<std::string> Notes;  // what is unusual about it, a sentence each
};

// Reads and recognises a file by its size; UsageError when it is missing,
// unreadable or of any other size.
ImageFile LoadImageFile(const std::string &Path);

// The file's bytes for Image in the form of Form (raw or variable with its attributes).
std::vector<uint8_t> EncodeImageFile(const ImageFile &Form, const CmosImage &Image);

// The directory that holds Path: "." for a bare name, "/" for a file at the root.
std::string DirectoryOf(const std::string &Path);

// The file a write to Path replaces: Path, or the file a symbolic link at Path
// leads to. UsageError for a link that leads nowhere.
std::string WriteTarget(const std::string &Path);

// Writes Bytes to a temporary file beside Path (beside the file it leads to, for a link), flushes it and renames it over
// Path, so that Path holds either its old or its new content. UsageError on failure,
// with the temporary file removed.
void ReplaceFileAtomically(const std::string &Path, const std::vector<uint8_t> &Bytes);

}  // namespace cmosctl

#endif
